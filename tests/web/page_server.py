"""Serves a built page for a test: with the isolation headers (web/serve.py),
or as a plain static host that sets none; and counts what goes over the wire."""
import contextlib
import os
import re
import socket
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@contextlib.contextmanager
def served(folder, isolated=True):
    if isolated:
        command = [sys.executable, os.path.join(ROOT, "web", "serve.py"), "--quiet", "--port", "0", folder]
    else:
        command = [sys.executable, "-u", "-c",
                   "import functools, http.server, sys;"
                   "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1]);"
                   "h.log_message = lambda *a: None;"
                   "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h);"
                   "print(f'serving on http://127.0.0.1:{s.server_address[1]}/', flush=True);"
                   "s.serve_forever()", folder]
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            raise RuntimeError(f"the page server did not start: {line!r}")
        yield f"http://127.0.0.1:{match.group(1)}/"
    finally:
        server.terminate()
        server.wait()


class Wire:
    """What went over a connection: bytes each way and the requests made."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.down = 0  # server to browser: what the browser downloads, headers included
            self.up = 0
            self.requests = []  # "GET /path"

    def snapshot(self):
        with self.lock:
            return self.down, self.up, list(self.requests)


@contextlib.contextmanager
def counted(url):
    """A TCP relay in front of the server at url that counts what goes over
    the wire, as the browser's network would carry it. Yields (url, Wire)."""
    target = int(re.search(r":(\d+)/", url).group(1))
    wire = Wire()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    stop = threading.Event()

    def pump(src, dst, downstream):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with wire.lock:
                    if downstream:
                        wire.down += len(data)
                    else:
                        wire.up += len(data)
                        wire.requests += [m.decode() for m in re.findall(rb"(?m)^([A-Z]+ \S+) HTTP/1\.[01]\r$", data)]
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def accept():
        while not stop.is_set():
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", target))
            threading.Thread(target=pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=pump, args=(server, client, True), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/", wire
    finally:
        stop.set()
        listener.close()
