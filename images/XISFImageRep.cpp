/*
 * Reads a monolithic XISF file's XML header into a ParserDelegate, checks its geometry, sample
 * format and attachment against the file, and turns the single image into a BitmapImageRep.
 * readHeader runs a QXmlStreamReader over the header bytes and feeds each start tag, text run and
 * end tag to the delegate, which fills geometry fields and metadata rows. A compressed block first
 * goes through parseCompression and decompressBlock, which may unshuffle bytes, into m_block.
 * planesOf then decides whether samples are wrapped in place or converted by convertPlanes into
 * interleaved 16-bit (or 8-bit) samples in m_tempData. estimateSize runs the same header logic on
 * a prefix to predict file length and memory.
 */
#include "XISFImageRep.h"

#include "ImageLog.h"
#include "LargeBuffer.h"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <QXmlStreamReader>
#include <QtEndian>

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

namespace {

// The preamble is the 8-byte signature, the 4-byte header length and 4 reserved bytes, so the XML
// starts at byte 16.
constexpr qint64 kHeaderStart = 16;

// A decimal integer, or 0 for anything else.
qint64 decimalValue(const QString &text)
{
    // toLongLong accepts a sign, so "-5" gives -5, while "12abc" or an empty string fails and
    // gives 0; callers treat 0 as absent.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

template <typename Sample>
Sample loadSample(const uchar *p)
{
    // memcpy rather than a pointer cast, because samples in a block or a file have no alignment
    // guarantee.
    Sample sample;
    std::memcpy(&sample, p, sizeof sample);
    return sample;
}

quint16 fromFloat(double v)
{
    if (!(v > 0.0)) // below zero, zero and NaN
        return 0;
    // Maps 0…1 onto 0…65535 by truncation: 0.5 gives 32767.5, stored as 32767; anything at or
    // above 1.0 saturates to 65535.
    const double scaled = v * 65535.0;
    return scaled >= 65535.0 ? 65535 : quint16(scaled);
}

// `planes` planes of `pixels` samples each, starting at src, become interleaved output
// samples (one plane stays as it is).
template <typename Sample, typename Out, typename Convert>
QByteArray convertPlanes(const uchar *src, qint64 pixels, int planes, Convert convert)
{
    // The output has planes × pixels items of Out, e.g. 4 × 3 × 2 = 24 bytes for four planar RGB
    // pixels converted to 16-bit.
    QByteArray out(pixels * planes * qint64(sizeof(Out)), Qt::Uninitialized);
    auto *dst = reinterpret_cast<Out *>(out.data());
    for (int plane = 0; plane < planes; ++plane) {
        // Plane p starts p × pixels samples in; its sample i goes to output slot i·planes + p, so
        // R, G, B of a pixel end up adjacent.
        const uchar *from = src + plane * pixels * qint64(sizeof(Sample));
        for (qint64 i = 0; i < pixels; ++i)
            dst[i * planes + plane] = convert(loadSample<Sample>(from + i * qint64(sizeof(Sample))));
    }
    return out;
}

// A compressed data block: "codec[+sh]:uncompressed-size[:item-size]".
struct Compression
{
    // LZ4 and LZ4HC share one block format, so both decode as Lz4.
    enum class Codec { Zlib, Lz4, Zstd };
    Codec codec = Codec::Zlib;
    bool shuffled = false;
    qint64 uncompressedSize = 0;
    // The shuffle item size; 1 means shuffling has no effect.
    qint64 itemSize = 1;
};

std::optional<Compression> parseCompression(const QString &text)
{
    // For "zstd+sh:1000:2" the parts are "zstd+sh", "1000" and "2", giving Zstd, shuffled, 1000
    // bytes, 2-byte items.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    Compression compression;
    QString codec = parts[0];
    // The "+sh" suffix is stripped before the codec name is compared.
    if (codec.endsWith(QLatin1String("+sh"))) {
        compression.shuffled = true;
        codec.chop(3);
    }
    if (codec == QLatin1String("zlib"))
        compression.codec = Compression::Codec::Zlib;
    else if (codec == QLatin1String("lz4") || codec == QLatin1String("lz4hc"))
        compression.codec = Compression::Codec::Lz4; // one block format, two compressors
    else if (codec == QLatin1String("zstd"))
        compression.codec = Compression::Codec::Zstd;
    else
        return std::nullopt;
    compression.uncompressedSize = decimalValue(parts[1]);
    // Without a third part the item size is 1; a third part that is not a positive decimal becomes
    // 0 and is refused below.
    compression.itemSize = parts.size() > 2 ? decimalValue(parts[2]) : 1;
    // The 1024-byte cap on item size bounds the column stride used by unshuffle.
    if (compression.uncompressedSize < 1 || compression.itemSize < 1 || compression.itemSize > 1024)
        return std::nullopt;
    return compression;
}

// Decompresses `length` bytes into exactly `expected` bytes at `to`; the codecs never
// write past `expected`. The reason when the data does not decompress into that size.
const char *decompress(Compression::Codec codec, const uchar *from, qint64 length, uchar *to, qint64 expected)
{
    switch (codec) {
    case Compression::Codec::Zlib: {
        // uncompress2 reads the capacity from written and overwrites it with the bytes produced;
        // read likewise reports input consumed.
        uLongf written = uLongf(expected);
        uLong read = uLong(length);
        const int result = uncompress2(to, &written, from, &read);
        if (result != Z_OK)
            return result == Z_BUF_ERROR ? "holds more or fewer bytes than declared" : "is not a zlib stream";
        return qint64(written) == expected ? nullptr : "holds fewer bytes than declared";
    }
    case Compression::Codec::Lz4: {
        // LZ4_decompress_safe takes int sizes, so anything beyond int or the LZ4 input limit
        // cannot be passed.
        if (length > LZ4_MAX_INPUT_SIZE || expected > INT_MAX)
            return "is larger than one LZ4 block";
        const int written = LZ4_decompress_safe(reinterpret_cast<const char *>(from), reinterpret_cast<char *>(to),
                                                int(length), int(expected));
        if (written < 0)
            return "is not an LZ4 block of the declared size";
        return written == expected ? nullptr : "holds fewer bytes than declared";
    }
    case Compression::Codec::Zstd: {
        // ZSTD_decompress writes at most the capacity given and returns an error code rather than
        // overflowing.
        const size_t written = ZSTD_decompress(to, size_t(expected), from, size_t(length));
        if (ZSTD_isError(written))
            return "is not a Zstandard frame of the declared size";
        return qint64(written) == expected ? nullptr : "holds fewer bytes than declared";
    }
    }
    return "has an unknown codec";
}

// The content size a Zstandard frame states; -1 when it states none (it is then held
// only to the memory limit).
qint64 zstdContentSize(const uchar *frame, qint64 length)
{
    const unsigned long long size = ZSTD_getFrameContentSize(frame, size_t(length));
    if (size == ZSTD_CONTENTSIZE_UNKNOWN)
        return -1;
    if (size == ZSTD_CONTENTSIZE_ERROR)
        return 0; // not a frame: nothing fits
    // A stated size is capped at 2^62 so it stays a positive qint64 for the later comparison with
    // the declared size.
    return size > (1ull << 62) ? qint64(1) << 62 : qint64(size);
}

// Undoes byte shuffling: the first bytes of all items, then all second bytes, and so on,
// with the bytes that make no whole item left at the end as they are.
void unshuffle(const uchar *from, qint64 size, qint64 itemSize, uchar *to)
{
    // With size 7 and itemSize 2 there are 3 whole items; input a0 a1 a2 b0 b1 b2 t becomes a0 b0
    // a1 b1 a2 b2 t.
    const qint64 items = size / itemSize;
    for (qint64 byte = 0; byte < itemSize; ++byte) {
        const uchar *column = from + byte * items;
        for (qint64 item = 0; item < items; ++item)
            to[item * itemSize + byte] = column[item];
    }
    // Copies the trailing size mod itemSize bytes, which take no part in the shuffle.
    std::memcpy(to + items * itemSize, from + items * itemSize, size_t(size - items * itemSize));
}

// The data block of a compressed image, decompressed into *block: the whole block in one
// piece, or the pieces its subblocks attribute ("c1,u1:c2,u2:…") lists one after
// another. Logs the reason and returns false when it does not come out as declared.
bool decompressBlock(const QByteArray &data, const XISFImageRep::ParserDelegate &header,
                     const Compression &compression, QByteArray *block)
{
    const qint64 size = data.size();
    // Written as a subtraction so offset + blockSize cannot overflow; a missing size (-1) or zero
    // is refused here.
    if (header.blockSize < 1 || header.offset > size || header.blockSize > size - header.offset) {
        images::warn("XISF: the compressed block of %lld bytes at byte %lld lies outside the %lld-byte file",
                     header.blockSize, header.offset, size);
        return false;
    }
    std::vector<std::pair<qint64, qint64>> pieces; // compressed, uncompressed
    // Without subblocks the whole attached block is one compressed piece of the declared
    // uncompressed size.
    if (header.subblocks.isEmpty()) {
        pieces.emplace_back(header.blockSize, compression.uncompressedSize);
    } else {
        qint64 compressedTotal = 0, uncompressedTotal = 0;
        for (const QString &piece : header.subblocks.split(QLatin1Char(':'))) {
            const QStringList sizes = piece.split(QLatin1Char(','));
            const qint64 compressed = sizes.size() == 2 ? decimalValue(sizes[0]) : 0;
            const qint64 uncompressed = sizes.size() == 2 ? decimalValue(sizes[1]) : 0;
            // Each piece must be positive and fit what is left of both totals, so the running sums
            // never exceed blockSize or the declared size.
            if (compressed < 1 || uncompressed < 1 || compressed > header.blockSize - compressedTotal
                || uncompressed > compression.uncompressedSize - uncompressedTotal) {
                images::warn("XISF: the subblocks \"%s\" do not add up to the block", qPrintable(header.subblocks));
                return false;
            }
            compressedTotal += compressed;
            uncompressedTotal += uncompressed;
            pieces.emplace_back(compressed, uncompressed);
        }
        // The pieces must fill the declared size exactly, since the output buffer is that size and
        // decompression writes piece after piece into it.
        if (uncompressedTotal != compression.uncompressedSize) {
            images::warn("XISF: the subblocks \"%s\" do not add up to the block", qPrintable(header.subblocks));
            return false;
        }
    }
    const uchar *start = reinterpret_cast<const uchar *>(data.constData()) + header.offset;
    // The first pass only checks sizes; piece advances by each compressed length so a Zstandard
    // piece's own frame header can be read.
    for (const uchar *piece = start; const auto &[compressed, uncompressed] : pieces) {
        // No codec expands beyond its own limit (deflate 1032-fold, LZ4 255-fold; a
        // Zstandard frame states its size): a block that claims more is refused before
        // its size is allocated.
        const qint64 limit = compression.codec == Compression::Codec::Zlib ? 1032 * compressed + 64
                             : compression.codec == Compression::Codec::Lz4 ? 255 * compressed + 64
                                                                            : zstdContentSize(piece, compressed);
        // A limit of -1 means the frame states no size, so only the image budget bounds the claim.
        if (limit >= 0 && uncompressed > limit) {
            images::warn("XISF: a compressed piece of %lld bytes cannot hold the %lld bytes its header declares",
                         compressed, uncompressed);
            return false;
        }
        piece += compressed;
    }
    std::unique_ptr<images::LargeBuffer> shuffled;
    // Shuffled data needs a staging buffer because unshuffle cannot work in place; an item size of
    // 1 skips it.
    if (compression.shuffled && compression.itemSize > 1) {
        shuffled = images::LargeBuffer::allocate(compression.uncompressedSize, false);
        if (!shuffled) {
            images::warn("XISF: no memory for the %lld-byte block", compression.uncompressedSize);
            return false;
        }
    }
    // Allocated only after every piece passed the limit check, so an inflated claim is refused
    // before this allocation.
    QByteArray out(compression.uncompressedSize, Qt::Uninitialized);
    uchar *target = shuffled ? shuffled->data() : reinterpret_cast<uchar *>(out.data());
    const uchar *from = start;
    for (const auto &[compressed, uncompressed] : pieces) {
        // Each piece must decompress to exactly its own uncompressed size, otherwise the next
        // piece would land at the wrong place.
        if (const char *problem = decompress(compression.codec, from, compressed, target, uncompressed)) {
            images::warn("XISF: the compressed block (%s) %s (%lld bytes)", qPrintable(header.compression), problem,
                         compression.uncompressedSize);
            return false;
        }
        from += compressed;
        target += uncompressed;
    }
    if (shuffled)
        unshuffle(shuffled->data(), compression.uncompressedSize, compression.itemSize,
                  reinterpret_cast<uchar *>(out.data()));
    *block = std::move(out);
    return true;
}

// Wrap keeps the file's or the block's bytes as the bitmap; Convert builds new interleaved samples
// in m_tempData.
enum class Storage { Wrap, Convert };

} // namespace

void XISFImageRep::ParserDelegate::startElement(const QString &elementName,
                                                const QXmlStreamAttributes &attributes)
{
    // Attribute values are copied to QString because the reader's views are only valid during this
    // event.
    const auto attribute = [&attributes](const char *name) {
        return attributes.value(QLatin1String(name)).toString();
    };
    const auto has = [&attributes](const char *name) {
        return attributes.hasAttribute(QLatin1String(name));
    };
    if (elementName == QLatin1String("Image")) {
        if (has("geometry")) {
            const QString value = attribute("geometry");
            // For "800:600:3" width is 800, height 600 and depth 3; missing or non-numeric parts
            // become 0 and are refused later.
            const QStringList parts = value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            width = parts.size() > 0 ? decimalValue(parts[0]) : 0;
            height = parts.size() > 1 ? decimalValue(parts[1]) : 0;
            depth = parts.size() > 2 ? decimalValue(parts[2]) : 0;
            metadata.append({QStringLiteral("Image:geometry"), value, QString()});
        }
        if (has("sampleFormat")) {
            const QString value = attribute("sampleFormat");
            // An unknown sample format leaves bytesPerPixel at 0, which initWithData refuses.
            if (value == QLatin1String("UInt8"))
                bytesPerPixel = 1;
            else if (value == QLatin1String("UInt16"))
                bytesPerPixel = 2;
            else if (value == QLatin1String("UInt32"))
                bytesPerPixel = 4;
            else if (value == QLatin1String("Float32"))
                bytesPerPixel = -4;
            else if (value == QLatin1String("Float64"))
                bytesPerPixel = -8;
            metadata.append({QStringLiteral("Image:sampleFormat"), value, QString()});
        }
        if (has("pixelStorage")) {
            const QString value = attribute("pixelStorage");
            // Only "Normal" switches off planar storage; planar stays the default for any other
            // value.
            if (value == QLatin1String("Normal"))
                planar = false;
            metadata.append({QStringLiteral("Image:pixelStorage"), value, QString()});
        }
        if (has("colorSpace"))
            metadata.append({QStringLiteral("Image:colorSpace"), attribute("colorSpace"), QString()});
        if (has("location")) {
            const QStringList parts = attribute("location").split(QLatin1Char(':'));
            // Only "attachment:offset:size" locations set the position; any other location leaves
            // offset at 0, which initWithData refuses.
            if (parts.first() == QLatin1String("attachment")) {
                offset = parts.size() > 1 ? decimalValue(parts[1]) : 0;
                // Without a size part blockSize stays -1, which an uncompressed image never reads
                // and decompressBlock refuses.
                blockSize = parts.size() > 2 ? decimalValue(parts[2]) : -1;
            }
        }
        if (has("compression"))
            compression = attribute("compression");
        if (has("subblocks"))
            subblocks = attribute("subblocks");
    } else if (elementName == QLatin1String("FITSKeyword")) {
        // A FITS keyword becomes a row only when it has name, value and comment; the key gets a
        // "FITS:" prefix.
        if (has("name") && has("value") && has("comment"))
            triplet = QStringList{QStringLiteral("FITS:") + attribute("name"), attribute("value"),
                                  attribute("comment")};
    } else if (elementName == QLatin1String("Property")) {
        // A Property's value may come from its attribute or, later, from its text content, which
        // replaces it.
        if (has("id") && has("type"))
            triplet = QStringList{attribute("id"), attribute("value"), attribute("type")};
    } else if (elementName == QLatin1String("ColorFilterArray")) {
        // The colour filter array pattern becomes a row with an empty comment.
        if (has("pattern"))
            triplet = QStringList{QStringLiteral("ColorFilterArray"), attribute("pattern"), QString()};
    }
}

void XISFImageRep::ParserDelegate::foundCharacters(const QString &characters)
{
    // Text overwrites the value column of the pending row; with no pending row the text is
    // ignored.
    if (triplet)
        (*triplet)[1] = characters;
}

void XISFImageRep::ParserDelegate::endElement()
{
    // The pending row is appended at the next end tag of any element and cleared, so each
    // recognised element adds one row.
    if (triplet) {
        metadata.append(*triplet);
        triplet.reset();
    }
}

bool XISFImageRep::canInitWithData(const QByteArray &data)
{
    // The eight-byte signature that opens every monolithic XISF 1.0 file.
    return data.startsWith("XISF0100");
}

images::ImageRepList XISFImageRep::imageRepsWithData(const QByteArray &data)
{
    // A file yields at most one rep; a refused file yields an empty list.
    if (auto rep = initWithData(data))
        return {rep};
    return {};
}

namespace {

// The XML header after the 16-byte preamble, read into a delegate. None (logged) when
// the data is shorter than the header says.
std::optional<XISFImageRep::ParserDelegate> readHeader(const QByteArray &data)
{
    const qint64 size = data.size();
    // Fewer than 16 bytes cannot hold the signature and header length.
    if (size < kHeaderStart) {
        images::warn("XISF: %lld bytes are too short for the header", size);
        return std::nullopt;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    // The header length is a 32-bit little-endian value at byte 8, so the sum with 16 cannot
    // overflow a qint64.
    const qint64 headerLength = qFromLittleEndian<quint32>(bytes + 8);
    if (size < kHeaderStart + headerLength) {
        images::warn("XISF: the header of %lld bytes runs past the end of the %lld-byte file", headerLength, size);
        return std::nullopt;
    }
    // External entities are never resolved, and Qt bounds internal entity expansion.
    XISFImageRep::ParserDelegate delegate;
    // fromRawData wraps the header without copying; data outlives the reader, which lives only in
    // this function.
    QXmlStreamReader reader(QByteArray::fromRawData(data.constData() + kHeaderStart, headerLength));
    reader.setNamespaceProcessing(false);
    // Parse errors end the loop through atEnd, and whatever the delegate collected so far is
    // returned.
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            delegate.startElement(reader.qualifiedName().toString(), reader.attributes());
            break;
        case QXmlStreamReader::Characters:
            delegate.foundCharacters(reader.text().toString());
            break;
        case QXmlStreamReader::EndElement:
            delegate.endElement();
            break;
        default:
            break;
        }
    }
    return delegate;
}

// Planes read (or samples per pixel in normal storage) for the header's layout, and
// whether the file's samples can be wrapped; 0 planes for a layout not supported.
std::pair<int, Storage> planesOf(const XISFImageRep::ParserDelegate &delegate)
{
    const qint64 depth = delegate.depth;
    // Depth 4 counts as RGB in planar storage, where only the first three planes are read; normal
    // storage accepts depth 3 only.
    const bool rgb = depth == 3 || depth == 4;
    const bool planarRgb = delegate.planar && rgb;
    const bool normalRgb = !delegate.planar && depth == 3;
    switch (delegate.bytesPerPixel) {
    case 1:
    case 2:
        // 8- and 16-bit gray or normal RGB is wrapped as it is, e.g. UInt16 normal depth 3 gives
        // {3, Wrap}.
        if (depth == 1 || normalRgb)
            return {int(depth), Storage::Wrap};
        if (planarRgb)
            return {3, Storage::Convert};
        break;
    case 4:
    case -4:
    case -8:
        // 32-bit and floating-point samples always go through conversion to 16-bit, for gray or
        // planar RGB.
        if (depth == 1)
            return {1, Storage::Convert};
        if (planarRgb)
            return {3, Storage::Convert};
        break;
    default:
        break;
    }
    return {0, Storage::Convert};
}

// Memory of the image once read, besides the file: the decompressed block, converted
// samples and the picture.
double memoryBeyondFile(const XISFImageRep::ParserDelegate &delegate, qint64 uncompressedBytes)
{
    const auto [planes, storage] = planesOf(delegate);
    // Negative sizes count as 0, and doubles keep huge header values from overflowing.
    const double pixels = double(std::max<qint64>(delegate.width, 0)) * double(std::max<qint64>(delegate.height, 0));
    // Converted output uses 1 byte per sample for UInt8 and 2 otherwise: 100 × 100 planar RGB
    // UInt16 gives 60000 bytes.
    const double converted = storage == Storage::Convert ? pixels * planes * (delegate.bytesPerPixel == 1 ? 1 : 2) : 0;
    return double(uncompressedBytes) + converted + pixels * images::kPictureBytesPerPixel;
}

} // namespace

