#!/usr/bin/env bash
# Photographs the window on a virtual X display: scripts/screenshot.sh SNAPSHOT_PROGRAM OUT.png
set -euo pipefail
program=$1 out=$2
mkdir -p "$(dirname "$out")"
env -u QT_QPA_PLATFORMTHEME xvfb-run -a -s "-screen 0 1024x768x24" "$program" "$out"
echo "wrote $out"
