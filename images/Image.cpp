#include "Image.h"

#include "Defaults.h"
#include "ExifReader.h"
#include "FITSImageRep.h"
#include "GpuStretch.h"
#include "Gzip.h"
#include "ImageBudget.h"
#include "ImageDecoders.h"
#include "ImageLog.h"
#include "LargeBuffer.h"
#include "ParallelBands.h"
#include "Stretch.h"
#include "XISFImageRep.h"

#include <QDir>
#include <QTemporaryFile>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <system_error>
#include <thread>

namespace images {

// The stretch's output: 3 bytes per pixel, page-aligned so an OpenCL device can use it
// in place. Zero-filled when no stretch will write it (a depth the stretch leaves black).
struct StretchOutput
{
    std::unique_ptr<LargeBuffer> buffer;
    uchar *bytes = nullptr;

    static std::shared_ptr<StretchOutput> allocate(qint64 size, bool zeroed)
    {
        auto output = std::make_shared<StretchOutput>();
        output->buffer = LargeBuffer::allocate(size, zeroed);
        if (!output->buffer)
            return nullptr;
        output->bytes = output->buffer->data();
        return output;
    }
};

} // namespace images

namespace {

// The Bayer code of a pattern name; 255 for anything else.
qint64 bayerCode(const QString &pattern)
{
    if (pattern == QLatin1String("RGGB"))
        return 0;
    if (pattern == QLatin1String("GBRG"))
        return 1;
    if (pattern == QLatin1String("GRBG"))
        return 16;
    if (pattern == QLatin1String("BGGR"))
        return 17;
    return 255;
}

// A FITS string value as CFITSIO gives it ("'RGGB    '") without its quotes and the
// trailing blanks, which FITS gives no meaning (writers pad values to eight characters).
// Null for a value that is not a quoted string.
QString fitsString(const QString &value)
{
    if (value.size() < 2 || !value.startsWith(QLatin1Char('\'')) || !value.endsWith(QLatin1Char('\'')))
        return {};
    QString text = value.mid(1, value.size() - 2);
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

// The parity (0 or 1) of a Bayer offset such as XBAYROFF = 1; none for a value that is
// not a whole number. Writers differ: 1, 1.0, 1.000000E+00, or a string '1'.
std::optional<int> offsetParity(const QString &value)
{
    QString text = value.trimmed();
    if (text.startsWith(QLatin1Char('\'')))
        text = fitsString(text).trimmed();
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number) || number != std::floor(number) || std::fabs(number) > 1e15)
        return std::nullopt;
    return int(std::fmod(std::fabs(number), 2.0));
}

// Camera raw goes to LibRaw through a file of its own, so that decodes running at the
// same moment never share one. The bytes are written as received.
std::shared_ptr<const images::PlatformImage> decodeCameraRaw(const QByteArray &bytes, const QString &format)
{
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ostrax-XXXXXX") + format);
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        images::warn("camera raw: cannot write the temporary file %s: %s",
                  qPrintable(file.fileName()), qPrintable(file.errorString()));
        return nullptr;
    }
    file.close();
    return images::imageWithContentsOfFile(file.fileName());
}

void releaseOutput(void *holder)
{
    delete static_cast<std::shared_ptr<images::StretchOutput> *>(holder);
}

} // namespace

Image::Image(const QByteArray &data, const QString &format)
    : m_data(data), m_format(format.toLower())
{
    // Never below what a small frame needs, whatever the setting holds.
    const qint64 limitMegabytes =
        std::clamp<qint64>(integerDefault(QStringLiteral("imageMemoryLimit"), images::kDefaultImageMemoryBudget >> 20),
                           64, qint64(1) << 24);
    images::setImageMemoryBudget(limitMegabytes << 20);
    images::ProblemCollector problems;
    decode(data);
    m_problems = problems.problems();
}

