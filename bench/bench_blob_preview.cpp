// 20 frames of 6000 x 4000 (16-bit Bayer FITS, 48 MB each) arriving one every 200 ms on a
// BLOB property whose preview is shown, beside the anchor: the same frames arriving into
// the bare model with one delegate that only counts. Measured: the longest stall of the
// main thread (the largest gap between the ticks of a 1 ms timer) from the first frame
// until the preview shows the last one (the anchor: until the last update has been
// handled), and the time that took. Each side runs in a process of its own with a cold
// OpenCL cache (the bus client starts once per process, the stretch program is built once
// per process): the program runs itself with "anchor" and "preview". With BENCH_TRACE
// set, each side also prints every stall over 30 ms and when it ended.
#include "BLOBPreview.h"
#include "CountingController.h"
#include "Dispatch.h"
#include "ElidedLabel.h"
#include "EventLoopWait.h"
#include "Image.h"
#include "ImageDecoders.h"
#include "ImageView.h"
#include "PropertyWidgetTestSupport.h"
#include "SideBySide.h"
#include "TestDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

using testsupport::TestDevice;

namespace {

constexpr int kFrames = 20;
constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
constexpr int kDistinctFrames = 3;
constexpr auto kInterval = std::chrono::milliseconds(200);
const char *const kDevice = "Bench Camera";

// A 16-bit RGGB mosaic (BZERO 32768) of a star field: sky with noise, a few hundred stars.
QByteArray makeFrame(unsigned seed)
{
    QByteArray header;
    const auto card = [&header](const QByteArray &text) { header.append(text.leftJustified(80, ' ', true)); };
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    card("NAXIS1  = " + QByteArray::number(kWidth).rightJustified(20));
    card("NAXIS2  = " + QByteArray::number(kHeight).rightJustified(20));
    card("BZERO   =                32768");
    card("BSCALE  =                    1");
    card("BAYERPAT= 'RGGB'");
    card("END");
    header.append(QByteArray((2880 - header.size() % 2880) % 2880, ' '));

    std::vector<quint16> pixels(size_t(kWidth) * kHeight);
    unsigned state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int site = (x & 1) + 2 * (y & 1); // 0 red, 3 blue
            const int sky = 1500 + 600 * y / kHeight + int(next() % 200);
            pixels[size_t(y) * kWidth + x] = quint16(site == 0 ? sky * 5 / 4 : site == 3 ? sky * 3 / 4 : sky);
        }
    }
    for (int star = 0; star < 400; ++star) {
        const int cx = 4 + int(next() % (kWidth - 8)), cy = 4 + int(next() % (kHeight - 8));
        const double peak = 3000 + double(next() % 50000);
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                quint16 &p = pixels[size_t(cy + dy) * kWidth + (cx + dx)];
                p = quint16(std::min(65535.0, p + peak * std::exp(-(dx * dx + dy * dy) / 2.0)));
            }
    }
    QByteArray data(qsizetype(pixels.size()) * 2, '\0');
    for (size_t i = 0; i < pixels.size(); ++i)
        qToBigEndian(qint16(int(pixels[i]) - 32768), data.data() + i * 2);
    data.append(QByteArray((2880 - data.size() % 2880) % 2880, '\0'));
    return header + data;
}

QString frameName(int i)
{
    return QStringLiteral("frame-%1.fits").arg(i, 2, 10, QLatin1Char('0'));
}

