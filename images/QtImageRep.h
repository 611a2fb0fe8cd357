// Formats Qt's image plugins read (PNG, JPEG, TIFF, WebP, GIF, BMP, PNM, …), turned into
// the packed layouts the display code reads: 8-bit gray, 16-bit gray, 8-bit RGB,
// RGBA (alpha last) with 8 or 16 bits, or 1-bit monochrome as it is.
#pragma once

#include "BitmapImageRep.h"

#include <QImage>

namespace images {

class QtImageRep : public BitmapImageRep
{
public:
    // Content sniffing decides the format. None when Qt cannot decode the data, or when
    // its dimensions exceed Qt's allocation limit.
    static std::shared_ptr<QtImageRep> initWithData(const QByteArray &data);
    // Wraps an already decoded image (converted as above); none for a null image.
    static std::shared_ptr<QtImageRep> initWithImage(const QImage &image,
                                                     std::optional<QVariantMap> exif = std::nullopt);

    std::optional<QVariantMap> exifData() const override { return m_exif; }

private:
    QtImageRep() = default;
    QImage m_image;     // the pixels, when Qt's rows need no repacking
    QByteArray m_packed; // the pixels repacked without row padding
    std::optional<QVariantMap> m_exif;
};

} // namespace images
