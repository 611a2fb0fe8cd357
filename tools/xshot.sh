#!/bin/bash
# tools/xshot.sh OUT.png PROGRAM [ARGS...]: starts PROGRAM on an X display, waits
# SHOT_DELAY seconds (default 2), saves a picture of the whole screen as OUT.png and
# stops the program. With SHOT_WINDOW set, it first waits (at most SHOT_TIMEOUT seconds,
# default 60) until a window of that name is shown, so a slow start on a loaded machine
# is not pictured half drawn; SHOT_DELAY then counts from there. It uses $DISPLAY when set (for example under xvfb-run); otherwise
# it starts its own Xvfb (screen SHOT_SCREEN, default 1280x800x24, no TCP) and stops it
# afterwards. Xvfb runs no window manager, so windows have no title bars. The program
# gets the real X platform: QT_QPA_PLATFORM is removed from its environment.
# Needs xvfb, imagemagick (import) and, for SHOT_WINDOW, x11-utils (xwininfo).
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: tools/xshot.sh OUT.png PROGRAM [ARGS...]" >&2
    exit 2
fi
out=$1; shift
delay=${SHOT_DELAY:-2}
W=$(mktemp -d -t xshot.XXXXXX)
PIDS=()
cleanup() {
    rc=$?
    trap - EXIT TERM INT HUP
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do
        for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null || true
    done
    if [ $rc -eq 0 ]; then rm -rf "$W"; else echo "xshot: logs kept in $W" >&2; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

if [ -z "${DISPLAY:-}" ]; then
    exec 9> "$W/display"
    Xvfb -displayfd 9 -screen 0 "${SHOT_SCREEN:-1280x800x24}" -nolisten tcp > "$W/xvfb.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do [ -s "$W/display" ] && break; sleep 0.1; done
    exec 9>&-
    [ -s "$W/display" ] || { echo "xshot: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$(head -1 "$W/display")
fi

env -u QT_QPA_PLATFORM "$@" > "$W/program.log" 2>&1 &
program=$!
PIDS=("$program" "${PIDS[@]}") # the program goes first, before its display
if [ -n "${SHOT_WINDOW:-}" ]; then
    end=$((SECONDS + ${SHOT_TIMEOUT:-60}))
    until xwininfo -name "$SHOT_WINDOW" 2>/dev/null | grep -q 'Map State: IsViewable'; do
        if ! kill -0 "$program" 2>/dev/null || [ $SECONDS -ge $end ]; then
            echo "xshot: no window \"$SHOT_WINDOW\" shown by $1 within ${SHOT_TIMEOUT:-60} s:" >&2
            cat "$W/program.log" >&2
            exit 1
        fi
        sleep 0.1
    done
fi
sleep "$delay"
if ! kill -0 "$program" 2>/dev/null; then
    echo "xshot: $1 ended before the screenshot:" >&2
    cat "$W/program.log" >&2
    exit 1
fi
import -window root "$out"
echo "xshot: saved $out (DISPLAY=$DISPLAY)"
