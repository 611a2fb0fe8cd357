#!/usr/bin/python3
"""Writes the XISF test fixtures (monolithic XISF 1.0) into tests/fixtures/images/xisf/.

No Debian tool reads or writes XISF, so the fixtures come from this small writer. Pixels
follow formulas the tests recompute (sample8, sample16, sample32, sampleFloat below), and
the tests cross-check the integer ones against the same pixels written as FITS through
CFITSIO. The compressed fixtures hold the same pixels in compressed data blocks (zlib
from the standard library, LZ4 and Zstandard from Debian's python3-lz4 and
python3-zstandard), with and without byte shuffling.
Usage (Debian's Python): /usr/bin/python3 tools/gen_xisf_fixtures.py [output-folder]
"""
import math
import os
import struct
import sys

WIDTH, HEIGHT = 16, 12


def sample8(x, y, c):
    return (x * 7 + y * 13 + c * 50) % 256


def sample16(x, y, c):
    return (x * 2039 + y * 4093 + c * 10007) % 65536


def sample32(x, y, c):
    return (sample16(x, y, c) << 16) | ((x * 31 + y) % 65536)


def sample_float(x, y, c):
    # Mostly 0..1, with the corners outside the range and one NaN.
    if (x, y) == (0, 0):
        return float("nan")
    if (x, y) == (WIDTH - 1, 0):
        return 1.5
    if (x, y) == (0, HEIGHT - 1):
        return -0.25
    return sample16(x, y, c) / 65536.0


def pixels(fn, fmt, channels, planar):
    out = bytearray()
    if planar:
        for c in range(channels):
            for y in range(HEIGHT):
                for x in range(WIDTH):
                    out += struct.pack("<" + fmt, fn(x, y, c))
    else:
        for y in range(HEIGHT):
            for x in range(WIDTH):
                for c in range(channels):
                    out += struct.pack("<" + fmt, fn(x, y, c))
    return bytes(out)


def shuffle(data, item_size):
    """Byte shuffling: the first bytes of all items, then all second bytes, and so on;
    the bytes that make no whole item stay at the end as they are."""
    items = len(data) // item_size
    out = bytearray()
    for byte in range(item_size):
        out += data[byte:items * item_size:item_size]
    return bytes(out + data[items * item_size:])


def compress(codec, data):
    if codec == "zlib":
        import zlib
        return zlib.compress(data, 9)
    if codec in ("lz4", "lz4hc"):
        import lz4.block  # python3-lz4
        mode = "high_compression" if codec == "lz4hc" else "default"
        return lz4.block.compress(data, mode=mode, store_size=False)
    if codec == "zstd":
        import zstandard  # python3-zstandard
        return zstandard.ZstdCompressor(level=3).compress(data)
    raise ValueError(codec)


def compressed(image_attributes, data, codec, item_size=None, subblocks=None):
    """The image attributes and block for `data` compressed with `codec`, byte-shuffled
    over `item_size` when given, in `subblocks` pieces when given."""
    plain = shuffle(data, item_size) if item_size else data
    attribute = "%s%s:%d" % (codec, "+sh" if item_size else "", len(data))
    if item_size:
        attribute += ":%d" % item_size
    attrs = list(image_attributes) + [("compression", attribute)]
    if not subblocks:
        return attrs, compress(codec, plain)
    cut = [len(plain) * i // subblocks for i in range(subblocks + 1)]
    pieces = [compress(codec, plain[cut[i]:cut[i + 1]]) for i in range(subblocks)]
    attrs.append(("subblocks", ":".join("%d,%d" % (len(p), cut[i + 1] - cut[i]) for i, p in enumerate(pieces))))
    return attrs, b"".join(pieces)


def xisf(image_attributes, children, data, position=4096):
    attrs = " ".join('%s="%s"' % (k, v) for k, v in image_attributes)
    xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<xisf version="1.0" xmlns="http://www.pixinsight.com/xisf" '
           'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
           '<Image %s location="attachment:%d:%d">\n%s</Image>\n'
           '<Metadata><Property id="XISF:CreatorApplication" type="String">ostrax gen_xisf_fixtures</Property>'
           '</Metadata>\n</xisf>\n') % (attrs, position, len(data), children)
    xml = xml.encode("utf-8")
    head = b"XISF0100" + struct.pack("<I", len(xml)) + b"\0" * 4 + xml
    assert len(head) <= position
    return head + b"\0" * (position - len(head)) + data


