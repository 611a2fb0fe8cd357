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
# --kill-child: when unshare itself is killed, the environment gets SIGTERM and stops
# what it started. (No PID namespace: Xvfb judges display locks in the shared /tmp by
# PID, and would take over a display whose owner it cannot see.)
exec unshare --net --mount --fork --kill-child=SIGTERM \
    "$here/test_env.sh" "$here/run_plain.sh" "$@"
