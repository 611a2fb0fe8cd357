#!/bin/bash
# tools/test.sh: installs what the build and the tests need, builds in build-tests/
# and runs the test suite (benchmarks excluded). Tests that need the isolated test
# environment (a private network namespace) run only as root and are skipped otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTRAX_TEST_BUILD_DIR:-$top/build-tests}
"$top/tools/install-deps.sh" --test

# A comma-decimal locale, to prove the wire never carries "12,5".
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || true
fi

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" > /dev/null
cmake --build "$build"
cd "$build"
jobs=$(nproc)
ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs" -LE bench
