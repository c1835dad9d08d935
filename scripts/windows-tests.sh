#!/usr/bin/env bash
# Runs what `make windows` built: the engine and window tests under Wine, then the program
# from the unpacked zip on a virtual display. Leaves no Wine process behind.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
trap 'wineserver -k 2>/dev/null || true' EXIT

ctest --preset windows
# The tests' Wine session ran without a display; the window runs need one of their own.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

# What Explorer shows of the program: its icon in every size and its version details.
resources="$(python3 scripts/pe-resources.py build/windows/app/ori-transfer.exe)"
echo "$resources"
version="$(sed -n 's/^set(ORI_VERSION_PATCH \(.*\))$/\1/p' CMakeLists.txt)"
for line in "icon-group IDI_ICON1: 16 24 32 48 64 256" "version CompanyName=Quorvel" \
    "version ProductName=TRAMVEX ORI Change Transfer" "version OriginalFilename=ori-transfer.exe" \
    "version FileVersion=$(sed -n 's/^project(ori_transfer VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt).$version"; do
    grep -qxF "$line" <<<"$resources" || { echo "ori-transfer.exe lacks: $line" >&2; exit 1; }
done

# The installer asks for no administrator rights.
python3 scripts/pe-resources.py build/ori-transfer-*-setup.exe | grep -qx "execution-level asInvoker" ||
    { echo "the installer asks for more than the current user's rights" >&2; exit 1; }

bash scripts/windows-smoke.sh build/ori-transfer-windows-x64.zip
# Windows users install fonts of their own; a colour emoji font must not stop the window.
ORI_WINE_FONTS=default bash scripts/windows-smoke.sh build/ori-transfer-windows-x64.zip
bash scripts/windows-smoke.sh build/ori-transfer-*-setup.exe
