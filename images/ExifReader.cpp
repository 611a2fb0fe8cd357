/*
 * Reads EXIF tags from an in-memory image with exiv2 and turns each into a QVariant keyed by
 * exiv2's tag name. Library setup runs once per process before any read. The buffer is sniffed,
 * opened and parsed inside one try block, so any exception ends as nullopt with a debug line.
 */
#include "ExifReader.h"

#include "ImageLog.h"

#include <exiv2/exiv2.hpp>

#include <mutex>

namespace images {

namespace {

void initialiseExiv2()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Corrupt EXIF makes exiv2 print many lines on stderr; the reason is ours to log.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // Reading metadata may decode XMP, whose toolkit must be set up once, up front.
        Exiv2::XmpParser::initialize();
    });
}

QVariant valueOf(const Exiv2::Exifdatum &datum)
{
    // Only single-component integers and rationals become numbers; arrays and every other type
    // fall through to exiv2's text form.
    if (datum.count() == 1) {
        switch (datum.typeId()) {
        case Exiv2::unsignedByte:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
        case Exiv2::signedByte:
        case Exiv2::signedShort:
        case Exiv2::signedLong:
            return qint64(datum.toLong());
        case Exiv2::unsignedRational:
        case Exiv2::signedRational: {
            const Exiv2::Rational r = datum.toRational();
            // A zero denominator gives 0.0 rather than a division: 1/250 becomes 0.004.
            return r.second ? double(r.first) / double(r.second) : 0.0;
        }
        default:
            break;
        }
    }
    QString text = QString::fromStdString(datum.toString());
    // Trailing NUL padding of ASCII values is chopped from the text.
    if (datum.typeId() == Exiv2::asciiString)
        while (text.endsWith(QChar(0)))
            text.chop(1);
    return text;
}

} // namespace

std::optional<QVariantMap> readExifProperties(const QByteArray &data)
{
    initialiseExiv2();
    // exiv2 takes the size as a long, so a buffer longer than LONG_MAX is refused rather than
    // truncated.
    if (data.isEmpty() || data.size() > LONG_MAX)
        return std::nullopt;
    try {
        const auto *bytes = reinterpret_cast<const Exiv2::byte *>(data.constData());
        const long size = long(data.size());
        if (Exiv2::ImageFactory::getType(bytes, size) == Exiv2::ImageType::none)
            return std::nullopt;
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(bytes, size);
        if (!image.get())
            return std::nullopt;
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        if (exif.empty())
            return std::nullopt;
        QVariantMap properties;
        for (const Exiv2::Exifdatum &datum : exif) {
            // Maker notes and embedded thumbnails: large, opaque and of no use as text.
            if (datum.typeId() == Exiv2::undefined && datum.count() > 64)
                continue;
            properties.insert(QString::fromStdString(datum.key()), valueOf(datum));
        }
        return properties;
    } catch (const std::exception &error) {
        qCDebug(lcImages, "EXIF: %s", error.what());
    } catch (...) {
        qCDebug(lcImages, "EXIF: unreadable");
    }
    return std::nullopt;
}

} // namespace images
