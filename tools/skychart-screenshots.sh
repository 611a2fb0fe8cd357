#!/bin/bash
# tools/skychart-screenshots.sh [OUT_DIR] [BUILD_DIR]: draws the mount widget's sky chart
# into PNG files in OUT_DIR (default ./skychart-screenshots): chart-widest.png (the
# whole chart at the widest zoom), chart-zoom10.png (the default width),
# chart-close.png (a close zoom around the mount) and mount-widget.png (the widget as
# shown). Our mount simulator stands on the brightest star high in the sky (its diagonal
# cross), a bright star near it is selected (the upright cross). It builds the test tst_ChartOnTheBus in BUILD_DIR (default
# ./build) and runs its screenshots function with its own settings and temporary
# folders. Offscreen by default; with XVFB=1 it draws through the X platform under
# xvfb-run instead (needs xvfb and xauth).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-skychart-screenshots}")
build=$(realpath -m "${2:-$top/build}")
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja > /dev/null
fi
cmake --build "$build" --target tst_ChartOnTheBus ostrax_mount_simulator
mkdir -p "$out"
export OSTRAX_SCREENSHOT_DIR=$out OSTRAX_SERVER_ADDRESS=127.0.0.1
if [ "${XVFB:-0}" = 1 ]; then
    QT_QPA_PLATFORM=xcb timeout 180 xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$top/tests/run_plain.sh" "$build/bin/tst_ChartOnTheBus" screenshots
else
    QT_QPA_PLATFORM=offscreen timeout 180 "$top/tests/run_plain.sh" "$build/bin/tst_ChartOnTheBus" screenshots
fi
echo "screenshots: $out"
ls "$out"
