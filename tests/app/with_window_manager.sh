#!/bin/sh
# Runs a command on the X display named by DISPLAY under a real window manager (Openbox), as on a
# user's desktop: maximising, placing and the title bar are then the window manager's, and the
# window hears of them as it does there. Exits with the command's status.
openbox --sm-disable &
wm=$!
# Openbox takes a moment to manage the screen; wmctrl answers only once it does.
tries=0
until wmctrl -m >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$wm" 2>/dev/null; then
        echo "with_window_manager: Openbox did not start" >&2
        kill "$wm" 2>/dev/null
        exit 1
    fi
    sleep 0.1
done
"$@"
status=$?
kill "$wm"
wait "$wm"
exit "$status"
