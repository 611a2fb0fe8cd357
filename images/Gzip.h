// gzip-compressed BLOBs: cameras may send "file.fits.gz". Inflating never trusts the
// stream: a truncated or corrupt one gives up and the caller keeps the bytes it has.
#pragma once

#include <QByteArray>

namespace images {

// True when the data begins with the gzip magic bytes 1F 8B.
bool isGzip(const QByteArray &data);

// Inflates a gzip (or zlib) stream, concatenated gzip members included, into *inflated.
// False, with *inflated untouched and the reason logged, when the stream is truncated,
// corrupt or would inflate beyond maxInflatedBytes.
bool inflateGzip(const QByteArray &data, QByteArray *inflated, qint64 maxInflatedBytes = qint64(4) << 30);

// Whether the zlib or gzip stream inflates completely into at most maxInflatedBytes,
// without keeping the output. For checking streams another library will inflate.
bool inflatesCompletely(const uchar *stream, qint64 length, qint64 maxInflatedBytes);

} // namespace images
