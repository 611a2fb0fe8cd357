/*
 * Checks a bitmap layout before a representation adopts its plane, using overflow-checked products
 * so that row bits and plane size fit in qint64.
 */
#include "BitmapImageRep.h"

namespace images {

BitmapImageRep::~BitmapImageRep() = default;

bool multiplyChecked(qint64 a, qint64 b, qint64 *product)
{
    if (a < 0 || b < 0)
        return false;
    qint64 result = 0;
    // The builtin returns true on overflow; product is written only when the multiplication fits.
    if (__builtin_mul_overflow(a, b, &result))
        return false;
    *product = result;
    return true;
}

bool BitmapImageRep::initWithBitmapData(const uchar *plane, const BitmapLayout &layout)
{
    if (!plane || layout.width < 1 || layout.height < 1)
        return false;
    switch (layout.bitsPerSample) {
    case 1: case 2: case 4: case 8: case 16: case 32:
        break;
    default:
        return false;
    }
    if (layout.samplesPerPixel < 1 || layout.samplesPerPixel > 5 || layout.isPlanar)
        return false;
    if (layout.bitsPerPixel < layout.bitsPerSample * layout.samplesPerPixel)
        return false;
    qint64 rowBits = 0;
    qint64 total = 0;
    // Rows must hold their pixel bits rounded up to bytes: width 3 at 12 bits per pixel gives 36
    // bits, so bytesPerRow must be at least 5.
    if (!multiplyChecked(layout.width, layout.bitsPerPixel, &rowBits)
        || layout.bytesPerRow < (rowBits + 7) / 8
        || !multiplyChecked(layout.bytesPerRow, layout.height, &total))
        return false;
    m_plane = plane;
    m_layout = layout;
    return true;
}

} // namespace images
