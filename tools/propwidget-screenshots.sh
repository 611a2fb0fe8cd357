#!/bin/bash
# tools/propwidget-screenshots.sh [OUT_DIR] [BUILD_DIR]: draws one property widget of
# each kind (text, number, switch, light, BLOB, drift graph, the special fields, a
# collapsed and an empty header) into PNG files in OUT_DIR (default
# ./propwidget-screenshots), one file per widget plus sheet.png with all of them. It
# builds the test tst_PropertyWidgetShots in BUILD_DIR (default ./build) and runs it
# with its own settings and temporary folders. Offscreen by default; with XVFB=1 the
# widgets are drawn by the X platform under xvfb-run instead (needs xvfb and xauth).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-propwidget-screenshots}")
build=$(realpath -m "${2:-$top/build}")
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja > /dev/null
fi
cmake --build "$build" --target tst_PropertyWidgetShots
mkdir -p "$out"
export OSTRAX_SCREENSHOT_DIR=$out OSTRAX_SERVER_ADDRESS=127.0.0.1
if [ "${XVFB:-0}" = 1 ]; then
    QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$top/tests/run_plain.sh" "$build/bin/tst_PropertyWidgetShots"
else
    QT_QPA_PLATFORM=offscreen timeout 120 "$top/tests/run_plain.sh" "$build/bin/tst_PropertyWidgetShots"
fi
echo "screenshots: $out"
ls "$out"
