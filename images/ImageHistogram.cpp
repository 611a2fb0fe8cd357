// The histogram pass of an Image: samples the bitmap once (every s-th 2 × 2 cell of a
// one-sample image, every s²-th pixel of a colour image), derives the statistics and the
// automatic display points, and draws the histogram picture.
#include "Image.h"

#include "Defaults.h"
#include "MainThread.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// 0 until the application sets a colour.
std::atomic<QRgb> histogramColor{0};

QColor textColor()
{
    if (const QRgb set = histogramColor.load())
        return QColor::fromRgba(set);
    // The palette belongs to the main thread; elsewhere black stands in until the
    // application has passed its text colour in.
    if (platform::isMainThread() && qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QGuiApplication::palette().color(QPalette::Text);
    return Qt::black;
}

// The sampling step, read once per process; a stored step below 1 counts as 1.
qint64 samplingStep()
{
    static const qint64 step = std::max<qint64>(1, integerDefault(QStringLiteral("histogramSample"), 4));
    return step;
}

inline uint sampleAt(const uchar *pixels, qint64 index, bool wide)
{
    if (!wide)
        return pixels[index];
    quint16 value;
    std::memcpy(&value, pixels + 2 * index, sizeof value);
    return value;
}

QImage drawHistogram(const std::array<quint64, 256> &bins)
{
    const quint64 maxCount = *std::max_element(bins.begin(), bins.end());
    const double f = (std::log(double(maxCount) + 1.0) + 1.0) / 127.0;
    constexpr int Width = 256;
    constexpr int Height = 128;
    QImage picture(Width, Height, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // Drawn with y growing upward from the bottom edge.
    const auto point = [](double x, double y) { return QPointF(x, Height - y); };
    QPainterPath path(point(0, 0));
    for (int j = 0; j < 256; ++j)
        path.lineTo(point(j, std::log(double(bins[size_t(j)]) + 1.0) / f + 1.0));
    path.lineTo(point(255, 0));
    path.closeSubpath();
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, textColor());
    return picture;
}

} // namespace

void Image::setHistogramColor(const QColor &color)
{
    // Alpha is forced on so that a set colour never reads as "unset" (0).
    histogramColor.store(color.rgba() | 0xFF000000u);
}

QImage Image::histogram()
{
    if (!m_cachedHistogram.isNull())
        return m_cachedHistogram;
    m_min = 65535;
    m_max = 0;
    std::array<quint64, 256> bins{};
    quint64 sum = 0;

    const images::BitmapImageRep *rep = m_originalImageRep.get();
    if (!rep || !rep->bitmapData() || rep->numberOfPlanes() != 1)
        return {};
    const qint64 bpp = m_bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32 && bpp != 48 && bpp != 64)
        return {};
    const bool wide = bpp == 16 || bpp == 48 || bpp == 64;
    const int shift = wide ? 8 : 0;
    const uchar *pixels = rep->bitmapData();
    const qint64 s = samplingStep();
    const qint64 samples = (m_size / s) / s;
    const auto count = [&](qint64 v, quint64 weight) {
        m_min = std::min(m_min, v);
        m_max = std::max(m_max, v);
        bins[size_t(v >> shift)] += weight;
    };

    if (bpp == 8 || bpp == 16) {
        if (m_height < 2)
            return {};
        for (qint64 r = 0; r < m_height / 2; r += s) {
            for (qint64 c = 0; c < m_width / 2; c += s) {
                const qint64 top = 2 * r * m_width + 2 * c;
                const uint p0 = sampleAt(pixels, top, wide);
                const uint p1 = sampleAt(pixels, top + 1, wide);
                const uint p2 = sampleAt(pixels, top + m_width, wide);
                const uint p3 = sampleAt(pixels, top + m_width + 1, wide);
                if (m_debayer == 255) {
                    for (uint p : {p0, p1, p2, p3})
                        count(p, 1);
                } else {
                    // One cell mean stands for the four sites of a colour filter cell.
                    count((p0 + p1 + p2 + p3) >> 2, 4);
                }
                sum += p0 + p1 + p2 + p3;
            }
        }
    } else {
        const qint64 pixelBytes = bpp / 8;
        for (qint64 j = 0; j < samples; ++j) {
            // The first three samples of the pixel, whether alpha comes first or last.
            const qint64 first = j * s * s * pixelBytes / (wide ? 2 : 1);
            const qint64 v = (qint64(sampleAt(pixels, first, wide)) + sampleAt(pixels, first + 1, wide)
                              + sampleAt(pixels, first + 2, wide)) / 3;
            count(v, 1);
            sum += quint64(v);
        }
        m_isColour = true;
    }
    if (sum == 0 || samples == 0)
        return {};

    m_average = qint64(sum / quint64(samples));
    const qint64 scale = wide ? 256 : 1;

    const quint64 targets[3] = {quint64(samples >> 2), quint64(samples >> 1),
                                quint64((samples >> 1) + (samples >> 2))};
    qint64 *const quartiles[3] = {&m_q1, &m_median, &m_q3};
    quint64 running = 0;
    int next = 0;
    for (int bin = 0; bin < 256 && next < 3; ++bin) {
        running += bins[size_t(bin)];
        while (next < 3 && running >= targets[next])
            *quartiles[next++] = bin * scale;
    }

    const quint64 blackThreshold = quint64(0.004 * double(samples));
    const quint64 whiteThreshold = quint64(0.002 * double(samples));
    qint64 black = m_autoBlackPoint;
    qint64 white = m_autoWhitePoint;
    running = 0;
    for (int bin = 0; bin < 256; ++bin) {
        running += bins[size_t(bin)];
        if (running > blackThreshold) {
            black = bin;
            break;
        }
    }
    running = 0;
    for (int bin = 255; bin >= 0; --bin) {
        running += bins[size_t(bin)];
        if (running > whiteThreshold) {
            white = bin;
            break;
        }
    }
    // Keep the points at least a few bins apart, so the stretch never divides by ~0.
    if (std::abs(white - black) <= 3) {
        if (black >= 2)
            black -= 2;
        else
            white += 2;
        if (white <= 253)
            white += 2;
        else
            black -= 2;
    }
    m_autoBlackPoint = black * scale;
    m_autoWhitePoint = white * scale;
    m_whitePoint = wide ? 65535 : 255;

    m_cachedHistogram = drawHistogram(bins);
    return m_cachedHistogram;
}
