#!/bin/bash
# bench/compare_delivery.sh BEFORE [ROUNDS]: the delivery benchmarks of this tree
# beside those of commit BEFORE, in one go. BEFORE's sources are exported (git
# archive) into build-before/src with this tree's bench/ folder laid over them, so
# both sides run the same benchmark programs against their own framework and model;
# they are built in build-before/build and build-compare (RelWithDebInfo, ccache when
# present). Then, ROUNDS times (2 by default), alternately: bench_delivery_flood
# before and after, and bench_driver_relay before and after (indiserver, the same on
# both sides, only in the last round).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?usage: bench/compare_delivery.sh BEFORE-COMMIT [ROUNDS]}
rounds=${2:-2}
old=$top/build-before
new=$top/build-compare
launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
jobs=${JOBS:-4}

rm -rf "$old/src"
mkdir -p "$old/src"
git -C "$top" archive "$before" | tar -x -C "$old/src"
rm -rf "$old/src/bench"
cp -r "$top/bench" "$old/src/bench"
targets=(bench_delivery_flood bench_driver_relay)
for side in "$old/src:$old/build" "$top:$new"; do
    src=${side%%:*} build=${side#*:}
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" > /dev/null
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
done

run() { # label build program [environment...]
    echo "== $1: $3"
    "$top/tests/run_plain.sh" env OSTRAX_SERVER_ADDRESS=127.0.0.1 BENCH_ROUNDS=1 "${@:4}" "$2/bin/$3" \
        || echo "(failed: $?)"
}
for ((round = 1; round <= rounds; ++round)); do
    echo "#### round $round of $rounds"
    run before "$old/build" bench_delivery_flood
    run after "$new" bench_delivery_flood
    # indiserver is the same program on both sides: measured once, in the last round.
    skip=1; ((round == rounds)) && skip=0
    run before "$old/build" bench_driver_relay BENCH_SKIP_INDISERVER=1
    run after "$new" bench_driver_relay BENCH_SKIP_INDISERVER=$skip
done
