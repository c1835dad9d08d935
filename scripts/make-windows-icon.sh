#!/usr/bin/env bash
# Renders the tool's SVG icon into the Windows icon kept beside it (app/windows/ori-transfer.ico),
# with the sizes Explorer, the taskbar and the Start menu ask for. Run after changing the SVG;
# the build uses the committed .ico, so it needs neither tool.
# Needs Debian's librsvg2-bin (rsvg-convert) and icoutils (icotool).
set -euo pipefail
cd "$(dirname "$0")/.."
svg=app/desktop/com.quorvel.OriTransfer.svg
out=app/windows/ori-transfer.ico
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pngs=()
for size in 16 24 32 48 64 256; do
    rsvg-convert -w "$size" -h "$size" "$svg" -o "$tmp/$size.png"
    pngs+=("$tmp/$size.png")
done
# The 256 px image stays PNG-compressed inside the icon, as Windows expects; the others are bitmaps.
icotool -c -o "$out" --raw="$tmp/256.png" "${pngs[@]:0:5}"
icotool -l "$out"
