// The histogram pass of an Image: samples the bitmap once (HistogramStatistics.h), keeps
// the statistics and the automatic display points, and draws the histogram picture.
#include "Image.h"

#include "Defaults.h"
#include "HistogramStatistics.h"
#include "MainThread.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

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

// Every kDefaultSamplingStep-th cell or pixel in each direction, unless the setting
// "histogramSample" says otherwise.
constexpr qint64 kDefaultSamplingStep = 4;

// The sampling step, read once per process; a stored step below 1 counts as 1.
qint64 samplingStep()
{
    static const qint64 step =
        std::max<qint64>(1, integerDefault(QStringLiteral("histogramSample"), kDefaultSamplingStep));
    return step;
}

QImage drawHistogram(const images::HistogramBins &bins)
{
    const quint64 maxCount = *std::max_element(bins.begin(), bins.end());
    const double f = (std::log(double(maxCount) + 1.0) + 1.0) / 127.0;
    constexpr int kWidth = images::kHistogramBins;
    constexpr int kHeight = 128;
    QImage picture(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // Drawn with y growing upward from the bottom edge.
    const auto point = [](double x, double y) { return QPointF(x, kHeight - y); };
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

    const images::BitmapImageRep *rep = m_originalImageRep.get();
    if (!rep || !rep->bitmapData() || rep->numberOfPlanes() != 1)
        return {};
    const std::optional<images::HistogramSamples> counted = images::binSamples(
        rep->bitmapData(), m_width, m_height, m_size, m_bitsPerPixel, m_debayer == 255, samplingStep());
    if (!counted)
        return {};
    m_min = counted->minimum;
    m_max = counted->maximum;
    const bool wide = m_bitsPerPixel == 16 || m_bitsPerPixel == 48 || m_bitsPerPixel == 64;
    if (m_bitsPerPixel != 8 && m_bitsPerPixel != 16)
        m_isColour = true;
    const qint64 samples = counted->samples;
    if (counted->sum == 0 || samples == 0)
        return {};

    m_average = qint64(counted->sum / quint64(samples));
    // Bins hold the top 8 bits of a 16-bit sample.
    const qint64 scale = wide ? 256 : 1;
    const std::array<std::optional<int>, 3> quartiles = images::quartileBins(counted->bins, samples);
    qint64 *const fields[3] = {&m_q1, &m_median, &m_q3};
    for (size_t i = 0; i < quartiles.size(); ++i) {
        if (quartiles[i])
            *fields[i] = *quartiles[i] * scale;
    }
    const images::DisplayPoints points =
        images::automaticPoints(counted->bins, samples, {m_autoBlackPoint, m_autoWhitePoint});
    m_autoBlackPoint = points.black * scale;
    m_autoWhitePoint = points.white * scale;
    m_whitePoint = wide ? 65535 : 255;

    m_cachedHistogram = drawHistogram(counted->bins);
    return m_cachedHistogram;
}
