#!/usr/bin/env python3
"""The page with a keyboard and a screen reader, in headless Chromium, with
the stand-in controller of stand_in_midi.js.

  page_a11y_test.py BUILD_WEB_DIR AXE_JS

- axe-core (npm, tests/web/package.json) in four states: ready, a box open,
  updating, failed; no serious or critical violation (all counts printed).
- The keyboard: Tab to "Update", Enter; the box's OK takes the focus, Enter
  closes it and the focus is back on "Update"; during an update the focus
  stays there, and comes back there when it ends.
- What a screen reader gets (the browser's accessibility tree): the box is
  an alert dialog named by its caption and described by its text; the
  progress bar is named and says "packet N of M"; the outcome is said in a
  live region; the tab's title shows the percentage, then the outcome.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Chromium  # noqa: E402
from page_fixture import (READY, SUCCESS, Checks, boxes_until_idle, close_tab, make_image, open_tab,  # noqa: E402
                          press_key, stand_in)
from page_server import served  # noqa: E402

check = Checks()
counts = {}


def axe(page, state, source):
    if not page.evaluate("typeof axe !== 'undefined'"):
        page.evaluate(source + "\n;true")
    found = page.evaluate("axe.run(document, {resultTypes: ['violations']}).then((r) => r.violations.map("
                          "(v) => ({id: v.id, impact: v.impact, nodes: v.nodes.length,"
                          " where: v.nodes.map((n) => n.target.join(' ')).slice(0, 3)})))", timeout=120)
    serious = [v for v in found if v["impact"] in ("serious", "critical")]
    counts[state] = (len(serious), len(found))
    check(not serious, f"axe-core, {state}: {len(serious)} serious or critical, {len(found)} in all {found}")


def ax_node(page, role):
    """The first node of the accessibility tree with this role."""
    nodes = page.call("Accessibility.getFullAXTree")["nodes"]
    for node in nodes:
        if node.get("role", {}).get("value") == role and not node.get("ignored"):
            props = {p["name"]: p["value"].get("value") for p in node.get("properties", [])}
            return {"name": node.get("name", {}).get("value"), "description": node.get("description", {}).get("value"),
                    "value": node.get("value", {}).get("value"), **props}
    return None


def focused(page):
    return page.evaluate("document.activeElement ? document.activeElement.id : ''")


def tab_to(page, element_id):
    page.evaluate("document.activeElement && document.activeElement.blur()")
    for _ in range(8):
        press_key(page, "Tab")
        if focused(page) == element_id:
            return True
    return False


def main(web_dir, axe_path):
    with open(axe_path) as f:
        axe_source = f.read()
    tmp = os.environ.get("TMPDIR", "/tmp")
    image = make_image(os.path.join(tmp, f"pyrlen-a11y-{os.getpid()}.bin"), 64 * 1024)
    browser = Chromium()
    try:
        with served(web_dir) as url:
            page = open_tab(browser, url, scripts=[stand_in(mode="controller", ackDelayMs=25)])
            page.wait_for(READY, timeout=60)
            page.call("Accessibility.enable")
            base_title = page.evaluate("document.title")
            check(page.evaluate("document.querySelectorAll('h1').length") == 1, "the page has a heading")
            axe(page, "ready", axe_source)

            # A box, by keyboard: "Update" with no file.
            check(tab_to(page, "update"), "Tab reaches \"Update\"")
            press_key(page, "Enter")
            page.wait_for("document.getElementById('box').open", timeout=30)
            dialog = ax_node(page, "alertdialog")
            check(dialog is not None and dialog["name"] == page.evaluate("document.getElementById('box-caption').textContent")
                  and dialog["description"] == 'Please choose a firmware file with "Browse" first.',
                  f"the box is an alert dialog named by its caption, described by its text: {dialog}")
            check(focused(page) == "box-ok", f"the box's OK has the focus: {focused(page)!r}")
            axe(page, "a box open", axe_source)
            press_key(page, "Enter")
            page.wait_for("!document.getElementById('box').open && PyrlenPage.usable()", timeout=30)
            check(focused(page) == "update", f"the box closed, the focus is back on \"Update\": {focused(page)!r}")

            # Updating.
            page.choose_file("browse", image)
            page.wait_for(READY + " && document.getElementById('path').value !== ''", timeout=30)
            check(tab_to(page, "update"), "Tab reaches \"Update\" again")
            seen = page.evaluate("PyrlenPage.boxesShown")
            press_key(page, "Enter")
            page.wait_for("Number(document.getElementById('progress').getAttribute('aria-valuenow')) >= 3", timeout=60)
            # Chromium's DevTools tree leaves "valuetext" empty even for a
            # plain element with aria-valuetext; the attribute is what the
            # ARIA mappings hand to screen readers as the value's text.
            bar = ax_node(page, "progressbar")
            text = page.evaluate("document.querySelector('[role=progressbar]').getAttribute('aria-valuetext')")
            check(bar is not None and bar["name"] == "Update progress" and bar["valuemax"] == 128
                  and re.fullmatch(r"packet \d+ of 128", text or ""),
                  f"the progress bar is named and says \"packet N of M\": {bar['name'] if bar else None}, {text!r}")
            title = page.evaluate("document.title")
            check(re.fullmatch(r"\d+ % \u2013 " + re.escape(base_title), title) is not None,
                  f"the title shows the percentage: {title!r}")
            check(focused(page) == "update", f"the focus stays on \"Update\" during the update: {focused(page)!r}")
            axe(page, "updating", axe_source)
            texts = boxes_until_idle(page, lambda p: None, answer=lambda p: press_key(p, "Enter"), timeout=120,
                                     seen=seen)
            check(texts == [SUCCESS], f"the update ends in success: {texts}")
            said = page.evaluate("document.getElementById('status').textContent")
            title = page.evaluate("document.title")
            check(said == SUCCESS and title == f"Update successful \u2013 {base_title}",
                  f"the outcome is announced and in the title: {said!r}, {title!r}")
            check(focused(page) == "update", f"the update over, the focus is on \"Update\": {focused(page)!r}")
            close_tab(page)

            # Failed: the controller refuses packet 3 on.
            page = open_tab(browser, url, scripts=[stand_in(mode="controller", nakFrom=3)])
            page.wait_for(READY, timeout=60)
            page.choose_file("browse", image)
            page.wait_for(READY + " && document.getElementById('path').value !== ''", timeout=30)
            texts = boxes_until_idle(page, lambda p: p.click("update"), timeout=120)
            check(texts == ["Send packet error!", "Update failed!"], f"a refused packet: {texts}")
            said = page.evaluate("document.getElementById('status').textContent")
            title = page.evaluate("document.title")
            check(said.startswith("Update failed: packet 3 of 128") and "the controller refused it" in said
                  and "partial image" in said
                  and title.startswith("Update failed \u2013"),
                  f"the failure is announced with where and what next, and in the title: {said!r}, {title!r}")
            axe(page, "failed", axe_source)
            close_tab(page)
    finally:
        browser.close()
        os.unlink(image)
    print("figure: axe-core, serious or critical / all violations: "
          + ", ".join(f"{state} {s}/{a}" for state, (s, a) in counts.items()), flush=True)
    return check.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
