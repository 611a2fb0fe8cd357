#include "XISFImageRep.h"

#include "ImageLog.h"

#include <QXmlStreamReader>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace {

constexpr qint64 HeaderStart = 16;

// A decimal integer, or 0 for anything else.
qint64 decimalValue(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

template <typename Sample>
Sample loadSample(const uchar *p)
{
    Sample sample;
    std::memcpy(&sample, p, sizeof sample);
    return sample;
}

quint16 fromFloat(double v)
{
    if (!(v > 0.0)) // below zero, zero and NaN
        return 0;
    const double scaled = v * 65535.0;
    return scaled >= 65535.0 ? 65535 : quint16(scaled);
}

// `planes` planes of `pixels` samples each, starting at src, become interleaved output
// samples (one plane stays as it is).
template <typename Sample, typename Out, typename Convert>
QByteArray convertPlanes(const uchar *src, qint64 pixels, int planes, Convert convert)
{
    QByteArray out(pixels * planes * qint64(sizeof(Out)), Qt::Uninitialized);
    auto *dst = reinterpret_cast<Out *>(out.data());
    for (int plane = 0; plane < planes; ++plane) {
        const uchar *from = src + plane * pixels * qint64(sizeof(Sample));
        for (qint64 i = 0; i < pixels; ++i)
            dst[i * planes + plane] = convert(loadSample<Sample>(from + i * qint64(sizeof(Sample))));
    }
    return out;
}

enum class Storage { Wrap, Convert };

} // namespace

void XISFImageRep::ParserDelegate::startElement(const QString &elementName,
                                                const QXmlStreamAttributes &attributes)
{
    const auto attribute = [&attributes](const char *name) {
        return attributes.value(QLatin1String(name)).toString();
    };
    const auto has = [&attributes](const char *name) {
        return attributes.hasAttribute(QLatin1String(name));
    };
    if (elementName == QLatin1String("Image")) {
        if (has("geometry")) {
            const QString value = attribute("geometry");
            const QStringList parts = value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
            width = parts.size() > 0 ? decimalValue(parts[0]) : 0;
            height = parts.size() > 1 ? decimalValue(parts[1]) : 0;
            depth = parts.size() > 2 ? decimalValue(parts[2]) : 0;
            metadata.append({QStringLiteral("Image:geometry"), value, QString()});
        }
        if (has("sampleFormat")) {
            const QString value = attribute("sampleFormat");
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
            if (value == QLatin1String("Normal"))
                planar = false;
            metadata.append({QStringLiteral("Image:pixelStorage"), value, QString()});
        }
        if (has("colorSpace"))
            metadata.append({QStringLiteral("Image:colorSpace"), attribute("colorSpace"), QString()});
        if (has("location")) {
            const QStringList parts = attribute("location").split(QLatin1Char(':'));
            if (parts.first() == QLatin1String("attachment"))
                offset = parts.size() > 1 ? decimalValue(parts[1]) : 0;
        }
    } else if (elementName == QLatin1String("FITSKeyword")) {
        if (has("name") && has("value") && has("comment"))
            triplet = QStringList{QStringLiteral("FITS:") + attribute("name"), attribute("value"),
                                  attribute("comment")};
    } else if (elementName == QLatin1String("Property")) {
        if (has("id") && has("type"))
            triplet = QStringList{attribute("id"), attribute("value"), attribute("type")};
    } else if (elementName == QLatin1String("ColorFilterArray")) {
        if (has("pattern"))
            triplet = QStringList{QStringLiteral("ColorFilterArray"), attribute("pattern"), QString()};
    }
}

void XISFImageRep::ParserDelegate::foundCharacters(const QString &characters)
{
    if (triplet)
        (*triplet)[1] = characters;
}

void XISFImageRep::ParserDelegate::endElement()
{
    if (triplet) {
        metadata.append(*triplet);
        triplet.reset();
    }
}

bool XISFImageRep::canInitWithData(const QByteArray &data)
{
    return data.startsWith("XISF0100");
}

images::ImageRepList XISFImageRep::imageRepsWithData(const QByteArray &data)
{
    if (auto rep = initWithData(data))
        return {rep};
    return {};
}

