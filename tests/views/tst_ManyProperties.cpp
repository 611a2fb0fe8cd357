// The views under a device with hundreds of properties: a burst of definitions into the
// shown group gives every property its widget, in name order and stacked where it will
// stay, the widgets in sight getting their rows first; updates to widgets out of sight
// wait until the user scrolls to them, and an edit there survives. The application's
// composition with an in-process test device; each function in a process of its own.
#include "AppComposition.h"
#include "CtrlPanelController.h"
#include "Dispatch.h"
#include "EventJournal.h"
#include "FakeSpeaker.h"
#include "FieldBackground.h"
#include "MainWindow.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"
#include "StatusImage.h"
#include "TestDevice.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeView>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <numeric>

using testsupport::TestDevice;

namespace {

constexpr int kWait = 15000;
const char *const kDevice = "Busy Device";

QString propertyName(int i)
{
    return QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0'));
}

// The composition with the control panel shown on the group "Main" of kDevice, which
// defines count numbers of two writable items there, the first before the panel opens.
struct App
{
    explicit App(int count) : device(kDevice)
    {
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams); // never deleted, as in the program
        journal.setOstrax(root->model);
        root->controlPanel.panel->resize(760, 640);
        root->ctrlPanelController->show();
        root->model->start(false, false);
        for (int i = 0; i < count; ++i) {
            ostrax_property *record = device.number(qPrintable(propertyName(i)), "Main", 2);
            ostrax_init_number_item(&record->items[0], "VALUE", "Value", "%g", 0, 1000, 1, i);
            ostrax_init_number_item(&record->items[1], "LIMIT", "Limit", "%g", 0, 1000, 1, 50);
            records.push_back(record);
        }
    }

    bool attachAndShowGroup()
    {
        if (!device.attach() || ostrax_define_property(device.device(), records[0], nullptr) != OSTRAX_OK)
            return false;
        PropertiesOutline *outline = root->ctrlPanelController->outline();
        const auto group = [this, outline] {
            const OSTRAX::DevicePtr d = root->model->devices.value(kDevice);
            const OSTRAX::GroupPtr main = d ? d->groups.value("Main") : nullptr;
            return main ? outline->indexOfObject(main.get()) : QModelIndex();
        };
        if (!testsupport::processEventsUntil([&] { return group().isValid(); }, kWait))
            return false;
        root->controlPanel.outlineView->selectionModel()->select(group(), QItemSelectionModel::ClearAndSelect);
        return view()->widgetList().size() == 1;
    }

    OSTRAX::PropertyPtr property(int i) const
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(kDevice);
        return d ? d->properties.value(propertyName(i)) : nullptr;
    }
    PropertiesView *view() const { return root->controlPanel.view; }
    QScrollArea *scroll() const { return qobject_cast<QScrollArea *>(view()->enclosingScrollArea()); }
    PropertyWidget *widget(int i) const { return view()->widgetNamed(propertyName(i) + " @ " + kDevice); }
    QLineEdit *field(int i, const char *item, bool target) const
    {
        PropertyWidget *w = widget(i);
        if (!w)
            return nullptr;
        return target ? w->targets.value(item).data() : qobject_cast<QLineEdit *>(w->values.value(item));
    }
    bool inSight(const PropertyWidget *w) const
    {
        const QRect sight(-view()->pos(), scroll()->viewport()->size());
        return view()->widgetRect(w).intersects(sight);
    }
    bool allBuilt() const
    {
        const std::vector<PropertyWidget *> list = view()->widgetList();
        return int(list.size()) == int(records.size()) && !view()->isLayoutPending()
               && std::none_of(list.cbegin(), list.cend(), [](const PropertyWidget *w) { return w->rowsPending(); });
    }

    AppComposition *root = nullptr;
    EventJournal journal;
    TestDevice device;
    std::vector<ostrax_property *> records;
};

} // namespace

class tst_ManyProperties : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void burstGivesEveryPropertyItsWidget();
    void updatesOutOfSightWaitForTheScroll();
    void fastNumberInSightShowsFiveChangesASecond();
    void outlineRowsUnderACollapsedGroupAnnounceNothing();
    void fastNumbersShowTogetherOnSharedLines();
};

void tst_ManyProperties::initTestCase()
{
    dispatch::initMainQueue();
}

