"""What the page's tests in headless Chromium share: a tab opened with the
MIDI stand-in (stand_in_midi.js) and the permission as the test wants it,
the page's states as the tests read them, the boxes of an update, and the
line per check that the tests print."""
import json
import os
import time

from devtools import Page

HERE = os.path.dirname(os.path.abspath(__file__))
READY = "document.body.dataset.state === 'ready' && PyrlenPage.usable()"
IDLE = "PyrlenPage.usable() && !document.getElementById('box').open"
SUCCESS = "Update successful! Please power cycle your Pyrlen to complete the update process."
FIREFOX_UA = "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0"


class Checks:
    def __init__(self):
        self.failures = []
        self.started = time.monotonic()

    def __call__(self, condition, what):
        print(("ok   " if condition else "FAIL ") + f"[{time.monotonic() - self.started:5.1f} s] " + what, flush=True)
        if not condition:
            self.failures.append(what)
        return condition

    def summary(self):
        if self.failures:
            print(f"{len(self.failures)} check(s) failed:", flush=True)
            for what in self.failures:
                print(f"  {what}", flush=True)
            return 1
        print("all checks passed", flush=True)
        return 0


def stand_in(**config):
    """The stand-in's source with its first settings (mode, ackDelayMs, ...)."""
    with open(os.path.join(HERE, "stand_in_midi.js")) as f:
        return f"window.pyrlenStandInConfig = {json.dumps(config)};\n" + f.read()


def open_tab(browser, url, grant=None, scripts=(), user_agent=None, before=None):
    """A new tab on url. grant: True/False sets the MIDI permission for the
    origin, None leaves the browser to ask. before(page) runs ahead of the
    navigation (device metrics, media)."""
    target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    page = Page(browser, target, session)
    page.call("Page.enable")
    page.call("Runtime.enable")
    if grant is not None:
        origin = url.split("/", 3)
        browser.call("Browser.setPermission", {"permission": {"name": "midi", "sysex": True},
                                               "setting": "granted" if grant else "denied",
                                               "origin": "/".join(origin[:3])})
    if user_agent:
        page.call("Emulation.setUserAgentOverride", {"userAgent": user_agent})
    for source in scripts:
        page.call("Page.addScriptToEvaluateOnNewDocument", {"source": source})
    if before:
        before(page)
    page.call("Page.navigate", {"url": url})
    return page


def close_tab(page):
    page.browser.call("Target.closeTarget", {"targetId": page.target})


def settled_state(page, timeout=60):
    """The page's state once it is no longer loading."""
    return page.wait_for("document.body.dataset.state !== 'loading' && document.body.dataset.state", timeout=timeout)


def notice(page):
    return page.evaluate("[document.getElementById('notice').dataset.kind || '',"
                         " document.getElementById('notice').textContent]")


def make_image(path, size):
    with open(path, "wb") as f:
        f.write(bytes(i * 7 % 251 for i in range(size)))
    return path


def boxes_until_idle(page, press, answer=None, timeout=120, seen=None):
    """press(page) (a click, a key), then the texts of the boxes the page
    shows until it is idle again, each answered by answer(page) (a click on
    OK when None). Boxes are counted from before the press (or from seen,
    PyrlenPage.boxesShown read before an earlier press), not watched
    closing: the next one may open at once."""
    texts = []
    if seen is None:
        seen = page.evaluate("PyrlenPage.boxesShown")
    press(page)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = page.wait_for(f"(() => {{ if (PyrlenPage.boxesShown > {seen}"
                              " && document.getElementById('box').open) return 'box';"
                              f" return ({IDLE}) ? 'idle' : ''; }})()",
                              timeout=max(1, deadline - time.monotonic()), poll=0.05)
        if state == "idle":
            return texts
        seen += 1
        texts.append(page.evaluate("document.getElementById('box-text').textContent"))
        if answer:
            answer(page)
        else:
            page.click("box-ok")
    raise TimeoutError(f"the page did not become idle within {timeout} s; boxes so far: {texts}")


def press_key(page, key, code=None, key_code=None):
    """A key pressed and released, as a keyboard sends it (Tab, Enter, ...)."""
    codes = {"Tab": 9, "Enter": 13, "Escape": 27, " ": 32}
    params = {"key": key, "code": code or key, "windowsVirtualKeyCode": key_code or codes.get(key, 0)}
    if key == "Enter":
        params["text"] = "\r"
    page.call("Input.dispatchKeyEvent", {"type": "keyDown", **params})
    page.call("Input.dispatchKeyEvent", {"type": "keyUp", **params})