KEYWORDS = ('  <FITSKeyword name="EXPTIME" value="30" comment="Exposure time in seconds"/>\n'
            '  <FITSKeyword name="OBJECT" value="\'M42\'" comment="Target"/>\n'
            '  <Property id="Observation:Object:Name" type="String">M42</Property>\n'
            '  <Property id="Instrument:Sensor:Temperature" type="Float32" value="-10.5"/>\n')


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "images", "xisf")
    os.makedirs(out, exist_ok=True)
    geometry = lambda c: "%d:%d:%d" % (WIDTH, HEIGHT, c)
    files = {
        "gray8.xisf": xisf([("geometry", geometry(1)), ("sampleFormat", "UInt8"), ("colorSpace", "Gray")],
                           KEYWORDS, pixels(sample8, "B", 1, True)),
        "gray16-rggb.xisf": xisf([("geometry", geometry(1)), ("sampleFormat", "UInt16"), ("colorSpace", "Gray")],
                                 KEYWORDS + '  <ColorFilterArray pattern="RGGB" width="2" height="2"/>\n',
                                 pixels(sample16, "H", 1, True)),
        "gray32.xisf": xisf([("geometry", geometry(1)), ("sampleFormat", "UInt32"), ("colorSpace", "Gray")],
                            "", pixels(sample32, "I", 1, True)),
        "float32.xisf": xisf([("geometry", geometry(1)), ("sampleFormat", "Float32"), ("colorSpace", "Gray")],
                             "", pixels(sample_float, "f", 1, True)),
        "float64.xisf": xisf([("geometry", geometry(1)), ("sampleFormat", "Float64"), ("colorSpace", "Gray")],
                             "", pixels(sample_float, "d", 1, True)),
        "rgb8-planar.xisf": xisf([("geometry", geometry(3)), ("sampleFormat", "UInt8"), ("colorSpace", "RGB")],
                                 "", pixels(sample8, "B", 3, True)),
        "rgb8-normal.xisf": xisf([("geometry", geometry(3)), ("sampleFormat", "UInt8"),
                                  ("pixelStorage", "Normal"), ("colorSpace", "RGB")],
                                 "", pixels(sample8, "B", 3, False)),
        "rgba16-planar.xisf": xisf([("geometry", geometry(4)), ("sampleFormat", "UInt16"), ("colorSpace", "RGB")],
                                   "", pixels(sample16, "H", 4, True)),
        "rgb16-normal.xisf": xisf([("geometry", geometry(3)), ("sampleFormat", "UInt16"),
                                   ("pixelStorage", "Normal"), ("colorSpace", "RGB")],
                                  "", pixels(sample16, "H", 3, False)),
        "rgb32f-planar.xisf": xisf([("geometry", geometry(3)), ("sampleFormat", "Float32"), ("colorSpace", "RGB")],
                                   "", pixels(sample_float, "f", 3, True)),
    }
    gray16 = [("geometry", geometry(1)), ("sampleFormat", "UInt16"), ("colorSpace", "Gray")]
    rgb16n = [("geometry", geometry(3)), ("sampleFormat", "UInt16"), ("pixelStorage", "Normal"),
              ("colorSpace", "RGB")]
    gray32f = [("geometry", geometry(1)), ("sampleFormat", "Float32"), ("colorSpace", "Gray")]
    rgb32f = [("geometry", geometry(3)), ("sampleFormat", "Float32"), ("colorSpace", "RGB")]
    for name, attributes, data, codec, item_size, subblocks in [
            ("gray16-zlib.xisf", gray16, pixels(sample16, "H", 1, True), "zlib", None, None),
            ("gray16-zlib-sh.xisf", gray16, pixels(sample16, "H", 1, True), "zlib", 2, None),
            ("gray16-zlib-subblocks.xisf", gray16, pixels(sample16, "H", 1, True), "zlib", None, 3),
            ("gray16-lz4.xisf", gray16, pixels(sample16, "H", 1, True), "lz4", None, None),
            ("rgb16-normal-lz4hc-sh.xisf", rgb16n, pixels(sample16, "H", 3, False), "lz4hc", 2, None),
            ("float32-zstd-sh.xisf", gray32f, pixels(sample_float, "f", 1, True), "zstd", 4, None),
            ("rgb32f-planar-zstd.xisf", rgb32f, pixels(sample_float, "f", 3, True), "zstd", None, None)]:
        attrs, block = compressed(attributes, data, codec, item_size, subblocks)
        files[name] = xisf(attrs, "", block)
    for name, blob in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)
    print("wrote %d files into %s" % (len(files), os.path.normpath(out)))


if __name__ == "__main__":
    main()
