#include "FITSChecks.h"

#include "BitmapImageRep.h"
#include "Gzip.h"
#include "ImageBudget.h"
#include "ImageLog.h"

#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace images::fits {

namespace {

// Tile-compressed pixels may legitimately expand far beyond their bytes, but not beyond
// what any real compressor achieves (zlib tops out near this ratio).
constexpr qint64 kMaxCompressionRatio = 1024;
// The largest number a display format may hold (see formatIsSafe).
constexpr int kMaxFormatNumber = 80;

// Keywords CFITSIO reads as numbers itself: structure, scaling, table columns and the
// numeric keywords of tile compression.
bool isNumericStructuralKeyword(const QByteArray &key)
{
    static const QRegularExpression numeric(QStringLiteral(
        "^(BITPIX|NAXIS\\d*|PCOUNT|GCOUNT|TFIELDS|THEAP|EXTVER|EXTLEVEL|BLANK|BSCALE|BZERO|"
        "T(BCOL|NULL|SCAL|ZERO)\\d+|ZBITPIX|ZNAXIS\\d*|ZTILE\\d+|ZBLANK|ZPCOUNT|ZGCOUNT|ZDITHER0|ZTHEAP|"
        "ZSCALE|ZZERO)$"));
    return numeric.match(QString::fromLatin1(key)).hasMatch();
}

// A FITS number ("10", "1.0E1", "1.0D1"); nullopt for anything else.
std::optional<double> fitsNumber(QByteArray text)
{
    text.replace('D', 'E');
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

} // namespace

// Every number in a display format (TDISPn, or TFORMn of an ASCII table) is small:
// CFITSIO prints cells with such a format into a 400-byte buffer of its own.
bool formatIsSafe(const char *format)
{
    for (const char *p = format; *p;) {
        if (!std::isdigit(uchar(*p))) {
            ++p;
            continue;
        }
        long value = 0;
        while (std::isdigit(uchar(*p))) {
            value = value * 10 + (*p++ - '0');
            if (value > kMaxFormatNumber)
                return false;
        }
    }
    return true;
}

// A header keyword's value as a number; nullopt when it is absent or not a number.
std::optional<double> numericValue(const QHash<QByteArray, QByteArray> &header, const QByteArray &key)
{
    const auto it = header.find(key);
    return it == header.end() ? std::nullopt : fitsNumber(*it);
}

// CFITSIO parses every header as soon as it moves to its HDU, even only to count the
// HDUs, and some malformed headers crash it there before any of its own checks: a zero
// tile size of a tile-compressed image (a division by zero), a value indicator without
// its blank (a buffer overrun). The headers are therefore walked here first, without
// CFITSIO, and such a file is refused. Header text only; nothing is allocated per HDU.
bool headersAreSafe(const QByteArray &data, int *badHdu, const char **problem)
{
    constexpr qint64 kBlock = 2880;
    constexpr qint64 kCard = 80;
    qint64 position = 0;
    for (int hdu = 1; position + kCard <= data.size(); ++hdu) {
        QHash<QByteArray, QByteArray> header;
        QList<QByteArray> tileSizes; // every ZTILEn card, duplicates included
        qint64 card = position;
        bool ended = false;
        for (; card + kCard <= data.size(); card += kCard) {
            const QByteArray text = QByteArray::fromRawData(data.constData() + card, kCard);
            const QByteArray key = text.left(8).trimmed();
            if (key == "END") {
                ended = true;
                break;
            }
            // CFITSIO also takes "=" without the blank after it as a value indicator, and
            // then copies the 71-character value into 70-byte column name buffers: a
            // malformed card that aborts the program. FITS requires the blank.
            // FITS headers are printable ASCII. CFITSIO copies value texts with control
            // or other bytes into fixed buffers without always finding their end, so such
            // a header is refused; only comments may carry other text (some writers put
            // UTF-8 units such as a degree sign there).
            if (!cardTextIsSafe(text)) {
                *problem = "has control characters, non-ASCII or overlong values in its header";
                *badHdu = hdu;
                return false;
            }
            const bool commentary = key.isEmpty() || key == "COMMENT" || key == "HISTORY";
            if (!commentary && text[8] == '=' && text[9] != ' ') {
                *problem = "has a keyword without a blank after its \"=\"";
                *badHdu = hdu;
                return false;
            }
            if (text.mid(8, 2) != "= ")
                continue;
            QByteArray value = text.mid(10);
            if (!value.trimmed().startsWith('\'')) {
                const qsizetype slash = value.indexOf('/');
                if (slash >= 0)
                    value.truncate(slash);
            }
            // CFITSIO takes the structural keywords where they first appear.
            if (!header.contains(key))
                header.insert(key, value.trimmed());
            if (key.startsWith("ZTILE"))
                tileSizes.append(value.trimmed());
        }
        if (!ended)
            return true; // CFITSIO will find the header incomplete itself
        if (header.value("ZIMAGE") == "T") {
            // A tile size CFITSIO cannot read counts as 0 there.
            for (const QByteArray &text : tileSizes) {
                const std::optional<double> tile = fitsNumber(text);
                if (!tile || !(*tile >= 1)) {
                    *problem = "is a compressed image with tiles of size 0";
                    *badHdu = hdu;
                    return false;
                }
            }
            // Likewise a Rice block size: CFITSIO reads "0     32" as 0 and divides by it.
            const bool rice = header.value("ZCMPTYPE").startsWith("'RICE_1");
            const std::optional<double> blockSize = numericValue(header, "ZVAL1");
            if (rice && header.contains("ZVAL1") && !(blockSize && *blockSize >= 1)) {
                *problem = "is a compressed image with Rice blocks of size 0";
                *badHdu = hdu;
                return false;
            }
        }
        // The data unit: |BITPIX| / 8 × GCOUNT × (PCOUNT + NAXIS1 × … × NAXISn), where a
        // random-groups primary has NAXIS1 = 0 left out.
        const double bitpix = std::abs(numericValue(header, "BITPIX").value_or(0));
        const int axes = int(numericValue(header, "NAXIS").value_or(0));
        double elements = axes > 0 ? 1 : 0;
        for (int i = 1; i <= std::min(axes, 999); ++i) {
            const double length = numericValue(header, "NAXIS" + QByteArray::number(i)).value_or(0);
            if (!(i == 1 && length == 0 && header.contains("GROUPS")))
                elements *= length;
        }
        const double dataBytes = bitpix / 8 * numericValue(header, "GCOUNT").value_or(1)
                                 * (numericValue(header, "PCOUNT").value_or(0) + elements);
        const qint64 headerEnd = (card + kCard - position + kBlock - 1) / kBlock * kBlock + position;
        if (!(dataBytes >= 0) || dataBytes > double(data.size()))
            return true; // CFITSIO stops at this HDU itself
        position = headerEnd + (qint64(dataBytes) + kBlock - 1) / kBlock * kBlock;
    }
    return true;
}


// No control characters anywhere in the card, and printable ASCII up to the comment of
// a value card (the slash that is not inside a quoted string). A keyword CFITSIO reads
// as a number must hold a plain number of at most 28 characters: CFITSIO builds the
// error message for anything else in a buffer too small for it and aborts. Real numbers
// need at most 25 characters (-1.2345678901234567E+123). ZVALn may hold text for some
// algorithms; as numbers they get the same length limit. TNULLn of an ASCII table is text.
bool cardTextIsSafe(const QByteArray &card)
{
    constexpr qsizetype kMaxNumber = 28;
    static const QRegularExpression number(
        QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([EeDd][+-]?[0-9]+)?$"));
    for (char c : card)
        if (uchar(c) < 0x20 || uchar(c) == 0x7F)
            return false;
    if (card.mid(8, 2) != "= ")
        return true;
    bool quoted = false;
    bool anyQuote = false;
    qsizetype valueEnd = card.size();
    for (qsizetype i = 10; i < card.size(); ++i) {
        const uchar c = uchar(card[i]);
        if (c == '\'') {
            quoted = !quoted;
            anyQuote = true;
        } else if (c == '/' && !quoted) {
            valueEnd = i;
            break;
        }
        if (c > 0x7E)
            return false;
    }
    const QByteArray key = card.left(8).trimmed();
    const QByteArray value = card.mid(10, valueEnd - 10).trimmed();
    if (key.startsWith("ZVAL") && !anyQuote)
        return value.size() <= kMaxNumber && !value.startsWith('(');
    if (!isNumericStructuralKeyword(key) || (anyQuote && key.startsWith("TNULL"))) // ASCII tables: text
        return true;
    return value.size() <= kMaxNumber && number.match(QString::fromLatin1(value)).hasMatch();
}

// The bytes of the current HDU's data unit as its header describes it:
// |BITPIX| / 8 × GCOUNT × (PCOUNT + NAXIS1 × … × NAXISn). CFITSIO reads the pixels of an
// image with group parameters after them, so all of it must be in the file. `fallback`
// (or more) when the keywords do not multiply out.
qint64 dataUnitBytes(fitsfile *file, int bitpix, qint64 fallback)
{
    const auto keyword = [file](const QByteArray &name, LONGLONG value) {
        int status = 0;
        ffgkyjj(file, name.constData(), &value, nullptr, &status);
        return value;
    };
    const LONGLONG axes = keyword("NAXIS", 0);
    qint64 elements = axes > 0 ? 1 : 0;
    for (LONGLONG i = 1; i <= std::min<LONGLONG>(axes, 999); ++i)
        if (!images::multiplyChecked(elements, keyword("NAXIS" + QByteArray::number(i), 0), &elements))
            return std::numeric_limits<qint64>::max();
    const qint64 parameters = keyword("PCOUNT", 0);
    const qint64 groups = keyword("GCOUNT", 1);
    qint64 bytes = 0;
    if (parameters < 0 || groups < 0 || elements > std::numeric_limits<qint64>::max() - parameters
        || !images::multiplyChecked(elements + parameters, groups, &bytes)
        || !images::multiplyChecked(bytes, std::abs(bitpix) / 8, &bytes))
        return std::numeric_limits<qint64>::max();
    return std::max(bytes, fallback);
}

// CFITSIO sizes its buffers for a tile-compressed image from the tile dimensions and
// from each tile's descriptor before it reads a byte of the tile. Hostile values would make
// it allocate gigabytes, or copy an uncompressed tile longer than its buffer, so they are
// checked against the image and the heap that is actually in the file.
bool tilesAreSane(fitsfile *file, const QByteArray &data, int hdu, qint64 decodedBytes)
{
    const auto refuse = [hdu](const char *why) {
        images::warn("FITS: the compressed image in HDU %d %s; refused", hdu, why);
        return false;
    };
    const auto keyword = [file](const QByteArray &name, LONGLONG fallback) {
        LONGLONG value = fallback;
        int status = 0;
        if (ffgkyjj(file, name.constData(), &value, nullptr, &status) > 0)
            return fallback;
        return value;
    };
    const LONGLONG dimensions = keyword("ZNAXIS", 0);
    if (dimensions < 1 || dimensions > 6)
        return refuse("has no usable ZNAXIS");
    qint64 tilePixels = 1;
    for (LONGLONG i = 1; i <= dimensions; ++i) {
        const LONGLONG length = keyword("ZNAXIS" + QByteArray::number(i), 0);
        const LONGLONG tile = keyword("ZTILE" + QByteArray::number(i), i == 1 ? length : 1);
        if (tile < 1 || tile > length || !images::multiplyChecked(tilePixels, tile, &tilePixels))
            return refuse("has tiles larger than the image");
    }
    if (tilePixels > decodedBytes)
        return refuse("has tiles larger than the image");

    int status = 0;
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0, rows = 0;
    ffghadll(file, &headStart, &dataStart, &dataEnd, &status);
    ffgnrwll(file, &rows, &status);
    const LONGLONG rowLength = keyword("NAXIS1", 0);
    const LONGLONG heapBytes = keyword("PCOUNT", 0);
    qint64 tableBytes = 0;
    if (status > 0 || rows < 0 || heapBytes < 0 || !images::multiplyChecked(rows, rowLength, &tableBytes)
        || dataStart > data.size() || tableBytes > data.size() - dataStart)
        return refuse("lies outside the file");
    const LONGLONG heapOffset = keyword("THEAP", tableBytes);
    if (heapOffset < 0 || heapOffset > data.size() - dataStart
        || heapBytes > data.size() - dataStart - heapOffset)
        return refuse("lies outside the file");
    const uchar *heap = reinterpret_cast<const uchar *>(data.constData()) + dataStart + heapOffset;

    // Rice streams are walked here first: CFITSIO's decoder reads on past the end of a
    // stream that runs out in the middle of a block, without any bound.
    char algorithm[FLEN_VALUE] = {};
    int keyStatus = 0;
    ffgkys(file, "ZCMPTYPE", algorithm, nullptr, &keyStatus);
    const bool rice = keyStatus == 0
                      && (std::strcmp(algorithm, "RICE_1") == 0 || std::strcmp(algorithm, "RICE_ONE") == 0);
    // The same for gzip tiles: CFITSIO keeps growing its buffer for a stream that stops
    // short, without end.
    const bool gzip = keyStatus == 0 && (std::strcmp(algorithm, "GZIP_1") == 0 || std::strcmp(algorithm, "GZIP_2") == 0);
    // And HCOMPRESS tiles: CFITSIO's decoder fills as many pixels as the stream's own
    // header says, whatever the size of its buffer.
    const bool hcompress = keyStatus == 0 && std::strcmp(algorithm, "HCOMPRESS_1") == 0;
    LONGLONG blockSize = keyword("ZVAL1", 32);
    LONGLONG bytesPerPixel = keyword("ZVAL2", 4);
    if (blockSize < 16 && bytesPerPixel > 8) // some writers swap the two values
        std::swap(blockSize, bytesPerPixel);
    if (rice && blockSize < 1)
        return refuse("has a Rice block size below 1");
    std::vector<LONGLONG> imageAxes, tileAxes;
    for (LONGLONG i = 1; i <= dimensions; ++i) {
        imageAxes.push_back(keyword("ZNAXIS" + QByteArray::number(i), 0));
        tileAxes.push_back(keyword("ZTILE" + QByteArray::number(i), i == 1 ? imageAxes.back() : 1));
    }

    for (const char *name : {"COMPRESSED_DATA", "GZIP_COMPRESSED_DATA", "UNCOMPRESSED_DATA"}) {
        int column = 0;
        status = 0;
        if (ffgcno(file, CASEINSEN, const_cast<char *>(name), &column, &status) > 0)
            continue;
        int typecode = 0;
        LONGLONG repeat = 0, width = 0;
        if (ffgtclll(file, column, &typecode, &repeat, &width, &status) > 0)
            return refuse("has an unreadable tile column");
        const qint64 elementBytes = std::abs(typecode) == TBYTE ? 1 : std::abs(typecode) == TSHORT ? 2 : 8;
        const bool uncompressed = std::strcmp(name, "UNCOMPRESSED_DATA") == 0;
        for (LONGLONG row = 1; row <= rows; ++row) {
            LONGLONG length = 0, offset = 0;
            if (ffgdesll(file, column, row, &length, &offset, &status) > 0)
                return refuse("has an unreadable tile descriptor");
            qint64 bytes = 0;
            if (length < 0 || offset < 0 || !images::multiplyChecked(length, elementBytes, &bytes)
                || offset > heapBytes || bytes > heapBytes - offset || (uncompressed && length > tilePixels))
                return refuse("has a tile outside its heap");
            if (uncompressed || length == 0)
                continue;
            const qint64 pixels = tileLength(imageAxes, tileAxes, row - 1);
            if (rice && std::strcmp(name, "COMPRESSED_DATA") == 0
                && !riceStreamFits(heap + offset, bytes, pixels, int(blockSize), int(bytesPerPixel)))
                return refuse("has a Rice stream that ends early");
            if (hcompress && std::strcmp(name, "COMPRESSED_DATA") == 0
                && !hcompressHeaderFits(heap + offset, bytes, pixels))
                return refuse("has an HCOMPRESS stream larger than its tile");
            if ((gzip || std::strcmp(name, "GZIP_COMPRESSED_DATA") == 0)
                && !images::inflatesCompletely(heap + offset, bytes, pixels * 8))
                return refuse("has a gzip stream that does not inflate into its tile");
        }
    }
    return true;
}


bool pixelsArePresent(fitsfile *file, const QByteArray &data, int hdu, qint64 fileBytes, qint64 decodedBytes)
{
    int status = 0;
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (ffghadll(file, &headStart, &dataStart, &dataEnd, &status) > 0)
        return false;
    status = 0;
    if (fits_is_compressed_image(file, &status)) {
        if (!tilesAreSane(file, data, hdu, decodedBytes))
            return false;
        const qint64 compressed = std::max<qint64>(0, std::min<qint64>(dataEnd, data.size()) - dataStart);
        if (decodedBytes / kMaxCompressionRatio > compressed) {
            images::warn(
                      "FITS: HDU %d would expand %lld compressed bytes into %lld; refused", hdu,
                      compressed, decodedBytes);
            return false;
        }
        return true;
    }
    if (dataStart > data.size() || fileBytes > data.size() - dataStart) {
        images::warn("FITS: HDU %d promises %lld bytes of pixels, the file holds %lld", hdu,
                  fileBytes, std::max<qint64>(0, data.size() - dataStart));
        return false;
    }
    return true;
}

// Whether CFITSIO's Rice decoder (fits_rdecomp, _short and _byte) can decode `pixels`
// samples from the stream without reading past its end: the decoder's own walk through
// the bits, with the bounds check it lacks. bytesPerPixel 1 and 2 select the 8- and
// 16-bit decoders, anything else the 32-bit one, as CFITSIO does.
bool riceStreamFits(const uchar *stream, qint64 length, qint64 pixels, int blockSize, int bytesPerPixel)
{
    const int first = bytesPerPixel == 1 ? 1 : bytesPerPixel == 2 ? 2 : 4;
    const int fsBits = first == 1 ? 3 : first == 2 ? 4 : 5;
    const int fsMax = first == 1 ? 6 : first == 2 ? 14 : 25;
    const int bBits = 8 * first;
    if (blockSize < 1 || length < first + 1)
        return false;
    qint64 position = first; // the first sample is stored as it is
    const auto next = [&](quint32 *byte) {
        if (position >= length)
            return false;
        *byte = stream[position++];
        return true;
    };
    quint32 b = stream[position++];
    int nbits = 8;
    // Takes whole bytes into b until it holds nbits >= 0 bits again.
    const auto refill = [&] {
        while (nbits < 0) {
            quint32 byte;
            if (!next(&byte))
                return false;
            b = (b << 8) | byte;
            nbits += 8;
        }
        return true;
    };
    for (qint64 i = 0; i < pixels;) {
        nbits -= fsBits;
        if (!refill())
            return false;
        const int fs = int(b >> nbits) - 1;
        b &= (quint32(1) << nbits) - 1;
        const qint64 end = std::min(i + blockSize, pixels);
        if (fs < 0) {
            i = end; // a block of equal samples
        } else if (fs == fsMax) {
            for (; i < end; ++i) { // samples stored directly
                for (int k = bBits - nbits - 8; k >= 0; k -= 8)
                    if (!next(&b))
                        return false;
                if (nbits > 0) {
                    if (!next(&b))
                        return false;
                    b &= (quint32(1) << nbits) - 1;
                } else {
                    b = 0;
                }
            }
        } else {
            for (; i < end; ++i) {
                while (b == 0) {
                    nbits += 8;
                    if (!next(&b))
                        return false;
                }
                const int significant = std::bit_width(b); // b < 256 here
                nbits -= nbits - significant + 1;
                b ^= quint32(1) << nbits;
                nbits -= fs;
                if (!refill())
                    return false;
                b &= (quint32(1) << nbits) - 1;
            }
        }
    }
    return true;
}

// Whether an HCOMPRESS stream's header (magic DD 99, then the tile's two sides as
// big-endian int32) describes exactly the `pixels` of its tile.
bool hcompressHeaderFits(const uchar *stream, qint64 length, qint64 pixels)
{
    if (length < 10 || stream[0] != 0xDD || stream[1] != 0x99)
        return false;
    const qint64 rows = qFromBigEndian<qint32>(stream + 2);
    const qint64 columns = qFromBigEndian<qint32>(stream + 6);
    return rows >= 1 && columns >= 1 && rows * columns == pixels;
}

// Pixels in tile `index` (counted from 0, first axis fastest): tiles at the far edges
// hold only what is left of the image.
qint64 tileLength(const std::vector<LONGLONG> &imageAxes, const std::vector<LONGLONG> &tileAxes, qint64 index)
{
    qint64 pixels = 1;
    for (size_t d = 0; d < imageAxes.size(); ++d) {
        const qint64 tiles = (imageAxes[d] - 1) / tileAxes[d] + 1;
        const qint64 at = index % tiles;
        index /= tiles;
        pixels *= std::min<qint64>(tileAxes[d], imageAxes[d] - at * tileAxes[d]);
    }
    return pixels;
}

} // namespace images::fits
