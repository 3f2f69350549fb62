#!/usr/bin/env python3
"""How the page comes over the network and what stays, over web/serve.py
(what `scripts/web serve` runs), in headless Chromium.

  page_delivery_test.py BUILD_WEB_DIR

- First visit: each file once, compressed, the core's files (glue, wasm)
  asked for before the page's own scripts ran; the bytes on the wire,
  headers included, counted by a relay in front of the server (the service
  worker's own fetches included).
- Repeat visit (a new tab): nothing is downloaded but the page's service
  worker checking for a new version; its bytes.
- Installable: no installability errors, a manifest with its icons.
- Offline: the server stopped, the page reloads, is isolated, "Browse" works.
- The figures for the README: bytes on the wire on a first and a repeat
  visit, and the time until "Update" can be pressed on a link throttled to
  150 ms round trip and 1.6 Mbit/s (DevTools Network.emulateNetworkConditions)
  on a first and a repeat visit.
"""
import contextlib
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Chromium  # noqa: E402
from page_fixture import READY, Checks, close_tab, make_image, open_tab, stand_in  # noqa: E402
from page_server import counted, served  # noqa: E402

check = Checks()
SLOW_LINK = {"offline": False, "latency": 150, "downloadThroughput": 1.6e6 / 8, "uploadThroughput": 1.6e6 / 8}
HASHED = re.compile(r"\.[0-9a-f]{10}\.\w+$")


def visit(browser, url, throttled=False):
    """A tab on the page, until "Update" can be pressed and the service worker
    has kept the page's files; the time it took in the page."""
    def before(page):
        page.call("Network.enable")
        if throttled:
            page.call("Network.emulateNetworkConditions", SLOW_LINK)
    page = open_tab(browser, url, scripts=[stand_in(mode="controller")], before=before)
    page.wait_for(READY, timeout=120)
    ready_ms = page.evaluate("PyrlenPage.timings.ready")
    page.wait_for("document.body.dataset.offline", timeout=120)
    return page, ready_ms


def settle(wire, quiet_s=1.0, timeout=30):
    """Waits until nothing has gone over the wire for a while."""
    deadline = time.monotonic() + timeout
    last = wire.snapshot()[:2]
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = wire.snapshot()[:2]
        if now != last:
            last, quiet_since = now, time.monotonic()
        elif time.monotonic() - quiet_since >= quiet_s:
            return


