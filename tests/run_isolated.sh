#!/bin/bash
# tests/run_isolated.sh TEST [ARGS...]: runs one test inside the isolated test
# environment (tests/test_env.sh in a private network and mount namespace). That needs
# root; elsewhere the test is reported as skipped (exit 77).
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "run_isolated: needs root for a private network namespace; skipped" >&2
    exit 77
fi
exec unshare --net --mount --fork "$here/test_env.sh" "$here/run_plain.sh" "$@"
