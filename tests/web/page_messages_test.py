#!/usr/bin/env python3
"""What the page says and when it asks, in headless Chromium on this machine
(no MIDI hardware: the stand-in of stand_in_midi.js where a controller is
needed).

  page_messages_test.py BUILD_WEB_DIR

- Asking: no MIDI access is asked for before the first press of "Update",
  and not before a file is held; "Browse" works before it; the why is on the
  page before the question, and "waiting for your browser's permission"
  while it is open; after a refusal, a second press asks again without a
  reload and goes on into the update.
- The messages, one table: Firefox's add-on refusal, no Web MIDI, not a
  secure context (a host name mapped to 127.0.0.1 is not a secure origin),
  no MIDI system (this machine has no /dev/snd), refused.
- A drop: what was taken (name and size), or why nothing was.
- On a host without the isolation headers the page's service worker adds them.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Chromium  # noqa: E402
from page_fixture import (FIREFOX_UA, READY, SUCCESS, Checks, boxes_until_idle, close_tab, make_image,  # noqa: E402
                          notice, open_tab, settled_state, stand_in)
from page_server import served  # noqa: E402

check = Checks()
HOST = "pyrlen.test"  # mapped to 127.0.0.1 by the browser's host rule: an insecure origin


def asking(browser, url, image):
    page = open_tab(browser, url, scripts=[stand_in(mode="pending")])
    page.wait_for(READY, timeout=60)
    page.evaluate("window.sameDocument = true")
    why = page.evaluate("document.getElementById('midi-why').hidden ? '' : document.getElementById('midi-why').textContent")
    check("system-exclusive" in why and "allow" in why, f"the why is on the page before anything is asked: {why!r}")

    text = boxes_until_idle(page, lambda p: p.click("update"))
    check(text == ['Please choose a firmware file with "Browse" first.'] and page.evaluate("pyrlenStandIn.calls") == 0,
          f"Update with no file says to choose one and asks for nothing: {text}")

    page.choose_file("browse", image)
    page.wait_for("document.getElementById('path').value !== ''", timeout=30)
    page.wait_for(READY, timeout=30)
    info = page.evaluate("document.getElementById('file-info').textContent")
    check(page.evaluate("pyrlenStandIn.calls") == 0 and "4,096 bytes" in info,
          f"\"Browse\" works before any MIDI access, and shows name and size: {info!r}")

    page.click("update")
    page.wait_for("document.body.dataset.state === 'asking'", timeout=10)
    status = page.evaluate("document.getElementById('status').textContent")
    check(page.evaluate("pyrlenStandIn.calls") == 1 and "Waiting for your browser's permission" in status
          and not page.evaluate("PyrlenPage.usable()"),
          f"the first press with a file asks, once, and the page says it waits for the browser: {status!r}")
    check(page.evaluate("pyrlenStandIn.lastOptions && pyrlenStandIn.lastOptions.sysex === true"),
          "access is asked with system-exclusive messages")
    page.evaluate("pyrlenStandIn.settle(false)")
    page.wait_for(READY, timeout=10)
    kind, _ = notice(page)
    check(kind == "denied", f"a refusal is said: {kind}")

    page.evaluate("pyrlenStandIn.mode = 'controller'")
    texts = boxes_until_idle(page, lambda p: p.click("update"), timeout=60)
    check(page.evaluate("pyrlenStandIn.calls") == 2 and page.evaluate("window.sameDocument === true")
          and texts == [SUCCESS],
          f"after a refusal a second press asks again, without a reload, and goes on into the update: {texts}")
    check(page.evaluate("document.getElementById('notice').hidden"), "the refusal's message goes once access is granted")
    close_tab(page)


def press_update_with_file(page, image):
    page.wait_for(READY, timeout=60)
    page.choose_file("browse", image)
    page.wait_for("document.getElementById('path').value !== ''", timeout=30)
    page.wait_for(READY, timeout=30)
    page.click("update")
    page.wait_for("document.getElementById('notice').dataset.kind", timeout=30)


def messages(browser, url, insecure_url, image):
    firefox_refusal = stand_in(mode="reject", rejectName="SecurityError",
                               rejectMessage="WebMIDI requires a site permission add-on to activate")
    no_web_midi = "delete Navigator.prototype.requestMIDIAccess;"
    no_midi_system = [] if not os.path.exists("/dev/snd/seq") else [
        stand_in(mode="reject", rejectName="InvalidStateError", rejectMessage="Platform dependent initialization failed.")]
    # name, url, tab options, needs a press of Update, expected kind, words it must say, words its own
    # first line must not say (the browser's own error follows on a line of its own)
    rows = [
        ("Firefox's add-on refusal", url, dict(scripts=[firefox_refusal], user_agent=FIREFOX_UA), True,
         "firefox-addon", ["add-on", "Connect the controller", "restart Firefox"], ["Allow"]),
        ("no Web MIDI", url, dict(scripts=[no_web_midi]), False,
         "no-web-midi", ["no Web MIDI", "Chrome", "Android", "Firefox", "Safari"], ["isolated"]),
        ("not a secure context", insecure_url, dict(), False,
         "not-secure", ["https", "http://127.0.0.1:"], ["isolated", "Web MIDI"]),
        ("no MIDI system", url, dict(grant=True, scripts=no_midi_system), True,
         "no-midi-system", ["no MIDI system", "ALSA sequencer"], ["Platform dependent"]),
        ("refused", url, dict(grant=False), True,
         "denied", ["Allow", "press Update again"], ["add-on"]),
    ]
    for name, address, options, press, kind, says, not_says in rows:
        page = open_tab(browser, address, **options)
        settled_state(page)
        if press:
            press_update_with_file(page, image)
        got_kind, text = notice(page)
        first = text.split("\n")[0]
        ok = got_kind == kind and all(w in text for w in says) and not any(w in first for w in not_says)
        check(ok, f"{name}: {got_kind}: {text!r}")
        if name == "Firefox's add-on refusal":
            note = page.evaluate("document.getElementById('firefox-note').hidden ? '' : 'shown'")
            check(note == "shown", "in Firefox its own advice is on the page from the start")
        close_tab(page)


def drops(browser, url, image, other):
    page = open_tab(browser, url, scripts=[stand_in(mode="controller", ackDelayMs=30)])
    page.wait_for(READY, timeout=60)

    def drop(files=(), text=None):
        data = {"items": [{"mimeType": "text/plain", "data": text}] if text else [], "files": list(files),
                "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            page.call("Input.dispatchDragEvent", {"type": kind, "x": 100, "y": 120, "data": data})

    def status_after(files=(), text=None, wait_idle=True):
        page.evaluate("document.getElementById('status').textContent = ''")
        drop(files, text)
        page.wait_for("document.getElementById('status').textContent", timeout=30)
        if wait_idle:
            page.wait_for(READY, timeout=30)
        return page.evaluate("document.getElementById('status').textContent")

    said = status_after([image])
    check(said == f"Taken: {os.path.basename(image)}, 4,096 bytes (4 KiB)."
          and page.evaluate("document.getElementById('path').value") == os.path.basename(image),
          f"a dropped file: its name and size: {said!r}")
    said = status_after([image, other])
    check(said.startswith("Nothing was taken: 2 files were dropped"), f"two files: {said!r}")
    said = status_after(text="not a file")
    check(said.startswith("Nothing was taken: only a file"), f"text, not a file: {said!r}")
    big = make_image(other, 64 * 1024)
    status_after([big])
    seen = page.evaluate("PyrlenPage.boxesShown")
    page.click("update")
    page.wait_for("document.body.classList.contains('updating')", timeout=30)
    said = status_after([image], wait_idle=False)
    check(said.startswith(("Nothing can be dropped now: an update is running", "Nothing was taken: an update is running")),
          f"during an update: {said!r}")
    texts = boxes_until_idle(page, lambda p: None, timeout=120, seen=seen)
    check(texts == [SUCCESS] and page.evaluate("document.getElementById('path').value") == os.path.basename(big),
          f"the update went on with the file it had: {texts}")
    close_tab(page)


def main(web_dir):
    tmp = os.environ.get("TMPDIR", "/tmp")
    image = make_image(os.path.join(tmp, f"pyrlen-page-{os.getpid()}.bin"), 4096)
    other = os.path.join(tmp, f"pyrlen-other-{os.getpid()}.bin")
    make_image(other, 100)
    browser = Chromium(extra_args=[f"--host-resolver-rules=MAP {HOST} 127.0.0.1"])
    try:
        with served(web_dir) as url:
            insecure_url = url.replace("127.0.0.1", HOST)
            asking(browser, url, image)
            messages(browser, url, insecure_url, image)
            drops(browser, url, image, other)
        with served(web_dir, isolated=False) as url:
            page = open_tab(browser, url, scripts=[stand_in(mode="controller")])
            page.wait_for(READY, timeout=90)
            check(page.evaluate("self.crossOriginIsolated"),
                  "on a host without the headers the page's service worker isolates it")
    finally:
        browser.close()
        os.unlink(image)
        os.unlink(other)
    return check.summary()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
