// bench_image_bombs: what a hostile gzip BLOB costs. Makes an Image, as the BLOB preview
// does, from a small gzip stream that inflates into a gigabyte or more, and prints the
// process's resident memory before, at its peak, while the image is kept (as a BLOB item
// caches it) and after it is gone, with the time the decode took.
//
// Usage: bench_image_bombs fits|zeros [gigabytes]
//   fits   a FITS header promising 16384 x 32768 16-bit pixels, then the zeros;
//   zeros  nothing but zeros.
#include "GzipData.h"
#include "Image.h"
#include "ImageDecoders.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <malloc.h>

#include <cstdio>

namespace {

// Resident memory now (VmRSS) or at its peak (VmHWM), in megabytes.
qint64 residentMegabytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong() >> 10;
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray kind = argc > 1 ? QByteArray(argv[1]) : QByteArray("fits");
    const qint64 gigabytes = argc > 2 ? std::max(1, atoi(argv[2])) : 1;
    images::registerImageRepresentations();

    QByteArray head;
    if (kind == "fits") {
        head = QByteArray(2880, ' ');
        const char *cards[] = {"SIMPLE  =                    T", "BITPIX  =                   16",
                               "NAXIS   =                    2", "NAXIS1  =                16384",
                               "NAXIS2  =                32768", "BZERO   =                32768", "END"};
        for (int i = 0; i < 7; ++i)
            head.replace(80 * i, qsizetype(std::strlen(cards[i])), cards[i]);
    }
    QByteArray blob = testsupport::gzipBomb(head, gigabytes << 30);
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
        clear.close();
    }
    const qint64 before = residentMegabytes("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    auto image = std::make_unique<Image>(blob, QStringLiteral(".fits.gz"));
    image->setBlackPoint(image->autoBlackPoint());
    image->setWhitePoint(image->autoWhitePoint());
    const bool picture = !image->stretchedImage().isNull();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const qint64 kept = residentMegabytes("VmRSS:");
    const qint64 peak = residentMegabytes("VmHWM:");
    image.reset();
    const qint64 after = residentMegabytes("VmRSS:");
    std::printf("%s bomb: %lld KB of gzip for %lld GiB; picture %s; %.2f s\n", kind.constData(),
                qint64(blob.size()) >> 10, gigabytes, picture ? "made" : "refused", seconds);
    std::printf("resident MB: before %lld, peak %lld (+%lld), image kept %lld (+%lld), image gone %lld (+%lld)\n",
                before, peak, peak - before, kept, kept - before, after, after - before);
    return 0;
}