int runSide(bool preview)
{
    dispatch::initMainQueue();
    images::registerImageRepresentations();
    if (preview)
        Image::prepareStretchInBackground(); // as the application does at launch
    std::vector<QByteArray> frames;
    for (int i = 0; i < kDistinctFrames; ++i)
        frames.push_back(makeFrame(unsigned(17 + i)));

    CountingController counter;
    WidgetRefresher refresher;
    auto *model = new OSTRAX; // never deleted, like the application's
    counter.setOstrax(model);
    if (preview)
        refresher.setOstrax(model);
    model->start(false, false);

    TestDevice device(kDevice);
    if (!device.attach())
        return 1;
    ostrax_property *record = device.blob("CCD1", "Image", 1);
    ostrax_init_blob_item(&record->items[0], "CCD1", "Image");
    ostrax_define_property(device.device(), record, nullptr);
    if (!testsupport::processEventsUntil([&] { return counter.defined >= 1; }, 10000, testsupport::EventWait::Spinning))
        return 1;
    const OSTRAX::PropertyPtr property = model->devices.value(QString::fromLatin1(kDevice))->properties.value("CCD1");
    std::atomic<bool> enabled = false;
    runInBackground([&] { model->enableBLOB(property, true, [&] { enabled = true; }); });
    if (!testsupport::processEventsUntil([&] { return enabled.load(); }, 10000, testsupport::EventWait::Spinning))
        return 1;

    TestHost host;
    PropertyWidget *widget = nullptr;
    widgets::ImageView *view = nullptr;
    if (preview) {
        host.show();
        widget = host.make(model, WidgetRefresher::widgetName(property));
        widget->buildControls(property);
        refresher.widgets.push_back(widget);
        host.layoutWidgets();
        view = qobject_cast<widgets::ImageView *>(widget->values.value("CCD1").data());
        if (!view)
            return 1;
    }
    const auto *fileName = preview ? qobject_cast<widgets::ElidedLabel *>(widget->textField.data()) : nullptr;
    const QString lastName = frameName(kFrames);

    qint64 longest = 0;
    QElapsedTimer clock, sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        if (qEnvironmentVariableIsSet("BENCH_TRACE") && sinceTick.nsecsElapsed() > 30000000)
            std::fprintf(stderr, "stall %.1f ms ending at %lld ms\n", sinceTick.nsecsElapsed() / 1e6, clock.elapsed());
        sinceTick.restart();
    });
    sinceTick.start();
    clock.start();
    ticker.start(1);
    std::thread camera([&] {
        for (int i = 1; i <= kFrames; ++i) {
            const auto due = std::chrono::steady_clock::now() + kInterval;
            const QByteArray &frame = frames[size_t(i) % frames.size()];
            ostrax_set_blob_value(&record->items[0], frame.constData(), uint64_t(frame.size()), ".fits");
            // Inline bytes; the URL only names the frame, which the preview shows.
            const QByteArray url = "http://127.0.0.1:9/" + frameName(i).toLatin1();
            std::strncpy(record->items[0].blob.url, url.constData(), sizeof record->items[0].blob.url - 1);
            record->state = OSTRAX_STATE_OK;
            ostrax_update_property(device.device(), record, nullptr);
            std::this_thread::sleep_until(due);
        }
    });
    const bool done = testsupport::processEventsUntil(
        [&] {
            if (counter.changed < kFrames)
                return false;
            return !preview
                   || (fileName->text() == lastName && view->hasImage() && !view->isPictureJobRunning());
        },
        600000, testsupport::EventWait::Spinning);
    const qint64 total = clock.elapsed();
    ticker.stop();
    camera.join();
    if (!done)
        return 1;
    std::printf("%s %.1f %lld\n", preview ? "preview" : "anchor", double(longest) / 1e6, total);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    return bench::sideBySideMain(argc, argv, "preview", 3, 900000, runSide, [](const bench::SideFields &fields) {
        double stall[2] = {0, 0};
        qint64 total[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            stall[side] = fields[side][1].toDouble();
            total[side] = fields[side][2].toLongLong();
        }
        std::printf("%d frames of %d x %d (16-bit Bayer FITS), one every %lld ms, into a shown BLOB preview:\n",
                    kFrames, kWidth, kHeight, qint64(kInterval.count()));
        std::printf("  longest main-thread stall: anchor %.1f ms, preview %.1f ms, %.1f ms beyond the anchor\n",
                    stall[0], stall[1], stall[1] - stall[0]);
        std::printf("  last frame shown after: anchor %lld ms, preview %lld ms\n", total[0], total[1]);
        return 0;
    });
}
