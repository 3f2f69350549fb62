#!/usr/bin/env python3
"""The page in headless Chromium on a machine without MIDI hardware.

  page_messages_test.py BUILD_WEB_DIR

- what the page says when MIDI cannot be had: permission denied, no Web MIDI
  in the browser, no MIDI system on the computer (this machine has no
  /dev/snd: Chromium's "Platform dependent initialization failed");
- on a host that sets no isolation headers the page's service worker adds
  them (the page reloads once and is isolated);
- with a browser whose MIDI lists no ports, the core in WebAssembly comes up,
  "Update" without an image asks for a file, with an image finds no device
  and says what to check; and the time from opening the page until "Update"
  can be pressed.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Chromium  # noqa: E402
from page_server import served  # noqa: E402

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


# Web MIDI without hardware: an access that lists no ports.
NO_PORTS = """
Object.defineProperty(Navigator.prototype, 'requestMIDIAccess', { value: function () {
  return Promise.resolve({ inputs: new Map(), outputs: new Map(), sysexEnabled: true });
}});
"""
NO_WEB_MIDI = "delete Navigator.prototype.requestMIDIAccess;"


def notice_of(page):
    page.wait_for("document.body.dataset.state !== 'loading'", timeout=60)
    return page.evaluate("[document.body.dataset.state, document.getElementById('notice').textContent]")


def open_with(browser, url, grant=None, script=None):
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    from devtools import Page
    page = Page(browser, target, session)
    page.call("Page.enable")
    page.call("Runtime.enable")
    origin = url.rstrip("/")
    if grant is not None:
        setting = "granted" if grant else "denied"
        browser.call("Browser.setPermission", {"permission": {"name": "midi", "sysex": True}, "setting": setting,
                                               "origin": origin})
    if script:
        page.call("Page.addScriptToEvaluateOnNewDocument", {"source": script})
    page.call("Page.navigate", {"url": url})
    return page


def box_text(page):
    page.wait_for("document.getElementById('box').open", timeout=60)
    return page.evaluate("document.getElementById('box-text').textContent")


def main(web_dir):
    image = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"pyrlen-page-{os.getpid()}.bin")
    with open(image, "wb") as f:
        f.write(bytes(range(256)) * 16)
    browser = Chromium()
    try:
        with served(web_dir) as url:
            state, text = notice_of(open_with(browser, url, grant=False))
            check(state == "denied" and "Allow" in text and "reload the page" in text,
                  f"a denied permission says how to allow it: {state}: {text!r}")

            state, text = notice_of(open_with(browser, url, grant=True, script=NO_WEB_MIDI))
            check(state == "no-web-midi" and "Chrome" in text and "Safari" in text,
                  f"a browser without Web MIDI names the browsers that work: {state}: {text!r}")

            if not os.path.exists("/dev/snd/seq"):
                state, text = notice_of(open_with(browser, url, grant=True))
                check(state == "no-midi-system" and "ALSA sequencer" in text
                      and "Platform dependent initialization failed" not in text.split("\n")[0],
                      f"no MIDI system on the computer is the page's own message: {state}: {text!r}")

            opened = time.monotonic()
            page = open_with(browser, url, grant=True, script=NO_PORTS)
            page.wait_for("document.body.dataset.state === 'ready' && !document.getElementById('update').disabled",
                          timeout=60)
            ready_ms = page.evaluate("PyrlenPage.timings.ready - PyrlenPage.timings.start")
            print(f"figure: page opened to \"Update\" usable: {ready_ms:.0f} ms in the page "
                  f"({(time.monotonic() - opened) * 1000:.0f} ms from the test's navigation)", flush=True)
            check(page.evaluate("self.crossOriginIsolated"), "served with the headers, the page is isolated")

            page.click("update")
            text = box_text(page)
            check(text == 'Please choose a firmware file with "Browse" first.', f"Update with no image: {text!r}")
            page.click("box-ok")
            page.wait_for("!document.getElementById('update').disabled", timeout=30)

            page.choose_file("browse", image)
            page.wait_for("document.getElementById('path').value !== ''", timeout=30)
            check(page.evaluate("document.getElementById('path').value") == os.path.basename(image),
                  "the chosen file's name is shown")
            page.click("update")
            text = box_text(page)
            check(text.startswith("No device found!") and "lists no MIDI ports" in text,
                  f"no ports: the usual message, then what to check: {text!r}")
            page.click("box-ok")
            page.wait_for("!document.getElementById('update').disabled && !document.getElementById('box').open",
                          timeout=30)

        with served(web_dir, isolated=False) as url:
            page = open_with(browser, url, grant=True, script=NO_PORTS)
            page.wait_for("document.body.dataset.state === 'ready'", timeout=90)
            check(page.evaluate("self.crossOriginIsolated"),
                  "on a host without the headers the page's service worker isolates it")
    finally:
        browser.close()
        os.unlink(image)
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
