# Sourced by the scripts that start the program on a virtual display of their own, so a
# run never touches the user's desktop. The caller's cleanup kills "$xvfb_pid".

# Starts Xvfb on a free display of the given size and exports DISPLAY once it answers.
# A display that does not answer within 30 s (a loaded machine) is tried again on the next
# free number, three times in all, so that no program is started before its display.
start_xvfb() {
    local display n attempt _
    for attempt in 1 2 3; do
        display=""
        for n in $(seq 90 120); do
            [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
        done
        [ -n "$display" ] || { echo "no free X display number between 90 and 120" >&2; return 1; }
        # -noreset: an X server resets when its last client leaves, and a program connecting
        # just then (right after the probe below) is turned away.
        Xvfb "$display" -screen 0 "$1" -nolisten tcp -noreset >/dev/null 2>&1 &
        xvfb_pid=$!
        export DISPLAY="$display"
        for _ in $(seq 300); do
            DISPLAY="$display" xdotool getmouselocation >/dev/null 2>&1 && return 0
            kill -0 "$xvfb_pid" 2>/dev/null || break
            sleep 0.1
        done
        echo "Xvfb on $display did not answer (attempt $attempt)" >&2
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    done
    return 1
}

# Prints the id of the window titled exactly $1 once it appears; fails if process $2 ends
# first or $3 seconds pass.
wait_for_window() {
    local window="" _
    for _ in $(seq $(($3 * 10))); do
        window="$(xdotool search --name "^$1\$" 2>/dev/null | head -n1 || true)"
        [ -n "$window" ] && { echo "$window"; return 0; }
        kill -0 "$2" 2>/dev/null || { echo "the program ended before its window '$1' appeared" >&2; return 1; }
        sleep 0.1
    done
    echo "no window titled '$1' within $3 s" >&2
    return 1
}
