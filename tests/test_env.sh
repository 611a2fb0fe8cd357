#!/bin/bash
# tests/test_env.sh CMD [ARGS...]
# Runs CMD inside a private network + mount namespace (only loopback exists, so no
# packet can leave the machine) with these services up, all as root, no systemd:
#   - a private D-Bus system bus        (/run/dbus is a tmpfs private to the namespace)
#   - avahi-daemon on lo only           (mDNS publish/browse/resolve via libavahi-client)
#   - PulseAudio with a null sink       (so speech can "play"; capture via nullsink.monitor)
#   - Xvfb on a free display            (DISPLAY exported; Mesa llvmpipe OpenGL)
#   - indiserver with simulators        (port $INDI_PORT, default 7624; none when
#                                        INDI_DRIVERS is set empty)
# Everything it starts (the drivers indiserver spawned included) is stopped by PID when
# CMD returns or when this script gets SIGTERM, SIGINT or SIGHUP; CMD's exit code is
# returned. Nothing it starts daemonizes, so all of them stay its descendants and a
# killer of the whole tree (a ctest timeout) reaches them too.
# Usage: unshare --net --mount --fork --kill-child=SIGTERM tests/test_env.sh ctest
set -eu
: "${INDI_PORT:=7624}"
: "${INDI_DRIVERS=indi_simulator_telescope indi_simulator_ccd indi_simulator_guide}"
W=$(mktemp -d -t testenv.XXXXXX)
export HOME=$W/home XDG_RUNTIME_DIR=$W/xdg POCL_CACHE_DIR=$W/pocl
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
PIDS=()
INDI_PID=
running() { # running PID: the process exists and is not a zombie awaiting its reaper
    local state
    state=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}
cleanup() {
    rc=$?
    trap - EXIT TERM INT HUP
    # indiserver's drivers are its children: stop them by PID as well.
    [ -n "$INDI_PID" ] && PIDS+=($(pgrep -P "$INDI_PID" || true))
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    # Bounded: anything still alive after 3 s is killed outright.
    for _ in $(seq 30); do
        alive=0; for p in "${PIDS[@]}"; do running "$p" && alive=1; done
        [ $alive -eq 0 ] && break; sleep 0.1
    done
    for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
    if [ $rc -eq 0 ]; then rm -rf "$W"; else echo "test_env: logs kept in $W" >&2; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
wait_for() { # wait_for SECONDS CMD...: poll until CMD succeeds
    local end=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        [ $SECONDS -lt $end ] || { echo "test_env: timeout: $*" >&2; return 1; }
        sleep 0.05
    done
}

ip link set lo up
mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus
mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon
# Xvfb picks its display by the abstract socket, which is private to this network
# namespace, so every environment gets :0; its socket file would replace (and at exit
# delete) the one of another environment or of the machine's own X server.
mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

# 1. system D-Bus (needed by avahi-daemon and by libavahi-client)
dbus-daemon --system --nofork > "$W/dbus.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -S /run/dbus/system_bus_socket

# 2. avahi-daemon restricted to lo, IPv4 only
cat > "$W/avahi.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon -f "$W/avahi.conf" --no-drop-root --no-chroot --no-rlimits > "$W/avahi.log" 2>&1 &
PIDS+=($!)

# 3. PulseAudio with a null sink
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    -L module-native-protocol-unix -L "module-null-sink sink_name=nullsink" -L module-always-sink \
    > "$W/pulse.log" 2>&1 &
PIDS+=($!)
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native

# 4. Xvfb on the first free display number
exec 9> "$W/display"
Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp > "$W/xvfb.log" 2>&1 &
PIDS+=($!)
wait_for 10 test -s "$W/display"
exec 9>&-
export DISPLAY=:$(head -1 "$W/display")

# 5. indiserver with simulator drivers (unique local socket so several can run)
export INDI_PORT
if [ -n "$INDI_DRIVERS" ]; then
    # shellcheck disable=SC2086
    indiserver -p "$INDI_PORT" -u "$W/indiserver.sock" $INDI_DRIVERS > "$W/indiserver.log" 2>&1 &
    INDI_PID=$!
    PIDS+=($!)
fi

wait_for 10 grep -q "Server startup complete" "$W/avahi.log"
wait_for 10 pactl info
case " $INDI_DRIVERS " in
    *" indi_simulator_telescope "*)
        wait_for 10 indi_getprop -p "$INDI_PORT" -t 1 "Telescope Simulator.CONNECTION.CONNECT" ;;
    "  ") ;;
    *) wait_for 10 bash -c "echo > /dev/tcp/127.0.0.1/$INDI_PORT" ;;
esac
echo "test_env: ready in ${SECONDS}s (DISPLAY=$DISPLAY, INDI_PORT=$INDI_PORT, logs in $W)" >&2

# CMD runs in the background so a signal to this script is handled at once (a
# foreground command would defer the trap until it ends); it keeps our standard input.
# A signal ends the script, and CMD is stopped with the rest.
"$@" <&0 &
PIDS+=($!)
set +e
wait $!
