/*
 * Keeps one process-wide, mutex-guarded list of representation classes and decodes bytes by asking
 * each class, in registration order, whether it claims them, falling back to Qt's readers when
 * none does. Files are read whole and passed to that byte path, except ".nef" and ".arw" files,
 * which go by path to the camera-raw developer. Every result is wrapped as a shared, immutable
 * image, and an empty list of representations yields null.
 */
#include "ImageDecoders.h"

#include "CameraRawImageRep.h"
#include "FITSImageRep.h"
#include "ImageLog.h"
#include "QtImageRep.h"
#include "RawImageRep.h"
#include "XISFImageRep.h"

#include <QFile>
#include <QFileInfo>

#include <mutex>

namespace images {

namespace {

struct Registry
{
    std::mutex mutex;
    std::vector<ImageRepClass> classes; // guarded by mutex
};

// A function-local static is built on first use, with thread-safe initialisation, so registering
// or decoding from any thread needs no earlier setup.
Registry &registry()
{
    static Registry instance;
    return instance;
}

std::shared_ptr<const PlatformImage> imageOf(ImageRepList representations)
{
    if (representations.empty())
        return nullptr;
    return std::make_shared<const PlatformImage>(std::move(representations));
}

} // namespace

// Duplicates are matched by name only, so a second registration under the same name leaves the
// first entry and its functions in place.
void registerImageRepClass(const ImageRepClass &repClass)
{
    Registry &r = registry();
    const std::lock_guard<std::mutex> lock(r.mutex);
    for (const ImageRepClass &known : r.classes)
        if (known.name == repClass.name)
            return;
    r.classes.push_back(repClass);
}

void registerImageRepresentations()
{
    registerImageRepClass({QStringLiteral("RawImageRep"), RawImageRep::canInitWithData,
                           RawImageRep::imageRepsWithData});
    registerImageRepClass({QStringLiteral("FITSImageRep"), FITSImageRep::canInitWithData,
                           FITSImageRep::imageRepsWithData});
    registerImageRepClass({QStringLiteral("XISFImageRep"), XISFImageRep::canInitWithData,
                           XISFImageRep::imageRepsWithData});
}

std::shared_ptr<const PlatformImage> imageWithData(const QByteArray &data)
{
    // The list is copied under the lock and probed outside it, so a slow decoder never holds the
    // mutex and a concurrent registration cannot change the loop.
    std::vector<ImageRepClass> classes;
    {
        Registry &r = registry();
        const std::lock_guard<std::mutex> lock(r.mutex);
        classes = r.classes;
    }
    // The first claiming class decides even when it then finds the data bad: its empty list
    // becomes null and Qt is not tried.
    for (const ImageRepClass &repClass : classes)
        if (repClass.canInitWithData(data))
            return imageOf(repClass.imageRepsWithData(data));
    if (auto rep = QtImageRep::initWithData(data))
        return imageOf({rep});
    return nullptr;
}

std::shared_ptr<const PlatformImage> imageWithContentsOfFile(const QString &path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    // Matched on the suffix alone; a camera raw that fails to develop returns null without falling
    // back to the byte path.
    if (suffix == QLatin1String("nef") || suffix == QLatin1String("arw")) {
        if (auto rep = CameraRawImageRep::initWithContentsOfFile(path))
            return imageOf({rep});
        return nullptr;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        images::warn("image: cannot read %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return nullptr;
    }
    return imageWithData(file.readAll());
}

} // namespace images
