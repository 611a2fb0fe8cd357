// The registry of image representations that decoding tries before Qt's own plugins, and
// the two ways to decode: from bytes and from a file. The application registers the
// bus's RAW, FITS and XISF representations once at launch (registerImageRepresentations);
// until then only the formats Qt reads decode. Every function here may be called from
// any thread.
#pragma once

#include "BitmapImageRep.h"

#include <QString>

#include <functional>

namespace images {

struct ImageRepClass
{
    QString name;
    // Whether the class claims the data (a cheap look at the first bytes).
    std::function<bool(const QByteArray &)> canInitWithData;
    // Its representations of the data; empty when the data is bad.
    std::function<ImageRepList(const QByteArray &)> imageRepsWithData;
};

// Appends a class to the registry; a class already registered under the name is kept.
void registerImageRepClass(const ImageRepClass &repClass);
// Registers RawImageRep, FITSImageRep and XISFImageRep, in this order. Idempotent.
void registerImageRepresentations();

// The first registered class that claims the data decides: its representations, or none
// when it finds the data bad. Data no class claims goes to Qt's plugins.
std::shared_ptr<const PlatformImage> imageWithData(const QByteArray &data);
// Camera raw files (".nef", ".arw", any case) are developed by LibRaw; other files are
// read and decoded as imageWithData does. None when nothing decodes the file.
std::shared_ptr<const PlatformImage> imageWithContentsOfFile(const QString &path);

} // namespace images