void Image::decode(const QByteArray &data)
{
    if (images::isGzip(data)) {
        QByteArray inflated;
        switch (images::inflateGzip(data, &inflated, images::imageMemoryBudget())) {
        case images::InflateResult::Inflated:
            m_data = std::move(inflated);
            break;
        case images::InflateResult::Refused:
            // The refused output is freed; give its pages back now, not at some later
            // allocation (a bomb may have inflated tens of megabytes before it showed).
            malloc_trim(0);
            break;
        case images::InflateResult::Failed:
            break;
        }
    }
    if (m_format == QLatin1String(".nef") || m_format == QLatin1String(".arw"))
        m_original = decodeCameraRaw(data, m_format);
    else
        m_original = images::imageWithData(m_data);

    if (m_original && !m_original->representations().empty())
        m_originalImageRep = m_original->representations().front();
    if (!m_originalImageRep) {
        // Only the file's own EXIF remains to be told.
        m_properties = images::readExifProperties(m_data);
        histogram();
        return;
    }
    const images::BitmapImageRep &rep = *m_originalImageRep;
    m_width = rep.pixelsWide();
    m_height = rep.pixelsHigh();
    m_size = m_width * m_height;
    m_bitsPerPixel = rep.bitsPerPixel();
    m_properties = rep.exifData();

    const bool autodebayer = boolDefault(QStringLiteral("autodebayer"), true);
    if (const auto *fits = dynamic_cast<const FITSImageRep *>(&rep)) {
        takeFitsMetadata(fits->metadata(), autodebayer);
        for (const std::shared_ptr<const FITSImageRep> &extension : fits->extensions())
            m_extensions.push_back(std::shared_ptr<Image>(new Image(*this, extension)));
    } else if (const auto *xisf = dynamic_cast<const XISFImageRep *>(&rep)) {
        takeXisfMetadata(xisf->metadata(), autodebayer);
    }
    histogram();
}

Image::Image(const Image &parent, std::shared_ptr<const images::BitmapImageRep> representation)
    : m_data(parent.m_data), m_format(parent.m_format), m_originalImageRep(std::move(representation))
{
    m_properties = m_originalImageRep->exifData();
    if (const auto *fits = dynamic_cast<const FITSImageRep *>(m_originalImageRep.get())) {
        m_name = fits->name();
        m_metadata = fits->metadata();
        m_tabledata = fits->tabledata();
        if (fits->bufferSize() == 0) {
            m_originalImageRep.reset();
            m_autoWhitePoint = 0;
            m_min = 0;
        }
    }
    // Width and height stay 0: an extension carries its header and table, no picture.
    histogram();
}

Image::~Image() = default;

QString Image::problem() const
{
    if (!m_originalImageRep)
        return m_problems.isEmpty() ? QStringLiteral("no picture in the data") : m_problems.front();
    return m_stretchProblem;
}

void Image::takeFitsMetadata(const images::TextTable &rows, bool autodebayer)
{
    m_metadata = rows;
    if (!autodebayer)
        return;
    // BAYERPAT names the colours from the sensor's first pixel, read top down. Where the
    // frame starts at an odd column or row of the sensor (XBAYROFF, YBAYROFF), or its rows
    // are stored bottom up (ROWORDER), the first stored pixel has another colour: a GRBG
    // sensor read from its second column is an RGGB frame. The code below is the pattern
    // of the stored pixels, as the stretch reads them.
    int columnOffset = 0, rowOffset = 0;
    bool bottomUp = false;
    for (const QStringList &row : rows) {
        if (row.size() < 2)
            continue;
        const QString &key = row[0];
        if (key == QLatin1String("BAYERPAT")) {
            const QString pattern = fitsString(row[1]);
            const qint64 code = pattern.isNull() ? 255 : bayerCode(pattern);
            if (code != 255) {
                m_debayer = code;
                m_hasBayerpat = true;
            }
        } else if (key == QLatin1String("XBAYROFF") || key == QLatin1String("YBAYROFF")) {
            const std::optional<int> parity = offsetParity(row[1]);
            if (!parity)
                images::warn("FITS: %s = %s is not a whole number; taken as 0", qPrintable(key),
                          qPrintable(row[1].trimmed()));
            (key.startsWith(u'X') ? columnOffset : rowOffset) = parity.value_or(0);
        } else if (key == QLatin1String("ROWORDER")) {
            const QString order = fitsString(row[1]);
            bottomUp = order == QLatin1String("BOTTOM-UP");
            if (!bottomUp && order != QLatin1String("TOP-DOWN"))
                images::warn("FITS: ROWORDER = %s is neither 'TOP-DOWN' nor 'BOTTOM-UP'; taken as "
                          "'TOP-DOWN'", qPrintable(row[1].trimmed()));
        }
    }
    if (m_debayer == 255)
        return;
    // Stored row r is row height - 1 - r read top down.
    const int rowParity = bottomUp ? int((m_height - 1 + rowOffset) & 1) : rowOffset;
    m_debayer ^= (columnOffset << 4) | rowParity;
}