images::SizeEstimate XISFImageRep::estimateSize(const QByteArray &prefix)
{
    images::SizeEstimate estimate;
    estimate.recognised = true;
    if (prefix.size() < kHeaderStart) {
        // neededBytes tells the caller how much of the file to supply before asking again.
        estimate.neededBytes = kHeaderStart;
        return estimate;
    }
    // Until the header is read the estimate is just its end, e.g. a 4000-byte header gives 4016.
    const qint64 headerEnd = kHeaderStart + qFromLittleEndian<quint32>(prefix.constData() + 8);
    estimate.fileBytes = headerEnd;
    estimate.memoryBytes = headerEnd;
    estimate.what = QStringLiteral("an XISF header of %1 bytes").arg(headerEnd - kHeaderStart);
    // A prefix that stops inside the header cannot be parsed, so the caller is told to fetch up to
    // its end.
    if (prefix.size() < headerEnd) {
        estimate.neededBytes = headerEnd;
        return estimate;
    }
    // The file ends with its last attached block, whichever element it belongs to.
    QXmlStreamReader reader(QByteArray::fromRawData(prefix.constData() + kHeaderStart, headerEnd - kHeaderStart));
    reader.setNamespaceProcessing(false);
    double end = double(headerEnd);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        // Every element with an attachment location is considered, not only Image, since the file
        // ends at its furthest block.
        const QStringList location = reader.attributes().value(QLatin1String("location")).toString().split(u':');
        if (location.size() == 3 && location[0] == QLatin1String("attachment"))
            end = std::max(end, double(decimalValue(location[1])) + double(decimalValue(location[2])));
    }
    // A second pass through readHeader gets the delegate for the memory estimate; left() bounds it
    // to the header.
    const std::optional<ParserDelegate> header = readHeader(prefix.left(headerEnd));
    qint64 uncompressed = 0;
    if (header && !header->compression.isEmpty())
        if (const std::optional<Compression> compression = parseCompression(header->compression))
            uncompressed = compression->uncompressedSize;
    estimate.complete = true;
    estimate.fileBytes = images::clampedBytes(end);
    // Memory is the whole file plus the decompressed block, any converted samples and the picture.
    estimate.memoryBytes = images::clampedBytes(end + (header ? memoryBeyondFile(*header, uncompressed) : 0.0));
    if (header)
        estimate.what = QStringLiteral("an XISF image of %1 x %2 x %3 samples")
                            .arg(header->width).arg(header->height).arg(header->depth);
    return estimate;
}

