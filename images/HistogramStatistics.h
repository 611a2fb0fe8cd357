// The pure steps of an image's histogram pass: binning a sample of the bitmap into 256
// bins, the quartiles of those bins, and the automatic black and white points. No
// pictures and no settings here (ImageHistogram.cpp draws and reads them). Any thread.
#pragma once

#include <QtGlobal>

#include <array>
#include <optional>

namespace images {

constexpr int kHistogramBins = 256;
using HistogramBins = std::array<quint64, kHistogramBins>;

// The automatic black point is the first bin where more than this share of the samples
// lies at or below it, the white point the last bin with more than its own share at or
// above it: a few hot or dead pixels do not set the range, a real highlight does.
constexpr double kBlackPointClip = 0.004;
constexpr double kWhitePointClip = 0.002;
// Points this close (in bins) are pushed apart by kPointNudge each way, so a flat image
// never gives a stretch that divides by almost nothing.
constexpr int kMinPointGap = 3;
constexpr int kPointNudge = 2;

// What the binning pass counted.
struct HistogramSamples
{
    HistogramBins bins{};
    qint64 minimum = 65535; // smallest and largest counted value, in sample units
    qint64 maximum = 0;
    quint64 sum = 0;        // of every sample read, for the average
    qint64 samples = 0;     // the count the statistics are taken over
};

// Samples every step-th 2 × 2 cell of a one-sample image (8 or 16 bits per pixel) and
// every step²-th pixel of a colour image (24, 32, 48 or 64: the mean of its first three
// samples). perSite counts each site of a cell alone (an image shown undebayered);
// otherwise the cell's mean stands, four times, for the sites of a colour filter cell.
// Values are binned by their top 8 bits. Nothing for another depth or a one-sample
// image of fewer than 2 rows. pixels holds size = width × height pixels; step >= 1.
std::optional<HistogramSamples> binSamples(const uchar *pixels, qint64 width, qint64 height, qint64 size,
                                           qint64 bitsPerPixel, bool perSite, qint64 step);

// The bins where the running count first reaches a quarter, half and three quarters of
// `samples`; nothing for a quartile the bins never reach (a sample that counted fewer
// cells than `samples` says).
std::array<std::optional<int>, 3> quartileBins(const HistogramBins &bins, qint64 samples);

// The automatic black and white points in bins (see kBlackPointClip), kept kMinPointGap
// apart. A point that no bin reaches takes its fallback (in the caller's units) before
// the gap is kept.
struct DisplayPoints
{
    qint64 black = 0;
    qint64 white = 0;
};
DisplayPoints automaticPoints(const HistogramBins &bins, qint64 samples, DisplayPoints fallback);

} // namespace images
