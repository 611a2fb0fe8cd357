#include "FITSImageRep.h"

#include "Gzip.h"
#include "ImageBudget.h"
#include "ImageLog.h"
#include "LargeBuffer.h"
#include "ParallelBands.h"

#include <QHash>
#include <QRegularExpression>
#include <QtEndian>

#include <fitsio.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace {

// Tile-compressed pixels may legitimately expand far beyond their bytes, but not beyond
// what any real compressor achieves (zlib tops out near this ratio).
constexpr qint64 MaxCompressionRatio = 1024;
// Cell texts wider than this are not read: CFITSIO formats a cell through fixed buffers
// of 400 bytes (numbers) and 28800 bytes (strings), which hostile widths would overrun.
constexpr int MaxCellWidth = 16384;
constexpr int MaxFormatNumber = 80;

QString statusText(int status)
{
    char text[FLEN_STATUS] = {};
    ffgerr(status, text);
    return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(text)).arg(status);
}

// One CFITSIO handle on the bytes. CFITSIO keeps the addresses of the buffer pointer and
// size it was opened with, so they live here, as long as the handle.
class FitsHandle
{
public:
    explicit FitsHandle(const QByteArray &data)
        : m_address(const_cast<char *>(data.constData())), m_size(size_t(data.size()))
    {
    }
    ~FitsHandle()
    {
        if (m_file) {
            int status = 0;
            ffclos(m_file, &status);
        }
    }
    FitsHandle(const FitsHandle &) = delete;
    FitsHandle &operator=(const FitsHandle &) = delete;

    // Read-only: CFITSIO never writes through the pointer.
    bool open(int *status)
    {
        return ffomem(&m_file, "", READONLY, &m_address, &m_size, 0, nullptr, status) == 0;
    }
    fitsfile *file() const { return m_file; }

private:
    fitsfile *m_file = nullptr;
    void *m_address;
    size_t m_size;
};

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
            if (value > MaxFormatNumber)
                return false;
        }
    }
    return true;
}

