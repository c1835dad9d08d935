#!/usr/bin/env bash
# Puts the Windows program in place as a user would, starts it under Wine on a virtual
# display, checks that its window appears with its title, then drives one transfer with the
# keyboard through the real file dialogs and boxes and checks the file it writes.
#   scripts/windows-smoke.sh build/ori-transfer-windows-x64.zip
#       unpacks the zip and starts ori-transfer.exe from the folder holding the test files;
#   scripts/windows-smoke.sh build/ori-transfer-<version>-setup.exe
#       in a Wine prefix of its own: installs silently (no administrator), checks the
#       program, the Start-menu entry and the "Apps & features" entry, starts the program
#       from the Start-menu entry, then uninstalls silently and checks nothing is left.
set -euo pipefail
package="$(realpath "$1")"
here="$(cd "$(dirname "$0")" && pwd)"
if [[ "$package" == *-setup.exe ]]; then
    export WINEPREFIX="$(cd "$here/.." && pwd)/build/windows/wineprefix-installer"
    rm -rf "$WINEPREFIX"  # a clean Windows user, so that "nothing left" means something
fi
source "$here/wine-env.sh"
source "$here/x-display.sh"

title="www.quorvel.com — TRAMVEX ORI Change Transfer"
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
cleanup() {
    # Each step whatever the one before did: a program that has already ended must not
    # leave Wine or the display running.
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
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

product="TRAMVEX ORI Change Transfer"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.quorvel.OriTransfer'
# A Windows folder of the current user, as a path here.
user_folder() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')"; }
if [[ "$package" == *.zip ]]; then
    unzip -q "$package" -d "$work/unpacked"
    program="$work/unpacked/ori-transfer-windows-x64/ori-transfer.exe"
    [ -f "$program" ] || fail "no ori-transfer.exe at the top of the zip's folder"
else
    files_before="$(cd "$WINEPREFIX/drive_c" && find . | sort)"
    wine "$package" /S || fail "the silent install failed"
    wineserver -w
    install_dir="$(user_folder LOCALAPPDATA)/Programs/$product"
    program="$install_dir/ori-transfer.exe"
    shortcut="$(user_folder APPDATA)/Microsoft/Windows/Start Menu/Programs/$product.lnk"
    for f in "$program" "$install_dir/ori-transfer-cli.exe" "$install_dir/Uninstall.exe" \
        "$install_dir/platforms/qwindows.dll" "$shortcut"; do
        [ -f "$f" ] || fail "the installer did not put $f in place"
    done
    wine reg query "$uninstall_key" /v DisplayName 2>/dev/null | grep -q "$product" ||
        fail "no entry in Apps & features"
    echo "installed for the current user into $install_dir, with its Start-menu entry"
    cli_version="$(wine "$install_dir/ori-transfer-cli.exe" --version 2>&1 | tr -d '\r')"
    [[ "$cli_version" == "ori-transfer-cli "* ]] || fail "the installed ori-transfer-cli says: $cli_version"
    echo "the installed command line answers: $cli_version"
fi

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

start_xvfb 1280x1024x24 || fail "no virtual display could be started"

started=$(date +%s%N)
app_pid=""
if [[ "$package" == *.zip ]]; then
    (cd "$maps" && exec wine "$program") >"$work/console.txt" 2>&1 &
    app_pid=$!
else
    # As the Start menu starts it: through the shortcut, in the folder the shortcut names.
    # `start` returns once the program runs; follow the program itself.
    wine start /unix "$shortcut" >"$work/console.txt" 2>&1
    for _ in $(seq 100); do
        app_pid="$(pgrep -f 'Programs.TRAMVEX ORI Change Transfer.ori-transfer\.exe' | head -n1 || true)"
        [ -n "$app_pid" ] && break
        sleep 0.1
    done
    [ -n "$app_pid" ] || fail "the Start-menu entry started no program: $(cat "$work/console.txt")"
fi

window="$(wait_for_window "$title" "$app_pid" 60)" || fail "$(cat "$work/console.txt")"
echo "window \"$title\" appeared after $(( ($(date +%s%N) - started) / 1000000 )) ms"
# No quorvel_icon.ico where it starts: the window wears the icon built into the .exe, whose
# blue (0xFF1F538D) Wine hands on to the X window.
for _ in $(seq 30); do
    xprop -id "$window" -notype 32c _NET_WM_ICON 2>/dev/null | grep -q '\b4280243085\b' && break
    sleep 0.1
done
xprop -id "$window" -notype 32c _NET_WM_ICON 2>/dev/null | grep -q '\b4280243085\b' ||
    fail "the window does not show the program's own icon"
echo "the window shows the icon built into the program"

visible_windows() { xdotool search --onlyvisible --name '.*' 2>/dev/null | sort || true; }

# Waits for a visible window that was not among "$1" (Wine's file dialog has no title of
# its own) and gives it the keyboard.
focus_new() {
    local w=""
    for _ in $(seq 200); do
        w="$(comm -13 <(echo "$1") <(visible_windows) | tail -n1)"
        [ -n "$w" ] && break
        kill -0 "$app_pid" 2>/dev/null || fail "the program ended while waiting for the file dialog"
        sleep 0.1
    done
    [ -n "$w" ] || fail "no file dialog appeared"
    sleep 0.5
    xdotool windowfocus --sync "$w" 2>/dev/null || true
    sleep 0.3
}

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

# Choose a file in the file dialog opened by the focused button (Wine's common dialog, as
# Explorer's on Windows) by typing its full path into the file-name field; confirm the name box.
choose() {
    local before
    before="$(visible_windows)"
    keys space
    focus_new "$before"
    type_text "$1"
    keys Return
    focus "$2"
    keys Return
    focus "$title"
}

focus "$title"
choose "$(winepath -w "$maps/car.mod")" "MOD Selected"
keys Tab
choose "$(winepath -w "$maps/car.ori")" "ORI Selected"
keys Tab
choose "$(winepath -w "$maps/other.bin")" "TARGET Selected"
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

if [[ "$package" == *-setup.exe ]]; then
    wineserver -k 2>/dev/null || true
    wine "$install_dir/Uninstall.exe" /S || fail "the silent uninstall failed"
    # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
    for _ in $(seq 100); do [ -e "$install_dir" ] || break; sleep 0.2; done
    wineserver -w
    [ ! -e "$install_dir" ] || fail "the uninstaller left $(find "$install_dir" | head -5)"
    [ ! -e "$shortcut" ] || fail "the uninstaller left the Start-menu entry"
    if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "the uninstaller left its Apps & features entry"; fi
    left="$(comm -13 <(echo "$files_before") <(cd "$WINEPREFIX/drive_c" && find . | sort) |
        grep -v -e '/AppData/Local/Temp' -e '/Temp/' || true)"
    [ -z "$left" ] || fail "left behind after uninstalling: $left"
    echo "uninstalled silently: no file, shortcut or registry entry of the program left"
fi
