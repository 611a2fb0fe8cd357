// Camera raw files (".nef", ".arw") developed by LibRaw into 16-bit RGB (or 16-bit gray
// for monochrome sensors). LibRaw reads a file, so callers hand it a path.
#pragma once

#include "BitmapImageRep.h"

#include <QString>

namespace images {

class CameraRawImageRep : public BitmapImageRep
{
public:
    // None (with LibRaw's reason logged) when LibRaw cannot open, unpack or develop it.
    static std::shared_ptr<CameraRawImageRep> initWithContentsOfFile(const QString &path);

    std::optional<QVariantMap> exifData() const override { return m_exif; }

private:
    CameraRawImageRep() = default;
    std::shared_ptr<const void> m_pixels; // LibRaw's developed image, freed by LibRaw
    std::optional<QVariantMap> m_exif;
};

} // namespace images
