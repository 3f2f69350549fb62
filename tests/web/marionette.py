"""A small client of Firefox's Marionette protocol, for driving Debian's
firefox-esr as the page's tests drive Chromium over DevTools: navigate, run
a script, click an element as a person would, put a file into a file input.
Nothing from pip: Marionette is JSON over a TCP socket, each message sent as
"LENGTH:JSON"; commands are [0, id, name, params], answers [1, id, error, result].
"""
import json
import socket
import time

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class MarionetteError(Exception):
    pass


class Marionette:
    def __init__(self, port, timeout=300):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        self.sock.settimeout(None)
        self.buffer = b""
        self.next_id = 0
        self.hello = self._read(timeout)  # {"applicationType": "gecko", "marionetteProtocol": 3}

    def _read(self, timeout):
        self.sock.settimeout(timeout)
        while True:
            if b":" in self.buffer:
                length, rest = self.buffer.split(b":", 1)
                if len(rest) >= int(length):
                    self.buffer = rest[int(length):]
                    return json.loads(rest[:int(length)])
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("Firefox closed the Marionette connection")
            self.buffer += chunk

    def call(self, name, params=None, timeout=120):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, params or {}]).encode()
        self.sock.sendall(str(len(data)).encode() + b":" + data)
        while True:
            _, msg_id, error, result = self._read(timeout)
            if msg_id == self.next_id:
                if error:
                    raise MarionetteError(f"{name}: {error}")
                return result

    def new_session(self):
        return self.call("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {"acceptInsecureCerts": True}}})

    def navigate(self, url):
        self.call("WebDriver:Navigate", {"url": url}, timeout=300)

    def execute(self, script, args=(), timeout=120):
        """Runs the body of a function in the page; what it returns comes back."""
        return self.call("WebDriver:ExecuteScript", {"script": script, "args": list(args)}, timeout)["value"]

    def wait_for(self, expression, timeout=60, poll=0.2):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.execute(f"return ({expression});")
            except MarionetteError:
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError(f"still false after {timeout} s: {expression}")
            time.sleep(poll)

    def element(self, css):
        return self.call("WebDriver:FindElement", {"using": "css selector", "value": css})["value"][ELEMENT]

    def click(self, css):
        self.call("WebDriver:ElementClick", {"id": self.element(css)})

    def send_file(self, css, path):
        self.call("WebDriver:ElementSendKeys", {"id": self.element(css), "text": path})

    def quit(self):
        try:
            self.call("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=30)
        except (OSError, EOFError, MarionetteError):
            pass
        self.sock.close()
