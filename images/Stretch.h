// The stretch on the processor: samples mapped linearly from the display black point to
// the white point onto 0…255, saturated gray pixels optionally shown red, Bayer mosaics
// debayered from their neighbours. This is the reference the OpenCL kernel "stretch"
// (resources/opencl/stretch.cl) must match pixel for pixel. Pure functions, any thread.
#pragma once

#include <QtGlobal>

namespace images {

// What one stretch reads: packed pixels of 8-bit (8, 24, 32 bits per pixel) or 16-bit
// (16, 48, 64) samples in the machine's byte order.
struct StretchInput
{
    const uchar *pixels = nullptr;
    qint64 width = 0;
    qint64 height = 0;
    int bitsPerPixel = 0;
    bool alphaFirst = false; // 32/64 bits: the colour samples follow the alpha sample
    qint64 blackPoint = 0;
    qint64 whitePoint = 65535;
    int debayer = 255;       // Bayer code: 0 RGGB, 1 GBRG, 16 GRBG, 17 BGGR, 255 none
    bool highlightOverexposure = true;
};

// 8, 16, 24, 32, 48 and 64 bits per pixel are stretched; other depths are not.
bool isStretchableDepth(int bitsPerPixel);
// Where the colour samples of a pixel start, in bytes (alpha-first pixels skip alpha).
int colourByteOffset(int bitsPerPixel, bool alphaFirst);

// The linear map: 0 below b, 255 from w on, else the integer part of (v−b)·256/(w−b);
// 0 everywhere when w ≤ b. Computed in doubles exactly as the display has always done.
uchar mapSample(qint64 v, qint64 blackPoint, qint64 whitePoint);
// mapSample for every v in 0…maxSample, into table[v].
void fillMapTable(qint64 blackPoint, qint64 whitePoint, int maxSample, uchar *table);

// The largest sample of the depth: 255, or 65535 for 16-bit samples.
int maxSampleOf(int bitsPerPixel);

// Writes width × height RGB pixels (3 bytes each, packed rows) into output. Any thread
// count gives the same bytes. Does nothing for a depth isStretchableDepth refuses.
void stretchPixels(const StretchInput &input, uchar *output, int threads);

} // namespace images
