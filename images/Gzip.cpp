#include "Gzip.h"

#include "ImageLog.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace images {

bool isGzip(const QByteArray &data)
{
    return data.size() >= 2 && uchar(data[0]) == 0x1F && uchar(data[1]) == 0x8B;
}

bool inflateGzip(const QByteArray &data, QByteArray *inflated, qint64 maxInflatedBytes)
{
    z_stream stream = {};
    // 15 + 32: the largest window, with the gzip or zlib header detected automatically.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        qCWarning(lcImages, "gzip: zlib cannot start inflating");
        return false;
    }
    const auto *input = reinterpret_cast<const Bytef *>(data.constData());
    qint64 consumed = 0;
    QByteArray out;
    // A first guess that avoids most regrowth for typical image data.
    out.resize(std::min<qint64>(std::max<qint64>(qint64(data.size()) * 3, 4096), maxInflatedBytes));
    qint64 produced = 0;
    bool ended = false;
    const char *failure = nullptr;
    while (!failure) {
        if (produced == out.size()) {
            if (produced >= maxInflatedBytes) {
                failure = "inflates beyond the limit";
                break;
            }
            out.resize(std::min<qint64>(std::max<qint64>(produced * 2, 4096), maxInflatedBytes));
        }
        const qint64 inputLeft = data.size() - consumed;
        stream.next_in = const_cast<Bytef *>(input + consumed);
        stream.avail_in = uInt(std::min<qint64>(inputLeft, UINT_MAX));
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        stream.avail_out = uInt(std::min<qint64>(out.size() - produced, UINT_MAX));
        const uInt inBefore = stream.avail_in;
        const uInt outBefore = stream.avail_out;
        const int result = inflate(&stream, Z_NO_FLUSH);
        consumed += inBefore - stream.avail_in;
        produced += outBefore - stream.avail_out;
        if (result == Z_STREAM_END) {
            ended = true;
            // Another gzip member may follow (concatenated files); anything else after
            // the stream is padding and ignored, as gunzip does.
            const QByteArray rest = QByteArray::fromRawData(data.constData() + consumed, data.size() - consumed);
            if (!isGzip(rest))
                break;
            if (inflateReset(&stream) != Z_OK)
                failure = "cannot restart";
            continue;
        }
        // The output always has room here, so a buffer error means the input ran out.
        if (result == Z_BUF_ERROR)
            failure = "is truncated";
        else if (result != Z_OK)
            failure = "is corrupt";
    }
    inflateEnd(&stream);
    if (!ended || failure) {
        qCWarning(lcImages, "gzip: the %lld-byte stream %s; the data is kept as received", qint64(data.size()),
                  failure ? failure : "is truncated");
        return false;
    }
    out.truncate(produced);
    *inflated = std::move(out);
    return true;
}

bool inflatesCompletely(const uchar *stream, qint64 length, qint64 maxInflatedBytes)
{
    z_stream inflater = {};
    if (length < 0 || length > UINT_MAX || inflateInit2(&inflater, 15 + 32) != Z_OK)
        return false;
    uchar scratch[16384];
    inflater.next_in = const_cast<Bytef *>(stream);
    inflater.avail_in = uInt(length);
    qint64 produced = 0;
    int result = Z_OK;
    while (result == Z_OK && produced <= maxInflatedBytes) {
        inflater.next_out = scratch;
        inflater.avail_out = sizeof scratch;
        result = inflate(&inflater, Z_NO_FLUSH);
        produced += qint64(sizeof scratch) - inflater.avail_out;
    }
    inflateEnd(&inflater);
    return result == Z_STREAM_END && produced <= maxInflatedBytes;
}

} // namespace images
