#include "FITSImageRep.h"

#include "FITSChecks.h"
#include "ImageBudget.h"
#include "ImageLog.h"
#include "LargeBuffer.h"
#include "ParallelBands.h"

#include <QHash>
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

namespace fits = images::fits;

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

// Where the current HDU's samples start and their BZERO, when they lie in the file as
// they are: not tile-compressed, and BSCALE 1. None otherwise.
struct PlainSamples
{
    qint64 dataStart = 0;
    double zero = 0.0;
};
std::optional<PlainSamples> plainSamples(fitsfile *file)
{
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
    return PlainSamples{qint64(dataStart), zero};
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
    constexpr qint64 kBlock = 2880;
    constexpr qint64 kCard = 80;
    constexpr double kCardBytes = 512; // one header row of three texts
    constexpr double kCellBytes = 64;  // one table cell as text
    images::SizeEstimate estimate;
    estimate.recognised = true;
    estimate.what = QStringLiteral("a FITS file");
    double memory = 0;
    bool mainFound = false;
    qint64 position = 0;
    for (int hdu = 1;; ++hdu) {
        if (hdu > 1) {
            if (position + kCard > prefix.size()) {
                estimate.neededBytes = position + kCard; // whether another HDU follows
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
        for (; card + kCard <= prefix.size(); card += kCard) {
            const QByteArray key = QByteArray::fromRawData(prefix.constData() + card, 8).trimmed();
            if (key == "END") {
                ended = true;
                break;
            }
            if (prefix.at(card + 8) != '=' || header.contains(key))
                continue;
            QByteArray value = QByteArray(prefix.constData() + card + 10, kCard - 10);
            if (!value.trimmed().startsWith('\'')) {
                const qsizetype slash = value.indexOf('/');
                if (slash >= 0)
                    value.truncate(slash);
            }
            header.insert(key, value.trimmed());
        }
        if (!ended) {
            estimate.neededBytes = (card - position) / kBlock * kBlock + position + kBlock;
            break;
        }
        memory += double(card - position) / kCard * kCardBytes;
        const double bitpix = std::abs(fits::numericValue(header, "BITPIX").value_or(0));
        const int axes = int(fits::numericValue(header, "NAXIS").value_or(0));
        double elements = axes > 0 ? 1 : 0;
        for (int i = 1; i <= std::clamp(axes, 0, 999); ++i) {
            const double length = fits::numericValue(header, "NAXIS" + QByteArray::number(i)).value_or(0);
            if (!(i == 1 && length == 0 && header.contains("GROUPS")))
                elements *= length;
        }
        const double dataBytes = bitpix / 8 * fits::numericValue(header, "GCOUNT").value_or(1)
                                 * (fits::numericValue(header, "PCOUNT").value_or(0) + elements);
        const qint64 headerEnd = (card + kCard - position + kBlock - 1) / kBlock * kBlock + position;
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
        const int imageAxes = int(fits::numericValue(header, z + "NAXIS").value_or(0));
        if ((image || compressed) && (imageAxes == 2 || imageAxes == 3)) {
            const double width = fits::numericValue(header, z + "NAXIS1").value_or(0);
            const double height = fits::numericValue(header, z + "NAXIS2").value_or(0);
            const double sampleBits = std::abs(fits::numericValue(header, z + "BITPIX").value_or(0));
            const double pixels = std::max(0.0, width) * std::max(0.0, height);
            const double planes = imageAxes == 3 ? 3 : 1;
            const double outBytes = sampleBits == 8 ? 1 : 2;
            memory += pixels * planes * outBytes;
            const double zero = fits::numericValue(header, "BZERO").value_or(0);
            const bool unsigned32 = fits::numericValue(header, "BITPIX") == 32.0 && zero == 2147483648.0;
            const bool scaledByCfitsio =
                compressed || fits::numericValue(header, "BSCALE").value_or(1) != 1 || (zero != 0 && !unsigned32);
            if (sampleBits != 8 && sampleBits != 16 && scaledByCfitsio)
                memory += pixels * planes * sizeof(double);
            if (!mainFound) {
                mainFound = true;
                memory += pixels * images::kPictureBytesPerPixel;
                estimate.what = QStringLiteral("a FITS image of %1 x %2 pixels").arg(width).arg(height);
            }
        } else if (!image) {
            memory += std::max(0.0, fits::numericValue(header, "NAXIS2").value_or(0))
                      * std::max(0.0, fits::numericValue(header, "TFIELDS").value_or(0)) * kCellBytes;
        }
        position = images::clampedBytes(double(headerEnd) + std::ceil(dataBytes / kBlock) * kBlock);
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
        constexpr qint64 kBlock = 2880;
        if (data.size() % kBlock == 0)
            return data;
        QByteArray padded(data.size() + kBlock - data.size() % kBlock, '\0');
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
    if (!fits::headersAreSafe(m_data, &badHdu, &problem)) {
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
        col.readable = width >= 0 && width <= fits::kMaxCellWidth;
        if (!isString) {
            char keyword[FLEN_KEYWORD] = {};
            char format[FLEN_VALUE] = {};
            int keyStatus = 0;
            ffkeyn("TDISP", c, keyword, &keyStatus);
            if (ffgkys(file, keyword, format, nullptr, &keyStatus) == 0 && !fits::formatIsSafe(format))
                col.readable = false;
            keyStatus = 0;
            ffkeyn("TFORM", c, keyword, &keyStatus);
            if (hduType == ASCII_TBL && ffgkys(file, keyword, format, nullptr, &keyStatus) == 0
                && !fits::formatIsSafe(format))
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
                    width = fits::kMaxCellWidth + 1; // not read: the text stays empty
                else if (col.string)
                    width = length;
            }
            if (!col.readable || width > fits::kMaxCellWidth) {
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

// CFITSIO converts samples one by one through doubles, which makes it the slowest step
// for a large camera frame. Unscaled 8-bit data and 16-bit data that is either signed
// (BZERO 0) or unsigned (BZERO 32768) need no arithmetic, so these are converted here,
// giving exactly CFITSIO's values: the bytes as they are, the sign bit flipped, or
// negative samples clipped to 0.
FitsReader::DirectRead FitsReader::directRead(int bitpix, int datatype, qint64 planes)
{
    DirectRead direct;
    const std::optional<PlainSamples> plain = plainSamples(m_handle.file());
    if (!plain)
        return direct;
    const double zero = plain->zero;
    const bool bytes = bitpix == 8 && datatype == TBYTE && zero == 0.0;
    const bool words = bitpix == 16 && datatype == TUSHORT && (zero == 0.0 || zero == 32768.0);
    direct.enabled = bytes || words;
    direct.dataStart = plain->dataStart;
    direct.planes = planes;
    direct.offsetBinary = words && zero == 32768.0;
    return direct;
}

std::optional<FitsReader::ScaledDirect> FitsReader::scaledDirect(int bitpix)
{
    if (bitpix != -32 && bitpix != -64 && bitpix != 32 && bitpix != 64)
        return std::nullopt;
    const std::optional<PlainSamples> plain = plainSamples(m_handle.file());
    if (!plain)
        return std::nullopt;
    const double zero = plain->zero;
    // Unsigned 32-bit data (BZERO 2^31) only adds a constant every double holds exactly.
    if (zero != 0.0 && !(bitpix == 32 && zero == 2147483648.0))
        return std::nullopt;
    return ScaledDirect{plain->dataStart, zero};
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
        || !fits::pixelsArePresent(file, m_data, hdu, fits::dataUnitBytes(file, bitpix, fileBytes), outBytes * (datatype == TDOUBLE ? 4 : 1)))
        return false;

    // Scratch doubles for the scaled types when CFITSIO converts them; the picture of the
    // main HDU comes on top.
    const bool parallel = !fits_is_compressed_image(file, &status);
    status = 0;
    const std::optional<ScaledDirect> scaled = datatype == TDOUBLE ? scaledDirect(bitpix) : std::nullopt;
    const double scratch = datatype == TDOUBLE && !scaled ? double(pixels) * planes * sizeof(double) : 0;
    const double picture = hdu == m_mainHdu ? double(pixels) * images::kPictureBytesPerPixel : 0;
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
