#!/bin/bash
# tools/capture_ccd_simulator_fits.sh OUT.fits [bayer]: takes one small exposure with
# INDI's CCD simulator (Debian package indi-bin) and saves the FITS file it writes, the
# way a camera on the bus would send it. With "bayer" the simulator writes a colour
# filter mosaic and BAYERPAT = 'RGGB    ' (CFITSIO pads string values to 8 characters).
# Used to make tests/fixtures/images/fits/ccd-simulator*.fits.
set -euo pipefail
out=$(realpath -m "$1")
bayer=${2:-}
port=$((20000 + RANDOM % 20000))
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
indiserver -p "$port" indi_simulator_ccd > "$work/server.log" 2>&1 &
server=$!
dev="CCD Simulator"
set_prop() { indi_setprop -p "$port" -t 10 "$@"; }
for _ in $(seq 50); do indi_getprop -p "$port" -t 1 "$dev.CONNECTION.CONNECT" > /dev/null 2>&1 && break; sleep 0.2; done
set_prop "$dev.CONNECTION.CONNECT=On"
for _ in $(seq 50); do indi_getprop -p "$port" -t 1 "$dev.CCD_FRAME.WIDTH" > /dev/null 2>&1 && break; sleep 0.2; done
if [ "$bayer" = bayer ]; then set_prop "$dev.SIMULATE_BAYER.INDI_ENABLED=On"; fi
set_prop "$dev.CCD_FRAME.X;Y;WIDTH;HEIGHT=600;480;96;64"
set_prop "$dev.UPLOAD_SETTINGS.UPLOAD_DIR;UPLOAD_PREFIX=$work;capture_XXX"
set_prop "$dev.UPLOAD_MODE.UPLOAD_LOCAL=On"
set_prop "$dev.CCD_EXPOSURE.CCD_EXPOSURE_VALUE=1"
for _ in $(seq 100); do
    file=$(ls "$work"/capture_*.fits 2>/dev/null | head -1 || true)
    [ -n "$file" ] && break
    sleep 0.2
done
[ -n "$file" ] || { echo "no exposure arrived" >&2; cat "$work/server.log" >&2; exit 1; }
sleep 0.5 # the driver writes the file before it reports the exposure done
cp "$file" "$out"
echo "saved $out ($(stat -c %s "$out") bytes)"
