#!/usr/bin/env bash
# Runs a Qt Test program under Wine on the headless offscreen platform and prints its results.
# Qt Test writes nothing to a redirected console under Wine, so the results go to a file.
# `wine-qtest.sh --console PROGRAM` runs a test without a window system (no platform).
set -uo pipefail
source "$(dirname "$0")/wine-env.sh"
platform=(-platform offscreen)
if [ "$1" = --console ]; then
    platform=()
    shift
fi
exe="$1"
shift
out_dir="$(mktemp -d)"
trap 'rm -rf "$out_dir"' EXIT
cd "$out_dir"
# The offscreen platform draws text with FreeType from the font files in lib/fonts beside the
# program (Wine does not hand QT_* variables such as QT_QPA_FONTDIR to Windows programs).
fonts="$(dirname "$exe")/lib/fonts"
mkdir -p "$fonts"
ln -sf /usr/share/fonts/truetype/dejavu/*.ttf /usr/share/fonts/truetype/noto/NotoColorEmoji.ttf "$fonts"/ 2>/dev/null
wine "$exe" "${platform[@]}" -o results.txt,txt "$@" >console.txt 2>&1
code=$?
cat results.txt 2>/dev/null || { echo "no results written; console said:"; cat console.txt; }
exit "$code"
