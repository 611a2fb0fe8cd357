// tst_GpuStretch.cpp: the OpenCL kernel "stretch" on PoCL against the processor path,
// and the Image's choice between them. Each case runs in its own process (see
// CMakeLists): the OpenCL device and the pipeline are made once per process.
#include "Defaults.h"
#include "GpuStretch.h"
#include "Image.h"
#include "ImageTestSupport.h"
#include "SettingsStore.h"
#include "Stretch.h"

#include <QtTest>

#include <random>
#include <thread>

namespace {

// Checks that the OpenCL "stretch" kernel writes the same packed RGB bytes as
// images::stretchPixels for every depth, frame size, Bayer code, alpha order, black and white
// point and highlight setting. It also checks that Image uses the shared pipeline only when the
// useGPU setting and an OpenCL platform allow it. The helpers build seeded random samples and
// Bayer FITS frames, and flatten a QImage into packed RGB rows. checkImageAgainstProcessor
// stretches three Bayer frames twice each against the processor result. It then checks whether
// StretchPipeline::shared() exists and, if it does, that it counted exactly those runs. The useGPU
// setting is set in initTestCase, and some cases change it before they stretch.
QByteArray randomPixels(qint64 bytes, bool wide, uint seed)
{
    // A fixed seed makes each case's samples the same on every run, so a failing combination can
    // be repeated.
    std::mt19937 random(seed);
    QByteArray out(bytes, Qt::Uninitialized);
    for (qint64 i = 0; i < bytes; ++i)
        out[i] = char(random());
    // Saturated samples, so the overexposure colour is exercised.
    for (qint64 i = 0; i + 1 < bytes; i += 37) {
        out[i] = '\xff';
        if (wide)
            out[i + 1] = '\xff';
    }
    return out;
}

QByteArray processorStretch(const images::StretchInput &input)
{
    // The reference is three bytes per pixel with no row padding, the same layout as the GPU
    // output buffer.
    QByteArray out(3 * input.width * input.height, '\0');
    images::stretchPixels(input, reinterpret_cast<uchar *>(out.data()), 1);
    return out;
}

QByteArray rgbBytes(const QImage &picture)
{
    QByteArray out;
    // Only the first 3 × width bytes of each scanline are copied, so any padding at the end of a
    // QImage row is dropped and the result can be compared with the packed processor output.
    for (int y = 0; y < picture.height(); ++y)
        out.append(reinterpret_cast<const char *>(picture.constScanLine(y)), 3 * picture.width());
    return out;
}

// An image of every layout that the stretch handles, with its processor result.
struct Case
{
    // The encoded FITS file that Image is built from.
    QByteArray blob;
    // bayerFits leaves this default-constructed; callers fill in a StretchInput from the decoded
    // Image instead.
    images::StretchInput input;
};

Case bayerFits(int width, int height, const char *pattern, uint seed)
{
    // Two bytes per pixel, because the frame is written as unsigned 16-bit samples.
    const QByteArray pixels = randomPixels(2 * width * height, true, seed);
    const QByteArray blob = testsupport::makeFits([&](fitsfile *f, int *status) {
        testsupport::writeImage(f, USHORT_IMG, {width, height}, TUSHORT, pixels.constData(), status);
        // The BAYERPAT card is the only source of the mosaic layout, so Image must find the
        // pattern there.
        ffpkys(f, "BAYERPAT", pattern, nullptr, status);
    });
    return {blob, {}};
}

} // namespace

class tst_GpuStretch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void kernelMatchesProcessor();
    void imageStretchesOnGpu();
    void imagesOnManyThreadsShareOnePipeline();
    void gpuSwitchedOffBySetting();
    void processorPlatformLeftAloneByDefault();
    void noOpenClPlatform();

private:
    void checkImageAgainstProcessor(bool expectGpu);
};

void tst_GpuStretch::initTestCase()
{
    images::registerImageRepresentations();
    testsupport::registerTestRep();
    // PoCL's device is the processor, which OpenCL uses only when told to.
    userDefaults().setValue(QStringLiteral("useGPU"), true);
}