std::shared_ptr<XISFImageRep> XISFImageRep::initWithData(const QByteArray &data)
{
    std::optional<ParserDelegate> header = readHeader(data);
    if (!header)
        return nullptr;
    ParserDelegate &delegate = *header;
    const qint64 size = data.size();
    const qint64 width = delegate.width;
    const qint64 height = delegate.height;
    const qint64 depth = delegate.depth;
    const qint64 sampleBytes = std::abs(delegate.bytesPerPixel);
    // Zero width, height, depth or sample size, or no attachment offset, all come from a header
    // that never set them.
    if (!width || !height || !depth || !sampleBytes || !delegate.offset) {
        images::warn("XISF: the header gives no geometry, sample format or attachment");
        return nullptr;
    }
    if (width < 0 || height < 0 || depth < 0 || delegate.offset < 0) {
        images::warn("XISF: negative geometry or position in the header");
        return nullptr;
    }
    // planesRead is 3 for planar RGB even at depth 4, so an alpha plane is never read.
    const auto [planesRead, storage] = planesOf(delegate); // planes, or samples per pixel for normal storage
    if (!planesRead) {
        images::warn("XISF: %lld channels of %lld-byte samples in %s storage are not supported", depth,
                     delegate.bytesPerPixel, delegate.planar ? "planar" : "normal");
        return nullptr;
    }
    qint64 pixels = 0;
    qint64 pixelBytes = 0;
    // Both products are checked so that pixelBytes, the bytes the image reads, cannot overflow.
    if (!images::multiplyChecked(width, height, &pixels)
        || !images::multiplyChecked(pixels, planesRead * sampleBytes, &pixelBytes)) {
        images::warn("XISF: %lld x %lld x %d samples are more than any file holds", width, height, planesRead);
        return nullptr;
    }
    const QString what = QStringLiteral("%1 x %2 x %3 samples").arg(width).arg(height).arg(planesRead);

    std::shared_ptr<XISFImageRep> rep(new XISFImageRep);
    // The rep keeps the file, so wrapped pixels pointing into it stay valid for the rep's
    // lifetime.
    rep->m_data = data;
    const uchar *src = nullptr;
    if (delegate.compression.isEmpty()) {
        // Subtraction again avoids overflow in offset + pixelBytes.
        if (delegate.offset > size || pixelBytes > size - delegate.offset) {
            images::warn("XISF: %lld x %lld x %d samples at byte %lld lie outside the %lld-byte file", width, height,
                         planesRead, delegate.offset, size);
            return nullptr;
        }
        // The budget check comes before any allocation; an uncompressed image adds nothing for a
        // block.
        if (!images::withinImageBudget("XISF", what, images::clampedBytes(size + memoryBeyondFile(delegate, 0))))
            return nullptr;
        src = reinterpret_cast<const uchar *>(rep->m_data.constData()) + delegate.offset;
    } else {
        const std::optional<Compression> compression = parseCompression(delegate.compression);
        if (!compression) {
            images::warn("XISF: the compression \"%s\" is not supported", qPrintable(delegate.compression));
            return nullptr;
        }
        // A block larger than the pixels is accepted; only its first pixelBytes bytes are read.
        if (compression->uncompressedSize < pixelBytes) {
            images::warn("XISF: the compressed block holds %lld bytes, %lld x %lld x %d samples need %lld",
                         compression->uncompressedSize, width, height, planesRead, pixelBytes);
            return nullptr;
        }
        if (!images::withinImageBudget(
                "XISF", what,
                images::clampedBytes(size + memoryBeyondFile(delegate, compression->uncompressedSize))))
            return nullptr;
        // The block goes into the rep, so wrapped pixels pointing into m_block stay alive with it.
        if (!decompressBlock(data, delegate, *compression, &rep->m_block))
            return nullptr;
        src = reinterpret_cast<const uchar *>(rep->m_block.constData());
    }

    // Three planes become an RGB bitmap, one a gray bitmap.
    const int channels = planesRead == 1 ? 1 : 3;
    const bool eightBit = delegate.bytesPerPixel == 1;
    // UInt8 keeps 8-bit layouts; every other format ends as 16-bit samples, matching what
    // convertPlanes produces.
    const images::BitmapLayout layout =
        eightBit ? (channels == 1 ? images::BitmapLayout::gray8(width, height)
                                  : images::BitmapLayout::rgb8(width, height))
                 : (channels == 1 ? images::BitmapLayout::gray16(width, height)
                                  : images::BitmapLayout::rgb16(width, height));
    const uchar *plane = src;
    if (storage == Storage::Convert) {
        const auto same8 = [](quint8 v) { return v; };
        const auto same16 = [](quint16 v) { return v; };
        // A 32-bit sample keeps its top 16 bits: 0x12345678 becomes 0x1234.
        const auto high16 = [](quint32 v) { return quint16(v >> 16); };
        switch (delegate.bytesPerPixel) {
        case 1: rep->m_tempData = convertPlanes<quint8, quint8>(src, pixels, planesRead, same8); break;
        case 2: rep->m_tempData = convertPlanes<quint16, quint16>(src, pixels, planesRead, same16); break;
        case 4: rep->m_tempData = convertPlanes<quint32, quint16>(src, pixels, planesRead, high16); break;
        case -4: rep->m_tempData = convertPlanes<float, quint16>(src, pixels, planesRead, fromFloat); break;
        case -8: rep->m_tempData = convertPlanes<double, quint16>(src, pixels, planesRead, fromFloat); break;
        }
        plane = reinterpret_cast<const uchar *>(rep->m_tempData.constData());
        // Once converted, the decompressed block is no longer referenced, so it is dropped to save
        // memory.
        rep->m_block.clear(); // the converted samples are all that is kept
    }
    if (!rep->initWithBitmapData(plane, layout)) {
        images::warn("XISF: no bitmap of %lld x %lld pixels", width, height);
        return nullptr;
    }
    // Moved only after the bitmap succeeded; earlier failures return before touching the metadata.
    rep->m_metadata = std::move(delegate.metadata);
    return rep;
}
