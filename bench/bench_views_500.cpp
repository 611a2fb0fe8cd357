// 500 properties defined at once by one device, with the control panel showing their
// group and 100 of them pinned in the dashboard, beside the anchor: the same burst into
// the bare model with one delegate that only counts. Measured: the longest stall of the
// main thread (the largest gap between the ticks of a 1 ms timer) from the first
// definition until the last one has been handled, and the time that took. Each side runs
// in a process of its own (the bus client starts once per process): the program runs
// itself with "anchor" and "views".
#include "AppComposition.h"
#include "CtrlPanelController.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "FakeSpeaker.h"
#include "MainWindow.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "SettingsStore.h"
#include "SideBySide.h"
#include "TestDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <thread>

namespace {

constexpr int kCount = 500;
constexpr int kPinned = 100;
const char *const kDevice = "Bench Device";

class Counter : public OSTRAXController
{
public:
    void propertyDefined(const OSTRAX::PropertyPtr &) override { ++defined; }
    int defined = 0;
};

QString propertyName(int i)
{
    return QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0'));
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

int runSide(bool views)
{
    dispatch::initMainQueue();
    Counter counter;
    AppComposition *root = nullptr;
    OSTRAX *model = nullptr;
    if (views) {
        // A workspace with the first 100 properties pinned, as an earlier run left it.
        QVariantList names;
        for (int i = 0; i < kPinned; ++i)
            names.append(propertyName(i) + QStringLiteral(" @ ") + QString::fromLatin1(kDevice));
        userDefaults().setValue(QStringLiteral("workspace_1"), names);
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams);
        model = root->model;
        root->mainWindow->resize(1600, 1000);
        root->mainWindow->show();
        root->ctrlPanelController->show();
    } else {
        model = new OSTRAX;
    }
    counter.setOstrax(model);
    model->start(false, false);

    TestDevice device(kDevice);
    if (!device.attach())
        return 1;
    std::vector<ostrax_property *> records;
    for (int i = 0; i < kCount; ++i) {
        ostrax_property *record = device.number(qPrintable(propertyName(i)), "Main", 2);
        ostrax_init_number_item(&record->items[0], "VALUE", "Value", "%g", 0, 100, 1, i);
        ostrax_init_number_item(&record->items[1], "LIMIT", "Limit", "%g", 0, 100, 1, 50);
        records.push_back(record);
    }
    // The first property, so that the panel can show its group before the burst.
    ostrax_define_property(device.device(), records[0], nullptr);
    if (!waitUntil([&] { return counter.defined >= 1; }, 10000))
        return 1;
    if (views) {
        PropertiesOutline *outline = root->ctrlPanelController->outline();
        const OSTRAX::DevicePtr d = model->devices.value(QString::fromLatin1(kDevice));
        root->controlPanel.outlineView->selectionModel()->select(outline->indexOfObject(d->groups.value("Main").get()),
                                                                 QItemSelectionModel::ClearAndSelect);
    }

    qint64 longest = 0;
    QElapsedTimer clock, sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    sinceTick.start();
    clock.start();
    ticker.start(1);
    std::thread burst([&] {
        for (int i = 1; i < kCount; ++i)
            ostrax_define_property(device.device(), records[size_t(i)], nullptr);
    });
    const bool done = waitUntil([&] { return counter.defined >= kCount; }, 300000);
    const qint64 total = clock.elapsed();
    ticker.stop();
    burst.join();
    if (!done)
        return 1;
    if (views && (int(root->controlPanel.view->widgetList().size()) != kCount
                  || int(root->dashboardView->widgetList().size()) != kPinned))
        return 1;
    std::printf("%s %.1f %lld\n", views ? "views" : "anchor", double(longest) / 1e6, total);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return runSide(QByteArray(argv[1]) == "views");
    }
    QCoreApplication app(argc, argv);
    const auto fields = bench::runBothSides("views", 3, 600000);
    if (!fields)
        return 1;
    double stall[2] = {0, 0};
    qint64 total[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        stall[side] = (*fields)[side][1].toDouble();
        total[side] = (*fields)[side][2].toLongLong();
    }
    std::printf("500 properties at once (control panel showing their group, %d pinned):\n", kPinned);
    std::printf("  longest main-thread stall: anchor %.1f ms, views %.1f ms, ratio %.1f\n", stall[0], stall[1],
                stall[1] / std::max(stall[0], 0.1));
    std::printf("  all handled after: anchor %lld ms, views %lld ms, ratio %.1f\n", total[0], total[1],
                double(total[1]) / double(std::max<qint64>(total[0], 1)));
    return 0;
}
