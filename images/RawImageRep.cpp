/*
 * Reads the 12-byte RAW header (four signature bytes, then little-endian width and height), both
 * to estimate a file's size and memory from its first bytes and to wrap a whole file's pixels in
 * place. Decoding checks the signature, then that the rows fit in the data, then the memory
 * budget, before the representation keeps its own reference to the bytes and points the bitmap
 * into them.
 */
#include "RawImageRep.h"

#include "ImageLog.h"

#include <QtEndian>

namespace {

constexpr qint64 kHeaderSize = 12;

// Bytes per pixel of a signature's layout; 0 for an unknown signature.
int bytesPerPixel(const QByteArray &data)
{
    // The fourth byte '1', '2' or '3' gives 1, 2 or 3 bytes per pixel; any other byte, or a
    // missing "RAW", gives 0.
    if (data.size() < 4 || !data.startsWith("RAW"))
        return 0;
    return data[3] == '1' ? 1 : data[3] == '2' ? 2 : data[3] == '3' ? 3 : 0;
}

} // namespace

bool RawImageRep::canInitWithData(const QByteArray &data)
{
    // Claims any data starting with "RAW", even with a bad fourth byte, so such data is refused
    // here with a logged reason instead of being passed to Qt's readers.
    return data.startsWith("RAW");
}

images::ImageRepList RawImageRep::imageRepsWithData(const QByteArray &data)
{
    if (auto rep = initWithData(data))
        return {rep};
    return {};
}

images::SizeEstimate RawImageRep::estimateSize(const QByteArray &prefix)
{
    images::SizeEstimate estimate;
    estimate.recognised = true;
    // A prefix shorter than the header counts as recognised, though its signature is unchecked,
    // with neededBytes asking for the whole header.
    if (prefix.size() < kHeaderSize) {
        estimate.neededBytes = kHeaderSize;
        return estimate;
    }
    const int depth = bytesPerPixel(prefix);
    // An unknown fourth byte returns a default estimate, which is not recognised.
    if (!depth)
        return {};
    const auto *bytes = reinterpret_cast<const uchar *>(prefix.constData());
    // Computed in doubles because two uint32 values can multiply past qint64; clampedBytes caps
    // the result. Example: a RAW2 of 4096 x 4096 gives a file of 12 + 33554432 bytes and memory of
    // that plus 50331648 for the picture.
    const double pixels = double(qFromLittleEndian<quint32>(bytes + 4)) * double(qFromLittleEndian<quint32>(bytes + 8));
    estimate.complete = true;
    estimate.fileBytes = images::clampedBytes(kHeaderSize + pixels * depth);
    // The pixels are wrapped in the file: only the picture comes on top.
    estimate.memoryBytes = images::clampedBytes(double(estimate.fileBytes) + pixels * images::kPictureBytesPerPixel);
    estimate.what = QStringLiteral("%1 x %2 pixels")
                        .arg(qFromLittleEndian<quint32>(bytes + 4))
                        .arg(qFromLittleEndian<quint32>(bytes + 8));
    return estimate;
}

std::shared_ptr<RawImageRep> RawImageRep::initWithData(const QByteArray &data)
{
    if (data.size() < kHeaderSize) {
        images::warn("RAW: %lld bytes are too short for the header", qint64(data.size()));
        return nullptr;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 width = qFromLittleEndian<quint32>(bytes + 4);
    const qint64 height = qFromLittleEndian<quint32>(bytes + 8);
    images::BitmapLayout layout;
    // The signature is tested again because this entry point can be reached without
    // canInitWithData.
    switch (data.startsWith("RAW") ? bytes[3] : 0) {
    case '1': layout = images::BitmapLayout::gray8(width, height); break;
    case '2': layout = images::BitmapLayout::gray16(width, height); break;
    case '3': layout = images::BitmapLayout::rgb8(width, height); break;
    default:
        images::warn("RAW: unknown signature %s", data.left(4).toHex(' ').constData());
        return nullptr;
    }
    qint64 pixelBytes = 0;
    // The rows must fit in the bytes after the header; longer data is accepted and its tail
    // ignored.
    const bool fits = images::multiplyChecked(layout.bytesPerRow, height, &pixelBytes)
                      && pixelBytes <= data.size() - kHeaderSize;
    if (!fits) {
        // The figure is computed in doubles so the message can still be printed when the exact
        // product overflowed.
        const double needed = double(kHeaderSize) + double(layout.bytesPerRow) * double(height);
        images::warn("RAW: %lld x %lld pixels need %.0f bytes, the data holds %lld",
                  width, height, needed, qint64(data.size()));
        return nullptr;
    }
    // Memory counts the whole data plus 3 picture bytes per pixel; no decoded copy is counted
    // because the pixels stay inside the data.
    if (!images::withinImageBudget("RAW", QStringLiteral("%1 x %2 pixels").arg(width).arg(height),
                                   data.size() + width * height * images::kPictureBytesPerPixel))
        return nullptr;
    std::shared_ptr<RawImageRep> rep(new RawImageRep);
    // The member shares the caller's bytes, and the pixel pointer is taken from the member, so it
    // stays valid for as long as the representation lives.
    rep->m_data = data;
    const auto *pixels = reinterpret_cast<const uchar *>(rep->m_data.constData()) + kHeaderSize;
    if (!rep->initWithBitmapData(pixels, layout)) {
        images::warn("RAW: no bitmap of %lld x %lld pixels", width, height);
        return nullptr;
    }
    return rep;
}
