// gzip data for tests and benchmarks: whole members at a chosen level, and bombs (a
// gigabyte of zeros packed into about a megabyte) the way a hostile peer would send
// them. Needs ZLIB::ZLIB.
#pragma once

#include <QByteArray>

#include <zlib.h>

namespace testsupport {

// One gzip member holding data; level 1 (fast) to 9 (small).
inline QByteArray gzipMember(const QByteArray &data, int level = Z_DEFAULT_COMPRESSION)
{
    z_stream stream = {};
    deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// A member holding head (none when it is empty), then members of 64 MiB of zeros each
// until zeros bytes are promised: the inflater reads concatenated members.
inline QByteArray gzipBomb(const QByteArray &head, qint64 zeros)
{
    constexpr qint64 Chunk = qint64(64) << 20;
    static const QByteArray member = gzipMember(QByteArray(Chunk, '\0'), 9);
    QByteArray out = head.isEmpty() ? QByteArray() : gzipMember(head, 9);
    for (qint64 done = 0; done < zeros; done += Chunk)
        out += member;
    return out;
}

} // namespace testsupport
