/*
 * Decodes bytes with Qt's image readers, converts the result to one of a few pixel formats the
 * display code reads, and wraps those pixels as a bitmap representation along with EXIF properties
 * read from the same bytes. displayable narrows the format, layoutOf describes it, and rows that
 * Qt pads are copied into a packed buffer the representation owns. The representation keeps either
 * its QImage or the packed copy alive, because the bitmap points into one of them.
 */
#include "QtImageRep.h"

#include "ExifReader.h"
#include "ImageLog.h"

#include <QBuffer>
#include <QImageReader>

#include <cstring>

namespace images {

namespace {

// The format kept for display: each one has a packed layout below.
QImage displayable(const QImage &image)
{
    // Formats listed first pass through unchanged; any other format is converted to the nearest 8-
    // or 16-bit layout, keeping alpha only when the source has it.
    switch (image.format()) {
    case QImage::Format_Mono:
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16:
    case QImage::Format_RGB888:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
        return image;
    case QImage::Format_MonoLSB:
        return image.convertToFormat(QImage::Format_Mono);
    case QImage::Format_Indexed8:
        // Only an indexed image with a gray palette becomes Grayscale8; a coloured palette falls
        // through to the 8-bit RGB conversion below.
        if (image.isGrayscale())
            return image.convertToFormat(QImage::Format_Grayscale8);
        break;
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBX32FPx4:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_BGR30:
    case QImage::Format_RGB30:
        // Premultiplied, float and 10-bit formats all become 16-bit RGBA or RGBX, so depth above 8
        // bits is not reduced to 8.
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA64 : QImage::Format_RGBX64);
    default:
        break;
    }
    // RGB32 and its relatives are B,G,R,A in memory: 8-bit RGB, or RGBA with alpha last.
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
}

BitmapLayout layoutOf(const QImage &image)
{
    const qint64 width = image.width();
    const qint64 height = image.height();
    switch (image.format()) {
    case QImage::Format_Mono:
        // Mono keeps Qt's own row length, padding included, because 1-bit rows are never repacked.
        return {width, height, 1, 1, false, false, image.bytesPerLine(), 1};
    case QImage::Format_Grayscale8:
        return BitmapLayout::gray8(width, height);
    case QImage::Format_Grayscale16:
        return BitmapLayout::gray16(width, height);
    case QImage::Format_RGB888:
        return BitmapLayout::rgb8(width, height);
    case QImage::Format_RGBA8888:
        return {width, height, 8, 4, true, false, 4 * width, 32};
    case QImage::Format_RGBX64:
        return {width, height, 16, 4, false, false, 8 * width, 64};
    // Only RGBA64 reaches this case, since displayable returns no other format.
    default:
        return {width, height, 16, 4, true, false, 8 * width, 64}; // RGBA64
    }
}

} // namespace

std::shared_ptr<QtImageRep> QtImageRep::initWithData(const QByteArray &data)
{
    // QBuffer needs a non-const array; the copy shares the argument's bytes through Qt's implicit
    // sharing, and reading never writes to it.
    QByteArray bytes = data;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The pixels are kept in stored orientation; no EXIF rotation is applied to them.
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image)) {
        images::warn("image: no decoder reads the %lld bytes (%s)", qint64(data.size()),
                  qPrintable(reader.errorString()));
        return nullptr;
    }
    return initWithImage(image, readExifProperties(data));
}

std::shared_ptr<QtImageRep> QtImageRep::initWithImage(const QImage &decoded, std::optional<QVariantMap> exif)
{
    if (decoded.isNull())
        return nullptr;
    std::shared_ptr<QtImageRep> rep(new QtImageRep);
    rep->m_image = displayable(decoded);
    if (rep->m_image.isNull())
        return nullptr;
    const BitmapLayout layout = layoutOf(rep->m_image);
    const uchar *plane = rep->m_image.constBits();
    // Qt pads rows to 4 bytes; the display code reads packed rows.
    if (layout.bitsPerPixel >= 8 && rep->m_image.bytesPerLine() != layout.bytesPerRow) {
        rep->m_packed = QByteArray(layout.bytesPerRow * layout.height, Qt::Uninitialized);
        for (qint64 y = 0; y < layout.height; ++y)
            std::memcpy(rep->m_packed.data() + y * layout.bytesPerRow, rep->m_image.constScanLine(int(y)),
                        size_t(layout.bytesPerRow));
        // Releasing the QImage frees Qt's padded copy; from here only m_packed holds the pixels.
        rep->m_image = QImage();
        plane = reinterpret_cast<const uchar *>(rep->m_packed.constData());
    }
    // The bitmap points into m_image or m_packed, whichever holds the pixels, so neither may be
    // reassigned while the representation lives.
    if (!rep->initWithBitmapData(plane, layout))
        return nullptr;
    rep->m_exif = std::move(exif);
    return rep;
}

} // namespace images
