#!/usr/bin/env bash
# The page's tests in headless Chromium on this machine, each its own
# program: what it says and asks (page_messages_test.py), its layout
# (page_layout_test.py), how it comes over the network, installs and starts
# offline (page_delivery_test.py), and keyboard and screen-reader use with
# axe-core (page_a11y_test.py). Every one runs; any failure fails the whole.
#   tests/web/page_tests.sh BUILD_WEB_DIR
# axe-core comes from npm at the version tests/web/package-lock.json pins,
# into build/web-test-npm/ (npm ci: exactly that, checked against its hash).
set -uo pipefail
web=$(realpath "${1:?usage: page_tests.sh BUILD_WEB_DIR}")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

npm_dir="$root/build/web-test-npm"
axe="$npm_dir/node_modules/axe-core/axe.min.js"
if ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json" || [ ! -f "$axe" ]; then
  mkdir -p "$npm_dir"
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  # Debian's node trusts only the certificates it was built with; the
  # system's store is what apt, git and curl trust here (a network's own
  # authority among them, where it has one).
  ca=/etc/ssl/certs/ca-certificates.crt
  [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$ca" ] && export NODE_EXTRA_CA_CERTS=$ca
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error) || { echo "FAIL: npm ci (axe-core)"; exit 1; }
fi

status=0
run() {
  echo "== $1"
  python3 "$here/$@" || { status=1; echo "== $1 failed"; }
}
run page_messages_test.py "$web"
run page_layout_test.py "$web"
run page_delivery_test.py "$web"
run page_a11y_test.py "$web" "$axe"
exit $status
