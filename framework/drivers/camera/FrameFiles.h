// FrameFiles: a frame as the bytes a camera sends in a BLOB: a minimal FITS file
// (one 16-bit image HDU) or the framework's RAW layout ("RAW1" 8-bit gray, "RAW2"
// 16-bit gray, "RAW3" 8-bit RGB; little-endian width and height, then the rows top
// first). Numbers are written locale-independently. Pure computation, no I/O.
#pragma once

#include "SkyFrame.h"

#include <string>
#include <vector>

namespace ostrax::simulators {

struct FitsInfo
{
    double exposure = 0;      // seconds, EXPTIME
    std::string instrument;   // INSTRUME
    double pixelSize = 0;     // micrometres, XPIXSZ and YPIXSZ
    bool bayer = false;       // BAYERPAT 'RGGB' with XBAYROFF and YBAYROFF 0
    std::string dateObs;      // DATE-OBS, UTC "YYYY-MM-DDTHH:MM:SS.sss"
};

std::vector<unsigned char> fitsFile(const MonoFrame &frame, const FitsInfo &info);
std::vector<unsigned char> raw16File(const MonoFrame &frame); // "RAW2"
std::vector<unsigned char> raw8File(const MonoFrame &frame);  // "RAW1", stretched as toEightBits
std::vector<unsigned char> rgbFile(const RgbFrame &frame);    // "RAW3", stretched as toEightBits

// Now in UTC as FITS writes it, with milliseconds.
std::string fitsDateNow();

} // namespace ostrax::simulators
