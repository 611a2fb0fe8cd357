#!/bin/bash
# bench/run_image_bench.sh BENCH_PROGRAM [runs]: the image pipeline benchmark. Measures,
# side by side in one run on one 6000 x 4000 16-bit Bayer FITS frame (and, for the float
# case, one 4096 x 4096 32-bit float frame):
#   ours      bench_ImagePipeline: decode, statistics + histogram, debayer + stretch on the
#             processor (1 thread and all cores) and with OpenCL, end to end via Image;
#   numpy     bench/anchor_numpy.py, the same algorithm in numpy/astropy (and a check that
#             its picture equals ours);
#   siril-cli load, stat, mtf (mono), and convert -debayer, load, stat, mtf;
#   memcpy    one copy of the pixel bytes, the bandwidth floor;
#   float     the float frame end to end (ours, numpy/astropy, siril-cli load/stat/mtf);
#   GPU       the end to end figure with OpenCL forced, off, and as chosen by default,
#             with each process's peak resident memory;
# and prints our times as ratios to the anchors. Needs python3-numpy, python3-astropy
# and siril (Debian packages); a missing anchor is reported and skipped.
# OSTRAX_BENCH_DIR keeps the input between runs (it is generated when missing).
set -euo pipefail
bench=$(realpath "$1")
runs=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
W=${OSTRAX_BENCH_DIR:-$(mktemp -d -t ostrax-bench.XXXXXX)}
mkdir -p "$W/home" "$W/siril-mono" "$W/siril-debayer" "$W/siril-float"
input=$W/bayer-6000x4000.fits
float_input=$W/float-4096x4096.fits
results=$W/results.txt
: > "$results"
export HOME=$W/home XDG_CONFIG_HOME=$W/home/.config POCL_CACHE_DIR=$W/pocl
echo '{"useGPU": false}' > "$W/cpu.json"
echo '{"useGPU": true}' > "$W/gpu.json"
echo '{}' > "$W/auto.json"

OSTRAX_SETTINGS_FILE=$W/gpu.json "$bench" stages "$input" "$runs" >> "$results"
OSTRAX_SETTINGS_FILE=$W/cpu.json "$bench" end-to-end "$input" "$runs" "$W/ours.rgb" >> "$results"
OSTRAX_SETTINGS_FILE=$W/gpu.json "$bench" end-to-end "$input" "$runs" >> "$results"
OSTRAX_SETTINGS_FILE=$W/auto.json "$bench" end-to-end "$input" "$runs" "" end_to_end_auto >> "$results"
OSTRAX_SETTINGS_FILE=$W/auto.json "$bench" float "$float_input" "$runs" "$W/ours-float.rgb" >> "$results"

if /usr/bin/python3 -c "import numpy, astropy" 2> /dev/null; then
    /usr/bin/python3 "$here/anchor_numpy.py" "$input" "$runs" "$W/ours.rgb" >> "$results"
    /usr/bin/python3 "$here/anchor_numpy.py" --float "$float_input" "$runs" "$W/ours-float.rgb" >> "$results"
else
    echo "numpy/astropy anchor skipped: install python3-numpy python3-astropy" >&2
fi

