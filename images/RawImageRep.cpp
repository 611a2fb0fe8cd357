#include "RawImageRep.h"

#include "ImageLog.h"

#include <QtEndian>

namespace {

constexpr qint64 HeaderSize = 12;

} // namespace

bool RawImageRep::canInitWithData(const QByteArray &data)
{
    return data.startsWith("RAW");
}

images::ImageRepList RawImageRep::imageRepsWithData(const QByteArray &data)
{
    if (auto rep = initWithData(data))
        return {rep};
    return {};
}

std::shared_ptr<RawImageRep> RawImageRep::initWithData(const QByteArray &data)
{
    if (data.size() < HeaderSize) {
        qCWarning(images::lcImages, "RAW: %lld bytes are too short for the header", qint64(data.size()));
        return nullptr;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 width = qFromLittleEndian<quint32>(bytes + 4);
    const qint64 height = qFromLittleEndian<quint32>(bytes + 8);
    images::BitmapLayout layout;
    switch (data.startsWith("RAW") ? bytes[3] : 0) {
    case '1': layout = images::BitmapLayout::gray8(width, height); break;
    case '2': layout = images::BitmapLayout::gray16(width, height); break;
    case '3': layout = images::BitmapLayout::rgb8(width, height); break;
    default:
        qCWarning(images::lcImages, "RAW: unknown signature %s", data.left(4).toHex(' ').constData());
        return nullptr;
    }
    qint64 pixelBytes = 0;
    const bool fits = images::multiplyChecked(layout.bytesPerRow, height, &pixelBytes)
                      && pixelBytes <= data.size() - HeaderSize;
    if (!fits) {
        const double needed = double(HeaderSize) + double(layout.bytesPerRow) * double(height);
        qCWarning(images::lcImages, "RAW: %lld x %lld pixels need %.0f bytes, the data holds %lld",
                  width, height, needed, qint64(data.size()));
        return nullptr;
    }
    std::shared_ptr<RawImageRep> rep(new RawImageRep);
    rep->m_data = data;
    const auto *pixels = reinterpret_cast<const uchar *>(rep->m_data.constData()) + HeaderSize;
    if (!rep->initWithBitmapData(pixels, layout)) {
        qCWarning(images::lcImages, "RAW: no bitmap of %lld x %lld pixels", width, height);
        return nullptr;
    }
    return rep;
}
