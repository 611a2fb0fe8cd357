#!/bin/bash
# tests/run_fuzzer.sh FUZZER SECONDS SEED_FOLDER...: a bounded libFuzzer run over copies
# of the seeds. Inputs that crash, hang or exhaust memory are kept, with the folder
# named on failure.
set -u
fuzzer=$1
seconds=$2
shift 2
W=$(mktemp -d -t ostrax-fuzz.XXXXXX)
mkdir -p "$W/corpus" "$W/artifacts"
export HOME=$W TMPDIR=$W
# An impossible allocation fails as it does outside the sanitizer (the library sees a
# null pointer and reports an error); one over 1 GiB that could succeed is still a finding.
export ASAN_OPTIONS=allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$W/artifacts/" "$W/corpus" "$@" 2>&1 | tail -40
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 0 ]; then rm -rf "$W"; else echo "run_fuzzer: failing inputs kept in $W/artifacts" >&2; fi
exit "$rc"
