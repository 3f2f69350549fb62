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

command -v firefox-esr > /dev/null || { echo "FAIL: no firefox-esr (scripts/setup firefox installs it)"; exit 1; }
/bin/busybox ip link set lo up || { echo "FAIL: the loopback interface does not come up"; exit 1; }
vm_load_modules || { echo "FAIL: the sound and USB gadget modules do not load"; exit 1; }
export SYSTEMD_IGNORE_CHROOT=1
mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon || { echo "FAIL: udevd does not start"; exit 1; }
vm_gadget_card_index=5
vm_plug_gadget "Pyrlen P1" pyrlen || { echo "FAIL: the gadget did not appear"; exit 1; }
udevadm trigger --action=add --subsystem-match=usb
udevadm trigger --action=change --subsystem-match=sound
udevadm settle --timeout=60
vm_warm_up "$sim"
exec python3 "$here/firefox_page_driver.py" --sim "$sim" --web "$web" --card pyrlen
