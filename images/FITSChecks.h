// The checks that stand between hostile FITS bytes and CFITSIO. CFITSIO trusts what a
// header and a tile descriptor say: malformed values make it divide by zero, overrun
// fixed buffers, read past a stream's end or allocate gigabytes. Everything here runs
// before CFITSIO is asked to read what it checks; nothing here reads pixels or tables.
// Any thread; no shared state.
#pragma once

#include <QByteArray>
#include <QHash>

#include <fitsio.h>

#include <optional>
#include <vector>

namespace images::fits {

// Cell texts wider than this are not read: CFITSIO formats a cell through fixed buffers
// of 400 bytes (numbers) and 28800 bytes (strings), which hostile widths would overrun.
constexpr int kMaxCellWidth = 16384;

// Every number in a display format (TDISPn, or TFORMn of an ASCII table) is small:
// CFITSIO prints cells with such a format into a 400-byte buffer of its own.
bool formatIsSafe(const char *format);

// A header keyword's value as a number; nullopt when it is absent or not a number.
std::optional<double> numericValue(const QHash<QByteArray, QByteArray> &header, const QByteArray &key);

// CFITSIO parses every header as soon as it moves to its HDU, even only to count the
// HDUs, and some malformed headers crash it there before any of its own checks: a zero
// tile size of a tile-compressed image (a division by zero), a value indicator without
// its blank (a buffer overrun). The headers are therefore walked here first, without
// CFITSIO, and such a file is refused. Header text only; nothing is allocated per HDU.
bool headersAreSafe(const QByteArray &data, int *badHdu, const char **problem);

// No control characters anywhere in the card, and printable ASCII up to the comment of
// a value card (the slash that is not inside a quoted string). A keyword CFITSIO reads
// as a number must hold a plain number of at most 28 characters: CFITSIO builds the
// error message for anything else in a buffer too small for it and aborts. Real numbers
// need at most 25 characters (-1.2345678901234567E+123). ZVALn may hold text for some
// algorithms; as numbers they get the same length limit. TNULLn of an ASCII table is text.
bool cardTextIsSafe(const QByteArray &card);

// The bytes of the current HDU's data unit as its header describes it:
// |BITPIX| / 8 × GCOUNT × (PCOUNT + NAXIS1 × … × NAXISn). CFITSIO reads the pixels of an
// image with group parameters after them, so all of it must be in the file. `fallback`
// (or more) when the keywords do not multiply out.
qint64 dataUnitBytes(fitsfile *file, int bitpix, qint64 fallback);

// Whether the pixels of the current HDU are in the file: an uncompressed image's
// `fileBytes` after its data start, or a tile-compressed image's tiles (tilesAreSane)
// expanding into `decodedBytes` at no more than a real compressor's ratio. Logs the
// reason of a refusal.
bool pixelsArePresent(fitsfile *file, const QByteArray &data, int hdu, qint64 fileBytes, qint64 decodedBytes);

// CFITSIO sizes its buffers for a tile-compressed image from the tile dimensions and
// from each tile's descriptor before it reads a byte of the tile. Hostile values would make
// it allocate gigabytes, or copy an uncompressed tile longer than its buffer, so they are
// checked against the image and the heap that is actually in the file.
// Logs the reason of a refusal.
bool tilesAreSane(fitsfile *file, const QByteArray &data, int hdu, qint64 decodedBytes);

// Whether CFITSIO's Rice decoder (fits_rdecomp, _short and _byte) can decode `pixels`
// samples from the stream without reading past its end: the decoder's own walk through
// the bits, with the bounds check it lacks. bytesPerPixel 1 and 2 select the 8- and
// 16-bit decoders, anything else the 32-bit one, as CFITSIO does.
bool riceStreamFits(const uchar *stream, qint64 length, qint64 pixels, int blockSize, int bytesPerPixel);

// Whether an HCOMPRESS stream's header (magic DD 99, then the tile's two sides as
// big-endian int32) describes exactly the `pixels` of its tile.
bool hcompressHeaderFits(const uchar *stream, qint64 length, qint64 pixels);

// Pixels in tile `index` (counted from 0, first axis fastest): tiles at the far edges
// hold only what is left of the image.
qint64 tileLength(const std::vector<LONGLONG> &imageAxes, const std::vector<LONGLONG> &tileAxes, qint64 index);

} // namespace images::fits
