#!/usr/bin/env bash
# Draws the updater's art with ImageMagick and writes the PNGs beside this
# script: the background (529 x 178), the logo (201 x 54, cut from the
# background at the logo's place so the two meet without a seam) and the icon
# in the five sizes desktops ask for; then the same drawing at twice the
# pixels for high-density screens (background@2x.png, logo@2x.png, which the
# web page shows) and the icon at 192 and 512 pixels (the page's manifest).
# The PNGs are committed; run this only after changing the drawing. Needs ImageMagick and the URW base fonts
# (fonts-urw-base35: ImageMagick only recommends it, through ghostscript, and
# scripts/setup installs neither, as the PNGs are committed); zopflipng
# (package zopfli), when there, makes the files smaller, pixels unchanged.
set -euo pipefail
cd "$(dirname "$0")"
out=${1:-.}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

navy='#152536'
navy_hi='#1f3a56'
accent='#f28a1e'
accent_dim='#b8651a'
panel_top='#eef2f6'
panel_bottom='#dde4eb'
ink='#e8eef5'
ink_dim='#8fa7bf'

# The background and the logo at k times their pixels, into NAME$suffix.png.
draw_window_art() {
  local k=$1 suffix=$2
  # The header band (y 0..79) carries the logo; the controls sit on the light
  # panel below it. The dialog shows 480 x 173 of the picture at 宋体's dialog
  # units and scales it for other fonts; the margin beyond covers the edges.
  convert -size $((529 * k))x$((80 * k)) gradient:"$navy_hi-$navy" "$tmp/header.png"
  convert -size $((529 * k))x$((98 * k)) gradient:"$panel_top-$panel_bottom" "$tmp/panel.png"

  # Faint traces across the header, like the copper of a controller's board.
  traces=""
  for i in 0 1 2 3 4; do
    y=$((12 + i * 10))
    x0=$((250 + i * 9))
    traces+=" line $x0,$y 352,$y line 352,$y $((352 + 12)),$((y + 12)) circle $x0,$y $((x0 + 2)),$y"
  done

  convert "$tmp/header.png" "$tmp/panel.png" -append +repage \
    -fill none -stroke '#2c4a68' -strokewidth 1 -draw "scale $k,$k $traces" \
    -stroke "$accent" -strokewidth 2 -draw "scale $k,$k line 0,79 529,79" \
    -stroke '#c5d0db' -strokewidth 1 -draw "scale $k,$k line 0,81 529,81" \
    \( -size $((529 * k))x$((178 * k)) xc:none -fill none -stroke '#35597d' -strokewidth 2 \
       -draw "scale $k,$k circle 424,40 424,11" \
       -strokewidth 1 -draw "scale $k,$k circle 424,40 424,18" \
       -fill '#35597d' -stroke none \
       -draw "scale $k,$k circle 409,40 412,40 circle 439,40 442,40 circle 424,25 427,25 circle 413,29 416,29 circle 435,29 438,29" \
       -draw "scale $k,$k rectangle 419,62 429,68" \) -composite \
    -font URW-Gothic-Book -pointsize $((11 * k)) -fill "$ink_dim" -stroke none \
    -annotate +$((250 * k))+$((70 * k)) 'F I R M W A R E   U P D A T E R' \
    -type TrueColor "PNG24:$out/background$suffix.png"

  # The logo: a rotary encoder's cap with its pointer, then the name.
  convert "$out/background$suffix.png" -crop $((201 * k))x$((54 * k))+$((15 * k))+$((15 * k)) +repage \
    -fill none -stroke "$accent" -strokewidth 3 -draw "scale $k,$k circle 25,27 25,7" \
    -stroke "$accent_dim" -strokewidth 1 -draw "scale $k,$k arc 1,3 49,51 150,390" \
    -fill "$accent" -stroke none -draw "scale $k,$k roundrectangle 23,10 27,24 2,2" \
    -font URW-Gothic-Demi -pointsize $((31 * k)) -fill "$ink" -annotate +$((55 * k))+$((34 * k)) 'PYRLEN' \
    -font URW-Gothic-Book -pointsize $((9 * k)) -fill "$ink_dim" -annotate +$((57 * k))+$((48 * k)) 'S E R I E S   C O N T R O L L E R S' \
    -type TrueColor "PNG24:$out/logo$suffix.png"
}
draw_window_art 1 ""
draw_window_art 2 "@2x"

# The icon, drawn at 256 pixels (and at 512 and 192 for the web page): the
# encoder cap on a rounded navy tile with an arrow that says "update". Small
# sizes are scaled from it with a sharper filter so the ring stays readable
# at 16 pixels.
draw_icon() {
  local size=$1 k
  k=$(awk "BEGIN { print $size / 256 }")
  convert -size ${size}x${size} xc:none \
    -fill "$navy" -draw "scale $k,$k roundrectangle 8,8 247,247 44,44" \
    -fill none -stroke "$navy_hi" -strokewidth 6 -draw "scale $k,$k roundrectangle 14,14 241,241 40,40" \
    -stroke "$accent" -strokewidth 22 -draw "scale $k,$k stroke-linecap round arc 52,56 204,208 -50,230" \
    -stroke none -fill "$ink" -draw "scale $k,$k polygon 128,60 174,116 143,116 143,178 113,178 113,116 82,116" \
    "PNG32:$tmp/icon-$size.png"
}
draw_icon 256
draw_icon 512
draw_icon 192
for s in 16 24 32 48; do
  convert "$tmp/icon-256.png" -filter Lanczos -resize ${s}x${s} -unsharp 0x0.6 "PNG32:$out/icon-$s.png"
done
cp "$tmp/icon-256.png" "$out/icon-256.png"
# The web page's manifest: both drawn at their size.
cp "$tmp/icon-512.png" "$tmp/icon-192.png" "$out/"
# The same pixels in fewer bytes, for the web page's first visit.
if command -v zopflipng > /dev/null; then
  for f in "$out"/background*.png "$out"/logo*.png "$out"/icon-*.png; do zopflipng -m -y "$f" "$f" > /dev/null; done
fi
