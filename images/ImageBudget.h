// The memory one image may take, and what the first bytes of a file say it will take.
//
// A broken or hostile peer can send a small BLOB that promises gigabytes: a gzip stream
// of zeros behind a header of absurd dimensions, a tile-compressed FITS, a compressed
// XISF block. Every decoder holds what it is about to allocate (the file, its decoded
// pixels, the picture of the stretch) to one budget before allocating it, and gzip data
// is inflated only as far as the header inside says the file goes, and not at all when
// the header already asks for more than the budget.
#pragma once

#include <QByteArray>
#include <QString>

namespace images {

// 1.5 GiB: today's largest single camera frames (151 Mpx, 16-bit or float) fit, with
// their decoded pixels and their picture.
inline constexpr qint64 kDefaultImageMemoryBudget = qint64(1536) << 20;
// Bytes of the stretched picture per pixel (8-bit RGB).
inline constexpr qint64 kPictureBytesPerPixel = 3;

// Any thread. The budget in bytes; the Image sets it from the settings before it decodes.
qint64 imageMemoryBudget();
void setImageMemoryBudget(qint64 bytes);

// Whether `memoryBytes` (file, decoded pixels and picture of `what`) fits the budget;
// false with the reason logged, as "<format>: <what> need(s) N MB ... memory limit".
bool withinImageBudget(const char *format, const QString &what, qint64 memoryBytes);

// What the first bytes of a file tell about the whole of it.
struct SizeEstimate
{
    bool recognised = false; // a RAW, FITS or XISF header was found
    // Whether fileBytes is the file's whole length; else more bytes are needed to tell
    // (at least neededBytes), and the figures below are lower bounds.
    bool complete = false;
    qint64 fileBytes = 0;
    qint64 neededBytes = 0;
    qint64 memoryBytes = 0; // the file, its decoded pixels and its picture
    QString what;           // what the memory is for, for a refusal ("4096 x 4096 pixels")
};

// A byte count computed in doubles (header values may be absurd), held to 0 … 2^62.
inline qint64 clampedBytes(double bytes)
{
    return bytes >= 4.6e18 ? qint64(1) << 62 : bytes > 0 ? qint64(bytes) : 0;
}

// RAW, FITS and XISF headers; not recognised for anything else.
SizeEstimate estimateImageSize(const QByteArray &prefix);

} // namespace images
