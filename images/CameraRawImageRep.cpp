/*
 * Develops a camera raw file through LibRaw into a packed 8- or 16-bit gray or RGB bitmap, and
 * wraps it as a representation that keeps LibRaw's memory alive. open_file, unpack, dcraw_process
 * and dcraw_make_mem_image run in that order, each only after the previous one succeeded. The EXIF
 * tags are read afterwards from the file's bytes.
 */
#include "CameraRawImageRep.h"

#include "ExifReader.h"
#include "ImageLog.h"

#include <QFile>

#include <libraw/libraw.h>

#include <cstring>
#include <memory>

namespace images {

namespace {

struct ProcessedImageDeleter
{
    void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};

} // namespace

std::shared_ptr<CameraRawImageRep> CameraRawImageRep::initWithContentsOfFile(const QString &path)
{
    // One processor per decode, on the heap: LibRaw's state is large and not shareable.
    auto raw = std::make_unique<LibRaw>();
    raw->imgdata.params.output_bps = 16;
    raw->imgdata.params.use_camera_wb = 1;
    const QByteArray fileName = QFile::encodeName(path);
    int result = raw->open_file(fileName.constData());
    if (result == LIBRAW_SUCCESS)
        result = raw->unpack();
    if (result == LIBRAW_SUCCESS)
        result = raw->dcraw_process();
    int error = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, ProcessedImageDeleter> image;
    if (result == LIBRAW_SUCCESS) {
        image.reset(raw->dcraw_make_mem_image(&error));
        result = error;
    }
    // A failure at any step carries its code to this one warning; on any early return the
    // unique_ptr frees LibRaw's image through ProcessedImageDeleter.
    if (result != LIBRAW_SUCCESS || !image) {
        images::warn("camera raw: LibRaw cannot develop %s: %s", qPrintable(path),
                  libraw_strerror(result));
        return nullptr;
    }
    const qint64 width = image->width;
    const qint64 height = image->height;
    const int bits = image->bits;
    const int colors = image->colors;
    if (image->type != LIBRAW_IMAGE_BITMAP || (bits != 8 && bits != 16) || (colors != 1 && colors != 3)) {
        images::warn("camera raw: LibRaw gives %d colours of %d bits for %s", colors, bits,
                  qPrintable(path));
        return nullptr;
    }
    const BitmapLayout layout = bits == 8 ? (colors == 1 ? BitmapLayout::gray8(width, height)
                                                         : BitmapLayout::rgb8(width, height))
                                          : (colors == 1 ? BitmapLayout::gray16(width, height)
                                                         : BitmapLayout::rgb16(width, height));
    // The packed size must not exceed what LibRaw holds: 6000 × 4000 RGB16 gives 36000 bytes per
    // row × 4000 = 144,000,000 bytes.
    const qint64 bytes = layout.bytesPerRow * height;
    if (bytes > qint64(image->data_size)) {
        images::warn("camera raw: LibRaw's bitmap of %s is short", qPrintable(path));
        return nullptr;
    }
    std::shared_ptr<CameraRawImageRep> rep(new CameraRawImageRep);
    if (!rep->initWithBitmapData(image->data, layout))
        return nullptr;
    // Ownership moves to a shared_ptr whose deleter frees the whole processed image, so bitmapData
    // stays valid as long as the representation lives.
    rep->m_pixels = std::shared_ptr<const void>(image.release(), [](const void *pixels) {
        LibRaw::dcraw_clear_mem(static_cast<libraw_processed_image_t *>(const_cast<void *>(pixels)));
    });
    // A file that cannot be reopened leaves the EXIF tags empty; the bitmap is still returned.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        rep->m_exif = readExifProperties(file.readAll());
    return rep;
}

} // namespace images
