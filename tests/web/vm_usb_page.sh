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

# busybox's ip: a minimal Debian has no iproute2, and busybox-static is there.
/bin/busybox ip link set lo up || { echo "FAIL: the loopback interface does not come up"; exit 1; }
vm_load_modules || { echo "FAIL: the sound and USB gadget modules do not load"; exit 1; }
# The guest's init chroots; udevd refuses to run in a chroot unless told.
export SYSTEMD_IGNORE_CHROOT=1
mkdir -p /run/udev
/lib/systemd/systemd-udevd --daemon || { echo "FAIL: udevd does not start"; exit 1; }
# The gadget's own card after the computer's side: Chromium numbers the
# sequencer's ports before it subscribes them, and after failing to subscribe
# the busy gadget side (the firmware holds it) it would shift every later port
# by one, so sends would go nowhere with no error.
vm_gadget_card_index=5
vm_plug_gadget "Pyrlen P1" pyrlen || { echo "FAIL: the gadget did not appear"; exit 1; }
udevadm trigger --action=add --subsystem-match=usb
udevadm trigger --action=change --subsystem-match=sound
udevadm settle --timeout=60
vm_warm_up "$sim" "$flash"
exec python3 "$here/usb_page_driver.py" --sim "$sim" --flash "$flash" --web "$web" --card pyrlen \
  --udc "$(ls /sys/class/udc | head -n 1)"
