// The control panel and the dashboard in the application's own composition, against
// real devices: our simulator drivers loaded into this process through the framework,
// and an indiserver with an INDI simulator joined as a remote server. Each function
// runs in a process of its own (the bus client starts once per process), so a function
// that writes settings before the start sees them as a restart would.
#include "AppComposition.h"
#include "CtrlPanelController.h"
#include "DashboardController.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "EventJournal.h"
#include "FakeSpeaker.h"
#include "MainWindow.h"
#include "ImageDecoders.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"
#include "RemoteTestSupport.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "TestDevice.h"
#include "ToolbarButton.h"

#include "ostrax/ostrax.h"

#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QScrollBar>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

using testsupport::TestDevice;

namespace {

constexpr int kWait = 15000;
const QString kMount = QStringLiteral("Mount Simulator");
const QString kCamera = QStringLiteral("Camera Simulator");
const QString kGuider = QStringLiteral("Guider Agent Simulator");
const QString kEquatorial = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES @ Mount Simulator");

QString widgetName(const QString &property, const QString &device)
{
    return property + QStringLiteral(" @ ") + device;
}

QStringList names(const PropertiesView *view)
{
    QStringList list;
    for (PropertyWidget *widget : view->widgetList())
        list.append(widget->name);
    return list;
}

bool hasSeveralColours(const QImage &image)
{
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3) {
            if (image.pixel(x, y) != first)
                return true;
        }
    }
    return false;
}

// The application's composition with a silent speaker; the bus client starts on demand.
struct App
{
    App()
    {
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams); // never deleted, as in the program
        journal.setOstrax(root->model);
        root->mainWindow->resize(1240, 760);
        root->mainWindow->show();
        controlPanel().panel->resize(760, 640);
        // Checks every row the outline inserts, removes or changes as it happens.
        new QAbstractItemModelTester(outline(), QAbstractItemModelTester::FailureReportingMode::QtTest, outline());
    }

    void start()
    {
        root->model->start(false, false);
        QVERIFY(testsupport::processEventsUntil([this] { return dashboard()->saveWidgets; }, kWait));
    }

    DashboardController *dashboardController() const { return root->dashboardController; }
    CtrlPanelController *panelController() const { return root->ctrlPanelController; }
    DashboardView *dashboard() const { return root->dashboardView; }
    const ControlPanelWindow &controlPanel() const { return root->controlPanel; }
    PropertiesView *panelView() const { return root->controlPanel.view; }
    QTreeView *outlineView() const { return root->controlPanel.outlineView; }
    PropertiesOutline *outline() const { return panelController()->outline(); }

    OSTRAX::PropertyPtr property(const QString &device, const QString &name) const
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(device);
        return d ? d->properties.value(name) : nullptr;
    }

    bool waitForProperty(const QString &device, const QString &name)
    {
        return testsupport::processEventsUntil([&] { return property(device, name) != nullptr; }, kWait);
    }

    void loadSimulator(const char *driver, const QString &device)
    {
        ostrax_driver_entry *entry = nullptr;
        QCOMPARE(ostrax_load_driver(driver, true, &entry), OSTRAX_OK);
        QVERIFY(waitForProperty(device, "CONNECTION"));
    }

    void setConnected(const QString &device, bool on)
    {
        root->model->changeDeviceSwitchItem(device, "CONNECTION", on ? "CONNECTED" : "DISCONNECTED", true);
        QVERIFY(testsupport::processEventsUntil(
            [&] {
                const OSTRAX::DevicePtr d = root->model->devices.value(device);
                return d && d->connected == on;
            },
            kWait));
    }

    // The outline row of a device, group or property object.
    QModelIndex row(const void *object) const { return outline()->indexOfObject(object); }
    QModelIndex deviceRow(const QString &device) const { return row(root->model->devices.value(device).get()); }
    QModelIndex groupRow(const QString &device, const QString &group) const
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(device);
        return d ? row(d->groups.value(group).get()) : QModelIndex();
    }

    // A click on the row as the outline view makes it: through the selection model.
    void click(const QModelIndex &index)
    {
        QVERIFY(index.isValid());
        outlineView()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    }
    QModelIndexList selectedRows() const { return outlineView()->selectionModel()->selectedIndexes(); }

    // Shows a group in the panel and pins the named property's widget.
    PropertyWidget *pin(const QString &device, const QString &group, const QString &property)
    {
        click(groupRow(device, group));
        PropertyWidget *shown = panelView()->widgetNamed(widgetName(property, device));
        if (!shown)
            return nullptr;
        shown->button1->click();
        return dashboard()->widgetNamed(widgetName(property, device));
    }

    AppComposition *root = nullptr;
    EventJournal journal;
};

} // namespace

