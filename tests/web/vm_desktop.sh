# Sourced by the page's tests in the kernel VM (vm_usb_page.sh,
# vm_firefox_page.sh): sets the machine up as a desktop computer is, with the
# controller "Pyrlen P1" (gadget pyrlen) plugged in. Needs
# scripts/vm/usb-gadget.sh sourced first. Exits with a FAIL line when a step
# fails.
#
# udev runs (without it a browser lists no MIDI ports) and the loopback
# interface is up (the page is served on 127.0.0.1).
vm_desktop_with_controller() {
  # busybox's ip: a minimal Debian has no iproute2, and busybox-static is there.
  /bin/busybox ip link set lo up || { echo "FAIL: the loopback interface does not come up"; exit 1; }
  vm_load_modules || { echo "FAIL: the sound and USB gadget modules do not load"; exit 1; }
  # The guest's init chroots; udevd refuses to run in a chroot unless told.
  export SYSTEMD_IGNORE_CHROOT=1
  mkdir -p /run/udev
  /lib/systemd/systemd-udevd --daemon || { echo "FAIL: udevd does not start"; exit 1; }
  # The gadget's own card after the computer's side: Chromium numbers the
  # sequencer's ports before it subscribes them, and after failing to
  # subscribe the busy gadget side (the firmware holds it) it would shift
  # every later port by one, so sends would go nowhere with no error.
  vm_gadget_card_index=5
  vm_plug_gadget "Pyrlen P1" pyrlen || { echo "FAIL: the gadget did not appear"; exit 1; }
  udevadm trigger --action=add --subsystem-match=usb
  udevadm trigger --action=change --subsystem-match=sound
  udevadm settle --timeout=60
}
