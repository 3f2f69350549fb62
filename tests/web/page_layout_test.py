#!/usr/bin/env python3
"""The page's layout on phones, tablets and desktops, in headless Chromium.

  page_layout_test.py BUILD_WEB_DIR [--shots DIR]

One table over widths 320 (WCAG's reflow width, 400 % zoom), 390, 800 and
1280 CSS pixels at device pixel ratios 1 and 3 (3 as a phone: touch, a
coarse pointer): every control inside the viewport, nothing overlapping or
cut, every control reachable by Tab in order, at least 44 x 44 pixels on
touch, the art at 2x on the dense screens. Then the same page at 320 px
with the browser's font at 32 px (text in rem follows it) and in the
system's dark scheme. --shots keeps a screenshot of each case.
"""
import argparse
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Chromium  # noqa: E402
from page_fixture import READY, Checks, close_tab, open_tab, press_key, stand_in  # noqa: E402
from page_server import served  # noqa: E402

check = Checks()
CONTROLS = ["browse", "path", "update", "progress"]
TAB_ORDER = ["browse", "path", "update"]

# Where each control and the caption are, whether any text is cut, whether
# the page scrolls sideways.
MEASURE = """(() => {
  const rect = (el) => { const r = el.getBoundingClientRect(); return {x: r.left, y: r.top, r: r.right, b: r.bottom, w: r.width, h: r.height}; };
  const ids = %s;
  const out = {view: innerWidth, scrollWidth: document.documentElement.scrollWidth, rects: {}, cut: []};
  for (const id of ids) out.rects[id] = rect(document.getElementById(id));
  out.rects.caption = rect(document.querySelector('.caption'));
  out.rects.window = rect(document.getElementById('window'));
  for (const el of document.querySelectorAll('button, .caption, .lines p, #path')) {
    if (el.offsetParent === null) continue;
    if (el.scrollWidth > el.clientWidth + 1) out.cut.push(el.id || el.className);
  }
  out.logo = document.querySelector('.logo').currentSrc.split('/').pop();
  return out;
})()""" % CONTROLS


def overlap(a, b):
    return a["x"] < b["r"] and b["x"] < a["r"] and a["y"] < b["b"] and b["y"] < a["b"]


def layout_problems(m, touch):
    problems = []
    if m["scrollWidth"] > m["view"]:
        problems.append(f"scrolls sideways ({m['scrollWidth']} > {m['view']})")
    for name, r in m["rects"].items():
        if r["x"] < 0 or r["r"] > m["view"] + 0.5:
            problems.append(f"{name} outside the viewport ({r['x']:.1f}..{r['r']:.1f})")
    for i, a in enumerate(CONTROLS):
        for b in CONTROLS[i + 1:]:
            if overlap(m["rects"][a], m["rects"][b]):
                problems.append(f"{a} overlaps {b}")
    if m["cut"]:
        problems.append(f"text cut in {m['cut']}")
    if touch:
        for name in TAB_ORDER:
            r = m["rects"][name]
            if r["w"] < 44 or r["h"] < 44:
                problems.append(f"{name} is {r['w']:.0f} x {r['h']:.0f} on touch")
    return problems


def tab_order(page):
    """The controls the Tab key reaches from the top of the page, in order."""
    page.evaluate("document.activeElement && document.activeElement.blur()")
    reached = []
    for _ in range(8):
        press_key(page, "Tab")
        focused = page.evaluate("document.activeElement ? document.activeElement.id : ''")
        if focused in reached:
            break
        if focused:
            reached.append(focused)
    return [r for r in reached if r in TAB_ORDER]


def shot(page, shots, name):
    if not shots:
        return
    data = page.call("Page.captureScreenshot", {"format": "png"})["data"]
    with open(os.path.join(shots, f"{name}.png"), "wb") as f:
        f.write(base64.b64decode(data))


def open_at(browser, url, width, dpr, touch, dark=False, font=None):
    def before(page):
        page.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": 720, "deviceScaleFactor": dpr,
                                                         "mobile": touch})
        page.call("Emulation.setTouchEmulationEnabled", {"enabled": touch, "maxTouchPoints": 5 if touch else 1})
        features = [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]
        if touch:
            features += [{"name": "pointer", "value": "coarse"}, {"name": "any-pointer", "value": "coarse"},
                         {"name": "hover", "value": "none"}]
        page.call("Emulation.setEmulatedMedia", {"features": features})
        if font:
            page.call("Page.setFontSizes", {"fontSizes": {"standard": font}})
    page = open_tab(browser, url, scripts=[stand_in(mode="controller")], before=before)
    page.wait_for(READY, timeout=60)
    return page


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("web_dir")
    parser.add_argument("--shots", help="keep a screenshot of each case here")
    args = parser.parse_args()
    if args.shots:
        os.makedirs(args.shots, exist_ok=True)
    browser = Chromium()
    try:
        with served(args.web_dir) as url:
            for width in (320, 390, 800, 1280):
                for dpr in (1, 3):
                    touch = dpr == 3
                    page = open_at(browser, url, width, dpr, touch)
                    m = page.evaluate(MEASURE)
                    problems = layout_problems(m, touch)
                    order = tab_order(page)
                    if order != TAB_ORDER:
                        problems.append(f"Tab reaches {order}")
                    wanted_logo = "logo@2x." if dpr > 1 else "logo."
                    if not m["logo"].startswith(wanted_logo):
                        problems.append(f"the logo is {m['logo']}")
                    check(not problems, f"{width} px at {dpr}x{' (touch)' if touch else ''}: "
                          + ("; ".join(problems) if problems else
                             f"fits, Tab reaches {', '.join(order)}, art {m['logo']}"))
                    shot(page, args.shots, f"layout-{width}-{dpr}x")
                    close_tab(page)

            # The browser's own font size, which text in rem follows.
            page = open_at(browser, url, 320, 1, False, font=32)
            m = page.evaluate(MEASURE)
            size = page.evaluate("parseFloat(getComputedStyle(document.getElementById('browse')).fontSize)")
            problems = layout_problems(m, False)
            check(size >= 23 and not problems,
                  f"320 px with the browser's font at 32 px: buttons at {size} px; {problems or 'fits'}")
            shot(page, args.shots, "layout-320-font32")
            close_tab(page)

            # The system's dark scheme.
            page = open_at(browser, url, 390, 3, True, dark=True)
            colours = page.evaluate("[getComputedStyle(document.body).backgroundColor,"
                                    " getComputedStyle(document.body).color]")

            def luminance(css):
                r, g, b = [int(v) for v in css[css.index("(") + 1:css.index(")")].split(",")[:3]]
                return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255
            check(luminance(colours[0]) < 0.2 and luminance(colours[1]) > 0.7,
                  f"dark scheme: background {colours[0]}, text {colours[1]}")
            shot(page, args.shots, "layout-390-3x-dark")
            close_tab(page)
    finally:
        browser.close()
    return check.summary()


if __name__ == "__main__":
    sys.exit(main())
