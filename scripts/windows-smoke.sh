#!/usr/bin/env bash
# Unpacks the Windows zip as a user would, starts ori-transfer.exe under Wine on a virtual
# display, checks that its window appears with its title, then drives one transfer with the
# keyboard through the real file dialogs and boxes and checks the file it writes.
#   scripts/windows-smoke.sh build/ori-transfer-windows-x64.zip
set -euo pipefail
zip_file="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/wine-env.sh"
source "$here/x-display.sh"

title="www.quorvel.com — TRAMVEX ORI Change Transfer"
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
    wineserver -k 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "windows smoke test FAILED: $*" >&2
    if [ -n "${DISPLAY:-}" ] && command -v xwd >/dev/null; then
        xwd -root -silent >"${SMOKE_SHOT:-/tmp/ori-transfer-smoke.xwd}" 2>/dev/null &&
            echo "screen saved as ${SMOKE_SHOT:-/tmp/ori-transfer-smoke.xwd}" >&2
    fi
    exit 1
}

unzip -q "$zip_file" -d "$work/unpacked"
program="$work/unpacked/ori-transfer-windows-x64/ori-transfer.exe"
[ -f "$program" ] || fail "no ori-transfer.exe at the top of the zip's folder"

# Three small images in the folder the program starts in (its file dialogs open there).
maps="$work/maps"
mkdir -p "$maps"
head -c 65536 /dev/urandom >"$maps/car.ori"
cp "$maps/car.ori" "$maps/car.mod"
cp "$maps/car.ori" "$maps/other.bin"
patch_at() { printf "$2" | dd of="$1" bs=1 seek="$3" conv=notrunc status=none; }
patch_at "$maps/other.bin" '\x00\x11\x22' 100    # TARGET differs from ORI where MOD does not
for at in 0 4095 4096 65535; do
    patch_at "$maps/car.ori" '\x5A' "$at"
    patch_at "$maps/other.bin" '\x5A' "$at"
    patch_at "$maps/car.mod" '\xA5' "$at"
done
cp "$maps/other.bin" "$maps/expected.bin"
for at in 0 4095 4096 65535; do patch_at "$maps/expected.bin" '\xA5' "$at"; done

start_xvfb 1280x1024x24

started=$(date +%s%N)
(cd "$maps" && exec wine "$program") >"$work/console.txt" 2>&1 &
app_pid=$!

wait_for_window "$title" "$app_pid" 60 >/dev/null || fail "$(cat "$work/console.txt")"
echo "window \"$title\" appeared after $(( ($(date +%s%N) - started) / 1000000 )) ms"

# Waits for a top-level window with this exact title and gives it the keyboard.
focus() {
    local w=""
    for _ in $(seq 200); do
        w="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n1 || true)"
        [ -n "$w" ] && break
        kill -0 "$app_pid" 2>/dev/null || fail "the program ended while waiting for '$1'"
        sleep 0.1
    done
    [ -n "$w" ] || fail "no window titled '$1'"
    xdotool windowactivate --sync "$w" 2>/dev/null || xdotool windowfocus --sync "$w"
    sleep 0.3
}
keys() { xdotool key --delay 60 "$@"; sleep 0.3; }
type_text() { xdotool type --delay 40 "$1"; sleep 0.2; }

# Choose a file in the file dialog opened by the focused button, confirm the name box.
choose() {
    keys space
    focus "$2"
    type_text "$1"
    keys Return
    focus "$3"
    keys Return
    focus "$title"
}

focus "$title"
choose car.mod "Open" "MOD Selected"
keys Tab
choose car.ori "Open" "ORI Selected"
keys Tab
choose other.bin "Open" "TARGET Selected"
keys Tab
keys space
focus "Complete"
keys Return

out="$maps/other_patched.mod"
[ -f "$out" ] || fail "no $out written"
cmp -s "$out" "$maps/expected.bin" || fail "$out differs from what the transfer should give"
echo "transfer through the window wrote other_patched.mod with the 4 changes, byte for byte"

kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=""
