#!/usr/bin/env python3
"""Serves the built page on 127.0.0.1 with the headers its threads need.

Cross-origin isolation (COOP same-origin, COEP require-corp) gives the page
the shared memory its workers use; .wasm goes out as application/wasm so the
browser compiles it while it downloads. Each file goes out as it was
compressed when the page was packed (NAME.gz beside NAME, with
Content-Encoding: gzip) to a browser that takes gzip. Files whose names carry
their contents' hash are cached for good; the page and its service worker are
checked again at every visit (a 304 when unchanged). Only the loopback address
is bound: this is for the owner's own browser, not for a network.
"""
import argparse
import functools
import http.server
import os
import re
import sys
import urllib.parse

# web/package_page.py names files NAME.<10 hex digits>.EXT.
HASHED = re.compile(r"\.[0-9a-f]{10}\.[A-Za-z0-9]+$")


class IsolatedHandler(http.server.SimpleHTTPRequestHandler):
    # Keep-alive: the page's files come over a few connections, not one each.
    protocol_version = "HTTP/1.1"
    server_version = "pyrlen-serve"
    sys_version = ""
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".wasm": "application/wasm",
        ".js": "text/javascript",
        ".css": "text/css",
        ".webmanifest": "application/manifest+json",
    }

    def version_string(self):
        return self.server_version

    def end_headers(self):
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        super().end_headers()

    def send_head(self):
        path = self.translate_path(self.path)
        if os.path.isdir(path):
            if not urllib.parse.urlsplit(self.path).path.endswith("/"):
                return super().send_head()  # the redirect to the folder's address
            path = os.path.join(path, "index.html")
        if path.endswith("/") or not os.path.isfile(path):
            self.send_error(404, "File not found")
            return None
        sent = path
        encoding = None
        accepted = self.headers.get("Accept-Encoding", "")
        if os.path.isfile(path + ".gz") and re.search(r"\bgzip\b", accepted):
            sent, encoding = path + ".gz", "gzip"
        stat = os.stat(sent)
        etag = f'"{stat.st_mtime_ns:x}-{stat.st_size:x}{"-gz" if encoding else ""}"'
        cache = "public, max-age=31536000, immutable" if HASHED.search(path) else "no-cache"
        if etag in [tag.strip() for tag in self.headers.get("If-None-Match", "").split(",")]:
            self.send_response(304)
            self._common_headers(etag, cache, encoding)
            self.end_headers()
            return None
        f = open(sent, "rb")
        self.send_response(200)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(stat.st_size))
        self._common_headers(etag, cache, encoding)
        self.end_headers()
        return f

    def _common_headers(self, etag, cache, encoding):
        self.send_header("ETag", etag)
        self.send_header("Cache-Control", cache)
        if encoding:
            self.send_header("Content-Encoding", encoding)
            self.send_header("Vary", "Accept-Encoding")

    def log_message(self, format, *args):
        if self.server.quiet:
            return
        super().log_message(format, *args)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, default=8080, help="0: any free port (printed)")
    parser.add_argument("--quiet", action="store_true", help="no line per request")
    parser.add_argument("folder")
    args = parser.parse_args()
    handler = functools.partial(IsolatedHandler, directory=args.folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True
    server.quiet = args.quiet
    print(f"serving {args.folder} on http://127.0.0.1:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