# siril-cli: whole commands, process start included, median of the runs.
siril_median() { # name folder script
    local name=$1 folder=$2 script=$3 times=()
    for _ in $(seq "$runs"); do
        rm -f "$folder"/*.fit
        local start end
        start=$(date +%s.%N)
        siril-cli -d "$folder" -s "$script" > "$W/$name.log" 2>&1 || { echo "$name failed, see $W/$name.log" >&2; return; }
        end=$(date +%s.%N)
        times+=("$(awk "BEGIN { print $end - $start }")")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk -v n="$name" '{ t[NR] = $1 } END { printf "%s %.6f\n", n, t[int((NR + 1) / 2)] }' >> "$results"
}
if command -v siril-cli > /dev/null; then
    ln -sf "$input" "$W/siril-mono/bayer.fits"
    ln -sf "$input" "$W/siril-debayer/bayer.fits"
    printf 'requires 1.0.0\nload bayer.fits\nstat\nmtf 0.02 0.2 1\n' > "$W/mono.ssf"
    printf 'requires 1.0.0\nconvert cfa -debayer\nload cfa_00001\nstat\nmtf 0.02 0.2 1\n' > "$W/debayer.ssf"
    siril_median siril_mono "$W/siril-mono" "$W/mono.ssf"
    siril_median siril_debayer "$W/siril-debayer" "$W/debayer.ssf"
    ln -sf "$float_input" "$W/siril-float/float.fits"
    printf 'requires 1.0.0\nload float.fits\nstat\nmtf 0.02 0.2 1\n' > "$W/float.ssf"
    siril_median siril_float "$W/siril-float" "$W/float.ssf"
else
    echo "siril-cli anchor skipped: install siril" >&2
fi

/usr/bin/python3 - "$results" <<'PY'
import sys
t = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) == 2:
        t[parts[0]] = float(parts[1])
def ms(name):
    return "%9.1f ms" % (t[name] * 1000) if name in t else "        -"
print("\nstage                         time")
for name in ["memcpy", "inflate", "decode", "image", "stretch_cpu_1", "stretch_cpu_n", "opencl_buffers",
             "stretch_opencl_first", "stretch_opencl", "end_to_end_cpu", "end_to_end_opencl",
             "numpy_decode", "numpy_histogram", "numpy_debayer_stretch", "numpy_end_to_end",
             "siril_mono", "siril_debayer", "end_to_end_auto", "float_decode", "float_end_to_end",
             "float_numpy_decode", "float_numpy_end_to_end", "siril_float"]:
    print("%-26s %s" % (name, ms(name)))
print("cores used %d; numpy picture identical to ours: %s" % (t.get("cores", 0),
      {1.0: "yes", 0.0: "NO"}.get(t.get("numpy_same_picture"), "not checked")))
print("\nratios (anchor time / our time; memcpy: our time / memcpy)")
ours = [("CPU path", "end_to_end_cpu"), ("OpenCL path", "end_to_end_opencl")]
for label, key in ours:
    if key not in t:
        continue
    row = ["%-12s" % label]
    for anchor, goal in [("numpy_end_to_end", 15), ("siril_debayer", 5), ("siril_mono", 5)]:
        if anchor in t:
            r = t[anchor] / t[key]
            row.append("%s %.1fx (goal %dx%s)" % (anchor, r, goal, "" if r >= goal else ", MISSED"))
    row.append("memcpy floor x%.1f" % (t[key] / t["memcpy"]))
    print("  ".join(row))
if "float_end_to_end" in t:
    row = ["%-12s" % "float frame"]
    for anchor, goal in [("float_numpy_end_to_end", 3), ("siril_float", 3)]:
        if anchor in t:
            r = t[anchor] / t["float_end_to_end"]
            row.append("%s %.2fx (goal %dx%s)" % (anchor, r, goal, "" if r >= goal else ", MISSED"))
    if "float_numpy_decode" in t:
        row.append("decode alone: numpy %.2fx" % (t["float_numpy_decode"] / t["float_decode"]))
    print("  ".join(row))
    print("float picture identical to numpy's: %s" % {1.0: "yes", 0.0: "NO"}.get(t.get("float_numpy_same_picture"),
                                                                                  "not checked"))
print("\nGPU choice (peak resident memory of each whole process)")
for label, key in [("OpenCL off", "end_to_end_cpu"), ("OpenCL forced", "end_to_end_opencl"),
                   ("by default", "end_to_end_auto")]:
    if key in t:
        print("%-14s %9.1f ms  %6.0f MB  %s" % (label, t[key] * 1000, t.get("rss_" + key, 0) / 2**20,
                                               "OpenCL" if t.get("opencl_" + key) else "processor"))
for label, key in [("stretch 1 thread", "stretch_cpu_1"), ("stretch all cores", "stretch_cpu_n"),
                   ("stretch OpenCL", "stretch_opencl")]:
    if key in t:
        print("%-18s memcpy floor x%.1f; numpy debayer+stretch / ours %.1fx" % (
            label, t[key] / t["memcpy"], t.get("numpy_debayer_stretch", 0) / t[key]))
PY
echo "(files in $W)"
