// The decoded pixels of one image as the display code reads them: one plane of packed
// rows (no padding between rows) of 8- or 16-bit samples in the machine's byte order.
// Decoders subclass it; it decodes nothing itself. A representation never changes after
// it is made, so it may be read from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

// The file formats store 16-bit samples little-endian and the decoders wrap them in
// place; a big-endian port would have to swap them first.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the image decoders assume a little-endian CPU");

namespace images {

// Rows of text cells: header keywords (key, value, comment) or table cells.
using TextTable = QList<QStringList>;

// The bitmap format flag that says the alpha sample comes before the colour samples.
inline constexpr int kAlphaFirstBitmapFormat = 1;

struct BitmapLayout
{
    qint64 width = 0;
    qint64 height = 0;
    int bitsPerSample = 0;
    int samplesPerPixel = 0;
    bool hasAlpha = false;
    bool isPlanar = false;
    qint64 bytesPerRow = 0;
    int bitsPerPixel = 0;
    int bitmapFormat = 0;

    static BitmapLayout gray8(qint64 width, qint64 height) { return {width, height, 8, 1, false, false, width, 8}; }
    static BitmapLayout gray16(qint64 width, qint64 height) { return {width, height, 16, 1, false, false, 2 * width, 16}; }
    static BitmapLayout rgb8(qint64 width, qint64 height) { return {width, height, 8, 3, false, false, 3 * width, 24}; }
    static BitmapLayout rgb16(qint64 width, qint64 height) { return {width, height, 16, 3, false, false, 6 * width, 48}; }
};

class BitmapImageRep
{
public:
    virtual ~BitmapImageRep();
    BitmapImageRep(const BitmapImageRep &) = delete;
    BitmapImageRep &operator=(const BitmapImageRep &) = delete;

    qint64 pixelsWide() const { return m_layout.width; }
    qint64 pixelsHigh() const { return m_layout.height; }
    int bitsPerSample() const { return m_layout.bitsPerSample; }
    int samplesPerPixel() const { return m_layout.samplesPerPixel; }
    int bitsPerPixel() const { return m_layout.bitsPerPixel; }
    qint64 bytesPerRow() const { return m_layout.bytesPerRow; }
    bool hasAlpha() const { return m_layout.hasAlpha; }
    bool isPlanar() const { return m_layout.isPlanar; }
    int numberOfPlanes() const { return m_layout.isPlanar ? m_layout.samplesPerPixel : 1; }
    int bitmapFormat() const { return m_layout.bitmapFormat; }
    // The first byte of the pixels; valid as long as the representation lives.
    const uchar *bitmapData() const { return m_plane; }
    // The file's EXIF tags, for decoders of camera and consumer formats; none otherwise.
    virtual std::optional<QVariantMap> exifData() const { return std::nullopt; }

protected:
    BitmapImageRep() = default;
    // Takes the plane and its layout. Refuses (false, nothing taken) what no bitmap can
    // be: no pixels, a width or height below 1, unknown sample sizes, or rows shorter than
    // their pixels.
    bool initWithBitmapData(const uchar *plane, const BitmapLayout &layout);

private:
    const uchar *m_plane = nullptr;
    BitmapLayout m_layout;
};

using ImageRepList = std::vector<std::shared_ptr<const BitmapImageRep>>;

// A decoded image: its representations, the first bitmap being the one shown.
class PlatformImage
{
public:
    explicit PlatformImage(ImageRepList representations) : m_representations(std::move(representations)) {}
    const ImageRepList &representations() const { return m_representations; }

private:
    ImageRepList m_representations;
};

// a × b for non-negative factors; false when either is negative or the product overflows.
bool multiplyChecked(qint64 a, qint64 b, qint64 *product);

} // namespace images
