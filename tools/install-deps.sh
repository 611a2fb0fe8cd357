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

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO -E apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
echo "install-deps: done"