void Image::takeXisfMetadata(const images::TextTable &rows, bool autodebayer)
{
    m_metadata = rows;
    if (!autodebayer)
        return;
    for (const QStringList &row : rows) {
        if (row.size() < 2 || row[0] != QLatin1String("ColorFilterArray"))
            continue;
        const qint64 code = bayerCode(row[1]);
        if (code != 255) {
            m_debayer = code;
            m_hasBayerpat = true;
        }
    }
}

void Image::prepareStretchInBackground()
{
    // A thread of its own, not the bus's pool: images sits below the bus. Never joined,
    // like the pool's threads; what it makes is kept for the process's life.
    // Without a thread the first stretch makes the pipeline itself.
    try {
        std::thread([] {
            pthread_setname_np(pthread_self(), "gpu");
            images::StretchPipeline::shared();
        }).detach();
    } catch (const std::system_error &) {
    }
}

void Image::setBlackPoint(qint64 value)
{
    m_blackPoint = value;
    m_cached = QImage();
}

void Image::setWhitePoint(qint64 value)
{
    m_whitePoint = value;
    m_cached = QImage();
}

QImage Image::stretchedImage()
{
    if (!m_cached.isNull())
        return m_cached;
    images::ProblemCollector problems;
    QImage picture = stretch();
    m_stretchProblem = problems.problems().value(0);
    return picture;
}

QImage Image::stretch()
{
    if (m_size == 0 || m_bitsPerPixel == 0)
        return {};
    histogram();
    if (!m_originalImageRep || !m_originalImageRep->bitmapData())
        return {};
    if (m_width > INT_MAX || m_height > INT_MAX)
        return {};
    qint64 outputBytes = 0;
    if (!images::multiplyChecked(m_size, 3, &outputBytes))
        return {};
    if (!m_cachedBitmapData) {
        m_cachedBitmapData =
            images::StretchOutput::allocate(outputBytes, !images::isStretchableDepth(int(m_bitsPerPixel)));
        if (!m_cachedBitmapData) {
            images::warn("stretch: no memory for %lld x %lld pixels", m_width, m_height);
            return {};
        }
    }
    images::StretchPipeline *pipeline = images::StretchPipeline::shared();
    if (pipeline && !m_gpuBuffers) {
        m_gpuBuffers = pipeline->createBuffers(m_originalImageRep->bitmapData(), m_size * m_bitsPerPixel / 8,
                                               m_cachedBitmapData->bytes, outputBytes);
        if (!m_gpuBuffers)
            return {};
    }

    if (images::isStretchableDepth(int(m_bitsPerPixel))) {
        images::StretchInput input;
        input.pixels = m_originalImageRep->bitmapData();
        input.width = m_width;
        input.height = m_height;
        input.bitsPerPixel = int(m_bitsPerPixel);
        input.alphaFirst = m_originalImageRep->bitmapFormat() & images::kAlphaFirstBitmapFormat;
        input.blackPoint = m_blackPoint;
        input.whitePoint = m_whitePoint;
        input.debayer = int(m_debayer);
        input.highlightOverexposure = boolDefault(QStringLiteral("highlightOverexposure"), true);
        const bool onGpu = m_gpuBuffers && pipeline && pipeline->run(*m_gpuBuffers, input);
        if (!onGpu)
            images::stretchPixels(input, m_cachedBitmapData->bytes, images::bandThreadCount(m_size));
    }

    // The picture wraps the output bytes and shares their ownership.
    auto *holder = new std::shared_ptr<images::StretchOutput>(m_cachedBitmapData);
    m_cached = QImage(m_cachedBitmapData->bytes, int(m_width), int(m_height), qsizetype(3 * m_width),
                      QImage::Format_RGB888, releaseOutput, holder);
    if (m_cached.isNull()) {
        delete holder;
        return {};
    }
    return m_cached;
}
