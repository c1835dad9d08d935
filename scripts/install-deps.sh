#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the tool need,
# only when some are missing. Uses sudo when not root.
# `install-deps.sh windows` adds what the Windows build and its runs under Wine need;
# `install-deps.sh fuzz` adds clang and its libFuzzer runtime; `package` what building
# and checking the Debian package needs.
set -euo pipefail

packages=(
    g++ cmake ninja-build make pkg-config
    googletest libgtest-dev
    qt6-base-dev qt6-base-private-dev libgl-dev libxcb1-dev
    dbus-daemon xvfb xauth x11-apps fonts-noto-color-emoji fonts-dejavu-core
    fonts-noto-mono fonts-noto-core fonts-liberation2  # font sets the window tests also run under
    desktop-file-utils appstream man-db
)
if [ "${1:-}" = package ]; then
    packages+=(dpkg-dev file xdotool x11-utils)
fi
if [ "${1:-}" = fuzz ]; then
    packages+=(clang-14 libclang-rt-14-dev)
fi
if [ "${1:-}" = windows ]; then
    packages+=(g++-mingw-w64-x86-64-posix wine wine64 qt6-base-dev-tools dpkg-dev xz-utils xdotool fonts-symbola nsis)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
