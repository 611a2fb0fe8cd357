// bench_ImagePipeline: a 6000 × 4000 16-bit Bayer FITS frame through decode, statistics
// and histogram, debayer and stretch, on the processor (one thread and all cores) and
// with OpenCL, plus a memcpy of the same bytes as the bandwidth floor; and a 4096 × 4096
// 32-bit float frame end to end. Prints one "name seconds" line per stage (the median of
// several runs) and the process's peak resident memory ("rss_<mode> bytes") for
// bench/run_image_bench.sh, which sets them beside the numpy/astropy and siril-cli anchors.
//
// Usage: bench_ImagePipeline stages|end-to-end|float INPUT.fits [runs] [RGB-OUT] [LABEL]
// (the input is made when missing; end-to-end and float write their picture's RGB bytes
// to RGB-OUT; LABEL names the end-to-end figure, else it says whether OpenCL ran)
#include "FITSImageRep.h"
#include "GpuStretch.h"
#include "GzipData.h"
#include "Gzip.h"
#include "Image.h"
#include "ImageDecoders.h"
#include "ParallelBands.h"
#include "Stretch.h"

#include <QCoreApplication>
#include <QImage>
#include <QElapsedTimer>
#include <QFile>

#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr long Width = 6000;
constexpr long Height = 4000;

// A star field with sky glow and noise under an RGGB mosaic, unsigned 16-bit with
// BZERO 32768 and the Bayer card written verbatim, unpadded, as some cameras do.
bool makeInput(const QString &path)
{
    std::vector<quint16> pixels(size_t(Width * Height));
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 40.0);
    const double gain[4] = {0.9, 1.0, 1.0, 0.7}; // R, G, G, B sites
    for (long y = 0; y < Height; ++y)
        for (long x = 0; x < Width; ++x)
            pixels[size_t(y * Width + x)] =
                quint16(std::clamp(1200.0 * gain[(y & 1) * 2 + (x & 1)] + noise(random), 0.0, 65535.0));
    std::uniform_real_distribution<double> where(0.0, 1.0);
    for (int star = 0; star < 4000; ++star) {
        const double cx = where(random) * Width, cy = where(random) * Height;
        const double peak = 60000.0 * std::pow(where(random), 6.0) + 500.0;
        for (long y = long(cy) - 6; y <= long(cy) + 6; ++y)
            for (long x = long(cx) - 6; x <= long(cx) + 6; ++x) {
                if (x < 0 || y < 0 || x >= Width || y >= Height)
                    continue;
                const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                quint16 &p = pixels[size_t(y * Width + x)];
                p = quint16(std::min(65535.0, p + peak * std::exp(-r2 / 3.0)));
            }
    }
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = "!" + QFile::encodeName(path);
    long axes[2] = {Width, Height};
    ffinit(&file, name.constData(), &status);
    ffcrim(file, USHORT_IMG, 2, axes, &status);
    ffprec(file, "BAYERPAT= 'RGGB'", &status);
    ffppr(file, TUSHORT, 1, Width * Height, pixels.data(), &status);
    ffclos(file, &status);
    return status == 0;
}

constexpr long FloatSide = 4096;

// A star field over sky glow and noise as a stacking program writes it: 32-bit floats in
// sample units, with a border of NaN where no frame contributed.
bool makeFloatInput(const QString &path)
{
    std::vector<float> pixels(size_t(FloatSide * FloatSide));
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 25.0f);
    for (long y = 0; y < FloatSide; ++y)
        for (long x = 0; x < FloatSide; ++x)
            pixels[size_t(y * FloatSide + x)] =
                x < 8 || y < 8 ? std::numeric_limits<float>::quiet_NaN() : 1500.0f + 0.01f * float(x) + noise(random);
    std::uniform_real_distribution<double> where(0.0, 1.0);
    for (int star = 0; star < 3000; ++star) {
        const double cx = where(random) * FloatSide, cy = where(random) * FloatSide;
        const double peak = 50000.0 * std::pow(where(random), 5.0) + 300.0;
        for (long y = std::max(8L, long(cy) - 6); y <= std::min(FloatSide - 1, long(cy) + 6); ++y)
            for (long x = std::max(8L, long(cx) - 6); x <= std::min(FloatSide - 1, long(cx) + 6); ++x)
                pixels[size_t(y * FloatSide + x)] +=
                    float(peak * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / 3.0));
    }
    fitsfile *file = nullptr;
    int status = 0;
    const QByteArray name = "!" + QFile::encodeName(path);
    long axes[2] = {FloatSide, FloatSide};
    ffinit(&file, name.constData(), &status);
    ffcrim(file, FLOAT_IMG, 2, axes, &status);
    ffppr(file, TFLOAT, 1, FloatSide * FloatSide, pixels.data(), &status);
    ffclos(file, &status);
    return status == 0;
}

// The process's peak resident memory in bytes (VmHWM).
qint64 peakResident()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() << 10;
    return 0;
}

double seconds(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e9; }

// The median of `runs` timings of work().
double median(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(seconds(timer));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

QByteArray gzipFast(const QByteArray &data) { return testsupport::gzipMember(data, 1); }

void report(const char *name, double value) { std::printf("%s %.6f\n", name, value); }

} // namespace

