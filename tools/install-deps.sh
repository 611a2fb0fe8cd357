#!/bin/bash
# tools/install-deps.sh [--test]: installs the Debian packages the build needs (with
# --test also those the test suite needs) that are not installed yet. Runs apt-get
# through sudo when not root. Safe to run again: it skips what is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
with_test=0
[ "${1:-}" = "--test" ] && with_test=1

wanted=()
while read -r name tag; do
    case "$name" in ''|'#'*) continue ;; esac
    [ "$tag" = "[test]" ] && [ $with_test -eq 0 ] && continue
    wanted+=("$name")
done < "$here/debian-packages.txt"

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all ${#wanted[@]} packages present"
    exit 0
fi

# As root apt-get runs directly; otherwise through sudo, which must keep
# DEBIAN_FRONTEND so no package stops to ask a question.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null; then
        echo "install-deps: ${#missing[@]} packages are missing and sudo is not installed;" >&2
        echo "install-deps: run this script as root once: ${missing[*]}" >&2
        exit 1
    fi
    as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
"${as_root[@]}" apt-get update
# One progress line per package downloaded and set up, so minutes of work are visible.
"${as_root[@]}" apt-get install -y --no-install-recommends \
    -o Dpkg::Progress-Fancy=0 -o APT::Color=0 "${missing[@]}"
echo "install-deps: done"
