/*
 * Turns a decoded frame into 8-bit RGB for display: a lookup table maps every possible sample
 * between the black and white points to 0–255, and rows are converted in parallel bands. Gray
 * frames are either copied to all three channels, with saturated samples flagged, or debayered
 * from a 2x2 colour pattern; colour frames use the first three samples of each pixel after any
 * leading alpha. The output must hold 3 bytes per pixel, and samples are read as host-order 8- or
 * 16-bit values.
 */
#include "Stretch.h"

#include "ParallelBands.h"

#include <cstring>
#include <vector>

namespace images {

namespace {

// memcpy reads the sample without requiring the buffer to be aligned for T.
template <typename T>
inline uint load(const uchar *base, qint64 index)
{
    T value;
    std::memcpy(&value, base + index * qint64(sizeof(T)), sizeof(T));
    return value;
}

// Averages over the neighbours actually counted; counts of 2 and 4 use shifts, and a count of 0
// gives 0.
inline uint mean(uint sum, int count)
{
    switch (count) {
    case 0: return 0;
    case 1: return sum;
    case 2: return sum >> 1;
    case 3: return sum / 3;
    default: return sum >> 2;
    }
}

inline void put(uchar *out, uint red, uint green, uint blue, const uchar *table)
{
    out[0] = table[red];
    out[1] = table[green];
    out[2] = table[blue];
}

template <typename T>
void grayRows(const StretchInput &in, const uchar *table, uchar *output, qint64 first, qint64 end)
{
    // A sample at the format maximum bypasses the table and is drawn red when
    // highlightOverexposure is set, white otherwise.
    const uint saturated = sizeof(T) == 1 ? 255 : 65535;
    const uchar blue = in.highlightOverexposure ? 0 : 255;
    for (qint64 i = first * in.width; i < end * in.width; ++i) {
        const uint v = load<T>(in.pixels, i);
        uchar *out = output + 3 * i;
        if (v == saturated) {
            out[0] = 255;
            out[1] = blue;
            out[2] = blue;
        } else {
            out[0] = out[1] = out[2] = table[v];
        }
    }
}

template <typename T>
void colourRows(const StretchInput &in, const uchar *table, uchar *output, qint64 first, qint64 end)
{
    // A 24-bit pixel spans 3 samples, 32-bit 4, 48-bit 3 of 16 bits and 64-bit 4 of 16 bits; a
    // fourth sample is skipped.
    const qint64 stride = in.bitsPerPixel / 8 / qint64(sizeof(T)); // samples per pixel: 3 or 4
    const uchar *base = in.pixels + colourByteOffset(in.bitsPerPixel, in.alphaFirst);
    for (qint64 i = first * in.width; i < end * in.width; ++i)
        put(output + 3 * i, load<T>(base, stride * i), load<T>(base, stride * i + 1),
            load<T>(base, stride * i + 2), table);
}

// One debayered pixel, with only the neighbours inside the image counted.
template <typename T>
void debayerPixel(const StretchInput &in, const uchar *table, uchar *output, qint64 x, qint64 y)
{
    const qint64 w = in.width;
    const uchar *p = in.pixels;
    const qint64 i = y * w + x;
    // Neighbours outside the image add 0 to the sums and are left out of the counts, so edge means
    // use only the pixels that exist.
    const bool left = x > 0, right = x + 1 < w, up = y > 0, down = y + 1 < in.height;
    const uint c = load<T>(p, i);
    const uint l = left ? load<T>(p, i - 1) : 0, r = right ? load<T>(p, i + 1) : 0;
    const uint u = up ? load<T>(p, i - w) : 0, d = down ? load<T>(p, i + w) : 0;
    const auto across = [&] { return mean(l + r, left + right); };
    const auto along = [&] { return mean(u + d, up + down); };
    const auto orthogonal = [&] { return mean(l + r + u + d, left + right + up + down); };
    const auto diagonal = [&] {
        const bool ul = up && left, ur = up && right, dl = down && left, dr = down && right;
        const uint sum = (ul ? load<T>(p, i - w - 1) : 0) + (ur ? load<T>(p, i - w + 1) : 0)
                         + (dl ? load<T>(p, i + w - 1) : 0) + (dr ? load<T>(p, i + w + 1) : 0);
        return mean(sum, ul + ur + dl + dr);
    };
    uchar *out = output + 3 * i;
    // debayer is XORed with 16 on odd columns and 1 on odd rows, so 0 marks a red site, 17 blue,
    // and 16 or 1 green; any debayer value other than 0, 1, 16 or 17 gives gray. Example: debayer
    // 0 at x=1, y=0 gives 16, a green site in a red row.
    switch (in.debayer ^ int(((x & 1) << 4) | (y & 1))) {
    case 0: put(out, c, orthogonal(), diagonal(), table); break;   // red site
    case 17: put(out, diagonal(), orthogonal(), c, table); break;  // blue site
    case 16: put(out, across(), c, along(), table); break;         // green in a red row
    case 1: put(out, along(), c, across(), table); break;          // green in a blue row
    default: put(out, c, c, c, table); break;
    }
}

// Inside the image every pixel has all eight neighbours: no edge tests.
template <typename T>
void debayerInterior(const StretchInput &in, const uchar *table, uchar *output, qint64 y)
{
    const qint64 w = in.width;
    const uchar *p = in.pixels;
    for (qint64 x = 1; x + 1 < w; ++x) {
        const qint64 i = y * w + x;
        const uint c = load<T>(p, i);
        uchar *out = output + 3 * i;
        switch (in.debayer ^ int(((x & 1) << 4) | (y & 1))) {
        case 0:
        case 17: {
            // Sums of four 16-bit samples fit in uint, so shifting by 2 takes the floor of the
            // mean exactly.
            const uint orthogonal = (load<T>(p, i - 1) + load<T>(p, i + 1) + load<T>(p, i - w) + load<T>(p, i + w)) >> 2;
            const uint diagonal = (load<T>(p, i - w - 1) + load<T>(p, i - w + 1) + load<T>(p, i + w - 1)
                                   + load<T>(p, i + w + 1)) >> 2;
            if ((in.debayer ^ int(((x & 1) << 4) | (y & 1))) == 0)
                put(out, c, orthogonal, diagonal, table);
            else
                put(out, diagonal, orthogonal, c, table);
            break;
        }
        case 16:
            put(out, (load<T>(p, i - 1) + load<T>(p, i + 1)) >> 1, c, (load<T>(p, i - w) + load<T>(p, i + w)) >> 1,
                table);
            break;
        case 1:
            put(out, (load<T>(p, i - w) + load<T>(p, i + w)) >> 1, c, (load<T>(p, i - 1) + load<T>(p, i + 1)) >> 1,
                table);
            break;
        default:
            put(out, c, c, c, table);
            break;
        }
    }
}

template <typename T>
void debayerRows(const StretchInput &in, const uchar *table, uchar *output, qint64 first, qint64 end)
{
    for (qint64 y = first; y < end; ++y) {
        // The first and last rows, and frames narrower than 3 pixels, test edges for every pixel;
        // other rows test only their first and last columns.
        if (y == 0 || y + 1 >= in.height || in.width < 3) {
            for (qint64 x = 0; x < in.width; ++x)
                debayerPixel<T>(in, table, output, x, y);
            continue;
        }
        debayerPixel<T>(in, table, output, 0, y);
        debayerInterior<T>(in, table, output, y);
        debayerPixel<T>(in, table, output, in.width - 1, y);
    }
}

template <typename T>
void stretchRows(const StretchInput &in, const uchar *table, uchar *output, qint64 first, qint64 end)
{
    // 8- and 16-bit depths hold one sample per pixel; debayer 255 treats them as gray, and any
    // other value selects the pattern path.
    if (in.bitsPerPixel == 8 || in.bitsPerPixel == 16) {
        if (in.debayer == 255)
            grayRows<T>(in, table, output, first, end);
        else
            debayerRows<T>(in, table, output, first, end);
    } else {
        colourRows<T>(in, table, output, first, end);
    }
}

} // namespace

bool isStretchableDepth(int bitsPerPixel)
{
    switch (bitsPerPixel) {
    case 8: case 16: case 24: case 32: case 48: case 64:
        return true;
    default:
        return false;
    }
}

int colourByteOffset(int bitsPerPixel, bool alphaFirst)
{
    if (!alphaFirst)
        return 0;
    // Alpha-first pixels skip one leading 8-bit sample at 32 bits, or one 16-bit sample (2 bytes)
    // at 64 bits; other depths skip nothing.
    return bitsPerPixel == 32 ? 1 : bitsPerPixel == 64 ? 2 : 0;
}

int maxSampleOf(int bitsPerPixel)
{
    // 48- and 64-bit pixels carry 16-bit samples, so their table needs 65536 entries.
    return bitsPerPixel == 16 || bitsPerPixel == 48 || bitsPerPixel == 64 ? 65535 : 255;
}

uchar mapSample(qint64 v, qint64 blackPoint, qint64 whitePoint)
{
    // The span is divided into 256 steps and truncated, so the black point maps to 0 and samples
    // at or past the white point map to 255. Example: black 0 and white 65535 give a step of about
    // 256, so 32768 maps to 128; a white point not above the black point maps everything to 0.
    const double f = (double(whitePoint) - double(blackPoint)) / 256.0;
    if (!(f > 0.0))
        return 0;
    const double x = (double(v) - double(blackPoint)) / f;
    if (x < 0.0)
        return 0;
    if (x > 255.0)
        return 255;
    return uchar(x);
}

void fillMapTable(qint64 blackPoint, qint64 whitePoint, int maxSample, uchar *table)
{
    for (int v = 0; v <= maxSample; ++v)
        table[v] = mapSample(v, blackPoint, whitePoint);
}

void stretchPixels(const StretchInput &input, uchar *output, int threads)
{
    // Nothing is written for an unsupported depth, null pixels or an empty frame, so the output
    // keeps whatever it held.
    if (!isStretchableDepth(input.bitsPerPixel) || !input.pixels || input.width < 1 || input.height < 1)
        return;
    const int maxSample = maxSampleOf(input.bitsPerPixel);
    // One entry per possible sample value, filled once and only read by the bands.
    std::vector<uchar> table(size_t(maxSample) + 1);
    fillMapTable(input.blackPoint, input.whitePoint, maxSample, table.data());
    const bool wide = maxSample == 65535;
    // Each band writes only its own output rows; debayering reads neighbouring input rows, but the
    // input is never written.
    parallelBands(input.height, threads, [&](qint64 first, qint64 end) {
        if (wide)
            stretchRows<quint16>(input, table.data(), output, first, end);
        else
            stretchRows<quint8>(input, table.data(), output, first, end);
    });
}

} // namespace images
