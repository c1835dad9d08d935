#!/usr/bin/env bash
# Runs what `make windows` built: the engine and window tests under Wine, then the program
# from the unpacked zip on a virtual display. Leaves no Wine process behind.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
trap 'wineserver -k 2>/dev/null || true' EXIT

ctest --preset windows
bash scripts/windows-smoke.sh build/ori-transfer-windows-x64.zip
