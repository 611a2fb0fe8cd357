// Helpers of the image tests: fixture files, and small FITS, RAW and XISF files built in
// memory (FITS through CFITSIO itself, so the decoder meets what a real writer writes).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>
#include <QtTest>

#include <fitsio.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace testsupport {

inline QString fixturePath(const QString &name)
{
    return QStringLiteral(OSTRAX_SOURCE_DIR "/tests/fixtures/images/") + name;
}

inline QByteArray readFixture(const QString &name)
{
    QFile file(fixturePath(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// A FITS file written by CFITSIO into memory. `write` gets the open file and a status to
// pass along; the returned bytes end where the last HDU ends.
inline QByteArray makeFits(const std::function<void(fitsfile *, int *)> &write)
{
    size_t size = 2880;
    void *buffer = std::malloc(size);
    fitsfile *file = nullptr;
    int status = 0;
    ffimem(&file, &buffer, &size, 2880, std::realloc, &status);
    write(file, &status);
    ffflus(file, &status);
    LONGLONG headStart = 0, dataStart = 0, dataEnd = 0;
    ffghadll(file, &headStart, &dataStart, &dataEnd, &status);
    int closeStatus = 0;
    ffclos(file, &closeStatus);
    QByteArray bytes;
    if (status == 0 && closeStatus == 0)
        bytes = QByteArray(static_cast<const char *>(buffer), qsizetype(dataEnd));
    else
        qWarning("makeFits: CFITSIO status %d / %d", status, closeStatus);
    std::free(buffer);
    return bytes;
}

// An image HDU with the given pixels (datatype a CFITSIO type such as TUSHORT).
inline void writeImage(fitsfile *file, int bitpix, std::vector<long> axes, int datatype, const void *pixels,
                       int *status)
{
    ffcrim(file, bitpix, int(axes.size()), axes.data(), status);
    LONGLONG elements = 1;
    for (long axis : axes)
        elements *= axis;
    if (elements > 0 && pixels)
        ffppr(file, datatype, 1, elements, const_cast<void *>(pixels), status);
}

// A RAW BLOB: signature, width and height (uint32 LE), then the pixel bytes.
inline QByteArray makeRaw(const char *signature, quint32 width, quint32 height, const QByteArray &pixels)
{
    QByteArray out(signature, 4);
    uchar number[4];
    qToLittleEndian(width, number);
    out.append(reinterpret_cast<const char *>(number), 4);
    qToLittleEndian(height, number);
    out.append(reinterpret_cast<const char *>(number), 4);
    return out + pixels;
}

// A monolithic XISF file: the XML header, then `pixels` at byte `position` (the header's
// location attribute is left to the caller's XML).
inline QByteArray makeXisf(const QByteArray &xml, const QByteArray &pixels, qint64 position = 4096)
{
    QByteArray out("XISF0100");
    uchar length[4];
    qToLittleEndian(quint32(xml.size()), length);
    out.append(reinterpret_cast<const char *>(length), 4);
    out.append(4, '\0');
    out.append(xml);
    if (out.size() < position)
        out.append(position - out.size(), '\0');
    return out + pixels;
}

// XML for one Image element with the attributes and children given.
inline QByteArray xisfHeader(const QByteArray &imageAttributes, const QByteArray &children = {})
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xisf version=\"1.0\" "
           "xmlns=\"http://www.pixinsight.com/xisf\"><Image "
           + imageAttributes + ">" + children + "</Image></xisf>";
}

template <typename T>
QByteArray bytesOf(const std::vector<T> &values)
{
    return QByteArray(reinterpret_cast<const char *>(values.data()), qsizetype(values.size() * sizeof(T)));
}

template <typename T>
T sampleAt(const uchar *pixels, qint64 index)
{
    T value;
    std::memcpy(&value, pixels + index * qint64(sizeof(T)), sizeof(T));
    return value;
}

} // namespace testsupport

#include "BitmapImageRep.h"
#include "ImageDecoders.h"

namespace testsupport {

// A representation of any depth, registered under the signature "TREP": byte 4 bits per
// pixel, byte 5 bitmap format (1: alpha first), bytes 8…15 width and height (uint32 LE),
// pixels from byte 16. It makes the layouts no real decoder makes (alpha-first 32 and
// 64 bits, odd depths).
class TestRep : public images::BitmapImageRep
{
public:
    static images::ImageRepList imageRepsWithData(const QByteArray &data)
    {
        if (data.size() < 16)
            return {};
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
        const int bitsPerPixel = bytes[4];
        const qint64 width = qFromLittleEndian<quint32>(bytes + 8);
        const qint64 height = qFromLittleEndian<quint32>(bytes + 12);
        const int samples = bitsPerPixel == 32 || bitsPerPixel == 64 ? 4 : bitsPerPixel % 3 == 0 ? 3 : 1;
        const int bitsPerSample = bitsPerPixel / samples;
        images::BitmapLayout layout{width, height, bitsPerSample, samples, samples == 4, false,
                                    (width * bitsPerPixel + 7) / 8, bitsPerPixel, bytes[5]};
        auto rep = std::shared_ptr<TestRep>(new TestRep);
        rep->m_data = data;
        if (!rep->initWithBitmapData(reinterpret_cast<const uchar *>(rep->m_data.constData()) + 16, layout))
            return {};
        return {rep};
    }

private:
    QByteArray m_data;
};

inline void registerTestRep()
{
    images::registerImageRepClass({QStringLiteral("TestRep"),
                                   [](const QByteArray &data) { return data.startsWith("TREP"); },
                                   TestRep::imageRepsWithData});
}

inline QByteArray makeTestRep(int bitsPerPixel, bool alphaFirst, quint32 width, quint32 height,
                              const QByteArray &pixels)
{
    QByteArray out("TREP");
    out.append(char(bitsPerPixel));
    out.append(char(alphaFirst ? images::kAlphaFirstBitmapFormat : 0));
    out.append(2, '\0');
    uchar number[4];
    qToLittleEndian(width, number);
    out.append(reinterpret_cast<const char *>(number), 4);
    qToLittleEndian(height, number);
    out.append(reinterpret_cast<const char *>(number), 4);
    return out + pixels;
}

} // namespace testsupport