class tst_ViewsOnTheBus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstStartOfTheDashboard();
    void outlineFollowsTheSimulators();
    void shownGroupFollowsItsDefinitions();
    void outlineKeepsItsPlaceWhileTheGuiderGuides();
    void pinnedWidgetsFollowTheirDevice();
    void restartRebuildsTheWorkspace();
    void switchingWorkspacesSwapsTheWidgets();
    void shownPropertyComesBackAfterReconnecting();
    void blobDeliveryWhenEnabled();
    void indiServerDevicesInTheOutline();
    void screenshots();
};

void tst_ViewsOnTheBus::initTestCase()
{
    images::registerImageRepresentations();
    QLocale::setDefault(QLocale::c());
}

void tst_ViewsOnTheBus::firstStartOfTheDashboard()
{
    App app;
    QVERIFY(!app.dashboard()->saveWidgets);
    QVERIFY(!userDefaults().value("workspace_1").isValid());
    app.start();
    for (int n = 1; n <= 8; ++n)
        QCOMPARE(app.root->dashboardToolbar.workspaceButtons[size_t(n - 1)]->text(), QString("Workspace #%1").arg(n));
    QCOMPARE(app.dashboardController()->workspace, 1);
    QVERIFY(app.root->dashboardToolbar.workspaceButtons[0]->isChecked());
    QVERIFY(app.dashboard()->widgetList().empty());
    QVERIFY(app.dashboard()->showButtons && app.panelView()->showButtons);
    for (const char *key : {"workspace_1", "workspace_breaks_1", "workspace_colours_1"})
        QCOMPARE(userDefaults().value(key).toList(), QVariantList());
    // The dashboard view sits in the main window's scroll area, the panel is a tool window.
    QVERIFY(app.dashboard()->enclosingScrollArea());
    QCOMPARE(app.dashboard()->frameSizeF().height(),
             std::max(50.0, double(app.dashboard()->enclosingScrollArea()->viewport()->height())));
    QVERIFY(app.controlPanel().panel->windowFlags() & Qt::Tool);
    // The panel's button shows it.
    QVERIFY(!app.controlPanel().panel->isVisible());
    app.root->dashboardToolbar.controlPanelButton->click();
    QVERIFY(app.controlPanel().panel->isVisible());
    QVERIFY(app.panelController()->hidesOnDeactivate());
    userDefaults().setValue("hidePanels", false);
    app.panelController()->show();
    QVERIFY(!app.panelController()->hidesOnDeactivate());
}