std::shared_ptr<XISFImageRep> XISFImageRep::initWithData(const QByteArray &data)
{
    const qint64 size = data.size();
    if (size < HeaderStart) {
        qCWarning(images::lcImages, "XISF: %lld bytes are too short for the header", size);
        return nullptr;
    }
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qint64 headerLength = qFromLittleEndian<quint32>(bytes + 8);
    if (size < HeaderStart + headerLength) {
        qCWarning(images::lcImages, "XISF: the header of %lld bytes runs past the end of the %lld-byte file",
                  headerLength, size);
        return nullptr;
    }

    // External entities are never resolved, and Qt bounds internal entity expansion.
    ParserDelegate delegate;
    QXmlStreamReader reader(QByteArray::fromRawData(data.constData() + HeaderStart, headerLength));
    reader.setNamespaceProcessing(false);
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

    const qint64 width = delegate.width;
    const qint64 height = delegate.height;
    const qint64 depth = delegate.depth;
    const qint64 sampleBytes = std::abs(delegate.bytesPerPixel);
    if (!width || !height || !depth || !sampleBytes || !delegate.offset) {
        qCWarning(images::lcImages, "XISF: the header gives no geometry, sample format or attachment");
        return nullptr;
    }
    if (width < 0 || height < 0 || depth < 0 || delegate.offset < 0) {
        qCWarning(images::lcImages, "XISF: negative geometry or position in the header");
        return nullptr;
    }

    const bool rgb = depth == 3 || depth == 4;
    const bool planarRgb = delegate.planar && rgb;
    const bool normalRgb = !delegate.planar && depth == 3;
    int planesRead = 0;  // planes read, or samples per pixel for normal storage
    Storage storage = Storage::Convert;
    switch (delegate.bytesPerPixel) {
    case 1:
    case 2:
        if (depth == 1 || normalRgb) {
            planesRead = int(depth);
            storage = Storage::Wrap;
        } else if (planarRgb) {
            planesRead = 3;
        }
        break;
    case 4:
    case -4:
    case -8:
        if (depth == 1)
            planesRead = 1;
        else if (planarRgb)
            planesRead = 3;
        break;
    default:
        break;
    }
    if (!planesRead) {
        qCWarning(images::lcImages, "XISF: %lld channels of %lld-byte samples in %s storage are not supported",
                  depth, delegate.bytesPerPixel, delegate.planar ? "planar" : "normal");
        return nullptr;
    }

    qint64 pixels = 0;
    qint64 pixelBytes = 0;
    if (!images::multiplyChecked(width, height, &pixels)
        || !images::multiplyChecked(pixels, planesRead * sampleBytes, &pixelBytes)
        || delegate.offset > size || pixelBytes > size - delegate.offset) {
        qCWarning(images::lcImages,
                  "XISF: %lld x %lld x %d samples at byte %lld lie outside the %lld-byte file",
                  width, height, planesRead, delegate.offset, size);
        return nullptr;
    }

    std::shared_ptr<XISFImageRep> rep(new XISFImageRep);
    rep->m_data = data;
    const uchar *src = reinterpret_cast<const uchar *>(rep->m_data.constData()) + delegate.offset;
    const int channels = planesRead == 1 ? 1 : 3;
    const bool eightBit = delegate.bytesPerPixel == 1;
    const images::BitmapLayout layout =
        eightBit ? (channels == 1 ? images::BitmapLayout::gray8(width, height)
                                  : images::BitmapLayout::rgb8(width, height))
                 : (channels == 1 ? images::BitmapLayout::gray16(width, height)
                                  : images::BitmapLayout::rgb16(width, height));
    const uchar *plane = src;
    if (storage == Storage::Convert) {
        const auto same8 = [](quint8 v) { return v; };
        const auto same16 = [](quint16 v) { return v; };
        const auto high16 = [](quint32 v) { return quint16(v >> 16); };
        switch (delegate.bytesPerPixel) {
        case 1: rep->m_tempData = convertPlanes<quint8, quint8>(src, pixels, planesRead, same8); break;
        case 2: rep->m_tempData = convertPlanes<quint16, quint16>(src, pixels, planesRead, same16); break;
        case 4: rep->m_tempData = convertPlanes<quint32, quint16>(src, pixels, planesRead, high16); break;
        case -4: rep->m_tempData = convertPlanes<float, quint16>(src, pixels, planesRead, fromFloat); break;
        case -8: rep->m_tempData = convertPlanes<double, quint16>(src, pixels, planesRead, fromFloat); break;
        }
        plane = reinterpret_cast<const uchar *>(rep->m_tempData.constData());
    }
    if (!rep->initWithBitmapData(plane, layout)) {
        qCWarning(images::lcImages, "XISF: no bitmap of %lld x %lld pixels", width, height);
        return nullptr;
    }
    rep->m_metadata = std::move(delegate.metadata);
    return rep;
}
