#!/usr/bin/python3
"""The image pipeline in numpy/astropy, as the anchor of bench/run_image_bench.sh.

The same algorithm as ours: FITS decode (astropy), the sampled histogram with its
statistics and automatic points (2 x 2 cell means of a Bayer mosaic, step 4), debayering
by neighbour means with only in-image neighbours counted, and the linear map onto 0..255.
Prints "name seconds" lines (medians) and, given our RGB output, checks that the two
pictures are identical. Usage: anchor_numpy.py INPUT.fits [runs] [OUR-RGB]

With --float first, the float frame: astropy's decode, the scaling into 16 bits over the
finite samples (the range always holds 0, NaN reads as 0), the histogram and the gray
stretch with saturated samples in red. Prints float_numpy_* lines.
"""
import sys
import time

import numpy as np
from astropy.io import fits

STEP = 4
CODES = {"RGGB": 0, "GBRG": 1, "GRBG": 16, "BGGR": 17}


def decode(path):
    with fits.open(path, memmap=False) as hdul:
        header = hdul[0].header
        data = np.asarray(hdul[0].data, dtype=np.uint16)
        code = CODES.get(str(header.get("BAYERPAT", "")).rstrip(), 255)
    return data, code


def histogram(data, bayer):
    h, w = data.shape
    rows = np.arange(0, h // 2, STEP) * 2
    cols = np.arange(0, w // 2, STEP) * 2
    p0 = data[np.ix_(rows, cols)].astype(np.int64)
    p1 = data[np.ix_(rows, cols + 1)].astype(np.int64)
    p2 = data[np.ix_(rows + 1, cols)].astype(np.int64)
    p3 = data[np.ix_(rows + 1, cols + 1)].astype(np.int64)
    total = int((p0 + p1 + p2 + p3).sum())
    if bayer:
        values = ((p0 + p1 + p2 + p3) >> 2).ravel()
        bins = np.bincount(values >> 8, minlength=256) * 4
    else:
        values = np.concatenate([p.ravel() for p in (p0, p1, p2, p3)])
        bins = np.bincount(values >> 8, minlength=256)
    k = (h * w // STEP) // STEP
    running = np.cumsum(bins)
    q1, median, q3 = (int(np.argmax(running >= t)) * 256 for t in (k >> 2, k >> 1, (k >> 1) + (k >> 2)))
    black = int(np.argmax(running > int(0.004 * k)))
    white = 255 - int(np.argmax(np.cumsum(bins[::-1]) > int(0.002 * k)))
    if abs(white - black) <= 3:
        if black >= 2:
            black -= 2
        else:
            white += 2
        if white <= 253:
            white += 2
        else:
            black -= 2
    stats = dict(min=int(values.min()), max=int(values.max()), average=total // k, q1=q1, median=median, q3=q3)
    return black * 256, white * 256, stats


def map_table(black, white):
    v = np.arange(65536, dtype=np.float64)
    f = (white - black) / 256.0
    if f <= 0:
        return np.zeros(65536, dtype=np.uint8)
    x = (v - black) / f
    return np.clip(np.trunc(x), 0, 255).astype(np.uint8)


def debayer_stretch(data, code, table):
    h, w = data.shape
    d = data.astype(np.uint32)
    p = np.pad(d, 1)
    inside = np.pad(np.ones((h, w), dtype=np.uint32), 1)

    def shifted(a, dy, dx):
        return a[1 + dy:1 + dy + h, 1 + dx:1 + dx + w]

    def mean(offsets):
        total = sum(shifted(p, dy, dx) for dy, dx in offsets)
        count = sum(shifted(inside, dy, dx) for dy, dx in offsets)
        return total // np.maximum(count, 1)

    orthogonal = mean([(0, -1), (0, 1), (-1, 0), (1, 0)])
    diagonal = mean([(-1, -1), (-1, 1), (1, -1), (1, 1)])
    across = mean([(0, -1), (0, 1)])
    along = mean([(-1, 0), (1, 0)])
    same_column = (np.arange(w) & 1)[None, :] == ((code >> 4) & 1)
    same_row = (np.arange(h) & 1)[:, None] == (code & 1)
    red = np.where(same_column, np.where(same_row, d, along), np.where(same_row, across, diagonal))
    green = np.where(same_column == same_row, orthogonal, d)
    blue = np.where(same_column, np.where(same_row, diagonal, across), np.where(same_row, along, d))
    return table[np.stack([red, green, blue], axis=-1)]


def decode_float(path):
    with fits.open(path, memmap=False) as hdul:
        data = np.asarray(hdul[0].data, dtype=np.float64)
    finite = np.isfinite(data)
    values = data[finite]
    minimum = min(float(values.min()), np.finfo(np.float64).max) if values.size else np.finfo(np.float64).max
    maximum = max(float(values.max()), 0.0) if values.size else 0.0
    f = (maximum - minimum) / 65535.0
    if f == 0:
        return np.zeros(data.shape, dtype=np.uint16)
    x = (np.where(finite, data, 0.0) - minimum) / f
    return np.where(x > 0, np.minimum(np.trunc(x), 65535), 0).astype(np.uint16)


def stretch_gray(data, table):
    rgb = np.repeat(table[data][..., None], 3, axis=-1)
    rgb[data == 65535] = (255, 0, 0)  # saturated samples shown in red
    return rgb


def timed(runs, work):
    times, result = [], None
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2], result


def main_float():
    path = sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    t_decode, data = timed(runs, lambda: decode_float(path))

    def whole():
        d = decode_float(path)
        black, white, _ = histogram(d, False)
        return stretch_gray(d, map_table(black, white))
    total, rgb = timed(runs, whole)
    print("float_numpy_decode %.6f" % t_decode)
    print("float_numpy_end_to_end %.6f" % total)
    if len(sys.argv) > 4:
        ours = np.fromfile(sys.argv[4], dtype=np.uint8).reshape(rgb.shape)
        same = bool(np.array_equal(ours, rgb))
        print("float_numpy_same_picture %d" % same)
        if not same:
            diff = np.argwhere(ours != rgb)
            print("first difference at", diff[0], ours[tuple(diff[0][:2])], rgb[tuple(diff[0][:2])], file=sys.stderr)


def main():
    if sys.argv[1] == "--float":
        return main_float()
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    t_decode, (data, code) = timed(runs, lambda: decode(path))
    t_hist, (black, white, _) = timed(runs, lambda: histogram(data, code != 255))
    t_stretch, rgb = timed(runs, lambda: debayer_stretch(data, code, map_table(black, white)))
    total, _ = timed(max(1, runs // 2), lambda: (lambda d, c: debayer_stretch(
        d, c, map_table(*histogram(d, c != 255)[:2])))(*decode(path)))
    print("numpy_decode %.6f" % t_decode)
    print("numpy_histogram %.6f" % t_hist)
    print("numpy_debayer_stretch %.6f" % t_stretch)
    print("numpy_end_to_end %.6f" % total)
    if len(sys.argv) > 3:
        ours = np.fromfile(sys.argv[3], dtype=np.uint8).reshape(rgb.shape)
        same = bool(np.array_equal(ours, rgb))
        print("numpy_same_picture %d" % same)
        if not same:
            diff = np.argwhere(ours != rgb)
            print("first difference at", diff[0], ours[tuple(diff[0][:2])], rgb[tuple(diff[0][:2])], file=sys.stderr)


if __name__ == "__main__":
    main()
