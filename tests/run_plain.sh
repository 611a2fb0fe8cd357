#!/bin/bash
# tests/run_plain.sh TEST [ARGS...]: runs one test with its own temporary HOME,
# settings file, temporary folder and runtime folder, so tests running side by side
# never share state. The folder is removed afterwards unless the test failed.
set -u
W=$(mktemp -d -t ostrax-test.XXXXXX)
export HOME=$W/home XDG_RUNTIME_DIR=$W/xdg TMPDIR=$W/tmp POCL_CACHE_DIR=${POCL_CACHE_DIR:-$W/pocl}
export XDG_CONFIG_HOME=$W/home/.config XDG_DATA_HOME=$W/home/.local/share XDG_CACHE_HOME=$W/home/.cache
export OSTRAX_SETTINGS_FILE=$W/settings.json
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" && chmod 700 "$XDG_RUNTIME_DIR"
"$@"
rc=$?
if [ $rc -eq 0 ]; then rm -rf "$W"; else echo "run_plain: files kept in $W" >&2; fi
exit $rc
