#!/usr/bin/env bash
# Starts the window, or explains why it cannot be shown.
set -euo pipefail
program=$1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
    echo "Start the tool from a desktop session, or try it under a virtual one:" >&2
    echo "    xvfb-run -a $program" >&2
    exit 1
fi
exec "$program"
