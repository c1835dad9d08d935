#!/usr/bin/env bash
# Photographs the window on a virtual X display: scripts/screenshot.sh SNAPSHOT_PROGRAM OUT.png [ARGS...]
# (the arguments are the snapshot program's: see tests/window_snapshot.cpp)
set -euo pipefail
program=$1 out=$2
shift 2
mkdir -p "$(dirname "$out")"
env -u QT_QPA_PLATFORMTHEME xvfb-run -a -s "-screen 0 1024x768x24" "$program" "$out" "$@"
echo "wrote $out"
