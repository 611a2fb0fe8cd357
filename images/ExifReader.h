// EXIF tags of camera and consumer image files (JPEG, TIFF, NEF, ARW, DNG, …) through
// exiv2, keyed by exiv2's names ("Exif.Photo.ExposureTime"). Any thread.
#pragma once

#include <QByteArray>
#include <QVariantMap>

#include <optional>

namespace images {

// None when exiv2 does not know the container or finds no EXIF tags. Numbers with one
// component become qint64 or double, everything else exiv2's text. Maker notes and
// other opaque blocks are left out. Never throws; exiv2's own log stays silent.
std::optional<QVariantMap> readExifProperties(const QByteArray &data);

} // namespace images