void tst_GpuStretch::kernelMatchesProcessor()
{
    // shared() returns null when no OpenCL device is usable. Calling it a second time must return
    // the same object, because it is made only once per process.
    images::StretchPipeline *pipeline = images::StretchPipeline::shared();
    QVERIFY2(pipeline, "no OpenCL pipeline: is pocl-opencl-icd installed?");
    QCOMPARE(images::StretchPipeline::shared(), pipeline);
    // The pairs cover a normal span, the full 16-bit span, black equal to white, black above
    // white, values beyond the sample range, and a one-count span.
    const std::pair<qint64, qint64> points[] = {{0, 256},     {0, 65536}, {100, 356},    {500, 500},
                                                {600, 100},   {-1000, 70000}, {39424, 40448}, {7, 8}};
    const std::pair<int, int> sizes[] = {{1, 1}, {3, 2}, {2, 5}, {17, 9}, {130, 67}, {1000, 3}};
    int checked = 0;
    uint seed = 1;
    for (int depth : {8, 16, 24, 32, 48, 64}) {
        const bool wide = depth == 16 || depth == 48 || depth == 64;
        for (auto [width, height] : sizes) {
            const QByteArray pixels = randomPixels(qint64(width) * height * depth / 8, wide, seed++);
            // Only single-channel depths (8 and 16 bits) are mosaics, so only they are run with
            // Bayer codes 0, 1, 16 and 17 besides 255, the code for no pattern.
            const bool gray = depth == 8 || depth == 16;
            for (int debayer : gray ? std::vector<int>{255, 0, 1, 16, 17} : std::vector<int>{255}) {
                // The alpha channel's position matters only for the 32- and 64-bit layouts, which
                // are the only ones with four channels.
                for (bool alphaFirst : depth == 32 || depth == 64 ? std::vector<bool>{false, true}
                                                                  : std::vector<bool>{false}) {
                    QByteArray gpu(3 * width * height, '\0');
                    // One set of device buffers is made for each pixel layout and reused for all
                    // 16 point and highlight runs that follow.
                    auto buffers = pipeline->createBuffers(reinterpret_cast<const uchar *>(pixels.constData()),
                                                           pixels.size(), reinterpret_cast<uchar *>(gpu.data()),
                                                           gpu.size());
                    QVERIFY(buffers);
                    for (auto [black, white] : points) {
                        for (bool highlight : {true, false}) {
                            images::StretchInput input;
                            input.pixels = reinterpret_cast<const uchar *>(pixels.constData());
                            input.width = width;
                            input.height = height;
                            input.bitsPerPixel = depth;
                            input.alphaFirst = alphaFirst;
                            input.blackPoint = black;
                            input.whitePoint = white;
                            input.debayer = debayer;
                            input.highlightOverexposure = highlight;
                            // Filling with 0x5a before each run makes any byte the kernel leaves
                            // unwritten differ from the processor result.
                            gpu.fill('\x5a');
                            QVERIFY(pipeline->run(*buffers, input));
                            if (gpu != processorStretch(input))
                                QFAIL(qPrintable(QStringLiteral("%1 bits %2x%3 code %4 alpha first %5 points %6..%7 "
                                                                "highlight %8")
                                                     .arg(depth).arg(width).arg(height).arg(debayer).arg(alphaFirst)
                                                     .arg(black).arg(white).arg(highlight)));
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    // The inner count per layout is 8 point pairs × 2 highlight settings. Per size the layouts add
    // up to 5 + 5 + 1 + 2 + 1 + 2 = 16 (8 and 16 bits with five codes, 32 and 64 bits with two
    // alpha orders). Over 6 sizes that gives 6 × 16 × 16 = 1536 runs.
    QCOMPARE(checked, 6 * 8 * 2 * (5 + 5 + 1 + 2 + 1 + 2));
}

void tst_GpuStretch::checkImageAgainstProcessor(bool expectGpu)
{
    // Runs are counted from before this check, so earlier stretches in the same process do not
    // matter; with no pipeline the baseline is 0.
    const quint64 runsBefore = images::StretchPipeline::shared() ? images::StretchPipeline::shared()->completedRuns() : 0;
    // The sizes include 33 × 17, an odd width and height, so half-covered 2 × 2 Bayer cells at the
    // edges are checked.
    const Case cases[] = {bayerFits(64, 48, "RGGB", 11), bayerFits(33, 17, "GBRG", 12), bayerFits(40, 40, "BGGR", 13)};
    for (const Case &c : cases) {
        Image image(c.blob, QStringLiteral(".fits"));
        QVERIFY(image.hasBayerpat());
        image.setBlackPoint(image.autoBlackPoint());
        image.setWhitePoint(image.autoWhitePoint());
        const QImage picture = image.stretchedImage();
        QVERIFY(!picture.isNull());
        images::StretchInput input;
        // The reference reads the image's own decoded bitmap and settings, so the picture must
        // match it byte for byte.
        input.pixels = image.originalImageRep()->bitmapData();
        input.width = image.width();
        input.height = image.height();
        input.bitsPerPixel = int(image.bitsPerPixel());
        input.blackPoint = image.blackPoint();
        input.whitePoint = image.whitePoint();
        input.debayer = int(image.debayer());
        QCOMPARE(rgbBytes(picture), processorStretch(input));
        // A new black point gives a new picture, and the earlier one follows it.
        image.setBlackPoint(image.autoBlackPoint() + 2000);
        const QImage again = image.stretchedImage();
        input.blackPoint = image.blackPoint();
        QCOMPARE(rgbBytes(again), processorStretch(input));
        QCOMPARE(rgbBytes(picture), rgbBytes(again));
    }
    images::StretchPipeline *pipeline = images::StretchPipeline::shared();
    QCOMPARE(bool(pipeline), expectGpu);
    // Two stretches for each of the three frames make 6 pipeline runs.
    if (pipeline)
        QCOMPARE(pipeline->completedRuns(), runsBefore + 6);
}

void tst_GpuStretch::imageStretchesOnGpu()
{
    checkImageAgainstProcessor(true);
    // A real file: the INDI CCD simulator's Bayer frame, 'RGGB    ' as written.
    Image image(testsupport::readFixture("fits/ccd-simulator-bayer.fits"), QStringLiteral(".fits"));
    // The fixture's BAYERPAT is blank-padded, and the padded 'RGGB' must still give code 0.
    QCOMPARE(image.debayer(), 0);
    image.setBlackPoint(0);
    image.setWhitePoint(16);
    QVERIFY(!image.stretchedImage().isNull());
}

void tst_GpuStretch::imagesOnManyThreadsShareOnePipeline()
{
    std::vector<std::unique_ptr<Image>> images;
    for (int i = 0; i < 8; ++i)
        images.push_back(std::make_unique<Image>(bayerFits(96 + i, 64, i % 2 ? "RGGB" : "GRBG", uint(20 + i)).blob,
                                                 QStringLiteral(".fits")));
    std::vector<QImage> pictures(images.size());
    std::vector<images::StretchPipeline *> pipelines(images.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < images.size(); ++i)
        threads.emplace_back([&, i] {
            // All threads call shared() at once, and every one must get the same non-null
            // pipeline.
            pipelines[i] = images::StretchPipeline::shared();
            images[i]->setWhitePoint(4096);
            pictures[i] = images[i]->stretchedImage();
        });
    for (std::thread &thread : threads)
        thread.join();
    for (size_t i = 0; i < images.size(); ++i) {
        QVERIFY(pipelines[i]);
        QCOMPARE(pipelines[i], pipelines[0]);
        images::StretchInput input;
        input.pixels = images[i]->originalImageRep()->bitmapData();
        input.width = images[i]->width();
        input.height = images[i]->height();
        // bayerFits always writes 16-bit samples; the black point stays at its default, as it does
        // in the threads.
        input.bitsPerPixel = 16;
        input.whitePoint = 4096;
        input.debayer = int(images[i]->debayer());
        QCOMPARE(rgbBytes(pictures[i]), processorStretch(input));
    }
}

void tst_GpuStretch::gpuSwitchedOffBySetting()
{
    // With useGPU false, no pipeline may exist after the images are stretched, and the pictures
    // must still match the processor result.
    userDefaults().setValue(QStringLiteral("useGPU"), false);
    checkImageAgainstProcessor(false);
}

void tst_GpuStretch::processorPlatformLeftAloneByDefault()
{
    // With no useGPU value stored, the PoCL device, which is the processor, is not used, so no
    // pipeline appears.
    userDefaults().remove(QStringLiteral("useGPU"));
    checkImageAgainstProcessor(false);
}

void tst_GpuStretch::noOpenClPlatform()
{
    // The ICD loader finds no vendor in an empty folder: a machine without OpenCL.
    const QTemporaryDir empty;
    // The variable is set before anything asks for the pipeline, so the ICD loader searches only
    // the empty folder.
    qputenv("OCL_ICD_VENDORS", empty.path().toLocal8Bit());
    checkImageAgainstProcessor(false);
}

QTEST_MAIN(tst_GpuStretch)
#include "tst_GpuStretch.moc"
