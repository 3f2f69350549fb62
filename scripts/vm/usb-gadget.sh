# Shell functions for scripts run in the test VM (scripts/vm-run): the sound
# and USB gadget modules, and a virtual USB-MIDI controller made by the
# kernel's USB gadget stack. Sourced, not run.

# Loads the sequencer, USB audio and the gadget stack with UDCS virtual USB
# device controllers (default 1; each a bus with one socket), and mounts configfs.
vm_load_modules() {
  local m
  for m in snd-seq snd-seq-midi snd-usb-audio libcomposite usb_f_midi; do modprobe "$m" || return 1; done
  modprobe dummy_hcd num="${1:-1}" || return 1
  mount -t configfs none /sys/kernel/config 2>/dev/null || true
}

# Programs and libraries come over 9p; reading them once keeps their first
# run from missing the protocol's answer windows under emulation.
vm_warm_up() {
  local p
  for p in "$@"; do
    cat "$p" $(ldd "$p" | awk '/=> \//{print $3}') > /dev/null
  done
}

# vm_plug_gadget PRODUCT CARD_ID [UDC_INDEX [SERIAL]]: a USB-MIDI gadget with
# this product string on a virtual UDC (default the first), with a serial
# string when given. Its own side is the raw MIDI device hw:CARD_ID,0; the
# computer sees the sequencer port "PRODUCT MIDI 1" of client
# $vm_gadget_client. Unplug: echo "" > /sys/kernel/config/usb_gadget/CARD_ID/UDC
# With vm_gadget_card_index set, the gadget's own sound card gets that number
# (a browser that numbers ports before it subscribes them wants the gadget's
# busy card after the computer's side of the cable).
vm_plug_gadget() {
  local product=$1 id=$2 udc=${3:-0} serial=${4:-} g=/sys/kernel/config/usb_gadget/$2 i=0
  local before
  before=$(grep -c "\"$product\"" /proc/asound/seq/clients 2>/dev/null)
  mkdir "$g" || return 1
  echo 0x1209 > "$g/idVendor"
  echo 0x0001 > "$g/idProduct"
  mkdir "$g/strings/0x409"
  echo Pyrlen > "$g/strings/0x409/manufacturer"
  echo "$product" > "$g/strings/0x409/product"
  [ -n "$serial" ] && echo "$serial" > "$g/strings/0x409/serialnumber"
  mkdir "$g/configs/c.1" "$g/functions/midi.usb0"
  echo "$id" > "$g/functions/midi.usb0/id"
  [ -n "${vm_gadget_card_index:-}" ] && echo "$vm_gadget_card_index" > "$g/functions/midi.usb0/index"
  ln -s "$g/functions/midi.usb0" "$g/configs/c.1/"
  ls /sys/class/udc | sed -n "$((udc + 1))p" > "$g/UDC"
  until [ "$(grep -c "\"$product\"" /proc/asound/seq/clients 2>/dev/null)" -gt "${before:-0}" ] && [ -e "/proc/asound/$id" ]; do
    i=$((i + 1))
    [ $i -le 100 ] || { echo "the USB-MIDI device \"$product\" did not appear" >&2; return 1; }
    sleep 0.2
  done
  vm_gadget_client=$(sed -n "s/^Client *\([0-9]*\) : \"$product\".*/\1/p" /proc/asound/seq/clients | tail -n 1)
}

# vm_remove_gadget CARD_ID: unplugs the gadget and takes it apart.
vm_remove_gadget() {
  local g=/sys/kernel/config/usb_gadget/$1 i=0
  echo "" > "$g/UDC" 2>/dev/null
  while [ -e "/proc/asound/$1" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
  rm -f "$g/configs/c.1/midi.usb0"
  rmdir "$g/configs/c.1" "$g/functions/midi.usb0" "$g/strings/0x409" "$g" 2>/dev/null
}

# vm_remove_all_gadgets: unplugs every gadget and takes it apart, whoever
# made it (a part that ended without doing so itself).
vm_remove_all_gadgets() {
  local g f card i
  for g in /sys/kernel/config/usb_gadget/*/; do
    [ -d "$g" ] || continue
    echo "" > "$g/UDC" 2>/dev/null
    for f in "$g"functions/*/; do
      card=$(cat "$f/id" 2>/dev/null)
      i=0
      while [ -n "$card" ] && [ -e "/proc/asound/$card" ] && [ $i -lt 100 ]; do i=$((i + 1)); sleep 0.1; done
    done
    rm -f "$g"configs/*/*.* 2>/dev/null
    rmdir "$g"configs/*/strings/* "$g"configs/* "$g"functions/* "$g"strings/* "$g" 2>/dev/null
  done
}