void tst_ViewsOnTheBus::outlineFollowsTheSimulators()
{
    App app;
    app.start();
    app.loadSimulator("ostrax_mount_simulator", kMount);
    app.loadSimulator("ostrax_camera_simulator", kCamera);
    QTRY_VERIFY_WITH_TIMEOUT(app.deviceRow(kMount).isValid() && app.deviceRow(kCamera).isValid(), kWait);
    // Devices by name: "Camera ..." before "Mount ...".
    QCOMPARE(app.outline()->index(0, 0).data().toString(), kCamera);
    QCOMPARE(app.outline()->index(1, 0).data().toString(), kMount);
    QCOMPARE(app.deviceRow(kMount).data(PropertiesOutline::ImageNameRole).toString(), QString("NSStatusNone"));

    // A simulator opens on its "Main" group, which holds the connection while it is off.
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Main").isValid(), kWait);
    app.click(app.deviceRow(kMount));
    QVERIFY(app.outlineView()->isExpanded(app.deviceRow(kMount)));
    QCOMPARE(app.selectedRows(), QModelIndexList{app.groupRow(kMount, "Main")});
    QCOMPARE(names(app.panelView()), QStringList{widgetName("CONNECTION", kMount)});

    // Connecting defines the rest; the expansion and the selection stay.
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Site").isValid(), kWait);
    QVERIFY(app.outlineView()->isExpanded(app.deviceRow(kMount)));
    QCOMPARE(app.selectedRows(), QModelIndexList{app.groupRow(kMount, "Main")});
    QCOMPARE(app.deviceRow(kMount).data(PropertiesOutline::ImageNameRole).toString(), QString("NSStatusAvailable"));
    QStringList groups;
    for (int r = 0; r < app.outline()->rowCount(app.deviceRow(kMount)); ++r)
        groups.append(app.outline()->index(r, 0, app.deviceRow(kMount)).data().toString());
    QCOMPARE(groups, (QStringList{"General", "Main", "Site"}));

    // Clicking the device now selects "Main" and shows its widgets by property name,
    // one column, the first at the top.
    app.click(app.deviceRow(kMount));
    QCOMPARE(app.selectedRows(), QModelIndexList{app.groupRow(kMount, "Main")});
    const QStringList shown = names(app.panelView());
    QCOMPARE(shown, (QStringList{widgetName("CONNECTION", kMount), widgetName("MOUNT_ABORT_MOTION", kMount), kEquatorial,
                                 widgetName("MOUNT_HORIZONTAL_COORDINATES", kMount),
                                 widgetName("MOUNT_ON_COORDINATES_SET", kMount)}));
    double top = app.panelView()->frameSizeF().height();
    for (PropertyWidget *widget : app.panelView()->widgetList()) {
        QVERIFY(widget->property);
        const QRectF frame = app.panelView()->childFrame(widget);
        QCOMPARE(frame.left(), 0.0);
        QCOMPARE(frame.bottom(), top); // y-up: bottom() is the top edge
        top = frame.top() - PropertiesView::MARGIN;
        QVERIFY(widget->button1->isEnabled()); // Pin
    }

    // Properties are shown by label; read-only ones in the secondary colour.
    const QModelIndex horizontal = app.row(app.property(kMount, "MOUNT_HORIZONTAL_COORDINATES").get());
    QCOMPARE(horizontal.data().toString(), app.property(kMount, "MOUNT_HORIZONTAL_COORDINATES")->description());
    QVERIFY(horizontal.data(Qt::ForegroundRole).value<QColor>().alphaF() < 0.9);
    const QModelIndex equatorial = app.row(app.property(kMount, "MOUNT_EQUATORIAL_COORDINATES").get());
    QCOMPARE(equatorial.data(Qt::ForegroundRole).value<QColor>().alphaF(), 1.0f);

    // Clicking a property shows it alone; a group's later definitions are not added.
    app.outlineView()->expand(app.groupRow(kMount, "Main"));
    app.click(equatorial);
    QCOMPARE(names(app.panelView()), QStringList{kEquatorial});
    // A group of another device: the camera connects, its group is shown once clicked.
    app.setConnected(kCamera, true);
    QCOMPARE(names(app.panelView()), QStringList{kEquatorial});
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kCamera, "Main").isValid(), kWait);
    app.click(app.groupRow(kCamera, "Main"));
    QVERIFY(names(app.panelView()).contains(widgetName("CCD_EXPOSURE", kCamera)));
    // With "enableBLOBTransfer" never stored, BLOB delivery is asked for.
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kCamera, "CCD_IMAGE")->blobEnabled, kWait);

    // An update refreshes the shown widget in place.
    app.click(app.groupRow(kMount, "Main"));
    const QString onSetName = widgetName("MOUNT_ON_COORDINATES_SET", kMount);
    PropertyWidget *onSet = app.panelView()->widgetNamed(onSetName);
    const QRectF before = app.panelView()->childFrame(onSet);
    // Its place is final at once; its rows come in a later turn unless it is in sight.
    QTRY_VERIFY_WITH_TIMEOUT(!onSet->rowsPending(), kWait);
    auto *sync = qobject_cast<QAbstractButton *>(onSet->values.value("SYNC").data());
    QVERIFY(sync && !sync->isChecked());
    const qint64 seq = app.property(kMount, "MOUNT_ON_COORDINATES_SET")->seq;
    app.root->model->changeDeviceSwitchItem(kMount, "MOUNT_ON_COORDINATES_SET", "SYNC", true);
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kMount, "MOUNT_ON_COORDINATES_SET")->seq > seq, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(sync->isChecked(), kWait);
    QCOMPARE(app.panelView()->widgetNamed(onSetName), onSet);
    QCOMPARE(app.panelView()->childFrame(onSet), before);
}