def first_and_repeat(web_dir, image):
    browser = Chromium()
    try:
        with contextlib.ExitStack() as online:
            base = online.enter_context(served(web_dir))
            url, wire = online.enter_context(counted(base))
            page, _ = visit(browser, url)
            check(page.evaluate("document.body.dataset.offline") == "ready",
                  "after the first visit the service worker keeps everything for an offline start")
            settle(wire)
            down, up, requests = wire.snapshot()
            print(f"figure: first visit, bytes on the wire: {down} down, {up} up, in {len(requests)} requests: "
                  f"{requests}", flush=True)
            fetched = [r.split(" ", 1)[1] for r in requests]
            twice = sorted({p for p in fetched if HASHED.search(p) and fetched.count(p) > 1})
            check(not twice, f"first visit: each file fetched once ({twice or 'none twice'})")
            for name in ("pyrlen-updater.", "pyrlen-updater.worker.", "page.", "midi_access."):
                check(any(re.search(rf"/{re.escape(name)}[0-9a-f]{{10}}\.", p) for p in fetched),
                      f"first visit: {name}* is among the files, by its hashed name")
            early = page.evaluate("""(() => {
              const start = (part) => { const e = performance.getEntriesByType('resource').find((r) => r.name.includes(part)); return e ? e.startTime : null; };
              const pageJs = performance.getEntriesByType('resource').find((r) => /\\/page\\.[0-9a-f]+\\.js$/.test(r.name));
              return {wasm: start('.wasm'), glue: start('pyrlen-updater.') , domInteractive: performance.getEntriesByType('navigation')[0].domInteractive,
                      encoded: performance.getEntriesByType('resource').filter((r) => /\\.(wasm|js|css)$/.test(r.name)).map((r) => [r.name.split('/').pop(), r.encodedBodySize, r.decodedBodySize])};
            })()""")
            check(early["wasm"] is not None and early["wasm"] < early["domInteractive"],
                  f"the wasm is asked for while the page is still being read: at {early['wasm']:.0f} ms, "
                  f"the page read at {early['domInteractive']:.0f} ms")
            squeezed = [e for e in early["encoded"] if e[1] >= e[2]]
            check(not squeezed, f"the code goes out compressed: {squeezed or 'all of it'}")
            close_tab(page)

            wire.reset()
            page, _ = visit(browser, url)
            # The browser may look for a new service worker a moment after the page is up.
            settle(wire, quiet_s=3.0)
            down, up, requests = wire.snapshot()
            print(f"figure: repeat visit, bytes on the wire: {down} down, {up} up: {requests}", flush=True)
            check(all(not HASHED.search(r) for r in requests) and down <= 2048,
                  f"a repeat visit downloads none of the page's files ({down} bytes: {requests})")

            errors = page.call("Page.getInstallabilityErrors").get("installabilityErrors", [])
            check(errors == [], f"installable: {errors or 'no installability errors'}")
            manifest = page.call("Page.getAppManifest")
            parsed = manifest.get("manifest") or {}
            sizes = sorted(icon.get("sizes", "") for icon in parsed.get("icons", []))
            check(not manifest.get("errors") and sizes == ["192x192", "512x512"]
                  and parsed.get("display") == "kStandalone" and parsed.get("themeColor"),
                  f"the manifest reads without errors: icons {sizes}, display {parsed.get('display')}, "
                  f"theme colour {parsed.get('themeColor')}; errors {manifest.get('errors')}")

            # Offline: the server goes, the page comes back from its service worker.
            online.close()
            page.call("Page.reload")
            page.wait_for(READY, timeout=60)
            check(page.evaluate("self.crossOriginIsolated"), "offline: the page starts, isolated")
            page.choose_file("browse", image)
            page.wait_for("document.getElementById('path').value !== ''", timeout=30)
            check(page.evaluate("document.getElementById('file-info').textContent").startswith("Firmware file:"),
                  "offline: \"Browse\" takes a file")
    finally:
        browser.close()


def dense_first_visit(web_dir):
    """The first visit's bytes on a phone's screen (3x: the art at 2x)."""
    browser = Chromium()
    try:
        with served(web_dir) as base, counted(base) as (url, wire):
            def before(page):
                page.call("Emulation.setDeviceMetricsOverride", {"width": 390, "height": 800, "deviceScaleFactor": 3,
                                                                 "mobile": True})
            page = open_tab(browser, url, scripts=[stand_in(mode="controller")], before=before)
            page.wait_for(READY, timeout=120)
            page.wait_for("document.body.dataset.offline", timeout=120)
            settle(wire)
            down, up, requests = wire.snapshot()
            print(f"figure: first visit at 390 px, 3x, bytes on the wire: {down} down, {up} up, in "
                  f"{len(requests)} requests", flush=True)
    finally:
        browser.close()


def throttled_times(web_dir):
    browser = Chromium()
    try:
        with served(web_dir) as url:
            page, first_ms = visit(browser, url, throttled=True)
            close_tab(page)
            page, repeat_ms = visit(browser, url, throttled=True)
            close_tab(page)
            print(f"figure: \"Update\" usable on a 150 ms, 1.6 Mbit/s link: first visit {first_ms:.0f} ms, "
                  f"repeat visit {repeat_ms:.0f} ms (from the navigation's start)", flush=True)
    finally:
        browser.close()


def main(web_dir):
    image = make_image(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"pyrlen-delivery-{os.getpid()}.bin"), 2048)
    try:
        first_and_repeat(web_dir, image)
        dense_first_visit(web_dir)
        throttled_times(web_dir)
    finally:
        os.unlink(image)
    return check.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
