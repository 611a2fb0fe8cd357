// 1,000 properties defined at once by one device, with the control panel showing their
// group and 100 of them pinned in the dashboard; then 1,000 updates a second spread over
// the 100 pinned properties. Beside the anchor: the same bursts into the bare model with
// one delegate that only counts. Each side runs in a process of its own (the bus client
// starts once per process): the program runs itself with "anchor" and "views", five times
// each in turn, and reports the medians.
//
// Measured on the main thread, by its own CPU clock (the machine is shared, so wall time
// alone would count other people's work):
// - definitions: main-thread CPU time from the first definition until every widget is
//   built, laid out and painted, the wall time that took, and the longest stall (the
//   largest gap between the ticks of a 1 ms timer);
// - updates: main-thread CPU time over wall time while the updates come in, and the
//   longest stall, as the lateness of a 10 ms timer (a 1 ms one would cost the bare model
//   as much as its own work and blur the ratio).
#include "AppComposition.h"
#include "CtrlPanelController.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "EventLoopWait.h"
#include "FakeSpeaker.h"
#include "MainWindow.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "ItemValues.h"
#include "PropertyWidget.h"
#include "SettingsStore.h"
#include "SideBySide.h"
#include "TestDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

using testsupport::TestDevice;

namespace {

constexpr int kCount = 1000;
constexpr int kPinned = 100;
constexpr int kUpdatesPerSecond = 1000;
constexpr int kUpdateSeconds = 4;
constexpr qint64 kSlowTickNs = 10000000;
// Pairs of runs, each side in turn; the figures are their medians.
constexpr int kRounds = 9;
const char *const kDevice = "Bench Device";

// The calling thread's CPU time, in nanoseconds.
qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class Counter : public OSTRAXController
{
public:
    void propertyDefined(const OSTRAX::PropertyPtr &) override { ++defined; }
    void propertyChanged(const OSTRAX::PropertyPtr &property) override
    {
        ++changed;
        // The last round of updates writes a value no earlier one did.
        const OSTRAX::ItemPtr item = property->items.value(QStringLiteral("VALUE"));
        if (item && widgets::numberValue(*item) >= kFinal)
            finals.insert(property->name);
    }
    static constexpr double kFinal = 1e6;
    int defined = 0;
    long changed = 0;
    QSet<QString> finals;
};

QString propertyName(int i)
{
    return QStringLiteral("P%1").arg(i, 4, 10, QLatin1Char('0'));
}

bool allBuilt(const PropertiesView *view, int count)
{
    const std::vector<PropertyWidget *> list = view->widgetList();
    if (int(list.size()) != count || view->isLayoutPending())
        return false;
    return std::all_of(list.cbegin(), list.cend(), [](const PropertyWidget *w) { return bool(w->property); });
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
        ostrax_init_number_item(&record->items[0], "VALUE", "Value", "%g", 0, 2e6, 1, i);
        ostrax_init_number_item(&record->items[1], "LIMIT", "Limit", "%g", 0, 100, 1, 50);
        records.push_back(record);
    }
    // The first property, so that the panel can show its group before the burst.
    ostrax_define_property(device.device(), records[0], nullptr);
    if (!testsupport::processEventsUntil([&] { return counter.defined >= 1; }, 10000))
        return 1;
    if (views) {
        PropertiesOutline *outline = root->ctrlPanelController->outline();
        const OSTRAX::DevicePtr d = model->devices.value(QString::fromLatin1(kDevice));
        root->controlPanel.outlineView->selectionModel()->select(outline->indexOfObject(d->groups.value("Main").get()),
                                                                 QItemSelectionModel::ClearAndSelect);
    }
    if (!testsupport::processEventsUntil([&] { return !views || allBuilt(root->controlPanel.view, 1); }, 10000))
        return 1;

