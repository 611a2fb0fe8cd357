#!/usr/bin/env python3
"""Writes small camera raw fixtures into tests/fixtures/images/raw/.

No Debian package ships a NEF or ARW file, so these are minimal CFA DNG files (a TIFF
with a 16-bit RGGB mosaic, DNG colour tags and an EXIF block) named .nef and .arw;
LibRaw identifies raw files by content and develops them. The scene is a known one: the
left half red, the right half blue, a green band across the middle rows and a bright
star, so tests can check colours after development. A third file has a GRBG pattern and
a sensor one masked column wider, its active area starting at the second column.
Standard library only.
Usage: tools/gen_camera_raw_fixtures.py [output-folder]
"""
import os
import struct
import sys

WIDTH, HEIGHT = 64, 48

# TIFF field types
BYTE, ASCII, SHORT, LONG, RATIONAL, SRATIONAL = 1, 2, 3, 4, 5, 10


def scene(x, y):
    """Linear RGB of the scene, 0..1."""
    if 28 <= x <= 31 and 20 <= y <= 23:
        return (1.0, 1.0, 1.0)
    if 16 <= y < 32:
        return (0.05, 0.6, 0.05)
    return (0.7, 0.05, 0.05) if x < WIDTH // 2 else (0.05, 0.05, 0.7)


# CFA patterns as DNG writes them (0 red, 1 green, 2 blue), first row then second row.
RGGB = [0, 1, 1, 2]
GRBG = [1, 0, 2, 1]


def mosaic(pattern, margin):
    """The scene under the pattern, behind `margin` masked columns on the left: the
    pattern starts at the first active pixel, as DNG defines it."""
    out = bytearray()
    for y in range(HEIGHT):
        for x in range(-margin, WIDTH):
            if x < 0:
                value = 0
            else:
                colour = pattern[(y % 2) * 2 + x % 2]
                value = int(scene(x, y)[colour] * 60000) + 1000
            out += struct.pack("<H", min(value, 65535))
    return bytes(out)


class Tiff:
    def __init__(self):
        self.data = bytearray(b"II*\0" + struct.pack("<I", 0))

    def append(self, blob):
        if len(self.data) % 2:
            self.data += b"\0"
        offset = len(self.data)
        self.data += blob
        return offset

    def ifd(self, entries):
        """entries: list of (tag, type, values); returns the IFD's offset."""
        sizes = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, SRATIONAL: 8}
        packed = []
        for tag, kind, values in sorted(entries):
            if kind == ASCII:
                raw = values.encode() + b"\0"
                count = len(raw)
            elif kind in (RATIONAL, SRATIONAL):
                fmt = "<II" if kind == RATIONAL else "<ii"
                raw = b"".join(struct.pack(fmt, *v) for v in values)
                count = len(values)
            else:
                fmt = {BYTE: "B", SHORT: "H", LONG: "I"}[kind]
                raw = struct.pack("<%d%s" % (len(values), fmt), *values)
                count = len(values)
            assert len(raw) == count * sizes[kind]
            packed.append((tag, kind, count, raw))
        # Values longer than 4 bytes go after the IFD.
        ifd_size = 2 + 12 * len(packed) + 4
        if len(self.data) % 2:
            self.data += b"\0"
        ifd_offset = len(self.data)
        extra_offset = ifd_offset + ifd_size
        body = struct.pack("<H", len(packed))
        extra = bytearray()
        for tag, kind, count, raw in packed:
            if len(raw) <= 4:
                body += struct.pack("<HHI", tag, kind, count) + raw.ljust(4, b"\0")
            else:
                body += struct.pack("<HHII", tag, kind, count, extra_offset + len(extra))
                extra += raw
                if len(extra) % 2:
                    extra += b"\0"
        body += struct.pack("<I", 0)
        self.data += body + extra
        return ifd_offset


def dng(pattern=RGGB, margin=0):
    """A DNG of the scene; with a margin, the sensor is that many columns wider and its
    ActiveArea starts at an odd column of it."""
    tiff = Tiff()
    pixels = tiff.append(mosaic(pattern, margin))
    sensor_width = WIDTH + margin
    exif = tiff.ifd([
        (33434, RATIONAL, [(1, 125)]),          # ExposureTime
        (34855, SHORT, [800]),                  # ISOSpeedRatings
        (36867, ASCII, "2024:01:02 21:30:00"),  # DateTimeOriginal
    ])
    ifd0 = tiff.ifd([
        (254, LONG, [0]),                 # NewSubFileType: the main image
        (256, LONG, [sensor_width]),
        (257, LONG, [HEIGHT]),
        (258, SHORT, [16]),               # BitsPerSample
        (259, SHORT, [1]),                # no compression
        (262, SHORT, [32803]),            # PhotometricInterpretation: CFA
        (271, ASCII, "OSTRAX"),           # Make
        (272, ASCII, "Test CFA"),         # Model
        (273, LONG, [pixels]),            # StripOffsets
        (274, SHORT, [1]),                # Orientation
        (277, SHORT, [1]),                # SamplesPerPixel
        (278, LONG, [HEIGHT]),            # RowsPerStrip
        (279, LONG, [sensor_width * HEIGHT * 2]),  # StripByteCounts
        (284, SHORT, [1]),                # PlanarConfiguration
        (33421, SHORT, [2, 2]),           # CFARepeatPatternDim
        (33422, BYTE, pattern),           # CFAPattern
        (34665, LONG, [exif]),            # ExifIFD
        (50706, BYTE, [1, 4, 0, 0]),      # DNGVersion
        (50707, BYTE, [1, 1, 0, 0]),      # DNGBackwardVersion
        (50708, ASCII, "OSTRAX Test CFA"),  # UniqueCameraModel
        (50710, BYTE, [0, 1, 2]),         # CFAPlaneColor
        (50711, SHORT, [1]),              # CFALayout: rectangular
        (50714, LONG, [0]),               # BlackLevel
        (50717, LONG, [65535]),           # WhiteLevel
        (50721, SRATIONAL, [(1, 1), (0, 1), (0, 1), (0, 1), (1, 1), (0, 1), (0, 1), (0, 1), (1, 1)]),
        (50728, RATIONAL, [(1, 1), (1, 1), (1, 1)]),  # AsShotNeutral
        (50778, SHORT, [21]),             # CalibrationIlluminant1: D65
    ] + ([(50829, LONG, [0, margin, HEIGHT, sensor_width])] if margin else []))  # ActiveArea
    tiff.data[4:8] = struct.pack("<I", ifd0)
    return bytes(tiff.data)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "images", "raw")
    os.makedirs(out, exist_ok=True)
    files = {"cfa-rggb.nef": dng(), "cfa-rggb.arw": dng(), "cfa-grbg-active-area.nef": dng(GRBG, 1)}
    for name, blob in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)
        print("wrote %s, %d bytes, into %s" % (name, len(blob), os.path.normpath(out)))


if __name__ == "__main__":
    main()