void tst_ManyProperties::burstGivesEveryPropertyItsWidget()
{
    App app(300);
    QVERIFY(app.attachAndShowGroup());

    // In reverse name order: every widget goes before the ones made already.
    std::vector<int> order(app.records.size() - 1);
    std::iota(order.begin(), order.end(), 1);
    std::reverse(order.begin(), order.end());
    for (int i : order)
        QCOMPARE(ostrax_define_property(app.device.device(), app.records[size_t(i)], nullptr), OSTRAX_OK);

    // The first widgets, in sight, get their rows.
    QTRY_VERIFY_WITH_TIMEOUT(app.widget(0) && app.widget(1) && !app.widget(0)->rowsPending()
                                 && !app.widget(1)->rowsPending(),
                             kWait);
    QTRY_VERIFY_WITH_TIMEOUT(app.allBuilt(), kWait);

    // Every property has its widget, in name order, stacked 5 apart without overlap: each
    // was sized before its rows were built, so building moved nothing.
    const std::vector<PropertyWidget *> list = app.view()->widgetList();
    QCOMPARE(int(list.size()), 300);
    for (size_t i = 0; i < list.size(); ++i) {
        QCOMPARE(list[i]->name, propertyName(int(i)) + " @ " + kDevice);
        QVERIFY(list[i]->isVisible());
        QCOMPARE(list[i]->frameSizeF().height(), list[i]->height);
        if (i > 0)
            QCOMPARE(app.view()->widgetRect(list[i]).top(),
                     app.view()->widgetRect(list[i - 1]).bottom() + 1 + int(PropertiesView::MARGIN));
    }
    // Built with the values of their moment.
    QCOMPARE(app.field(299, "VALUE", false)->text(), QString("299"));
    QCOMPARE(app.field(299, "LIMIT", true)->text(), QString("50"));
}

