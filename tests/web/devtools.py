"""A small client of Chromium's DevTools protocol over --remote-debugging-pipe.

The tests drive Debian's headless Chromium with it: open the page, grant or
deny the MIDI permission, click as a person would, choose a file in the file
chooser, read what the page shows. Nothing from npm: commands go to the
browser's fd 3 and answers come from its fd 4, JSON texts each ended by a NUL.
"""
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

CHROMIUM = "/usr/lib/chromium/chromium"  # Debian's wrapper script misreads some mounts


class Timeout(Exception):
    pass


class Chromium:
    def __init__(self, extra_args=(), log_path=None):
        self.profile = tempfile.mkdtemp(prefix="pyrlen-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # Nothing in the background that a test does not need: under emulation
        # the browser's own downloads, models and updates take the CPU that
        # the page's MIDI round trips want.
        quiet = ["--disable-background-networking", "--disable-component-update", "--disable-default-apps",
                 "--disable-extensions", "--disable-sync", "--disable-breakpad", "--no-pings", "--mute-audio",
                 "--disable-features=OptimizationGuideModelDownloading,OptimizationHints,OnDeviceModelService,"
                 "MediaRouter,Translate,AutofillServerCommunication"]
        args = [CHROMIUM, "--headless=new", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                "--disable-gpu", "--disable-dev-shm-usage", f"--user-data-dir={self.profile}",
                "--remote-debugging-pipe", *quiet, *extra_args, "about:blank"]
        log = open(log_path, "wb") if log_path else subprocess.DEVNULL

        def to_fds():  # the browser reads fd 3 and writes fd 4
            # Moved above 4 first: either end may itself be fd 3 or 4.
            reading = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
            writing = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        # Python's own pipes are not inherited; the two dup2'd ones are.
        self.process = subprocess.Popen(args, stdout=log, stderr=log, preexec_fn=to_fds, close_fds=False)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except Exception:
            pass
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("no message from the browser in time")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise EOFError("the browser ended")
            self._buffer += chunk
        text, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=None, timeout=60):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)

    def wait_event(self, method, session=None, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and (session is None or event.get("sessionId") == session):
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def open_page(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, target, session)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Page.navigate", {"url": url})
        return page


class Page:
    def __init__(self, browser, target, session):
        self.browser = browser
        self.target = target
        self.session = session

    def call(self, method, params=None, timeout=60):
        return self.browser.call(method, params, self.session, timeout)

    def evaluate(self, expression, timeout=60):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=60, poll=0.1):
        """Waits until the expression is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except RuntimeError:  # the page is still loading: no document yet
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise Timeout(f"still false after {timeout} s: {expression}")
            time.sleep(poll)

    def click(self, element_id):
        """A person's click: the mouse pressed and released over the element's middle."""
        box = self.evaluate(f"(() => {{ const r = document.getElementById('{element_id}').getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left",
                                                   "clickCount": 1})

    def choose_file(self, button_id, path):
        """Clicks the button that opens the file chooser and chooses path in it."""
        self.call("Page.setInterceptFileChooserDialog", {"enabled": True})
        self.click(button_id)
        chooser = self.browser.wait_event("Page.fileChooserOpened", self.session, timeout=30)
        self.call("DOM.setFileInputFiles", {"files": [os.path.abspath(path)],
                                            "backendNodeId": chooser["params"]["backendNodeId"]})