int stages(const QByteArray &data, int runs)
{
    images::registerImageRepresentations();
    const int cores = images::bandThreadCount(Width * Height);
    report("cores", cores);

    // The bandwidth floor: one copy of the pixel bytes.
    const qint64 pixelBytes = Width * Height * 2;
    std::vector<char> copy(static_cast<size_t>(pixelBytes));
    report("memcpy", median(runs, [&] { std::memcpy(copy.data(), data.constData() + 2880, size_t(pixelBytes)); }));

    const QByteArray packed = gzipFast(data);
    report("inflate", median(runs, [&] {
        QByteArray inflated;
        images::inflateGzip(packed, &inflated, images::kDefaultImageMemoryBudget);
    }));

    report("decode", median(runs, [&] { FITSImageRep::initWithData(data); }));
    // Decode plus metadata, Bayer detection and the histogram pass.
    report("image", median(runs, [&] { Image image(data, QStringLiteral(".fits")); }));

    Image image(data, QStringLiteral(".fits"));
    if (!image.hasBayerpat()) {
        std::fprintf(stderr, "the input has no Bayer pattern\n");
        return 1;
    }
    images::StretchInput input;
    input.pixels = image.originalImageRep()->bitmapData();
    input.width = image.width();
    input.height = image.height();
    input.bitsPerPixel = int(image.bitsPerPixel());
    input.blackPoint = image.autoBlackPoint();
    input.whitePoint = image.autoWhitePoint();
    input.debayer = int(image.debayer());
    std::vector<uchar> output(size_t(3 * image.size()));
    report("stretch_cpu_1", median(runs, [&] { images::stretchPixels(input, output.data(), 1); }));
    report("stretch_cpu_n", median(runs, [&] { images::stretchPixels(input, output.data(), cores); }));

    images::StretchPipeline *pipeline = images::StretchPipeline::shared();
    if (pipeline) {
        // The work-group function is built at the first launch of each group shape.
        std::vector<uchar> gpuOutput(output.size() + 4096);
        uchar *aligned = reinterpret_cast<uchar *>((reinterpret_cast<quintptr>(gpuOutput.data()) + 4095) & ~quintptr(4095));
        QElapsedTimer timer;
        timer.start();
        auto buffers = pipeline->createBuffers(input.pixels, image.size() * 2, aligned, qint64(output.size()));
        report("opencl_buffers", seconds(timer));
        timer.restart();
        pipeline->run(*buffers, input);
        report("stretch_opencl_first", seconds(timer));
        report("stretch_opencl", median(runs, [&] { pipeline->run(*buffers, input); }));
        if (std::memcmp(aligned, output.data(), output.size()) != 0) {
            std::fprintf(stderr, "OpenCL and processor pictures differ\n");
            return 1;
        }
    }

    return 0;
}

// End to end through the Image API, as a new BLOB goes: decode, statistics and
// histogram, then the first picture at the automatic points. Whether the stretch runs on
// OpenCL follows the settings ("useGPU"), as in the application.
int endToEnd(const QByteArray &data, int runs, const QString &rgbPath, const QString &label)
{
    images::registerImageRepresentations();
    const QByteArray name = label.isEmpty()
                                ? QByteArray(images::StretchPipeline::shared() ? "end_to_end_opencl" : "end_to_end_cpu")
                                : label.toLatin1();
    QImage picture;
    const double time = median(runs, [&] {
        Image image(data, QStringLiteral(".fits"));
        image.setBlackPoint(image.autoBlackPoint());
        image.setWhitePoint(image.autoWhitePoint());
        picture = image.stretchedImage(); // shares the output bytes: no copy
    });
    report(name.constData(), time);
    std::printf("rss_%s %lld\n", name.constData(), peakResident());
    std::printf("opencl_%s %d\n", name.constData(), images::StretchPipeline::shared() ? 1 : 0);
    if (!rgbPath.isEmpty()) {
        QFile out(rgbPath);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        for (int y = 0; y < picture.height(); ++y)
            out.write(reinterpret_cast<const char *>(picture.constScanLine(y)), 3 * picture.width());
    }
    return 0;
}

// The float frame: its decode alone (read, range, scaling into 16 bits), then end to end.
int floatFrame(const QByteArray &data, int runs, const QString &rgbPath)
{
    images::registerImageRepresentations();
    report("float_decode", median(runs, [&] { FITSImageRep::initWithData(data); }));
    return endToEnd(data, runs, rgbPath, QStringLiteral("float_end_to_end"));
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s stages|end-to-end|float INPUT.fits [runs] [RGB-OUT] [LABEL]\n", argv[0]);
        return 2;
    }
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    const int runs = argc > 3 ? std::max(1, atoi(argv[3])) : 7;
    const bool floating = mode == QLatin1String("float");
    if (!QFile::exists(path) && !(floating ? makeFloatInput(path) : makeInput(path))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    const QByteArray data = file.readAll();
    const QString rgbPath = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QString();
    if (mode == QLatin1String("stages"))
        return stages(data, runs);
    if (floating)
        return floatFrame(data, runs, rgbPath);
    return endToEnd(data, runs, rgbPath, argc > 5 ? QString::fromLocal8Bit(argv[5]) : QString());
}
