#!/bin/bash
# tools/run.sh: installs what the program needs, builds a release build in build/ and
# starts OSTRAX Dashboard. Run it as a normal user (it asks sudo for the packages) or
# as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DOSTRAX_WERROR=OFF > /dev/null
cmake --build "$top/build"
exec "$top/build/bin/ostrax-dashboard" "$@"
