// tst_BLOBPreview: the BLOB preview's picture jobs against the real framework. Frames are
// FITS files behind a "GATE" prefix, read by a decoder that notes its thread and holds
// each decode until the test opens its gate, so a decode can be caught while it runs.
// Each function runs in its own process (the model starts once per process).
#include "PropertyWidgetTestSupport.h"

#include "BLOBPreview.h"
#include "ElidedLabel.h"
#include "GzipData.h"
#include "ImageView.h"
#include "TestDevice.h"

#include "Image.h"
#include "ImageDecoders.h"

#include <QPushButton>
#include <QtTest>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>


using testsupport::TestDevice;

namespace {

constexpr int kWait = 60000;

// The decoder of "GATE" frames. A closed gate holds every decode for at most
// kHoldLimit, so a decode wrongly run on the main thread ends the test with a failure
// instead of hanging it.
class Gate
{
public:
    static constexpr auto kHoldLimit = std::chrono::seconds(5);

    void close()
    {
        std::lock_guard guard(m_mutex);
        m_open = false;
    }
    void open()
    {
        {
            std::lock_guard guard(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    int decodes() const
    {
        std::lock_guard guard(m_mutex);
        return int(m_threads.size());
    }
    bool anyDecodeOnThread(std::thread::id thread) const
    {
        std::lock_guard guard(m_mutex);
        return std::find(m_threads.cbegin(), m_threads.cend(), thread) != m_threads.cend();
    }

    images::ImageRepList decode(const QByteArray &data)
    {
        {
            std::unique_lock guard(m_mutex);
            m_threads.push_back(std::this_thread::get_id());
            m_changed.wait_for(guard, kHoldLimit, [this] { return m_open; });
        }
        const std::shared_ptr<const images::PlatformImage> image = images::imageWithData(data.mid(4));
        return image ? image->representations() : images::ImageRepList();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    std::vector<std::thread::id> m_threads;
};

Gate &gate()
{
    static Gate instance;
    return instance;
}

QByteArray gatedFrame(int width, int height, unsigned seed)
{
    return "GATE" + makeStarField(width, height, seed);
}

using testsupport::gzipBomb;

} // namespace

class tst_BLOBPreview : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void refreshDecodesOffTheMainThreadAndShowsTheNewest();
    void twoViewsOfOnePropertyShareOneDecode();
    void dataWithoutAPictureShowsWhyAndLogsIt();

private:
    // A read-only BLOB property of the device, defined and with BLOBs enabled.
    OSTRAX::PropertyPtr defineBlob(TestDevice &device, ostrax_property *&record);
    // A new value of the record's item, with a URL that names it, and the state OK; returns
    // once the model has told its change.
    void publish(TestDevice &device, ostrax_property *record, const QByteArray &frame, const QString &name);
    PropertyWidget *buildWidget(TestHost &host, const OSTRAX::PropertyPtr &property);

    TestBus m_bus;
};

void tst_BLOBPreview::initTestCase()
{
    images::registerImageRepresentations();
    images::registerImageRepClass({QStringLiteral("GateRep"), [](const QByteArray &data) { return data.startsWith("GATE"); },
                                   [](const QByteArray &data) { return gate().decode(data); }});
    m_bus.model();
}

OSTRAX::PropertyPtr tst_BLOBPreview::defineBlob(TestDevice &device, ostrax_property *&record)
{
    record = device.blob("CCD1", "Image", 1);
    ostrax_init_blob_item(&record->items[0], "CCD1", "Image");
    if (ostrax_define_property(device.device(), record, nullptr) != OSTRAX_OK)
        return nullptr;
    const OSTRAX::PropertyPtr property = m_bus.waitForProperty(QString::fromUtf8(device.name()), "CCD1");
    if (!property)
        return nullptr;
    std::atomic<bool> enabled = false;
    runInBackground([&, property] { m_bus.model()->enableBLOB(property, true, [&] { enabled = true; }); });
    if (!testsupport::processEventsUntil([&] { return enabled.load(); }, kWait))
        return nullptr;
    return property;
}

void tst_BLOBPreview::publish(TestDevice &device, ostrax_property *record, const QByteArray &frame,
                              const QString &name)
{
    const QString widgetName = QStringLiteral("CCD1 @ ") + QString::fromUtf8(device.name());
    const int changes = m_bus.refresher.changed.value(widgetName);
    QCOMPARE(ostrax_set_blob_value(&record->items[0], frame.constData(), uint64_t(frame.size()), ".fits"), OSTRAX_OK);
    const QByteArray url = "http://127.0.0.1:9/frames/" + name.toUtf8();
    std::strncpy(record->items[0].blob.url, url.constData(), sizeof record->items[0].blob.url - 1);
    record->state = OSTRAX_STATE_OK;
    QCOMPARE(ostrax_update_property(device.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(m_bus.waitForChanges(widgetName, changes));
}

PropertyWidget *tst_BLOBPreview::buildWidget(TestHost &host, const OSTRAX::PropertyPtr &property)
{
    PropertyWidget *widget = host.make(m_bus.model(), WidgetRefresher::widgetName(property));
    widget->buildControls(property);
    m_bus.refresher.widgets.push_back(widget);
    host.layoutWidgets();
    return widget;
}

void tst_BLOBPreview::refreshDecodesOffTheMainThreadAndShowsTheNewest()
{
    TestDevice device("Gated Camera");
    QVERIFY(device.attach());
    ostrax_property *record = nullptr;
    const OSTRAX::PropertyPtr property = defineBlob(device, record);
    QVERIFY(property);
    TestHost host;
    host.show();
    PropertyWidget *widget = buildWidget(host, property);
    auto *view = qobject_cast<widgets::ImageView *>(widget->values.value("CCD1").data());
    QVERIFY(view);
    QVERIFY(testsupport::processEventsUntil([&] { return !view->isPictureJobRunning(); }, kWait)); // nothing to show yet

    // The first frame's decode is held. Meanwhile the main thread keeps serving a timer.
    gate().close();
    publish(device, record, gatedFrame(41, 30, 1), "frame-1.fits");
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(1);
    QVERIFY(testsupport::processEventsUntil([&] { return gate().decodes() == 1 && ticks >= 20; }, kWait));
    QVERIFY(!gate().anyDecodeOnThread(std::this_thread::get_id()));
    QVERIFY(view->isPictureJobRunning());

    // Four more frames while it is held: only the newest is decoded once the gate opens,
    // and it is the one shown, with its name.
    for (int i = 2; i <= 5; ++i)
        publish(device, record, gatedFrame(40 + i, 30, unsigned(i)), QStringLiteral("frame-%1.fits").arg(i));
    QCOMPARE(gate().decodes(), 1);
    gate().open();
    QVERIFY(testsupport::processEventsUntil(
        [&] { return view->pictureSize() == QSize(45, 30) && !view->isPictureJobRunning(); }, kWait));
    QCOMPARE(gate().decodes(), 2);
    QVERIFY(!gate().anyDecodeOnThread(std::this_thread::get_id()));
    QCOMPARE(qobject_cast<widgets::ElidedLabel *>(widget->textField.data())->text(), QStringLiteral("frame-5.fits"));
    QVERIFY(widget->button3->isEnabled());
    EventJournal::spinNested(50);
    QCOMPARE(view->pictureSize(), QSize(45, 30));
    // The picture is the newest frame's, stretched at its automatic points.
    const std::shared_ptr<Image> shown = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(property->items.value("CCD1"))
                                             ->cachedImage();
    QVERIFY(shown);
    QCOMPARE(shown->width(), 45);
    QCOMPARE(shown->blackPoint(), shown->autoBlackPoint());
    QCOMPARE(view->image().convertToFormat(QImage::Format_RGB32),
             shown->stretchedImage().convertToFormat(QImage::Format_RGB32));
}

void tst_BLOBPreview::twoViewsOfOnePropertyShareOneDecode()
{
    TestDevice device("Shared Camera");
    QVERIFY(device.attach());
    ostrax_property *record = nullptr;
    const OSTRAX::PropertyPtr property = defineBlob(device, record);
    QVERIFY(property);
    auto item = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(property->items.value("CCD1"));
    QVERIFY(item);

    // A job that finds the item's lock taken waits for it, within its limit.
    gate().open();
    publish(device, record, gatedFrame(20, 10, 3), "frame-0.fits");
    const int decodesBefore = gate().decodes();
    {
        std::unique_lock held(item->lock);
        PreviewImage found;
        std::thread waiter([&] { found = previewImage(*item, ".fits", std::chrono::milliseconds(100)); });
        waiter.join();
        QVERIFY(found.busy);
        QVERIFY(!found.image);
        std::atomic<bool> done = false;
        std::thread patient([&] {
            found = previewImage(*item, ".fits", std::chrono::milliseconds(kWait));
            done = true;
        });
        QTest::qWait(50);
        held.unlock();
        QVERIFY(testsupport::processEventsUntil([&] { return done.load(); }, kWait)); // blobData hops to this thread
        patient.join();
        QVERIFY(!found.busy);
        QVERIFY(found.image);
        QCOMPARE(found.image->width(), 20);
    }
    QCOMPARE(gate().decodes(), decodesBefore + 1);

    // Dashboard and control panel show one property: one decodes the new frame, the
    // other waits for it and shows the same picture instead of an empty preview.
    TestHost panel;
    TestHost dashboard(widgets::HostKind::Dashboard);
    panel.show();
    dashboard.show();
    PropertyWidget *first = buildWidget(panel, property);
    PropertyWidget *second = buildWidget(dashboard, property);
    auto *firstView = qobject_cast<widgets::ImageView *>(first->values.value("CCD1").data());
    auto *secondView = qobject_cast<widgets::ImageView *>(second->values.value("CCD1").data());
    QVERIFY(firstView && secondView);
    QVERIFY(testsupport::processEventsUntil(
        [&] { return !firstView->isPictureJobRunning() && !secondView->isPictureJobRunning(); }, kWait));
    QCOMPARE(secondView->pictureSize(), QSize(20, 10));

    gate().close();
    publish(device, record, gatedFrame(36, 24, 4), "frame-1.fits");
    QVERIFY(testsupport::processEventsUntil([&] { return gate().decodes() == decodesBefore + 2; }, kWait));
    EventJournal::spinNested(50); // the other job is waiting for the item meanwhile
    QCOMPARE(firstView->pictureSize(), QSize(20, 10));
    QCOMPARE(secondView->pictureSize(), QSize(20, 10));
    gate().open();
    QVERIFY(testsupport::processEventsUntil(
        [&] {
            return !firstView->isPictureJobRunning() && !secondView->isPictureJobRunning()
                   && firstView->pictureSize() == QSize(36, 24) && secondView->pictureSize() == QSize(36, 24);
        },
        kWait));
    QCOMPARE(gate().decodes(), decodesBefore + 2);
    QCOMPARE(firstView->image(), secondView->image());
    for (PropertyWidget *widget : {first, second}) {
        QCOMPARE(qobject_cast<widgets::ElidedLabel *>(widget->textField.data())->text(), QStringLiteral("frame-1.fits"));
        QVERIFY(widget->button3->isEnabled());
    }
}

void tst_BLOBPreview::dataWithoutAPictureShowsWhyAndLogsIt()
{
    TestDevice device("Broken Camera");
    QVERIFY(device.attach());
    ostrax_property *record = nullptr;
    const OSTRAX::PropertyPtr property = defineBlob(device, record);
    QVERIFY(property);
    TestHost host;
    host.show();
    PropertyWidget *widget = buildWidget(host, property);
    auto *view = qobject_cast<widgets::ImageView *>(widget->values.value("CCD1").data());
    QVERIFY(view);
    const auto logged = [this](const QString &fragment) {
        for (const auto &[text, color] : m_bus.refresher.messages)
            if (text.contains(fragment) && color == LogColor::SystemRed)
                return true;
        return false;
    };

    // A frame cut short: the view says why, and so does the message log, in red.
    const QByteArray frame = makeStarField(40, 30);
    publish(device, record, frame.left(frame.size() - 2000), "short.fits");
    QVERIFY(testsupport::processEventsUntil([&] { return view->message().contains(QLatin1String("promises")); }, kWait));
    QVERIFY(!view->hasImage());
    QVERIFY2(view->message().startsWith(QLatin1String("FITS: HDU 1 promises")), qPrintable(view->message()));
    QVERIFY(testsupport::processEventsUntil(
        [&] { return logged(QStringLiteral("CCD1 @ Broken Camera: no picture: FITS: HDU 1 promises")); }, kWait));

    // A megabyte of gzip whose header promises 16384 x 32768 pixels over a gigabyte of
    // zeros: refused after its header, with the reason in the view and the log.
    QByteArray header(2880, ' ');
    const char *cards[] = {"SIMPLE  =                    T", "BITPIX  =                   16",
                           "NAXIS   =                    2", "NAXIS1  =                16384",
                           "NAXIS2  =                32768", "END"};
    for (int i = 0; i < 6; ++i)
        header.replace(80 * i, qsizetype(std::strlen(cards[i])), cards[i]);
    publish(device, record, gzipBomb(header, qint64(1) << 30), "bomb.fits.gz");
    QVERIFY(testsupport::processEventsUntil([&] { return view->message().startsWith(QLatin1String("gzip: ")); }, kWait));
    QVERIFY2(view->message().contains(QLatin1String("16384 x 32768 pixels need")), qPrintable(view->message()));
    QVERIFY(testsupport::processEventsUntil([&] { return logged(QStringLiteral("16384 x 32768 pixels need")); }, kWait));
    const auto item = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(property->items.value("CCD1"));
    QVERIFY(item->cachedImage());
    QVERIFY(item->cachedImage()->data().size() < 2 << 20); // the refused bytes are not kept

    // The next good frame replaces the text with its picture.
    publish(device, record, makeStarField(32, 20, 7), "good.fits");
    QVERIFY(testsupport::processEventsUntil([&] { return view->pictureSize() == QSize(32, 20); }, kWait));
    QVERIFY(view->message().isEmpty());
}

QTEST_MAIN(tst_BLOBPreview)
#include "tst_BLOBPreview.moc"