    // ---- definitions ----
    qint64 longest = 0;
    QElapsedTimer clock, sinceTick;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    const qint64 cpuBefore = threadCpuNs();
    sinceTick.start();
    clock.start();
    ticker.start(1);
    std::thread burst([&] {
        for (int i = 1; i < kCount; ++i)
            ostrax_define_property(device.device(), records[size_t(i)], nullptr);
    });
    const bool defined = testsupport::processEventsUntil(
        [&] {
            return counter.defined >= kCount
                   && (!views
                       || (allBuilt(root->controlPanel.view, kCount) && allBuilt(root->dashboardView, kPinned)));
        },
        300000);
    QCoreApplication::processEvents(); // the paint of the last layout
    const qint64 defineCpu = threadCpuNs() - cpuBefore;
    const qint64 defineWall = clock.elapsed();
    ticker.stop();
    burst.join();
    if (!defined)
        return 1;

    // ---- updates: 10 every 10 ms, round the pinned properties ----
    constexpr int kTotal = kUpdatesPerSecond * kUpdateSeconds;
    constexpr int kPerSlice = kUpdatesPerSecond / 100;
    std::atomic<bool> sent{false};
    qint64 lateNs = 0;
    QElapsedTimer sinceSlowTick;
    QTimer slowTicker;
    slowTicker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&slowTicker, &QTimer::timeout, [&] {
        lateNs = std::max(lateNs, sinceSlowTick.nsecsElapsed() - kSlowTickNs);
        sinceSlowTick.restart();
    });
    sinceSlowTick.start();
    slowTicker.start(int(kSlowTickNs / 1000000));
    const qint64 updateCpuBefore = threadCpuNs();
    clock.restart();
    std::thread sender([&] {
        auto due = std::chrono::steady_clock::now();
        for (int u = 0; u < kTotal;) {
            for (int k = 0; k < kPerSlice && u < kTotal; ++k, ++u) {
                ostrax_property *record = records[size_t(u % kPinned)];
                record->items[0].number.value = u >= kTotal - kPinned ? Counter::kFinal + u : u;
                record->state = (u / kPinned) % 2 ? OSTRAX_STATE_BUSY : OSTRAX_STATE_OK;
                ostrax_update_property(device.device(), record, nullptr);
            }
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
        }
        sent = true;
    });
    const bool updated = testsupport::processEventsUntil([&] { return sent && counter.finals.size() == size_t(kPinned); }, 300000);
    QCoreApplication::processEvents(); // the paint of the last values
    const qint64 updateCpu = threadCpuNs() - updateCpuBefore;
    const qint64 updateWall = clock.elapsed();
    sender.join();
    if (!updated)
        return 1;
    std::printf("%s %.1f %lld %lld %.3f %.1f %ld\n", views ? "views" : "anchor", double(longest) / 1e6,
                defineCpu / 1000000, defineWall, double(updateCpu) / 1e6 / double(std::max<qint64>(updateWall, 1)),
                double(lateNs) / 1e6, counter.changed);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    return bench::sideBySideMain(argc, argv, "views", 7, 600000, runSide, [](const bench::SideFields &f) {
        const auto ratio = [](double views, double anchor, double floor) { return views / std::max(anchor, floor); };
        std::printf("%d properties at once (control panel showing their group, %d pinned):\n", kCount, kPinned);
        std::printf("  main-thread time until all are shown: anchor %s ms, views %s ms, ratio %.1f (wall: anchor %s "
                    "ms, views %s ms)\n",
                    f[0][2].constData(), f[1][2].constData(), ratio(f[1][2].toDouble(), f[0][2].toDouble(), 1),
                    f[0][3].constData(), f[1][3].constData());
        std::printf("  longest main-thread stall: anchor %s ms, views %s ms, ratio %.1f\n", f[0][1].constData(),
                    f[1][1].constData(), ratio(f[1][1].toDouble(), f[0][1].toDouble(), 0.1));
        std::printf("%d updates/s for %d s on the %d pinned properties:\n", kUpdatesPerSecond, kUpdateSeconds, kPinned);
        std::printf("  main-thread share: anchor %.1f%%, views %.1f%%, ratio %.2f\n", f[0][4].toDouble() * 100,
                    f[1][4].toDouble() * 100, ratio(f[1][4].toDouble(), f[0][4].toDouble(), 0.001));
        std::printf("  longest stall: anchor %s ms, views %s ms; notifications: anchor %s, views %s\n",
                    f[0][5].constData(), f[1][5].constData(), f[0][6].constData(), f[1][6].constData());
        return 0;
    }, kRounds);
}
