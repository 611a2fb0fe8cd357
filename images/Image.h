// One BLOB's image: the bytes as they came off the bus (gzip inflated), decoded through
// the registered representations (RAW, FITS, XISF), camera raw or Qt's plugins, with the
// file's metadata, the extension HDUs of a FITS file, the Bayer pattern, the statistics
// and automatic display points, and the stretched 8-bit RGB picture for the screen.
//
// Threads: an Image has no lock. It may be made on any thread, and every call below may
// run on any thread, but never on two threads at once for one image (a caller sharing
// one image between threads serialises its calls). The pictures it returns are QImages,
// safe to use on any thread; turn them into pixmaps on the main thread.
//
// Decoding FITS, XISF and RAW needs images::registerImageRepresentations() to have run
// (the application does it at launch); before that they are undecodable data.
#pragma once

#include "BitmapImageRep.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace images {
class GpuStretchBuffers;
struct StretchOutput;
} // namespace images

class Image
{
public:
    // data: the BLOB's bytes; format: its file name extension with the point (".fits",
    // ".NEF"), compared in lower case. Never fails: undecodable data gives an image with
    // no bitmap (width 0, no histogram, no picture) and the reason in the log and in
    // problems(). Gzip data is inflated only as far as the file inside needs, and the file,
    // its pixels and its picture are held to the setting "imageMemoryLimit" (megabytes,
    // fallback 1536): an image beyond it is refused with the reason, not decoded.
    Image(const QByteArray &data, const QString &format);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Automatic display points in sample units (0…255, or 0…65280 for 16-bit samples).
    qint64 autoBlackPoint() const { return m_autoBlackPoint; }
    qint64 autoWhitePoint() const { return m_autoWhitePoint; }
    qint64 bitsPerPixel() const { return m_bitsPerPixel; }
    qint64 width() const { return m_width; }
    qint64 height() const { return m_height; }
    qint64 size() const { return m_size; } // width × height
    // Statistics of the sampled values, in sample units.
    qint64 min() const { return m_min; }
    qint64 max() const { return m_max; }
    qint64 average() const { return m_average; }
    qint64 median() const { return m_median; }
    qint64 q1() const { return m_q1; }
    qint64 q3() const { return m_q3; }
    const QByteArray &data() const { return m_data; } // after gzip inflation
    // The reasons logged while the image was decoded, in order (refusals, and warnings
    // such as a Bayer offset taken as 0).
    const QStringList &problems() const { return m_problems; }
    // Why there is no picture, for the user: the first reason decoding logged when it
    // gave no bitmap, or why the last stretch failed; empty otherwise.
    QString problem() const;
    const std::shared_ptr<const images::PlatformImage> &original() const { return m_original; }
    const std::shared_ptr<const images::BitmapImageRep> &originalImageRep() const { return m_originalImageRep; }
    // One image per further HDU of a FITS file, in file order; they have no pixels shown.
    const std::vector<std::shared_ptr<Image>> &extensions() const { return m_extensions; }
    const std::optional<QString> &name() const { return m_name; } // EXTNAME, extensions only
    const std::optional<images::TextTable> &tabledata() const { return m_tabledata; }
    bool isColour() const { return m_isColour; }
    bool hasBayerpat() const { return m_hasBayerpat; }
    const QString &format() const { return m_format; }
    const std::optional<QVariantMap> &properties() const { return m_properties; } // EXIF
    // FITS or XISF header rows: ("key", "value", "comment"), then one row per entry.
    const std::optional<images::TextTable> &metadata() const { return m_metadata; }
    // Bayer code of the stored pixels: 0 RGGB, 1 GBRG, 16 GRBG, 17 BGGR, 255 none. For
    // FITS, BAYERPAT with XBAYROFF, YBAYROFF and ROWORDER applied.
    qint64 debayer() const { return m_debayer; }

    // The display points of the stretch, in sample units. Setting one drops the cached
    // picture, so the next stretchedImage() is computed afresh.
    qint64 blackPoint() const { return m_blackPoint; }
    qint64 whitePoint() const { return m_whitePoint; }
    void setBlackPoint(qint64 value);
    void setWhitePoint(qint64 value);

    // The 256 × 128 histogram picture, computed once; null when there is nothing to count.
    QImage histogram();
    QImage cachedHistogram() const { return m_cachedHistogram; }
    // The stretched 8-bit RGB picture, null when there is no bitmap. Runs on the GPU when
    // one is available (blocking until it is done), else on the processor. Its pixels are
    // the image's one output buffer: a later stretch rewrites the pictures handed out
    // before. The buffer lives as long as any of those pictures does.
    QImage stretchedImage();
    QImage cached() const { return m_cached; }

    // Any thread: starts making the GPU stretch pipeline (building the OpenCL program
    // takes a second or more) on a background thread and returns at once, so that the
    // first stretch finds it ready. The application calls it at launch.
    static void prepareStretchInBackground();

    // The colour histograms are drawn in: the palette's text colour. Any thread; the
    // application sets it from the main thread at launch and when the palette changes.
    static void setHistogramColor(const QColor &color);

private:
    Image(const Image &parent, std::shared_ptr<const images::BitmapImageRep> representation);
    void decode(const QByteArray &data);
    QImage stretch();
    void takeFitsMetadata(const images::TextTable &rows, bool autodebayer);
    void takeXisfMetadata(const images::TextTable &rows, bool autodebayer);

    qint64 m_autoBlackPoint = 0;
    qint64 m_autoWhitePoint = 65535;
    qint64 m_bitsPerPixel = 0;
    qint64 m_width = 0;
    qint64 m_height = 0;
    qint64 m_min = 65535;
    qint64 m_max = 0;
    qint64 m_average = 0;
    qint64 m_median = 0;
    qint64 m_q1 = 0;
    qint64 m_q3 = 0;
    QByteArray m_data;
    QStringList m_problems;
    QString m_stretchProblem;
    std::shared_ptr<const images::PlatformImage> m_original;
    QImage m_cachedHistogram;
    std::vector<std::shared_ptr<Image>> m_extensions;
    std::optional<QString> m_name;
    std::optional<images::TextTable> m_tabledata;
    bool m_isColour = false;
    bool m_hasBayerpat = false;
    QString m_format;
    std::optional<QVariantMap> m_properties;
    std::optional<images::TextTable> m_metadata;
    qint64 m_size = 0;
    std::shared_ptr<const images::BitmapImageRep> m_originalImageRep;
    QImage m_cached;
    // The stretch's output bytes, shared with every picture handed out.
    std::shared_ptr<images::StretchOutput> m_cachedBitmapData;
    qint64 m_debayer = 255;
    qint64 m_blackPoint = 0;
    qint64 m_whitePoint = 65535;
    // Declared after the output bytes they wrap, so they are released first.
    std::unique_ptr<images::GpuStretchBuffers> m_gpuBuffers;
};