quint16 scaledSample(double v, double minimum, double f)
{
    if (f == 0.0)
        return 0;
    const double x = ((std::isfinite(v) ? v : 0.0) - minimum) / f;
    if (!(x > 0.0))
        return 0;
    return x >= 65535.0 ? 65535 : quint16(x);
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
    for (qint64 i = 0; i < pixels;) {
        nbits -= fsBits;
        while (nbits < 0) {
            quint32 byte;
            if (!next(&byte))
                return false;
            b = (b << 8) | byte;
            nbits += 8;
        }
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
                while (nbits < 0) {
                    quint32 byte;
                    if (!next(&byte))
                        return false;
                    b = (b << 8) | byte;
                    nbits += 8;
                }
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

// No control characters anywhere in the card, and printable ASCII up to the comment of
// a value card (the slash that is not inside a quoted string). A keyword CFITSIO reads
// as a number must hold a plain number of at most 28 characters: CFITSIO builds the
// error message for anything else in a buffer too small for it and aborts. Real numbers
// need at most 25 characters (-1.2345678901234567E+123). ZVALn may hold text for some
// algorithms; as numbers they get the same length limit. TNULLn of an ASCII table is text.
bool cardTextIsSafe(const QByteArray &card)
{
    constexpr qsizetype MaxNumber = 28;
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
        return value.size() <= MaxNumber && !value.startsWith('(');
    if (!isNumericStructuralKeyword(key) || (anyQuote && key.startsWith("TNULL"))) // ASCII tables: text
        return true;
    return value.size() <= MaxNumber && number.match(QString::fromLatin1(value)).hasMatch();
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

// A FITS number ("10", "1.0E1", "1.0D1"); nullopt for anything else.
std::optional<double> fitsNumber(QByteArray text)
{
    text.replace('D', 'E');
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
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
    constexpr qint64 Block = 2880;
    constexpr qint64 Card = 80;
    qint64 position = 0;
    for (int hdu = 1; position + Card <= data.size(); ++hdu) {
        QHash<QByteArray, QByteArray> header;
        QList<QByteArray> tileSizes; // every ZTILEn card, duplicates included
        qint64 card = position;
        bool ended = false;
        for (; card + Card <= data.size(); card += Card) {
            const QByteArray text = QByteArray::fromRawData(data.constData() + card, Card);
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
            const std::optional<double> blockSize = numericValue(header, "ZVAL1");
            if (header.value("ZCMPTYPE").startsWith("'RICE_1") && blockSize && !(*blockSize >= 1)) {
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
        const qint64 headerEnd = (card + Card - position + Block - 1) / Block * Block + position;
        if (!(dataBytes >= 0) || dataBytes > double(data.size()))
            return true; // CFITSIO stops at this HDU itself
        position = headerEnd + (qint64(dataBytes) + Block - 1) / Block * Block;
    }
    return true;
}

// Big-endian samples of the scaled types, as doubles exactly as CFITSIO gives them
// when no scaling applies: float and double as they are, integers converted.
template <typename Sample>
double bigEndianSample(const uchar *p)
{
    if constexpr (std::is_same_v<Sample, float>)
        return double(std::bit_cast<float>(qFromBigEndian<quint32>(p)));
    else if constexpr (std::is_same_v<Sample, double>)
        return std::bit_cast<double>(qFromBigEndian<quint64>(p));
    else
        return double(qFromBigEndian<Sample>(p));
}

// The smallest and largest finite sample of `count` (sample(i) for i in 0 … count),
// starting from the largest finite double and 0.0, so the range always holds 0.
// Scanned in parallel bands for large images.
template <typename Sample>
std::pair<double, double> finiteRange(qint64 count, const Sample &sample)
{
    const int threads = images::bandThreadCount(count);
    std::vector<std::pair<double, double>> bands(size_t(threads), {DBL_MAX, 0.0});
    std::atomic<int> nextBand{0};
    images::parallelBands(count, threads, [&](qint64 first, qint64 end) {
        double minimum = DBL_MAX;
        double maximum = 0.0;
        for (qint64 i = first; i < end; ++i) {
            const double v = sample(i);
            if (std::isfinite(v)) {
                minimum = std::min(minimum, v);
                maximum = std::max(maximum, v);
            }
        }
        bands[size_t(nextBand++)] = {minimum, maximum};
    });
    std::pair<double, double> range{DBL_MAX, 0.0};
    for (const auto &[minimum, maximum] : bands) {
        range.first = std::min(range.first, minimum);
        range.second = std::max(range.second, maximum);
    }
    return range;
}

} // namespace

images::SizeEstimate FITSImageRep::estimateSize(const QByteArray &prefix)
{
    constexpr qint64 Block = 2880;
    constexpr qint64 Card = 80;
    constexpr double CardBytes = 512; // one header row of three texts
    constexpr double CellBytes = 64;  // one table cell as text
    images::SizeEstimate estimate;
    estimate.recognised = true;
    estimate.what = QStringLiteral("a FITS file");
    double memory = 0;
    bool mainFound = false;
    qint64 position = 0;
    for (int hdu = 1;; ++hdu) {
        if (hdu > 1) {
            if (position + Card > prefix.size()) {
                estimate.neededBytes = position + Card; // whether another HDU follows
                break;
            }
            if (std::memcmp(prefix.constData() + position, "XTENSION", 8) != 0) {
                estimate.complete = true; // what follows the last HDU is no part of the file
                break;
            }
        }
        QHash<QByteArray, QByteArray> header;
        qint64 card = position;
        bool ended = false;
        for (; card + Card <= prefix.size(); card += Card) {
            const QByteArray key = QByteArray::fromRawData(prefix.constData() + card, 8).trimmed();
            if (key == "END") {
                ended = true;
                break;
            }
            if (prefix.at(card + 8) != '=' || header.contains(key))
                continue;
            QByteArray value = QByteArray(prefix.constData() + card + 10, Card - 10);
            if (!value.trimmed().startsWith('\'')) {
                const qsizetype slash = value.indexOf('/');
                if (slash >= 0)
                    value.truncate(slash);
            }
            header.insert(key, value.trimmed());
        }
        if (!ended) {
            estimate.neededBytes = (card - position) / Block * Block + position + Block;
            break;
        }
        memory += double(card - position) / Card * CardBytes;
        const double bitpix = std::abs(numericValue(header, "BITPIX").value_or(0));
        const int axes = int(numericValue(header, "NAXIS").value_or(0));
        double elements = axes > 0 ? 1 : 0;
        for (int i = 1; i <= std::clamp(axes, 0, 999); ++i) {
            const double length = numericValue(header, "NAXIS" + QByteArray::number(i)).value_or(0);
            if (!(i == 1 && length == 0 && header.contains("GROUPS")))
                elements *= length;
        }
        const double dataBytes = bitpix / 8 * numericValue(header, "GCOUNT").value_or(1)
                                 * (numericValue(header, "PCOUNT").value_or(0) + elements);
        const qint64 headerEnd = (card + Card - position + Block - 1) / Block * Block + position;
        if (!(dataBytes >= 0) || dataBytes > 4e18) {
            estimate.complete = true; // CFITSIO stops at this HDU
            position = headerEnd;
            break;
        }

        // What reading the HDU allocates: an image's pixels (a tile-compressed one's as
        // its Z keywords give them), with scratch samples for the scaled types when
        // CFITSIO converts them (compressed or scaled), or a table's cells as texts.
        const bool compressed = header.value("ZIMAGE") == "T";
        const bool image = hdu == 1 || header.value("XTENSION").startsWith("'IMAGE");
        const QByteArray z = compressed ? "Z" : "";
        const int imageAxes = int(numericValue(header, z + "NAXIS").value_or(0));
        if ((image || compressed) && (imageAxes == 2 || imageAxes == 3)) {
            const double width = numericValue(header, z + "NAXIS1").value_or(0);
            const double height = numericValue(header, z + "NAXIS2").value_or(0);
            const double sampleBits = std::abs(numericValue(header, z + "BITPIX").value_or(0));
            const double pixels = std::max(0.0, width) * std::max(0.0, height);
            const double planes = imageAxes == 3 ? 3 : 1;
            const double outBytes = sampleBits == 8 ? 1 : 2;
            memory += pixels * planes * outBytes;
            const double zero = numericValue(header, "BZERO").value_or(0);
            const bool unsigned32 = numericValue(header, "BITPIX") == 32.0 && zero == 2147483648.0;
            const bool scaledByCfitsio =
                compressed || numericValue(header, "BSCALE").value_or(1) != 1 || (zero != 0 && !unsigned32);
            if (sampleBits != 8 && sampleBits != 16 && scaledByCfitsio)
                memory += pixels * planes * sizeof(double);
            if (!mainFound) {
                mainFound = true;
                memory += pixels * images::PictureBytesPerPixel;
                estimate.what = QStringLiteral("a FITS image of %1 x %2 pixels").arg(width).arg(height);
            }
        } else if (!image) {
            memory += std::max(0.0, numericValue(header, "NAXIS2").value_or(0))
                      * std::max(0.0, numericValue(header, "TFIELDS").value_or(0)) * CellBytes;
        }
        position = images::clampedBytes(double(headerEnd) + std::ceil(dataBytes / Block) * Block);
    }
    estimate.fileBytes = position;
    estimate.memoryBytes = images::clampedBytes(double(position) + memory);
    return estimate;
}

// The HDU walk and reads; a friend so the representation's fields stay private.
class FitsReader
{
public:
    explicit FitsReader(const QByteArray &data)
        : m_data(data), m_blocks(wholeBlocks(data)), m_handle(m_blocks)
    {
    }

    std::shared_ptr<FITSImageRep> read();

private:
    std::shared_ptr<FITSImageRep> representationOfHDU(int hdu);
    void readHeader(FITSImageRep &rep);
    void readTable(FITSImageRep &rep, int hdu);
    bool readImage(FITSImageRep &rep, int hdu);
    bool pixelsArePresent(int hdu, qint64 fileBytes, qint64 decodedBytes);
    bool tilesAreSane(int hdu, qint64 imagePixels);
    // The common camera layouts are read straight from the file's bytes (see readImage).
    struct DirectRead
    {
        bool enabled = false;
        qint64 dataStart = 0;
        qint64 planes = 1;         // planes in the file
        bool offsetBinary = false; // 16-bit with BZERO 32768: unsigned samples
    };
    void readPlane(int hdu, int datatype, qint64 plane, qint64 width, qint64 height, void *out,
                   qint64 elementSize, bool parallel, const DirectRead &direct);
    DirectRead directRead(int bitpix, int datatype, qint64 planes);
    // Where the samples of the scaled types (32, 64, -32, -64) of the current HDU start
    // in the file, when they can be read there straight, without scratch doubles: an
    // uncompressed image that needs no scaling (BZERO 2^31 of unsigned 32-bit samples
    // aside); none when CFITSIO must convert them.
    struct ScaledDirect
    {
        qint64 dataStart = 0;
        double zero = 0.0;
    };
    std::optional<ScaledDirect> scaledDirect(int bitpix);
    // Those samples scaled into 16 bits as CFITSIO's doubles of them are.
    void readScaledDirect(int bitpix, const ScaledDirect &direct, qint64 pixels, int planes, qint64 planesInFile,
                          quint16 *out);

    // CFITSIO reads its memory files in whole 2880-byte blocks, also past the end of a
    // file whose last block is cut short; such a file gets a zero-padded copy.
    static QByteArray wholeBlocks(const QByteArray &data)
    {
        constexpr qint64 Block = 2880;
        if (data.size() % Block == 0)
            return data;
        QByteArray padded(data.size() + Block - data.size() % Block, '\0');
        std::memcpy(padded.data(), data.constData(), size_t(data.size()));
        return padded;
    }

    const QByteArray &m_data;  // the file as it is: what counts as present
    int m_mainHdu = 0;         // the HDU that becomes the picture, once found
    qint64 m_committed = 0;    // bytes of pixels and cells read so far
    const QByteArray m_blocks; // what CFITSIO reads
    FitsHandle m_handle;
};

std::shared_ptr<FITSImageRep> FitsReader::read()
{
    int badHdu = 0;
    const char *problem = "";
    if (!headersAreSafe(m_data, &badHdu, &problem)) {
        images::warn("FITS: HDU %d %s; refused", badHdu, problem);
        return nullptr;
    }
    int status = 0;
    if (!m_handle.open(&status)) {
        images::warn("FITS: CFITSIO cannot open the data: %s", qPrintable(statusText(status)));
        ffcmsg();
        return nullptr;
    }
    fitsfile *file = m_handle.file();
    int count = 0;
    if (ffthdu(file, &count, &status) > 0 || count < 1) {
        images::warn("FITS: no HDU in the file");
        ffcmsg();
        return nullptr;
    }

    std::vector<std::shared_ptr<const FITSImageRep>> extensions;
    int mainHdu = 0;
    for (int hdu = 1; hdu <= count; ++hdu) {
        int type = 0;
        status = 0;
        if (ffmahd(file, hdu, &type, &status) > 0) {
            images::warn("FITS: HDU %d is unreadable: %s", hdu, qPrintable(statusText(status)));
            continue;
        }
        if (type == IMAGE_HDU && !mainHdu) {
            int bitpix = 0;
            int naxis = 0;
            LONGLONG axes[3] = {1, 1, 1};
            ffgiprll(file, 3, &bitpix, &naxis, axes, &status);
            if (status == 0 && naxis != 0) {
                mainHdu = hdu;
                m_mainHdu = hdu;
                continue;
            }
        }
        if (auto rep = representationOfHDU(hdu))
            extensions.push_back(std::move(rep));
    }
    if (!mainHdu) {
        images::warn("FITS: no image HDU with axes");
        ffcmsg();
        return nullptr;
    }
    std::shared_ptr<FITSImageRep> main = representationOfHDU(mainHdu);
    ffcmsg();
    if (!main)
        return nullptr;
    main->m_data = m_data;
    main->m_extensions = std::move(extensions);
    return main;
}

std::shared_ptr<FITSImageRep> FitsReader::representationOfHDU(int hdu)
{
    fitsfile *file = m_handle.file();
    int type = 0;
    int status = 0;
    if (ffmahd(file, hdu, &type, &status) > 0)
        return nullptr;
    std::shared_ptr<FITSImageRep> rep(new FITSImageRep);
    readHeader(*rep);
    const images::BitmapLayout empty = images::BitmapLayout::gray8(1, 1);
    if (type != IMAGE_HDU) {
        readTable(*rep, hdu);
        rep->initWithBitmapData(&rep->m_emptyPixel, empty);
        return rep;
    }
    if (!readImage(*rep, hdu))
        return nullptr;
    if (rep->m_bufferSize == 0)
        rep->initWithBitmapData(&rep->m_emptyPixel, empty);
    return rep;
}

void FitsReader::readHeader(FITSImageRep &rep)
{
    fitsfile *file = m_handle.file();
    rep.m_metadata.append({QStringLiteral("key"), QStringLiteral("value"), QStringLiteral("comment")});
    int status = 0;
    int count = 0;
    ffghsp(file, &count, nullptr, &status);
    for (int k = 1; k <= count && status == 0; ++k) {
        char name[FLEN_CARD] = {};
        char value[FLEN_CARD] = {};
        char comment[FLEN_CARD] = {};
        if (ffgkyn(file, k, name, value, comment, &status) > 0)
            break;
        const QString key = QString::fromLatin1(name);
        const QString text = QString::fromLatin1(value);
        if (key == QLatin1String("EXTNAME"))
            rep.m_name = text;
        rep.m_metadata.append({key, text, QString::fromLatin1(comment)});
    }
}

void FitsReader::readTable(FITSImageRep &rep, int hdu)
{
    fitsfile *file = m_handle.file();
    int status = 0;
    int columns = 0;
    LONGLONG rows = 0;
    ffgncl(file, &columns, &status);
    ffgnrwll(file, &rows, &status);
    if (status > 0 || columns < 0 || rows < 0) {
        images::warn("FITS: the table in HDU %d has no readable size", hdu);
        return;
    }

    images::TextTable table;
    QStringList names;
    char pattern[] = "*";
    int column = 0;
    // Every match of "*" reports "not unique"; passing that status back in asks for the
    // next match.
    for (int guard = 0; guard <= columns; ++guard) {
        char name[FLEN_CARD] = {};
        ffgcnn(file, CASEINSEN, pattern, name, &column, &status);
        if (status != 0 && status != COL_NOT_UNIQUE)
            break;
        names.append(QString::fromLatin1(name));
        if (column >= columns)
            break;
    }
    status = 0;
    table.append(names);

    // Only rows that lie inside the file are read.
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0, rowLength = 0;
    ffghadll(file, &headStart, &dataStart, &dataEnd, &status);
    ffgkyjj(file, "NAXIS1", &rowLength, nullptr, &status);
    const qint64 available = std::max<qint64>(0, m_data.size() - dataStart);
    // Rows of no bytes (a table without columns) take no room in the file; their count
    // is still held to the file's size.
    const qint64 readable = status > 0     ? 0
                            : rowLength > 0 ? std::min<qint64>(rows, available / rowLength)
                                            : std::min<qint64>(rows, m_data.size());
    if (readable < rows)
        images::warn("FITS: the table in HDU %d promises %lld rows, the file holds %lld", hdu,
                  qint64(rows), readable);
    status = 0;
    // Variable-length cells live in the heap after the rows, where each row's descriptor
    // points; CFITSIO follows a descriptor out of the file unchecked.
    LONGLONG heapOffset = rows * std::max<LONGLONG>(rowLength, 0);
    int heapStatus = 0;
    ffgkyjj(file, "THEAP", &heapOffset, nullptr, &heapStatus);
    const qint64 heapStart = dataStart + std::max<LONGLONG>(heapOffset, 0);

    struct Column
    {
        bool readable = false;
        bool variable = false; // stored in the heap
        bool string = false;
        qint64 elementBits = 128; // size of one element, for checking heap cells
        int width = 0;
    };
    int hduType = 0;
    ffghdt(file, &hduType, &status);
    std::vector<Column> plan(size_t(std::max(columns, 0)));
    for (int c = 1; c <= columns; ++c) {
        Column &col = plan[size_t(c - 1)];
        int typecode = 0;
        LONGLONG repeat = 0, typeWidth = 0;
        int width = 0;
        status = 0;
        if (ffgtclll(file, c, &typecode, &repeat, &typeWidth, &status) > 0
            || ffgcdw(file, c, &width, &status) > 0)
            continue;
        const bool isString = std::abs(typecode) == TSTRING;
        col.string = isString;
        col.variable = typecode < 0;
        switch (std::abs(typecode)) {
        case TBIT: col.elementBits = 1; break;
        case TBYTE: case TSBYTE: case TLOGICAL: case TSTRING: col.elementBits = 8; break;
        case TSHORT: col.elementBits = 16; break;
        case TLONG: case TFLOAT: col.elementBits = 32; break;
        case TLONGLONG: case TDOUBLE: case TCOMPLEX: col.elementBits = 64; break;
        default: break; // 128 bits: the widest, double complex
        }
        col.width = width;
        col.readable = width >= 0 && width <= MaxCellWidth;
        if (!isString) {
            char keyword[FLEN_KEYWORD] = {};
            char format[FLEN_VALUE] = {};
            int keyStatus = 0;
            ffkeyn("TDISP", c, keyword, &keyStatus);
            if (ffgkys(file, keyword, format, nullptr, &keyStatus) == 0 && !formatIsSafe(format))
                col.readable = false;
            keyStatus = 0;
            ffkeyn("TFORM", c, keyword, &keyStatus);
            if (hduType == ASCII_TBL && ffgkys(file, keyword, format, nullptr, &keyStatus) == 0
                && !formatIsSafe(format))
                col.readable = false;
        }
    }

    char nullText[] = "*";
    QByteArray cell;
    for (LONGLONG row = 1; row <= readable; ++row) {
        QStringList cells;
        cells.reserve(columns);
        for (int c = 1; c <= columns; ++c) {
            const Column &col = plan[size_t(c - 1)];
            qint64 width = col.width;
            status = 0;
            if (col.variable) {
                LONGLONG length = 0, offset = 0;
                const bool inHeap = ffgdesll(file, c, row, &length, &offset, &status) == 0 && length >= 0
                                    && offset >= 0 && length <= m_data.size() * 8 && offset <= m_data.size()
                                    && heapStart + offset + (length * col.elementBits + 7) / 8 <= m_data.size();
                if (!inHeap)
                    width = MaxCellWidth + 1; // not read: the text stays empty
                else if (col.string)
                    width = length;
            }
            if (!col.readable || width > MaxCellWidth) {
                cells.append(QString());
                continue;
            }
            cell.fill('\0', std::max<qint64>(width, 64) + 1);
            char *text = cell.data();
            int anyNull = 0;
            ffgcvs(file, c, row, 1, 1, nullText, &text, &anyNull, &status);
            cells.append(QString::fromLatin1(cell.constData()));
        }
        table.append(cells);
    }
    rep.m_tabledata = std::move(table);
}

bool FitsReader::pixelsArePresent(int hdu, qint64 fileBytes, qint64 decodedBytes)
{
    fitsfile *file = m_handle.file();
    int status = 0;
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (ffghadll(file, &headStart, &dataStart, &dataEnd, &status) > 0)
        return false;
    status = 0;
    if (fits_is_compressed_image(file, &status)) {
        if (!tilesAreSane(hdu, decodedBytes))
            return false;
        const qint64 compressed = std::max<qint64>(0, std::min<qint64>(dataEnd, m_data.size()) - dataStart);
        if (decodedBytes / MaxCompressionRatio > compressed) {
            images::warn(
                      "FITS: HDU %d would expand %lld compressed bytes into %lld; refused", hdu,
                      compressed, decodedBytes);
            return false;
        }
        return true;
    }
    if (dataStart > m_data.size() || fileBytes > m_data.size() - dataStart) {
        images::warn("FITS: HDU %d promises %lld bytes of pixels, the file holds %lld", hdu,
                  fileBytes, std::max<qint64>(0, m_data.size() - dataStart));
        return false;
    }
    return true;
}

// CFITSIO sizes its buffers for a tile-compressed image from the tile dimensions and
// from each tile's descriptor before it reads a byte of the tile. Hostile values would make
// it allocate gigabytes, or copy an uncompressed tile longer than its buffer, so they are
// checked against the image and the heap that is actually in the file.
bool FitsReader::tilesAreSane(int hdu, qint64 decodedBytes)
{
    fitsfile *file = m_handle.file();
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
        || dataStart > m_data.size() || tableBytes > m_data.size() - dataStart)
        return refuse("lies outside the file");
    const LONGLONG heapOffset = keyword("THEAP", tableBytes);
    if (heapOffset < 0 || heapOffset > m_data.size() - dataStart
        || heapBytes > m_data.size() - dataStart - heapOffset)
        return refuse("lies outside the file");
    const uchar *heap = reinterpret_cast<const uchar *>(m_data.constData()) + dataStart + heapOffset;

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

// CFITSIO converts samples one by one through doubles, which makes it the slowest step
// for a large camera frame. Unscaled 8-bit data and 16-bit data that is either signed
// (BZERO 0) or unsigned (BZERO 32768) need no arithmetic, so these are converted here,
// giving exactly CFITSIO's values: the bytes as they are, the sign bit flipped, or
// negative samples clipped to 0.
FitsReader::DirectRead FitsReader::directRead(int bitpix, int datatype, qint64 planes)
{
    fitsfile *file = m_handle.file();
    DirectRead direct;
    int status = 0;
    if (fits_is_compressed_image(file, &status) || status > 0)
        return direct;
    double scale = 1.0, zero = 0.0;
    int keyStatus = 0;
    ffgkyd(file, "BSCALE", &scale, nullptr, &keyStatus);
    keyStatus = 0;
    ffgkyd(file, "BZERO", &zero, nullptr, &keyStatus);
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (ffghadll(file, &headStart, &dataStart, &dataEnd, &status) > 0 || scale != 1.0)
        return direct;
    const bool bytes = bitpix == 8 && datatype == TBYTE && zero == 0.0;
    const bool words = bitpix == 16 && datatype == TUSHORT && (zero == 0.0 || zero == 32768.0);
    direct.enabled = bytes || words;
    direct.dataStart = dataStart;
    direct.planes = planes;
    direct.offsetBinary = words && zero == 32768.0;
    return direct;
}

std::optional<FitsReader::ScaledDirect> FitsReader::scaledDirect(int bitpix)
{
    if (bitpix != -32 && bitpix != -64 && bitpix != 32 && bitpix != 64)
        return std::nullopt;
    fitsfile *file = m_handle.file();
    int status = 0;
    if (fits_is_compressed_image(file, &status) || status > 0)
        return std::nullopt;
    double scale = 1.0, zero = 0.0;
    int keyStatus = 0;
    ffgkyd(file, "BSCALE", &scale, nullptr, &keyStatus);
    keyStatus = 0;
    ffgkyd(file, "BZERO", &zero, nullptr, &keyStatus);
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    if (ffghadll(file, &headStart, &dataStart, &dataEnd, &status) > 0 || scale != 1.0)
        return std::nullopt;
    // Unsigned 32-bit data (BZERO 2^31) only adds a constant every double holds exactly.
    if (zero != 0.0 && !(bitpix == 32 && zero == 2147483648.0))
        return std::nullopt;
    return ScaledDirect{qint64(dataStart), zero};
}

void FitsReader::readScaledDirect(int bitpix, const ScaledDirect &direct, qint64 pixels, int planes,
                                  qint64 planesInFile, quint16 *out)
{
    const double zero = direct.zero;
    const uchar *from = reinterpret_cast<const uchar *>(m_data.constData()) + direct.dataStart;
    const auto scale16 = [&](auto decode) {
        const qint64 sampleBytes = std::abs(bitpix) / 8;
        // The sample of plane p at pixel i; planes the file lacks read as 0, as CFITSIO
        // leaves them.
        const auto sample = [&](qint64 p, qint64 i) {
            return p < planesInFile ? decode(from + (p * pixels + i) * sampleBytes) + zero : 0.0;
        };
        std::pair<double, double> range{DBL_MAX, 0.0};
        for (qint64 p = 0; p < planes; ++p) {
            const auto planeRange = finiteRange(pixels, [&](qint64 i) { return sample(p, i); });
            range = {std::min(range.first, planeRange.first), std::max(range.second, planeRange.second)};
        }
        const double minimum = range.first;
        const double f = (range.second - minimum) / 65535.0;
        images::parallelBands(pixels, images::bandThreadCount(pixels), [&](qint64 first, qint64 end) {
            for (qint64 p = 0; p < planes; ++p)
                for (qint64 i = first; i < end; ++i)
                    out[i * planes + p] = scaledSample(sample(p, i), minimum, f);
        });
    };
    switch (bitpix) {
    case -32: scale16(bigEndianSample<float>); break;
    case -64: scale16(bigEndianSample<double>); break;
    case 32: scale16(bigEndianSample<qint32>); break;
    case 64: scale16(bigEndianSample<qint64>); break;
    default: break;
    }
}

void FitsReader::readPlane(int hdu, int datatype, qint64 plane, qint64 width, qint64 height, void *out,
                           qint64 elementSize, bool parallel, const DirectRead &direct)
{
    if (direct.enabled) {
        if (plane > direct.planes)
            return; // a plane the file does not have reads as 0
        const uchar *from = reinterpret_cast<const uchar *>(m_data.constData()) + direct.dataStart
                            + (plane - 1) * width * height * elementSize;
        const int threads = images::bandThreadCount(width * height);
        images::parallelBands(height, threads, [&](qint64 first, qint64 end) {
            const qint64 begin = first * width, stop = end * width;
            if (elementSize == 1) {
                std::memcpy(static_cast<uchar *>(out) + begin, from + begin, size_t(stop - begin));
                return;
            }
            auto *to = static_cast<quint16 *>(out);
            const auto sample = [from](qint64 i) {
                quint16 raw;
                std::memcpy(&raw, from + 2 * i, sizeof raw);
                return qFromBigEndian(raw);
            };
            if (direct.offsetBinary) {
                for (qint64 i = begin; i < stop; ++i)
                    to[i] = sample(i) ^ 0x8000;
            } else {
                for (qint64 i = begin; i < stop; ++i) {
                    const quint16 raw = sample(i);
                    to[i] = raw & 0x8000 ? 0 : raw;
                }
            }
        });
        return;
    }

    // Each band has its own handle on the same bytes: a CFITSIO handle serves one
    // thread at a time.
    const auto readRows = [&](fitsfile *file, qint64 first, qint64 end) {
        LONGLONG firstPixel[3] = {1, first + 1, plane};
        int status = 0;
        ffgpxvll(file, datatype, firstPixel, width * (end - first), nullptr,
                 static_cast<char *>(out) + first * width * elementSize, nullptr, &status);
        // Signed data read as unsigned reports an overflow after clipping every sample
        // into range; the clipped values stand.
    };
    const int threads = parallel ? images::bandThreadCount(width * height) : 1;
    images::parallelBands(height, threads, [&](qint64 first, qint64 end) {
        if (first == 0) {
            readRows(m_handle.file(), first, end);
            return;
        }
        FitsHandle handle(m_blocks);
        int status = 0;
        if (handle.open(&status) && ffmahd(handle.file(), hdu, nullptr, &status) == 0)
            readRows(handle.file(), first, end);
    });
}

bool FitsReader::readImage(FITSImageRep &rep, int hdu)
{
    fitsfile *file = m_handle.file();
    int status = 0;
    int bitpix = 0;
    int naxis = 0;
    LONGLONG axes[3] = {1, 1, 1};
    if (ffgiprll(file, 3, &bitpix, &naxis, axes, &status) > 0)
        return false;
    if (naxis == 0)
        return true;
    if (naxis != 2 && naxis != 3) {
        images::warn("FITS: HDU %d has %d axes; only 2 or 3 are shown", hdu, naxis);
        return false;
    }
    const qint64 width = axes[0];
    const qint64 height = axes[1];
    qint64 pixels = 0;
    if (width < 1 || height < 1 || !images::multiplyChecked(width, height, &pixels)) {
        images::warn("FITS: HDU %d is %lld x %lld pixels: no bitmap", hdu, qint64(width),
                  qint64(height));
        return false;
    }

    const bool cube = naxis == 3;
    const int planes = cube ? 3 : 1;
    const int datatype = (bitpix == 8 || (cube && bitpix == -8))     ? TBYTE
                         : (bitpix == 16 || (cube && bitpix == -16)) ? TUSHORT
                                                                     : TDOUBLE;
    const qint64 outSampleBytes = datatype == TBYTE ? 1 : 2;
    const qint64 fileSampleBytes = std::abs(bitpix) / 8;
    const qint64 planesInFile = cube ? std::min<LONGLONG>(3, std::max<LONGLONG>(axes[2], 0)) : 1;
    qint64 outBytes = 0;
    qint64 fileBytes = 0;
    if (!images::multiplyChecked(pixels, outSampleBytes * planes, &outBytes)
        || !images::multiplyChecked(pixels, fileSampleBytes * planesInFile, &fileBytes)
        || !pixelsArePresent(hdu, dataUnitBytes(file, bitpix, fileBytes), outBytes * (datatype == TDOUBLE ? 4 : 1)))
        return false;

    // Scratch doubles for the scaled types when CFITSIO converts them; the picture of the
    // main HDU comes on top.
    const bool parallel = !fits_is_compressed_image(file, &status);
    status = 0;
    const std::optional<ScaledDirect> scaled = datatype == TDOUBLE ? scaledDirect(bitpix) : std::nullopt;
    const double scratch = datatype == TDOUBLE && !scaled ? double(pixels) * planes * sizeof(double) : 0;
    const double picture = hdu == m_mainHdu ? double(pixels) * images::PictureBytesPerPixel : 0;
    if (!images::withinImageBudget(
            "FITS", QStringLiteral("HDU %1 of %2 x %3 pixels").arg(hdu).arg(width).arg(height),
            images::clampedBytes(double(m_data.size()) + double(m_committed) + double(outBytes) + scratch + picture)))
        return false;
    m_committed += outBytes;
    const DirectRead direct = directRead(bitpix, datatype, planesInFile);
    // Zero-filled, so that samples CFITSIO cannot deliver read as 0; a direct read
    // writes every byte itself.
    std::unique_ptr<images::LargeBuffer> buffer =
        images::LargeBuffer::allocate(outBytes, !direct.enabled || cube);
    if (!buffer) {
        images::warn("FITS: no memory for %lld x %lld pixels", width, height);
        return false;
    }
    if (datatype != TDOUBLE) {
        if (!cube) {
            readPlane(hdu, datatype, 1, width, height, buffer->data(), outSampleBytes, parallel, direct);
        } else {
            QByteArray planeBuffer(pixels * outSampleBytes, Qt::Uninitialized);
            for (int p = 0; p < planes; ++p) {
                planeBuffer.fill('\0');
                readPlane(hdu, datatype, p + 1, width, height, planeBuffer.data(), outSampleBytes, parallel, direct);
                if (outSampleBytes == 1) {
                    const uchar *from = reinterpret_cast<const uchar *>(planeBuffer.constData());
                    uchar *to = buffer->data();
                    for (qint64 i = 0; i < pixels; ++i)
                        to[3 * i + p] = from[i];
                } else {
                    const auto *from = reinterpret_cast<const quint16 *>(planeBuffer.constData());
                    auto *to = reinterpret_cast<quint16 *>(buffer->data());
                    for (qint64 i = 0; i < pixels; ++i)
                        to[3 * i + p] = from[i];
                }
            }
        }
    } else if (scaled) {
        readScaledDirect(bitpix, *scaled, pixels, planes, planesInFile, reinterpret_cast<quint16 *>(buffer->data()));
    } else {
        // All planes are read first: they are scaled together.
        std::vector<double> samples(size_t(pixels * planes), 0.0);
        for (int p = 0; p < planes; ++p)
            readPlane(hdu, TDOUBLE, p + 1, width, height, samples.data() + p * pixels, sizeof(double), parallel,
                      direct);
        const std::pair<double, double> range = finiteRange(
            pixels * planes, [&samples](qint64 i) { return samples[size_t(i)]; });
        const double minimum = range.first;
        const double f = (range.second - minimum) / 65535.0;
        auto *to = reinterpret_cast<quint16 *>(buffer->data());
        images::parallelBands(pixels, images::bandThreadCount(pixels), [&](qint64 first, qint64 end) {
            for (int p = 0; p < planes; ++p)
                for (qint64 i = first; i < end; ++i)
                    to[i * planes + p] = scaledSample(samples[size_t(p * pixels + i)], minimum, f);
        });
    }

    const images::BitmapLayout layout = datatype == TBYTE
                                            ? (cube ? images::BitmapLayout::rgb8(width, height)
                                                    : images::BitmapLayout::gray8(width, height))
                                            : (cube ? images::BitmapLayout::rgb16(width, height)
                                                    : images::BitmapLayout::gray16(width, height));
    rep.m_buffer = std::move(buffer);
    if (!rep.initWithBitmapData(rep.m_buffer->data(), layout)) {
        images::warn("FITS: no bitmap of %lld x %lld pixels", width, height);
        return false;
    }
    rep.m_bufferSize = outBytes;
    return true;
}

FITSImageRep::FITSImageRep() = default;
FITSImageRep::~FITSImageRep() = default;

bool FITSImageRep::canInitWithData(const QByteArray &data)
{
    return data.startsWith("SIMPLE");
}

images::ImageRepList FITSImageRep::imageRepsWithData(const QByteArray &data)
{
    if (auto rep = initWithData(data))
        return {rep};
    return {};
}

std::shared_ptr<FITSImageRep> FITSImageRep::initWithData(const QByteArray &data)
{
    FitsReader reader(data);
    return reader.read();
}
