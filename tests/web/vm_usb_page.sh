#!/bin/bash
# The page in headless Chromium updates a virtual USB-MIDI controller, end to
# end: run by scripts/vm-run (--mem 2048) in a Linux kernel under QEMU, where
# the kernel's USB gadget stack makes the controller and pyrlen-sim --rawmidi
# is its firmware on the gadget's own raw MIDI device.
#   vm_usb_page.sh PYRLEN_SIM PYRLEN_FLASH WEB_DIR
# The cases are in usb_page_driver.py; this sets the machine up as a desktop
# computer is: udev running (without it Chromium lists no MIDI ports), the
# loopback interface up (the page is served on 127.0.0.1).
set -u
sim=$1 flash=$2 web=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/vm/usb-gadget.sh"
. "$here/vm_desktop.sh"

vm_desktop_with_controller
vm_warm_up "$sim" "$flash"
exec python3 "$here/usb_page_driver.py" --sim "$sim" --flash "$flash" --web "$web" --card pyrlen \
  --udc "$(ls /sys/class/udc | head -n 1)"
