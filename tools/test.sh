#!/bin/bash
# tools/test.sh: installs what the build and the tests need, builds in build-tests/
# and runs the test suite (benchmarks excluded), then the sanitizer pass in
# build-tests-thread/ and build-tests-address/. Tests that need the isolated test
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
jobs=$(nproc)
(cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs" -LE bench)

# Fuzzing step: the INDI XML stream parser and the image decoders under libFuzzer with
# ASan and UBSan, built by clang in a folder of its own (only those targets), each run
# briefly from its seed files.
echo "== fuzz: INDI XML stream parser, image decoders (${OSTRAX_FUZZ_SECONDS:-45} s each) =="
fuzz_build=${OSTRAX_FUZZ_BUILD_DIR:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTRAX_FUZZ=ON -DOSTRAX_FUZZ_SECONDS="${OSTRAX_FUZZ_SECONDS:-45}" "${launcher[@]}" > /dev/null
cmake --build "$fuzz_build" --target fuzz_xml_stream fuzz_ImageDecoders
(cd "$fuzz_build" && ctest -L fuzz --output-on-failure)

# Sanitizer pass: the framework and its tests alone (OSTRAX_FRAMEWORK_ONLY), once under
# ThreadSanitizer and once under AddressSanitizer with UBSan, each in its own build
# folder; the tests labelled "sanitize" (target sanitize_tests) are built and run there.
for sanitizer in thread address; do
    echo "== sanitizer pass: $sanitizer =="
    sbuild=$build-$sanitizer
    cmake -S "$top" -B "$sbuild" -G Ninja -DOSTRAX_FRAMEWORK_ONLY=ON -DOSTRAX_SANITIZE=$sanitizer \
          -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "${launcher[@]}" > /dev/null
    cmake --build "$sbuild" --target sanitize_tests
    (cd "$sbuild" && ctest --output-on-failure --no-tests=error --timeout 600 -j "$jobs" -L sanitize)
done
