#!/bin/bash
# The page in Debian's Firefox ESR updates a virtual USB-MIDI controller, end
# to end, if Firefox can: run by scripts/vm-run (--mem 2048) in a Linux kernel
# under QEMU, as vm_usb_page.sh runs it in Chromium (scripts/test web-firefox;
# not in the default run). Firefox's Web MIDI wants a site-permission add-on,
# which test preferences stand in for (firefox_page_driver.py).
#   vm_firefox_page.sh PYRLEN_SIM WEB_DIR
# The controller is plugged in before Firefox starts: Firefox does not see a
# MIDI device that comes later.
set -u
sim=$1 web=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/vm/usb-gadget.sh"
. "$here/vm_desktop.sh"

command -v firefox-esr > /dev/null || { echo "FAIL: no firefox-esr (scripts/setup firefox installs it)"; exit 1; }
vm_desktop_with_controller
vm_warm_up "$sim"
exec python3 "$here/firefox_page_driver.py" --sim "$sim" --web "$web" --card pyrlen
