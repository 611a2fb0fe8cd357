#!/bin/bash
# tools/record_indi_fixtures.sh OUTDIR: records the INDI XML fixtures of
# tests/fixtures/indi from Debian's indi-bin simulators on 127.0.0.1: the stream of
# an indiserver (own -u socket, temporary HOME) and the raw stdout of a CCD simulator
# run over pipes. Frames are cut to 16x8 pixels so the BLOBs stay a few kilobytes.
# The excerpts keep a few whole elements of each kind, byte for byte.
set -euo pipefail
out=${1:?usage: record_indi_fixtures.sh OUTDIR}
mkdir -p "$out"
T=$(mktemp -d)
export HOME=$T
port=$((20000 + RANDOM % 20000))
trap 'kill -- -$server 2>/dev/null || true; rm -rf "$T"' EXIT

setsid indiserver -p $port -u "$T/indi.sock" indi_simulator_telescope indi_simulator_ccd \
    indi_simulator_weather > "$T/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done

send() { printf '%s\n' "$1" >&3; }
frame='<newNumberVector device="CCD Simulator" name="CCD_FRAME"><oneNumber name="X">0</oneNumber><oneNumber name="Y">0</oneNumber><oneNumber name="WIDTH">16</oneNumber><oneNumber name="HEIGHT">8</oneNumber></newNumberVector>'
expose='<newNumberVector device="CCD Simulator" name="CCD_EXPOSURE"><oneNumber name="CCD_EXPOSURE_VALUE">0.1</oneNumber></newNumberVector>'
connect() { send "<newSwitchVector device=\"$1\" name=\"CONNECTION\"><oneSwitch name=\"$2\">On</oneSwitch></newSwitchVector>"; }

exec 3<>/dev/tcp/127.0.0.1/$port
timeout 14 cat <&3 > "$T/server.xml" &
reader=$!
send '<getProperties version="1.7"/>'; sleep 1
send '<enableBLOB device="CCD Simulator">Also</enableBLOB>'
connect "CCD Simulator" CONNECT; connect "Weather Simulator" CONNECT; connect "Telescope Simulator" CONNECT
sleep 2; send "$frame"; sleep 0.5; send "$expose"; sleep 2
send '<newSwitchVector device="CCD Simulator" name="CCD_COMPRESSION"><oneSwitch name="INDI_ENABLED">On</oneSwitch></newSwitchVector>'
sleep 0.5; send "$expose"; sleep 2
send '<newNumberVector device="Telescope Simulator" name="EQUATORIAL_EOD_COORD"><oneNumber name="RA">5:30:00</oneNumber><oneNumber name="DEC">-20:30:00</oneNumber></newNumberVector>'
sleep 1; connect "Telescope Simulator" DISCONNECT; sleep 1
kill $reader 2>/dev/null || true; wait $reader 2>/dev/null || true
exec 3>&-

( send() { printf '%s\n' "$1"; }
  send '<getProperties version="1.7"/>'; sleep 1
  send '<newSwitchVector device="CCD Simulator" name="CONNECTION"><oneSwitch name="CONNECT">On</oneSwitch></newSwitchVector>'
  sleep 1.5; send "$frame"; sleep 0.5; send "$expose"; sleep 2 ) |
    timeout 10 indi_simulator_ccd > "$T/driver.xml" 2> /dev/null || true

python3 - "$T/server.xml" "$T/driver.xml" "$out" <<'PY'
import re, sys
server, driver, out = sys.argv[1:]

def elements(text, split):
    return [e for e in re.split(split, text) if e.strip()]

def pick(items, wanted):
    chosen = []
    for tag, name in wanted:
        for e in items:
            head = re.match(r"\s*(?:<\?xml[^>]*\?>\s*)?<(\w+)", e)
            if head and head.group(1) == tag and (name is None or re.search(r"name=['\"]%s['\"]" % re.escape(name), e)):
                if e not in chosen:
                    chosen.append(e)
                    break
    return chosen

srv = elements(open(server).read(), r"(?m)^(?=<[^/])")
keep = pick(srv, [("defSwitchVector", "CONNECTION"), ("defNumberVector", "CCD_EXPOSURE"),
                  ("defTextVector", "DRIVER_INFO"), ("defBLOBVector", "CCD1"),
                  ("defLightVector", "WEATHER_STATUS"), ("defNumberVector", "EQUATORIAL_EOD_COORD"),
                  ("setNumberVector", "CCD_EXPOSURE"), ("setLightVector", "WEATHER_STATUS"),
                  ("setTextVector", None), ("message", None), ("setBLOBVector", "CCD1"),
                  ("delProperty", "EQUATORIAL_EOD_COORD"), ("setSwitchVector", "CONNECTION")])
blobs = [e for e in srv if e.startswith("<setBLOBVector")]
keep += [b for b in blobs if b not in keep][:1]      # the .fits.fz one as well
open(out + "/server-stream.xml", "w").write("".join(keep))

drv = elements(open(driver).read(), r"(?=<\?xml version='1.0'\?>)")
keep = pick(drv, [("getProperties", None), ("defSwitchVector", "CONNECTION"),
                  ("defNumberVector", "CCD_FRAME"), ("message", None), ("setBLOBVector", "CCD1")])
open(out + "/driver-pipe.xml", "w").write("".join(keep))
PY
ls -l "$out"
