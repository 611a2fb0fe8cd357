#!/bin/bash
# tools/preferences-screenshots.sh [OUT_DIR] [BUILD_DIR]: draws each page of the
# preferences sheet into OUT_DIR (default ./preferences-screenshots) as
# preferences-<page>.png, with the simulator drivers loaded, an indiserver with the INDI
# telescope simulator joined as a configured server (when indiserver is installed) and
# a new server row holding a host the sheet marks as unusable. It builds the test
# tst_Preferences in BUILD_DIR (default ./build) and runs its screenshots function with
# its own settings and temporary folders. Offscreen by default; with XVFB=1 the sheet is
# drawn by the X platform under xvfb-run instead (needs xvfb and xauth).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-preferences-screenshots}")
build=$(realpath -m "${2:-$top/build}")
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja > /dev/null
fi
cmake --build "$build" --target tst_Preferences
mkdir -p "$out"
export OSTRAX_SCREENSHOT_DIR=$out OSTRAX_SERVER_ADDRESS=127.0.0.1
# Nothing is announced on this machine's network.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/ostrax-screenshots
if [ "${XVFB:-0}" = 1 ]; then
    QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$top/tests/run_plain.sh" "$build/bin/tst_Preferences" screenshots
else
    QT_QPA_PLATFORM=offscreen timeout 120 "$top/tests/run_plain.sh" "$build/bin/tst_Preferences" screenshots
fi
echo "screenshots: $out"
ls "$out"
