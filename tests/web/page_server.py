"""Serves a built page for a test: with the isolation headers (web/serve.py),
or as a plain static host that sets none."""
import contextlib
import os
import re
import subprocess
import sys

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
