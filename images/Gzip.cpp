/*
 * Inflates gzip or zlib data in memory under a per-image memory limit, and separately checks
 * whether a stream inflates completely within a bound. inflateGzip grows its output in steps, and
 * at each step hands the bytes inflated so far to the caller's estimate. A recognised file that
 * needs more memory than the limit is refused. A complete size caps the output at the file's own
 * length. An unrecognised or absent estimate switches to a ratio check instead. Concatenated gzip
 * members are inflated in turn, and *inflated is written only on success.
 */
#include "Gzip.h"

#include "ImageLog.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace images {

// Only the two gzip magic bytes are checked, so a zlib stream, which inflateGzip also accepts,
// does not count here; data shorter than two bytes is never gzip.
bool isGzip(const QByteArray &data)
{
    return data.size() >= 2 && uchar(data[0]) == 0x1F && uchar(data[1]) == 0x8B;
}

InflateResult inflateGzip(const QByteArray &data, QByteArray *inflated, qint64 limitBytes,
                          const std::function<SizeEstimate(const QByteArray &)> &estimate)
{
    z_stream stream = {};
    // 15 + 32: the largest window, with the gzip or zlib header detected automatically.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) {
        warn("gzip: zlib cannot start inflating");
        return InflateResult::Failed;
    }
    constexpr qint64 kFirstLook = qint64(64) << 10; // holds the headers of every format read
    const auto *input = reinterpret_cast<const Bytef *>(data.constData());
    qint64 consumed = 0;
    qint64 produced = 0;
    // A negative limit acts as zero.
    qint64 cap = std::max<qint64>(limitBytes, 0); // never more output than this
    bool sized = false;                           // cap is the file's own length
    bool unknownSize = !estimate;                 // no header tells the length: ratio-checked
    qint64 nextLook = std::min(kFirstLook, cap);
    QByteArray out;
    // The first output buffer is three times the compressed size, at least 64 KiB and never beyond
    // cap; 10 KB of input starts with 64 KiB, 1 MB starts with 3 MB.
    out.resize(std::min<qint64>(std::max<qint64>(qint64(data.size()) * 3, kFirstLook), cap));
    bool ended = false;
    const char *failure = nullptr;
    QString refusal;
    while (!failure && refusal.isEmpty() && !ended) {
        // Each look passes only the bytes produced so far. The estimate reports whether it
        // recognises them, the memory they need, and either the whole file length or how many
        // bytes it must see next.
        if (!sized && !unknownSize && produced >= nextLook) {
            const SizeEstimate size = estimate(QByteArray::fromRawData(out.constData(), produced));
            if (!size.recognised) {
                unknownSize = true;
            } else if (size.memoryBytes > limitBytes) {
                refusal = QStringLiteral("%1 need %2 MB with the picture, beyond the %3 MB memory limit for one image")
                              .arg(size.what)
                              .arg((size.memoryBytes + (1 << 20) - 1) >> 20)
                              .arg(limitBytes >> 20);
                break;
            } else if (size.complete) {
                // Bytes after the file are no part of it: never inflated.
                sized = true;
                cap = std::min(cap, size.fileBytes);
                produced = std::min(produced, cap);
                out.resize(cap);
            } else {
                // The next look at least doubles the output seen: with 64 KiB produced and 100000
                // bytes needed, it comes at 131072 bytes.
                nextLook = std::min(cap, std::max(size.neededBytes, 2 * produced));
            }
        }
        // Until the size is known, output stops at the next look, so the estimate sees the headers
        // before more memory is filled.
        const qint64 stopAt = sized || unknownSize ? cap : std::min(cap, nextLook);
        if (produced >= stopAt) {
            if (produced < cap)
                continue; // time for another look
            if (sized)
                ended = true;
            else
                refusal = QStringLiteral("the data inflates beyond the %1 MB memory limit for one image")
                              .arg(limitBytes >> 20);
            break;
        }
        if (produced == out.size())
            out.resize(std::min<qint64>(std::max<qint64>(produced * 2, kFirstLook), cap));
        const qint64 inputLeft = data.size() - consumed;
        stream.next_in = const_cast<Bytef *>(input + consumed);
        stream.avail_in = uInt(std::min<qint64>(inputLeft, UINT_MAX));
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        // Output room ends at stopAt rather than at the buffer's end, so one inflate call cannot
        // run past a look or the cap.
        stream.avail_out = uInt(std::min<qint64>(std::min<qint64>(out.size(), stopAt) - produced, UINT_MAX));
        const uInt inBefore = stream.avail_in;
        const uInt outBefore = stream.avail_out;
        const int result = inflate(&stream, Z_NO_FLUSH);
        consumed += inBefore - stream.avail_in;
        produced += outBefore - stream.avail_out;
        // Only without a known size: past kRatioCheckFloor bytes, output more than
        // kMaxUnknownRatio times the input consumed is refused.
        if (unknownSize && produced > kRatioCheckFloor && produced > consumed * kMaxUnknownRatio) {
            refusal = QStringLiteral("the data expands more than %1-fold, as only padding does").arg(kMaxUnknownRatio);
            break;
        }
        if (result == Z_STREAM_END) {
            // Another gzip member may follow (concatenated files); anything else after
            // the stream is padding and ignored, as gunzip does.
            const QByteArray rest = QByteArray::fromRawData(data.constData() + consumed, data.size() - consumed);
            if (!isGzip(rest))
                ended = true;
            else if (inflateReset(&stream) != Z_OK)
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
    if (!refusal.isEmpty()) {
        warn("gzip: %s; refused after %lld of %lld bytes were inflated into %lld", qPrintable(refusal), consumed,
             qint64(data.size()), produced);
        return InflateResult::Refused;
    }
    if (!ended || failure) {
        warn("gzip: the %lld-byte stream %s; the data is kept as received", qint64(data.size()),
             failure ? failure : "is truncated");
        return InflateResult::Failed;
    }
    out.truncate(produced);
    *inflated = std::move(out);
    return InflateResult::Inflated;
}

// Inflates into a 16 KiB scratch buffer that each round overwrites, keeping only the count. It is
// true only when the stream ends with at most maxInflatedBytes produced. Lengths above UINT_MAX
// are refused because avail_in is a uInt.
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
    // The loop stops once the count passes the bound, so a stream that would inflate far beyond it
    // is not read to its end.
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