void tst_ManyProperties::updatesOutOfSightWaitForTheScroll()
{
    App app(40);
    QVERIFY(app.attachAndShowGroup());
    for (size_t i = 1; i < app.records.size(); ++i)
        QCOMPARE(ostrax_define_property(app.device.device(), app.records[i], nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(app.allBuilt(), kWait);
    QVERIFY(app.inSight(app.widget(0)));
    QVERIFY(!app.inSight(app.widget(39)));

    // The user edits a target of the last widget, then scrolls back up.
    QScrollBar *bar = app.scroll()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QTRY_VERIFY(app.inSight(app.widget(39)));
    QLineEdit *edited = app.field(39, "LIMIT", true);
    edited->setFocus();
    QTest::keyClick(edited, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edited, "77");
    QCOMPARE(widgets::fieldBackground(edited), widgets::Bg::Orange);
    bar->setValue(0);
    QTRY_VERIFY(!app.inSight(app.widget(39)));

    // Updates to the first and the last widget: the one in sight follows at once, the
    // other when scrolled to, with the edit as the user left it.
    for (int i : {0, 39}) {
        app.records[size_t(i)]->items[0].number.value = 500 + i;
        app.records[size_t(i)]->items[1].number.target = 900;
        QCOMPARE(ostrax_update_property(app.device.device(), app.records[size_t(i)], nullptr), OSTRAX_OK);
    }
    QTRY_COMPARE_WITH_TIMEOUT(app.field(0, "VALUE", false)->text(), QString("500"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(app.property(39)->seq, qint64(1), kWait);
    QCOMPARE(app.field(39, "VALUE", false)->text(), QString("39"));
    bar->setValue(bar->maximum());
    QCOMPARE(app.field(39, "VALUE", false)->text(), QString("539"));
    QCOMPARE(edited->text(), QString("77"));
    QCOMPARE(widgets::fieldBackground(edited), widgets::Bg::Orange);
}

// A number updated far faster than anyone can read is shown five times a second, the
// newest value each time, and ends showing its last value.
void tst_ManyProperties::fastNumberInSightShowsFiveChangesASecond()
{
    App app(2);
    QVERIFY(app.attachAndShowGroup());
    QCOMPARE(ostrax_define_property(app.device.device(), app.records[1], nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(app.allBuilt(), kWait);
    QLineEdit *value = app.field(0, "VALUE", false);
    QVERIFY(value);
    QVERIFY(app.inSight(app.widget(0)));
    int shown = 0;
    QObject::connect(value, &QLineEdit::textChanged, value, [&shown] { ++shown; });

    // One every 2 ms: spaced enough that the bus delivers each on its own.
    constexpr int kUpdates = 400;
    QElapsedTimer clock;
    clock.start();
    std::atomic<int> failed{0};
    std::thread sender([&] {
        auto due = std::chrono::steady_clock::now();
        for (int u = 1; u <= kUpdates; ++u) {
            app.records[0]->items[0].number.value = u;
            if (ostrax_update_property(app.device.device(), app.records[0], nullptr) != OSTRAX_OK)
                ++failed;
            due += std::chrono::milliseconds(2);
            std::this_thread::sleep_until(due);
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(value->text(), QString::number(kUpdates), kWait);
    sender.join();
    QCOMPARE(failed.load(), 0);
    // Five a second at most, the newest each time; and not only the last one.
    const qint64 turns = clock.elapsed() / 200 + 2;
    QVERIFY2(shown <= turns, qPrintable(QStringLiteral("%1 refreshes for %2 turns").arg(shown).arg(turns)));
    QVERIFY2(shown >= 2, qPrintable(QStringLiteral("%1 refreshes").arg(shown)));
    QCOMPARE(app.property(0)->seq, qint64(kUpdates));
}

void tst_ManyProperties::outlineRowsUnderACollapsedGroupAnnounceNothing()
{
    App app(2);
    QVERIFY(app.attachAndShowGroup());
    QCOMPARE(ostrax_define_property(app.device.device(), app.records[1], nullptr), OSTRAX_OK);
    PropertiesOutline *outline = app.root->ctrlPanelController->outline();
    QTreeView *tree = app.root->controlPanel.outlineView;
    QTRY_VERIFY_WITH_TIMEOUT(app.property(1) && outline->indexOfObject(app.property(1).get()).isValid(), kWait);
    const QModelIndex row = outline->indexOfObject(app.property(1).get());
    tree->expand(row.parent().parent()); // the device
    QVERIFY(!tree->isExpanded(row.parent()));
    int announced = 0;
    QObject::connect(outline, &PropertiesOutline::dataChanged, outline,
                     [&](const QModelIndex &from, const QModelIndex &to) {
                         if (from.parent() == row.parent() && from.row() <= row.row() && row.row() <= to.row())
                             ++announced;
                     });
    const auto setState = [&](ostrax_property_state state) {
        app.records[1]->state = state;
        return ostrax_update_property(app.device.device(), app.records[1], nullptr) == OSTRAX_OK;
    };
    const auto imageShown = [&] { return row.data(PropertiesOutline::ImageNameRole).toString(); };

    // Collapsed: nothing is drawn, so nothing is announced; the row is current when the
    // group opens all the same.
    QVERIFY(setState(OSTRAX_STATE_BUSY));
    QTRY_COMPARE_WITH_TIMEOUT(app.property(1)->state(), int32_t(OSTRAX_STATE_BUSY), kWait);
    QTest::qWait(4 * PropertiesOutline::kFrameMs);
    QCOMPARE(announced, 0);
    tree->expand(row.parent());
    QCOMPARE(imageShown(), statusImageName(OSTRAX_STATE_BUSY));

    // Open: the change is announced with the next frame.
    QVERIFY(setState(OSTRAX_STATE_ALERT));
    QTRY_VERIFY_WITH_TIMEOUT(announced > 0, kWait);
    QCOMPARE(imageShown(), statusImageName(OSTRAX_STATE_ALERT));
}

void tst_ManyProperties::fastNumbersShowTogetherOnSharedLines()
{
    App app(2);
    QVERIFY(app.attachAndShowGroup());
    QCOMPARE(ostrax_define_property(app.device.device(), app.records[1], nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(app.allBuilt(), kWait);
    QVERIFY(app.inSight(app.widget(0)) && app.inSight(app.widget(1)));
    // When each field showed a change, in the steady clock's milliseconds.
    const auto steadyMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::vector<qint64> shown[2];
    for (int i = 0; i < 2; ++i) {
        QLineEdit *value = app.field(i, "VALUE", false);
        QVERIFY(value);
        QObject::connect(value, &QLineEdit::textChanged, value, [&, i] { shown[i].push_back(steadyMs()); });
    }

    // Two numbers changing all the time, out of step with each other.
    constexpr int kUpdates = 200;
    std::thread sender([&] {
        auto due = std::chrono::steady_clock::now();
        for (int u = 1; u <= kUpdates; ++u) {
            for (int i = 0; i < 2; ++i) {
                app.records[size_t(i)]->items[0].number.value = u;
                ostrax_update_property(app.device.device(), app.records[size_t(i)], nullptr);
                due += std::chrono::milliseconds(2);
                std::this_thread::sleep_until(due);
            }
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(app.field(1, "VALUE", false)->text(), QString::number(kUpdates), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(app.field(0, "VALUE", false)->text(), QString::number(kUpdates), kWait);
    sender.join();

    // After its first showing, each shows on the lines every fifth of a second shared by
    // all widgets (a little late when the loop is busy), both in the same turns; a widget
    // with a turn of its own would fall anywhere between them.
    for (int i = 0; i < 2; ++i) {
        QVERIFY2(shown[i].size() >= 3, qPrintable(QString::number(shown[i].size())));
        for (size_t k = 1; k < shown[i].size(); ++k) {
            QVERIFY2(shown[i][k] % 200 < 50, qPrintable(QStringLiteral("P%1 showing %2 at %3 ms past a line")
                                                             .arg(i)
                                                             .arg(k)
                                                             .arg(shown[i][k] % 200)));
            QVERIFY(shown[i][k] - shown[i][k - 1] >= 100);
        }
    }
    for (size_t k = 1; k < shown[1].size(); ++k) {
        const bool together = std::any_of(shown[0].cbegin() + 1, shown[0].cend(),
                                          [&](qint64 t) { return std::abs(t - shown[1][k]) < 20; });
        QVERIFY2(together, qPrintable(QStringLiteral("P1 showing %1 alone").arg(k)));
    }
}

QTEST_MAIN(tst_ManyProperties)
#include "tst_ManyProperties.moc"
