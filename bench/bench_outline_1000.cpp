// 1,000 properties in ten groups defined at once by one device, then each updated once,
// with the control panel's outline open on that device and its groups, beside the
// anchor: the same bursts into the bare model with one delegate that only counts.
// Measured: the time until every definition (then every update) was handled, with the
// outline showing all 1,000 rows, the longest stall of the main thread (the largest gap
// between the ticks of a 1 ms timer), and how often the outline's model was reset (it
// must not be, past the first load). Each side runs in a process of its own (the bus
// client starts once per process): the program runs itself with "anchor" and "outline".
#include "AppComposition.h"
#include "CtrlPanelController.h"
#include "CountingController.h"
#include "Dispatch.h"
#include "EventLoopWait.h"
#include "FakeSpeaker.h"
#include "PropertiesOutline.h"

#include "SideBySide.h"
#include "TestDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QTreeView>

#include <cstdio>
#include <thread>

using testsupport::TestDevice;

namespace {

constexpr int kCount = 1000;
constexpr int kGroups = 10;
const char *const kDevice = "Bench Device";

int propertyRows(const PropertiesOutline *outline)
{
    int rows = 0;
    for (int d = 0; d < outline->rowCount(); ++d) {
        const QModelIndex device = outline->index(d, 0);
        for (int g = 0; g < outline->rowCount(device); ++g)
            rows += outline->rowCount(outline->index(g, 0, device));
    }
    return rows;
}

// Runs one burst from another thread while a 1 ms timer measures the main thread.
struct Burst
{
    qint64 longestNs = 0;
    qint64 totalMs = 0;

    bool run(const std::function<void()> &send, const std::function<bool()> &done)
    {
        QElapsedTimer clock, sinceTick;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longestNs = std::max(longestNs, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        sinceTick.start();
        clock.start();
        ticker.start(1);
        std::thread sender(send);
        const bool ok = testsupport::processEventsUntil(done, 300000, testsupport::EventWait::Spinning);
        totalMs = clock.elapsed();
        ticker.stop();
        sender.join();
        return ok;
    }
};

int runSide(bool outlineSide)
{
    dispatch::initMainQueue();
    CountingController counter;
    AppComposition *root = nullptr;
    OSTRAX *model = nullptr;
    if (outlineSide) {
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams);
        model = root->model;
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
        const QByteArray name = QStringLiteral("P%1").arg(i, 4, 10, QLatin1Char('0')).toLatin1();
        const QByteArray group = QStringLiteral("Group %1").arg(i % kGroups).toLatin1();
        ostrax_property *record = device.number(name.constData(), group.constData(), 1);
        ostrax_init_number_item(&record->items[0], "VALUE", "Value", "%g", 0, 1e6, 1, i);
        records.push_back(record);
    }
    // The first property of each group, so that the user can open them before the burst.
    for (int i = 0; i < kGroups; ++i)
        ostrax_define_property(device.device(), records[size_t(i)], nullptr);
    if (!testsupport::processEventsUntil([&] { return counter.defined >= kGroups; }, 10000, testsupport::EventWait::Spinning))
        return 1;
    PropertiesOutline *outline = outlineSide ? root->ctrlPanelController->outline() : nullptr;
    int resets = 0;
    if (outline) {
        QTreeView *tree = root->controlPanel.outlineView;
        const QModelIndex deviceRow = outline->index(0, 0);
        tree->expand(deviceRow);
        for (int g = 0; g < outline->rowCount(deviceRow); ++g)
            tree->expand(outline->index(g, 0, deviceRow));
        QObject::connect(outline, &QAbstractItemModel::modelAboutToBeReset, [&resets] { ++resets; });
    }

    Burst defining;
    const bool defined = defining.run(
        [&] {
            for (int i = kGroups; i < kCount; ++i)
                ostrax_define_property(device.device(), records[size_t(i)], nullptr);
        },
        [&] { return counter.defined >= kCount && (!outline || propertyRows(outline) == kCount); });
    Burst updating;
    const bool updated = defined && updating.run(
        [&] {
            for (int i = 0; i < kCount; ++i) {
                records[size_t(i)]->items[0].number.value = -i;
                records[size_t(i)]->state = OSTRAX_STATE_BUSY; // the row's status image changes
                ostrax_update_property(device.device(), records[size_t(i)], nullptr);
            }
        },
        [&] { return counter.changed >= kCount; });
    if (!updated)
        return 1;
    std::printf("%s %.1f %lld %.1f %lld %d\n", outlineSide ? "outline" : "anchor", double(defining.longestNs) / 1e6,
                defining.totalMs, double(updating.longestNs) / 1e6, updating.totalMs, resets);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char *argv[])
{
    return bench::sideBySideMain(argc, argv, "outline", 6, 600000, runSide, [](const bench::SideFields &fields) {
        const auto ratio = [](double outline, double anchor) { return outline / std::max(anchor, 0.1); };
        std::printf("%d properties in %d groups, the outline open on all of them:\n", kCount, kGroups);
        const char *const bursts[2] = {"defined at once", "each updated once"};
        for (int burst = 0; burst < 2; ++burst) {
            const double stallA = fields[0][1 + 2 * burst].toDouble(), stallO = fields[1][1 + 2 * burst].toDouble();
            const double totalA = fields[0][2 + 2 * burst].toDouble(), totalO = fields[1][2 + 2 * burst].toDouble();
            std::printf("  %s: all shown after anchor %.0f ms, outline %.0f ms (ratio %.1f); longest main-thread "
                        "stall anchor %.1f ms, outline %.1f ms (ratio %.1f)\n",
                        bursts[burst], totalA, totalO, ratio(totalO, totalA), stallA, stallO, ratio(stallO, stallA));
        }
        std::printf("  outline model resets during both bursts: %s\n", fields[1][5].constData());
        return fields[1][5].toInt() == 0 ? 0 : 1;
    });
}
