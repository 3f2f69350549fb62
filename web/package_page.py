#!/usr/bin/env python3
"""Packs the built page into the folder a host serves.

  package_page.py STAGE_DIR OUT_DIR

Every file but the page (index.html) and its service worker gets its
contents' hash in its name (pyrlen-updater.wasm -> pyrlen-updater.1a2b3c4d5e.wasm),
and every reference to it in the other files is rewritten, so a host can
let browsers keep those files for good: a new build has new names. A file
whose references change gets a new hash too, so the order follows the
references (art before the style sheet, the core before its loader, all of
them before the page). The service worker learns the version and the files
it keeps. Each text file and the wasm also get a gzip copy (NAME.gz) when
that is smaller (zopfli's gzip when it is installed), for servers that send precompressed files
(web/serve.py; nginx's gzip_static). OUT_DIR is emptied of anything else.
"""
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PAGE = "index.html"
WORKER = "service-worker.js"
# What the page needs at every start, kept by the service worker when it
# installs; the rest of the files (the art at the other density, the
# manifest's icons) it keeps when the page uses them.
KEPT_AT_INSTALL = ["page.css", "page.js", "midi_access.js", "offline.js", "pyrlen-updater.js",
                   "pyrlen-updater.worker.js", "pyrlen-updater.wasm", "manifest.webmanifest", "icon-32.png"]
COMPRESSED = (".html", ".css", ".js", ".wasm", ".webmanifest", ".json", ".svg")


def reference_pattern(name):
    # The name as a whole: not part of a longer name ("logo.png" in "mylogo.png").
    return re.compile(r"(?<![\w@.-])" + re.escape(name) + r"(?![\w@-])")


def hashed_name(name, data):
    stem, ext = os.path.splitext(name)
    return f"{stem}.{hashlib.sha256(data).hexdigest()[:10]}{ext}"


def pack(stage, out):
    names = sorted(n for n in os.listdir(stage) if os.path.isfile(os.path.join(stage, n)))
    for needed in [PAGE, WORKER, *KEPT_AT_INSTALL]:
        if needed not in names:
            raise SystemExit(f"package_page: {needed} is missing from {stage}")
    contents = {n: open(os.path.join(stage, n), "rb").read() for n in names}
    patterns = {n: reference_pattern(n) for n in names}

    def is_text(name):
        return name.endswith((".html", ".css", ".js", ".webmanifest", ".json", ".svg"))

    def references(name):
        if not is_text(name):
            return set()
        text = contents[name].decode("utf-8")
        return {other for other in names if other != name and patterns[other].search(text)}

    refs = {n: references(n) for n in names}
    final = {}  # original name -> (served name, bytes)
    pending = [n for n in names if n not in (PAGE, WORKER)]
    while pending:
        ready = [n for n in pending if all(r in final for r in refs[n] - {PAGE, WORKER})]
        if not ready:
            raise SystemExit(f"package_page: files refer to each other in a circle: {pending}")
        for name in ready:
            data = rewrite(contents[name], refs[name], final, patterns) if refs[name] else contents[name]
            final[name] = (hashed_name(name, data), data)
            pending.remove(name)

    page = rewrite(contents[PAGE], refs[PAGE], final, patterns)
    final[PAGE] = (PAGE, page)

    served = lambda n: final[n][0]  # noqa: E731
    # Any change of a file, the page or the worker itself is a new version.
    version = hashlib.sha256("\n".join(sorted(v[0] for v in final.values())).encode() + page
                             + contents[WORKER]).hexdigest()[:10]
    when_used = sorted(served(n) for n in final if n not in KEPT_AT_INSTALL and n != PAGE)
    worker = contents[WORKER].decode("utf-8")
    for mark, value in (("/*@VERSION@*/'unpacked'", json.dumps(version)),
                        ("/*@KEPT_AT_INSTALL@*/[]", json.dumps(["./"] + [served(n) for n in KEPT_AT_INSTALL])),
                        ("/*@KEPT_WHEN_USED@*/[]", json.dumps(when_used))):
        if mark not in worker:
            raise SystemExit(f"package_page: {WORKER} has no {mark}")
        worker = worker.replace(mark, value)
    final[WORKER] = (WORKER, worker.encode("utf-8"))

    os.makedirs(out, exist_ok=True)
    written = set()
    for name, data in final.values():
        written.add(name)
        write_if_changed(os.path.join(out, name), data)
        if name.endswith(COMPRESSED):
            packed = compress(data)
            if len(packed) < len(data):
                written.add(name + ".gz")
                write_if_changed(os.path.join(out, name + ".gz"), packed)
    for name in os.listdir(out):
        if name not in written:
            path = os.path.join(out, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)


def compress(data):
    """gzip, by zopfli when it is installed: the same format, 4 to 5 % smaller
    for the core's files, at a second's work once per build."""
    if shutil.which("zopfli"):
        with tempfile.NamedTemporaryFile() as f:  # zopfli reads files, not pipes
            f.write(data)
            f.flush()
            return subprocess.run(["zopfli", "-c", f.name], capture_output=True, check=True).stdout
    return gzip.compress(data, compresslevel=9, mtime=0)


def rewrite(data, refs, final, patterns):
    text = data.decode("utf-8")
    for other in refs:
        if other in final:
            text = patterns[other].sub(final[other][0], text)
    return text.encode("utf-8")


def write_if_changed(path, data):
    # Unchanged files keep their time, and with it the server's ETag.
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    pack(sys.argv[1], sys.argv[2])
