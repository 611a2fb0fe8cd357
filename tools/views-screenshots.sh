#!/bin/bash
# tools/views-screenshots.sh [OUT_DIR] [BUILD_DIR]: draws the control panel (the mount
# simulator's "Main" group) and the main window with a dashboard of pinned widgets of
# the mount and camera simulators into OUT_DIR (default ./views-screenshots) as
# control-panel.png and dashboard.png. It builds the test tst_ViewsOnTheBus in BUILD_DIR
# (default ./build) and runs its screenshots function with its own settings and
# temporary folders. Offscreen by default; with XVFB=1 the windows are drawn by the X
# platform under xvfb-run instead (needs xvfb and xauth).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-views-screenshots}")
build=$(realpath -m "${2:-$top/build}")
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja > /dev/null
fi
cmake --build "$build" --target tst_ViewsOnTheBus ostrax_mount_simulator ostrax_camera_simulator
mkdir -p "$out"
export OSTRAX_SCREENSHOT_DIR=$out OSTRAX_SERVER_ADDRESS=127.0.0.1
if [ "${XVFB:-0}" = 1 ]; then
    QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$top/tests/run_plain.sh" "$build/bin/tst_ViewsOnTheBus" screenshots
else
    QT_QPA_PLATFORM=offscreen timeout 120 "$top/tests/run_plain.sh" "$build/bin/tst_ViewsOnTheBus" screenshots
fi
echo "screenshots: $out"
ls "$out"
