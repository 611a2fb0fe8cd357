// gzip-compressed BLOBs: cameras may send "file.fits.gz". Inflating never trusts the
// stream: a truncated or corrupt one gives up and the caller keeps the bytes it has.
//
// Nor does it trust the size: a megabyte of gzip can hold a gigabyte of zeros. The
// output is held to what the content can honestly need. Once the first bytes show a
// header that tells the file's length (RAW, FITS, XISF: estimateImageSize), inflating
// stops there, and is refused at once when that file would take more memory than the
// limit (with its pixels and picture). Other content is held to the limit and refused as
// soon as it expands beyond kMaxUnknownRatio past the first kRatioCheckFloor bytes, which
// only zeros or other padding do. Refused or failed output is freed before returning.
#pragma once

#include "ImageBudget.h"

#include <QByteArray>

#include <functional>

namespace images {

// Expansion beyond which content of unknown size is refused (deflate's own limit is
// 1032), checked once this much has been inflated.
inline constexpr qint64 kMaxUnknownRatio = 100;
inline constexpr qint64 kRatioCheckFloor = qint64(16) << 20;

enum class InflateResult {
    Inflated,
    Failed,  // truncated or corrupt: the caller keeps the data as received
    Refused, // would take more than the limit: the caller keeps the data as received
};

// True when the data begins with the gzip magic bytes 1F 8B.
bool isGzip(const QByteArray &data);

// Inflates a gzip (or zlib) stream, concatenated gzip members included, into *inflated,
// holding it to limitBytes and to what `estimate` (given the output so far) says the
// content needs. *inflated is untouched and the reason logged unless Inflated.
InflateResult inflateGzip(const QByteArray &data, QByteArray *inflated, qint64 limitBytes,
                          const std::function<SizeEstimate(const QByteArray &)> &estimate = estimateImageSize);

// Whether the zlib or gzip stream inflates completely into at most maxInflatedBytes,
// without keeping the output. For checking streams another library will inflate.
bool inflatesCompletely(const uchar *stream, qint64 length, qint64 maxInflatedBytes);

} // namespace images