void tst_ViewsOnTheBus::shownGroupFollowsItsDefinitions()
{
    App app;
    app.start();
    app.controlPanel().panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(app.controlPanel().panel));
    TestDevice device("Test Device");
    QVERIFY(device.attach());
    const QString name = QStringLiteral("Test Device");
    const auto number = [&device](const char *property, const char *group, double value) {
        ostrax_property *record = device.number(property, group, 1);
        ostrax_init_number_item(&record->items[0], "VALUE", "Value", "%g", 0, 100, 1, value);
        return record;
    };
    ostrax_property *b = number("B", "G", 1);
    ostrax_property *x = number("X", "H", 2);
    QCOMPARE(ostrax_define_property(device.device(), b, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(device.device(), x, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(name, "H").isValid(), kWait);

    // A real click on the device row: no "Main" group, so it only expands.
    QTreeView *tree = app.outlineView();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(app.deviceRow(name)).center());
    QVERIFY(tree->isExpanded(app.deviceRow(name)));
    QVERIFY(app.selectedRows().isEmpty());
    // A real click on the group row selects it and shows its widget.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(app.groupRow(name, "G")).center());
    QCOMPARE(app.selectedRows(), QModelIndexList{app.groupRow(name, "G")});
    QCOMPARE(names(app.panelView()), QStringList{"B @ Test Device"});

    // Later definitions of the shown group go in name order; another group's do not.
    ostrax_property *c = number("C", "G", 3);
    ostrax_property *a = number("A", "G", 4);
    ostrax_property *y = number("Y", "H", 5);
    for (ostrax_property *record : {c, a, y})
        QCOMPARE(ostrax_define_property(device.device(), record, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(app.property(name, "Y"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(names(app.panelView()), (QStringList{"A @ Test Device", "B @ Test Device", "C @ Test Device"}),
                              kWait);
    QVERIFY(!app.panelView()->widgetNamed("Y @ Test Device"));
    // Placed with the next display frame.
    QTRY_VERIFY_WITH_TIMEOUT(!app.panelView()->isLayoutPending(), kWait);

    // An update refreshes its widget without moving anything.
    PropertyWidget *widgetB = app.panelView()->widgetNamed("B @ Test Device");
    const QRectF frameB = app.panelView()->childFrame(widgetB);
    b->items[0].number.value = 42;
    QCOMPARE(ostrax_update_property(device.device(), b, nullptr), OSTRAX_OK);
    auto *field = qobject_cast<QLineEdit *>(widgetB->values.value("VALUE").data());
    QVERIFY(field);
    QTRY_COMPARE_WITH_TIMEOUT(field->text(), QString("42"), kWait);
    QCOMPARE(app.panelView()->childFrame(widgetB), frameB);
    // A definition's reload leaves the outline without selection; an update selects
    // the shown group's row again.
    QCOMPARE(app.selectedRows(), QModelIndexList{app.groupRow(name, "G")});

    // A deletion removes the widget and closes the column up.
    PropertyWidget *widgetC = app.panelView()->widgetNamed("C @ Test Device");
    const QRectF frameC = app.panelView()->childFrame(widgetC);
    QCOMPARE(ostrax_delete_property(device.device(), b, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(names(app.panelView()), (QStringList{"A @ Test Device", "C @ Test Device"}), kWait);
    // Laid out with the next display frame.
    QTRY_COMPARE_WITH_TIMEOUT(app.panelView()->childFrame(widgetC).top(),
                              frameC.top() + frameB.height() + PropertiesView::MARGIN, kWait);
}

void tst_ViewsOnTheBus::outlineKeepsItsPlaceWhileTheGuiderGuides()
{
    App app;
    app.start();
    app.loadSimulator("ostrax_mount_simulator", kMount);
    app.loadSimulator("ostrax_camera_simulator", kCamera);
    app.loadSimulator("ostrax_agent_guider_simulator", kGuider);
    for (const QString &device : {kMount, kCamera, kGuider})
        app.setConnected(device, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Site").isValid() && app.groupRow(kGuider, "Settings").isValid()
                                 && app.row(app.property(kGuider, "AGENT_GUIDER_STATS").get()).isValid()
                                 && app.row(app.property(kCamera, "CCD_IMAGE").get()).isValid(),
                             kWait);

    // A panel lower than the outline's rows, so that the outline scrolls.
    QWidget *panel = app.controlPanel().panel;
    panel->resize(760, 360);
    app.panelController()->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    QTreeView *tree = app.outlineView();
    QWidget *viewport = tree->viewport();
    // The user clicks the guider (it opens on "Main") and expands everything else.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, tree->visualRect(app.deviceRow(kGuider)).center());
    const QModelIndex guiderMain = app.groupRow(kGuider, "Main");
    QCOMPARE(app.selectedRows(), QModelIndexList{guiderMain});
    QModelIndexList expanded;
    for (int d = 0; d < app.outline()->rowCount(); ++d) {
        const QModelIndex device = app.outline()->index(d, 0);
        tree->expand(device);
        expanded.append(device);
        for (int g = 0; g < app.outline()->rowCount(device); ++g) {
            tree->expand(app.outline()->index(g, 0, device));
            expanded.append(app.outline()->index(g, 0, device));
        }
    }
    QScrollBar *scroll = tree->verticalScrollBar();
    QTRY_VERIFY(scroll->maximum() > 0);
    QCoreApplication::processEvents(); // the expanded rows are laid out

    // Guiding at ten frames a second: AGENT_GUIDER_STATS changes with every frame.
    const OSTRAX::PropertyPtr stats = app.property(kGuider, "AGENT_GUIDER_STATS");
    app.root->model->changeNumberItems(app.property(kGuider, "AGENT_GUIDER_SETTINGS"), {{"EXPOSURE", 0.1}});
    app.root->model->changeSwitchItem(app.property(kGuider, "AGENT_START_PROCESS"), "GUIDING", true);
    QTRY_VERIFY_WITH_TIMEOUT(stats->seq >= 3, kWait);

    int resets = 0;
    int layouts = 0;
    connect(app.outline(), &QAbstractItemModel::modelAboutToBeReset, this, [&resets] { ++resets; });
    connect(app.outline(), &QAbstractItemModel::layoutAboutToBeChanged, this, [&layouts] { ++layouts; });
    QList<int> moves; // every scroll position the outline took on its own
    bool wheeling = false;
    connect(scroll, &QScrollBar::valueChanged, this, [&moves, &wheeling](int value) {
        if (!wheeling)
            moves.append(value);
    });
    // Real wheel events on the outline, as a mouse wheel sends them.
    const auto wheel = [&](int notches) {
        wheeling = true;
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
        wheeling = false;
        return scroll->value();
    };
    const auto stepsWhile = [&](int frames, int place) {
        // Each frame is one update of the guider's property; the place must hold.
        const qint64 until = stats->seq + frames;
        while (stats->seq < until) {
            if (!QTest::qWaitFor([&] { return stats->seq >= until || scroll->value() != place; }, kWait))
                return false;
            if (scroll->value() != place)
                return false;
        }
        return true;
    };

    // Down to the end: the selected row leaves the view.
    const int bottom = wheel(20);
    QVERIFY(bottom > 0);
    QVERIFY(!viewport->rect().intersects(tree->visualRect(guiderMain)));
    QVERIFY2(stepsWhile(20, bottom), qPrintable(QStringLiteral("scrolled to %1, moved to %2").arg(bottom).arg(scroll->value())));
    // A notch up while the guider goes on: that place holds too.
    const int up = wheel(-1);
    QVERIFY(up > 0 && up < bottom);
    QVERIFY2(stepsWhile(20, up), qPrintable(QStringLiteral("scrolled to %1, moved to %2").arg(up).arg(scroll->value())));
    qInfo("40 guider updates: outline at %d of %d after the wheel, no reset, no move", scroll->value(), scroll->maximum());

    QCOMPARE(moves, QList<int>());
    QCOMPARE(resets, 0);
    QCOMPARE(layouts, 0);
    QCOMPARE(app.selectedRows(), QModelIndexList{guiderMain});
    for (const QModelIndex &index : std::as_const(expanded))
        QVERIFY2(tree->isExpanded(index), qPrintable(index.data().toString()));
    // The shown group's widgets follow the frames all the while.
    QVERIFY(app.panelView()->widgetNamed(widgetName("AGENT_GUIDER_STATS", kGuider)));

    // The statistics alone, taller than the panel: shown from their title down.
    QScrollBar *panelScroll = app.controlPanel().scroll->verticalScrollBar();
    panelScroll->setValue(panelScroll->maximum());
    app.click(app.row(stats.get()));
    QCOMPARE(names(app.panelView()), QStringList{widgetName("AGENT_GUIDER_STATS", kGuider)});
    QVERIFY(app.panelView()->widgetList().front()->geometry().height() > app.controlPanel().scroll->viewport()->height());
    QCOMPARE(panelScroll->value(), 0);
    app.root->model->changeSwitchItem(app.property(kGuider, "AGENT_ABORT_PROCESS"), "ABORT", true);
}

void tst_ViewsOnTheBus::pinnedWidgetsFollowTheirDevice()
{
    App app;
    app.start();
    app.loadSimulator("ostrax_mount_simulator", kMount);
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Main").isValid(), kWait);
    PropertyWidget *pinned = app.pin(kMount, "Main", "MOUNT_EQUATORIAL_COORDINATES");
    QVERIFY(pinned);
    QVERIFY(pinned->property);
    PropertyWidget *connection = app.pin(kMount, "Main", "CONNECTION");
    QVERIFY(connection);
    QCOMPARE(userDefaults().value("workspace_1").toStringList(), (QStringList{kEquatorial, widgetName("CONNECTION", kMount)}));
    // Dashboard widgets have Unpin, enabled while unlocked.
    QVERIFY(pinned->button2->isEnabled());

    // Disconnecting: the control panel drops the deleted widgets (the connection stays),
    // the dashboard keeps a placeholder in place.
    app.click(app.groupRow(kMount, "Main"));
    QVERIFY(app.panelView()->widgetList().size() > 1);
    const QRectF frame = app.dashboard()->childFrame(pinned);
    app.setConnected(kMount, false);
    QTRY_VERIFY_WITH_TIMEOUT(!pinned->property, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(names(app.panelView()), QStringList{widgetName("CONNECTION", kMount)}, kWait);
    QCOMPARE(names(app.dashboard()), (QStringList{kEquatorial, widgetName("CONNECTION", kMount)}));
    // The placeholder is laid out with the next display frame.
    QTRY_COMPARE_WITH_TIMEOUT(app.dashboard()->childFrame(pinned).height(), HEIGHT, kWait);

    // Reconnecting builds it again in the same place.
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(pinned->property, kWait);
    // Laid out with the next display frame.
    QTRY_COMPARE_WITH_TIMEOUT(app.dashboard()->childFrame(pinned), frame, kWait);
    QCOMPARE(names(app.dashboard()), (QStringList{kEquatorial, widgetName("CONNECTION", kMount)}));

    // Info traces the selected properties at level 3 and leaves the level as it was.
    const ostrax_log_level level = ostrax_get_log_level();
    ostrax_set_log_level(0);
    app.journal.messages.clear();
    app.dashboard()->selectAllAction();
    app.dashboard()->infoAction();
    QCOMPARE(ostrax_get_log_level(), ostrax_log_level(0));
    ostrax_set_log_level(level);
    const auto traced = [&app](const QString &name) {
        return std::any_of(app.journal.messages.cbegin(), app.journal.messages.cend(),
                           [&name](const EventJournal::Message &m) { return m.text.contains(name); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(traced("MOUNT_EQUATORIAL_COORDINATES") && traced("CONNECTION"), kWait);

    // Move down, and unpin: the stored list follows.
    app.dashboard()->mouseDownAt(app.dashboard()->childFrame(pinned).center(), false);
    app.dashboard()->downAction();
    QCOMPARE(userDefaults().value("workspace_1").toStringList(), (QStringList{widgetName("CONNECTION", kMount), kEquatorial}));
    pinned->button2->click();
    QCOMPARE(userDefaults().value("workspace_1").toStringList(), QStringList{widgetName("CONNECTION", kMount)});

    // Operating the pinned switch: disconnect from the dashboard.
    PropertyWidget *conn = app.dashboard()->widgetNamed(widgetName("CONNECTION", kMount));
    auto *off = qobject_cast<QAbstractButton *>(conn->values.value("DISCONNECTED").data());
    QVERIFY(off);
    off->click();
    QTRY_VERIFY_WITH_TIMEOUT(!app.root->model->devices.value(kMount)->connected, kWait);
}

void tst_ViewsOnTheBus::restartRebuildsTheWorkspace()
{
    // What an earlier run left in the settings.
    platform::SettingsStore &store = userDefaults();
    store.setValue("workspace", 2);
    store.setValue("workspace3Name", "Guiding");
    store.setValue("workspace4Name", "");
    store.setValue("workspace_2", QVariantList{kEquatorial, "NOPE @ Nobody", widgetName("CONNECTION", kMount)});
    store.setValue("workspace_breaks_2", QVariantList{false, true});
    store.setValue("workspace_colours_2", QVariantList{100, 1, 11});

    App app;
    app.start();
    const auto &buttons = app.root->dashboardToolbar.workspaceButtons;
    QCOMPARE(buttons[2]->text(), QString("Guiding"));
    QCOMPARE(buttons[3]->text(), QString());
    QCOMPARE(buttons[4]->text(), QString("Workspace #5"));
    QVERIFY(buttons[1]->isChecked());
    QVERIFY(!buttons[0]->isChecked() && !buttons[2]->isChecked());
    QCOMPARE(app.dashboardController()->workspace, 2);

    const QStringList stored{kEquatorial, "NOPE @ Nobody", widgetName("CONNECTION", kMount)};
    QCOMPARE(names(app.dashboard()), stored);
    const std::vector<PropertyWidget *> widgets = app.dashboard()->widgetList();
    QCOMPARE(widgets[0]->brk, false);
    QCOMPARE(widgets[1]->brk, true);
    QCOMPARE(widgets[2]->brk, false);
    QCOMPARE(widgets[0]->fillColor(), (widgets::RgbaF{0.5, 0, 0, 0.2}));
    QCOMPARE(widgets[1]->fillColor(), (widgets::RgbaF{0, 0, 0.5, 0.2}));
    QCOMPARE(widgets[2]->fillColor(), (widgets::RgbaF{0, 0.5, 0.5, 0.2}));
    // The break after the second widget puts the third into the next column.
    QCOMPARE(app.dashboard()->childFrame(widgets[2]).left(), 405.0);
    // The layout wrote the arrays back at full length.
    QCOMPARE(store.value("workspace_breaks_2").toList(), (QVariantList{false, true, false}));

    // Placeholders until their properties come; then built in place.
    QVERIFY(!widgets[0]->property && !widgets[2]->property);
    app.loadSimulator("ostrax_mount_simulator", kMount);
    QTRY_VERIFY_WITH_TIMEOUT(widgets[2]->property, kWait);
    QVERIFY(!widgets[0]->property);
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(widgets[0]->property, kWait);
    QVERIFY(!widgets[1]->property);
    QCOMPARE(names(app.dashboard()), stored);
    QCOMPARE(store.value("workspace_colours_2").toList(), (QVariantList{qint64(100), qint64(1), qint64(11)}));
}

void tst_ViewsOnTheBus::switchingWorkspacesSwapsTheWidgets()
{
    App app;
    app.start();
    app.loadSimulator("ostrax_mount_simulator", kMount);
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Main").isValid(), kWait);
    const auto &buttons = app.root->dashboardToolbar.workspaceButtons;

    QVERIFY(app.pin(kMount, "Main", "MOUNT_EQUATORIAL_COORDINATES"));
    buttons[1]->click();
    QCOMPARE(integerDefault("workspace", 0), 2);
    QVERIFY(buttons[1]->isChecked() && !buttons[0]->isChecked());
    QVERIFY(app.dashboard()->widgetList().empty());
    PropertyWidget *abort = app.pin(kMount, "Main", "MOUNT_ABORT_MOTION");
    PropertyWidget *site = app.pin(kMount, "Site", "GEOGRAPHIC_COORDINATES");
    QVERIFY(abort && site);
    abort->brk = true;
    app.dashboard()->mouseDownAt(app.dashboard()->childFrame(site).center(), false);
    app.dashboard()->colourMagentaAction();
    QCOMPARE(PropertiesView::colourCode(site->fillColor()), 101);

    buttons[0]->click();
    QCOMPARE(names(app.dashboard()), QStringList{kEquatorial});
    QVERIFY(app.dashboard()->widgetList().front()->property);
    // Clicking the current workspace's button keeps it on.
    buttons[0]->click();
    QVERIFY(buttons[0]->isChecked());

    buttons[1]->click();
    const QStringList expected{widgetName("MOUNT_ABORT_MOTION", kMount), widgetName("GEOGRAPHIC_COORDINATES", kMount)};
    QCOMPARE(names(app.dashboard()), expected);
    const std::vector<PropertyWidget *> widgets = app.dashboard()->widgetList();
    QVERIFY(widgets[0]->brk && !widgets[1]->brk);
    QCOMPARE(widgets[1]->fillColor(), (widgets::RgbaF{0.5, 0, 0.5, 0.2})); // selected before, 0.2 now
    QVERIFY(widgets[0]->property && widgets[1]->property);
    QCOMPARE(app.dashboard()->childFrame(widgets[1]).left(), 405.0);
}

void tst_ViewsOnTheBus::shownPropertyComesBackAfterReconnecting()
{
    App app;
    app.start();
    app.loadSimulator("ostrax_mount_simulator", kMount);
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Main").isValid(), kWait);
    app.click(app.deviceRow(kMount)); // expands the device and shows "Main"
    app.outlineView()->expand(app.groupRow(kMount, "Main"));
    OSTRAX::PropertyPtr first = app.property(kMount, "MOUNT_EQUATORIAL_COORDINATES");
    app.click(app.row(first.get()));
    QCOMPARE(app.panelController()->selectedProperty, first);
    QCOMPARE(names(app.panelView()), QStringList{kEquatorial});

    app.setConnected(kMount, false);
    QTRY_VERIFY_WITH_TIMEOUT(app.panelView()->widgetList().empty(), kWait);
    QCOMPARE(app.panelController()->reselectName, kEquatorial);
    QVERIFY(!app.panelController()->selectedProperty);

    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.panelController()->selectedProperty, kWait);
    OSTRAX::PropertyPtr second = app.property(kMount, "MOUNT_EQUATORIAL_COORDINATES");
    QVERIFY(second != first); // a new object for the new definition
    QCOMPARE(app.panelController()->selectedProperty, second);
    QCOMPARE(names(app.panelView()), QStringList{kEquatorial});
    QVERIFY(app.panelView()->widgetList().front()->property == second);
    QTRY_COMPARE(app.selectedRows(), QModelIndexList{app.row(second.get())});
    QVERIFY(app.panelController()->reselectName.isEmpty());

    // Collapsed: the property comes back without a row, so nothing is shown and the
    // name is dropped.
    app.outlineView()->collapse(app.deviceRow(kMount));
    app.setConnected(kMount, false);
    QTRY_COMPARE(app.panelController()->reselectName, kEquatorial);
    app.setConnected(kMount, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.panelController()->reselectName.isEmpty(), kWait);
    QVERIFY(!app.panelController()->selectedProperty);
    QVERIFY(app.panelView()->widgetList().empty());
}

void tst_ViewsOnTheBus::blobDeliveryWhenEnabled()
{
    userDefaults().setValue("enableBLOBTransfer", true);
    App app;
    app.start();
    app.loadSimulator("ostrax_camera_simulator", kCamera);
    app.setConnected(kCamera, true);
    QVERIFY(app.waitForProperty(kCamera, "CCD_IMAGE"));
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kCamera, "CCD_IMAGE")->blobEnabled, kWait);
    // Pin the image and take an exposure: the picture arrives in the dashboard.
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kCamera, "Main").isValid(), kWait);
    PropertyWidget *image = app.pin(kCamera, "Main", "CCD_IMAGE");
    QVERIFY(image);
    const qint64 seq = app.property(kCamera, "CCD_IMAGE")->seq;
    app.root->model->changeNumberItems(app.property(kCamera, "CCD_EXPOSURE"), {{"CCD_EXPOSURE_VALUE", 0.1}});
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kCamera, "CCD_IMAGE")->seq > seq, kWait);
    QVERIFY(image->property);
}

void tst_ViewsOnTheBus::indiServerDevicesInTheOutline()
{
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed");
    App app;
    app.start();
    testsupport::IndiServer server;
    const int port = testsupport::freePort();
    QVERIFY(server.start(port, {"indi_simulator_telescope"}));
    ostrax_server_entry *entry = nullptr;
    QCOMPARE(ostrax_connect_server("rig", "127.0.0.1", port, &entry), OSTRAX_OK);
    const QString device = QStringLiteral("Telescope Simulator @ rig");
    QVERIFY(app.waitForProperty(device, "CONNECTION"));
    QTRY_VERIFY_WITH_TIMEOUT(app.deviceRow(device).isValid(), kWait);
    // Its "Main Control" group lists CONNECTION; clicking it shows its widgets.
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(device, "Main Control").isValid(), kWait);
    app.click(app.groupRow(device, "Main Control"));
    QVERIFY(names(app.panelView()).contains(widgetName("CONNECTION", device)));
    PropertyWidget *pinned = app.pin(device, "Main Control", "CONNECTION");
    QVERIFY(pinned && pinned->property);
    QCOMPARE(userDefaults().value("workspace_1").toStringList(), QStringList{widgetName("CONNECTION", device)});
    ostrax_disconnect_server(entry);
    QTRY_VERIFY_WITH_TIMEOUT(!pinned->property, kWait);
}

void tst_ViewsOnTheBus::screenshots()
{
    // The control panel and a dashboard with pinned widgets, as PNG files in
    // $OSTRAX_SCREENSHOT_DIR (tools/views-screenshots.sh), else in a temporary folder.
    QTemporaryDir temporary;
    const QString folder = qEnvironmentVariableIsSet("OSTRAX_SCREENSHOT_DIR")
                               ? qEnvironmentVariable("OSTRAX_SCREENSHOT_DIR")
                               : temporary.path();
    App app;
    app.start();
    app.loadSimulator("ostrax_mount_simulator", kMount);
    app.loadSimulator("ostrax_camera_simulator", kCamera);
    app.setConnected(kMount, true);
    app.setConnected(kCamera, true);
    QTRY_VERIFY_WITH_TIMEOUT(app.groupRow(kMount, "Main").isValid() && app.groupRow(kCamera, "Main").isValid(), kWait);
    QVERIFY(app.pin(kMount, "Main", "MOUNT_EQUATORIAL_COORDINATES"));
    QVERIFY(app.pin(kMount, "Main", "MOUNT_ABORT_MOTION"));
    QVERIFY(app.pin(kCamera, "Main", "CCD_EXPOSURE"));
    QVERIFY(app.pin(kCamera, "Main", "CONNECTION"));
    app.dashboard()->mouseDownAt(app.dashboard()->childFrame(app.dashboard()->widgetList()[2]).center(), false);
    app.dashboard()->colourBlueAction();
    app.root->dashboardToolbar.controlPanelButton->click();
    app.click(app.deviceRow(kMount));
    QTest::qWait(200);
    // Every shown widget at the size it built for itself.
    for (PropertyWidget *widget : app.panelView()->widgetList())
        QCOMPARE(widget->geometry().height(), int(widget->height));
    const QImage panel = app.controlPanel().panel->grab().toImage();
    const QImage window = app.root->mainWindow->grab().toImage();
    QVERIFY(hasSeveralColours(panel) && hasSeveralColours(window));
    QVERIFY(panel.save(folder + "/control-panel.png"));
    QVERIFY(window.save(folder + "/dashboard.png"));
}

QTEST_MAIN(tst_ViewsOnTheBus)
#include "tst_ViewsOnTheBus.moc"
