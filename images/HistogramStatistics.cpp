/*
 * Samples a bitmap into 256 bins, then reads those bins for the quartiles and the automatic black
 * and white points. binSamples produces the bins, the extremes, the sum and a sample count. The
 * other two functions take that count as the total their running sums are measured against.
 * Nothing is shared between calls.
 */
#include "HistogramStatistics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace images {

namespace {

// A wide sample is read through memcpy at byte offset 2 × index, so the pixel buffer need not be
// 2-byte aligned. The value comes out in the host's byte order.
inline uint sampleAt(const uchar *pixels, qint64 index, bool wide)
{
    if (!wide)
        return pixels[index];
    quint16 value;
    std::memcpy(&value, pixels + 2 * index, sizeof value);
    return value;
}

} // namespace

std::optional<HistogramSamples> binSamples(const uchar *pixels, qint64 width, qint64 height, qint64 size,
                                           qint64 bitsPerPixel, bool perSite, qint64 step)
{
    const qint64 bpp = bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32 && bpp != 48 && bpp != 64)
        return std::nullopt;
    const bool wide = bpp == 16 || bpp == 48 || bpp == 64;
    const bool oneSample = bpp == 8 || bpp == 16;
    if (oneSample && height < 2)
        return std::nullopt;
    // 16-bit values are binned by their top byte: 40000 >> 8 falls in bin 156.
    const int shift = wide ? 8 : 0;
    const qint64 s = step;
    HistogramSamples result;
    // The total the statistics are taken over: size 1000000 with step 4 gives 62500.
    result.samples = (size / s) / s;
    const auto count = [&result, shift](qint64 v, quint64 weight) {
        result.minimum = std::min(result.minimum, v);
        result.maximum = std::max(result.maximum, v);
        result.bins[size_t(v >> shift)] += weight;
    };

    if (oneSample) {
        // r and c count cells, so the cell's top-left site is at row 2r, column 2c. An odd last
        // row or column is never read.
        for (qint64 r = 0; r < height / 2; r += s) {
            for (qint64 c = 0; c < width / 2; c += s) {
                const qint64 top = 2 * r * width + 2 * c;
                const uint p0 = sampleAt(pixels, top, wide);
                const uint p1 = sampleAt(pixels, top + 1, wide);
                const uint p2 = sampleAt(pixels, top + width, wide);
                const uint p3 = sampleAt(pixels, top + width + 1, wide);
                if (perSite) {
                    for (uint p : {p0, p1, p2, p3})
                        count(p, 1);
                } else {
                    // The mean is weighted 4 so that each cell adds four to the bins, as perSite
                    // does.
                    count((p0 + p1 + p2 + p3) >> 2, 4);
                }
                result.sum += p0 + p1 + p2 + p3;
            }
        }
        return result;
    }
    const qint64 pixelBytes = bpp / 8;
    for (qint64 j = 0; j < result.samples; ++j) {
        // The first three samples of the pixel, whether alpha comes first or last.
        const qint64 first = j * s * s * pixelBytes / (wide ? 2 : 1);
        const qint64 v = (qint64(sampleAt(pixels, first, wide)) + sampleAt(pixels, first + 1, wide)
                          + sampleAt(pixels, first + 2, wide)) / 3;
        count(v, 1);
        result.sum += quint64(v);
    }
    return result;
}

std::array<std::optional<int>, 3> quartileBins(const HistogramBins &bins, qint64 samples)
{
    // For 10 samples the targets are 2, 5 and 7.
    const quint64 targets[3] = {quint64(samples >> 2), quint64(samples >> 1),
                                quint64((samples >> 1) + (samples >> 2))};
    std::array<std::optional<int>, 3> quartiles;
    quint64 running = 0;
    size_t next = 0;
    for (int bin = 0; bin < kHistogramBins && next < 3; ++bin) {
        running += bins[size_t(bin)];
        // A while, because one full bin can pass several targets at once.
        while (next < 3 && running >= targets[next])
            quartiles[next++] = bin;
    }
    return quartiles;
}

DisplayPoints automaticPoints(const HistogramBins &bins, qint64 samples, DisplayPoints fallback)
{
    // For 62500 samples, black needs more than 250 at or below it, and white more than 125 at or
    // above it.
    const quint64 blackThreshold = quint64(kBlackPointClip * double(samples));
    const quint64 whiteThreshold = quint64(kWhitePointClip * double(samples));
    qint64 black = fallback.black;
    qint64 white = fallback.white;
    quint64 running = 0;
    for (int bin = 0; bin < kHistogramBins; ++bin) {
        running += bins[size_t(bin)];
        if (running > blackThreshold) {
            black = bin;
            break;
        }
    }
    running = 0;
    for (int bin = kHistogramBins - 1; bin >= 0; --bin) {
        running += bins[size_t(bin)];
        if (running > whiteThreshold) {
            white = bin;
            break;
        }
    }
    constexpr int lastBin = kHistogramBins - 1;
    // Black 100 and white 101 become 98 and 103. Near an end, the other point takes both nudges:
    // 254 and 255 become 250 and 255.
    if (std::abs(white - black) <= kMinPointGap) {
        if (black >= kPointNudge)
            black -= kPointNudge;
        else
            white += kPointNudge;
        if (white <= lastBin - kPointNudge)
            white += kPointNudge;
        else
            black -= kPointNudge;
    }
    return {black, white};
}

} // namespace images
