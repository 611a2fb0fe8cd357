#!/bin/bash
# tools/scripteditor-screenshots.sh [OUT_DIR] [BUILD_DIR]: draws the script editor panel
# with a script open (a test scripting agent with two scripts, one with a marked syntax
# error), once light and once dark, into OUT_DIR (default ./scripteditor-screenshots) as
# script-editor-light.png and script-editor-dark.png. It builds the test
# tst_ScriptEditorPanel in BUILD_DIR (default ./build) and runs its screenshots function
# with its own settings and temporary folders. Offscreen by default; with XVFB=1 the
# panel is drawn by the X platform under xvfb-run instead (needs xvfb and xauth).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-scripteditor-screenshots}")
build=$(realpath -m "${2:-$top/build}")
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja > /dev/null
fi
cmake --build "$build" --target tst_ScriptEditorPanel
mkdir -p "$out"
export OSTRAX_SCREENSHOT_DIR=$out OSTRAX_SERVER_ADDRESS=127.0.0.1
# The browser engine refuses root inside its sandbox.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
if [ "${XVFB:-0}" = 1 ]; then
    QT_QPA_PLATFORM=xcb timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
        "$top/tests/run_plain.sh" "$build/bin/tst_ScriptEditorPanel" screenshots
else
    QT_QPA_PLATFORM=offscreen timeout 120 "$top/tests/run_plain.sh" "$build/bin/tst_ScriptEditorPanel" screenshots
fi
echo "screenshots: $out"
ls "$out"
