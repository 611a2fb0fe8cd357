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

# Executable drivers are taken only from the Drivers folder of the application's data
# folder. Link every INDI driver the drivers list names and Debian has installed; a
# file the user put there under the same name is left alone.
drivers=${XDG_DATA_HOME:-$HOME/.local/share}/OSTRAX/Drivers
mkdir -p "$drivers"
for name in $(sed -n 's/.*<driver name="\(indi_[A-Za-z0-9_.-]*\)".*/\1/p' "$top/resources/drivers.xml"); do
    if [ -x "/usr/bin/$name" ] && [ ! -e "$drivers/$name" ] && [ ! -L "$drivers/$name" ]; then
        ln -s "/usr/bin/$name" "$drivers/$name"
    fi
done
exec "$top/build/bin/ostrax-dashboard" "$@"
