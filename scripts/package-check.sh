#!/usr/bin/env bash
# Installs the Debian package, starts the installed ori-transfer from the PATH on a virtual
# display in a folder without the icon file, checks its window and the desktop identity it
# announces, then removes the package, leaving the machine as it was.
#   scripts/package-check.sh build/ori-transfer_1.0.0_amd64.deb
set -euo pipefail
source "$(dirname "$0")/x-display.sh"
deb="$(realpath "$1")"
title="www.quorvel.com — TRAMVEX ORI Change Transfer"
desktop_id=com.quorvel.OriTransfer
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

if dpkg-query -W -f='${Status}' ori-transfer 2>/dev/null | grep -q "install ok installed"; then
    echo "ori-transfer is already installed here; the check would change this machine" >&2
    exit 1
fi

work="$(mktemp -d)"
xvfb_pid="" app_pid=""
cleanup() {
    # Each step whatever the one before did: a program that has already ended must not
    # leave the display running or the package installed.
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
    "${sudo_cmd[@]}" apt-get purge -y -qq ori-transfer >/dev/null 2>&1 || true
}
trap cleanup EXIT
fail() { echo "package check FAILED: $*" >&2; exit 1; }

"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg-deb --field "$deb" Package Version Section Depends Recommends
for f in /usr/bin/ori-transfer /usr/bin/ori-transfer-cli /usr/share/man/man1/ori-transfer-cli.1.gz \
         /usr/share/applications/$desktop_id.desktop \
         /usr/share/icons/hicolor/scalable/apps/$desktop_id.svg /usr/share/metainfo/$desktop_id.metainfo.xml; do
    [ -f "$f" ] || fail "$f was not installed"
done
desktop-file-validate /usr/share/applications/$desktop_id.desktop
[ "$(command -v ori-transfer)" = /usr/bin/ori-transfer ] || fail "ori-transfer is not on the PATH"
# The command line from the PATH, and its manual page as man finds it.
ori-transfer-cli --version | grep -qx "ori-transfer-cli $(dpkg-deb --field "$deb" Version)" ||
    fail "ori-transfer-cli --version: $(ori-transfer-cli --version 2>&1)"
man -w ori-transfer-cli >/dev/null || fail "man does not find the manual page of ori-transfer-cli"
echo "ori-transfer-cli runs from the PATH and its manual page is found"

start_xvfb 1024x768x24 || fail "no virtual display could be started"

# As the desktop menu starts it: the entry's Exec line, from a folder without quorvel_icon.ico.
exec_line="$(sed -n 's/^Exec=//p' /usr/share/applications/$desktop_id.desktop)"
# A program that ends before its window shows says why in its log; on a loaded machine it
# is started once more before the check fails, so that a passing hiccup of the display is
# told apart from a program that cannot start.
log="$work/ori-transfer.log"
window=""
for attempt in 1 2; do
    (cd "$work" && env -u QT_QPA_PLATFORMTHEME QT_QPA_PLATFORM=xcb $exec_line) >"$log" 2>&1 &
    app_pid=$!
    window="$(wait_for_window "$title" "$app_pid" 30)" && break
    echo "attempt $attempt: the program said:" >&2
    sed 's/^/    /' "$log" >&2
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=""
done
[ -n "$window" ] || fail "the installed ori-transfer showed no window"
echo "installed ori-transfer opened its window \"$title\""
# On X11 shells tie a window to its entry, and so to the icon, by WM_CLASS = StartupWMClass
# (on Wayland by the desktop file name the program sets, which becomes its app id).
wm_class="$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/$desktop_id.desktop)"
xprop -id "$window" WM_CLASS | grep -q "\"$wm_class\"\$" ||
    fail "WM_CLASS is not the entry's StartupWMClass ($wm_class): $(xprop -id "$window" WM_CLASS)"
echo "its window's WM_CLASS matches the entry's StartupWMClass ($wm_class)"

kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""
"${sudo_cmd[@]}" apt-get purge -y -qq ori-transfer >/dev/null
[ ! -e /usr/bin/ori-transfer ] && [ ! -e /usr/bin/ori-transfer-cli ] && [ ! -e /usr/share/applications/$desktop_id.desktop ] ||
    fail "files left after removal"
dpkg-query -W -f='${Status}' ori-transfer 2>/dev/null | grep -q "install ok installed" && fail "still installed"
echo "package removed; nothing of it is left"
