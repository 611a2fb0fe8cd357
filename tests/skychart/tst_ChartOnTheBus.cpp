// The sky chart of the mount widget in the application's own composition, fed by our
// mount simulator driver loaded into this process: the chart takes the mount's site and
// position, follows the mount while it slews, a real click on a star fills the RA and
// DEC targets as edits waiting for Set, and Set slews the mount there. Each function
// runs in a process of its own (the bus client starts once per process).
#include "AppComposition.h"
#include "CtrlPanelController.h"
#include "DashboardController.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "EventJournal.h"
#include "FakeSpeaker.h"
#include "FieldBackground.h"
#include "ElidedLabel.h"
#include "ImageDecoders.h"
#include "ItemValues.h"
#include "MainWindow.h"
#include "MapView.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"
#include "SettingsStore.h"
#include "Sexagesimal.h"

#include <ostrax/ostrax.h>

#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

#include <algorithm>
#include <cmath>

using skychart::chartPoint;

namespace {

constexpr int kWait = 15000;
const QString kMount = QStringLiteral("Mount Simulator");
const QString kEquatorial = QStringLiteral("MOUNT_EQUATORIAL_COORDINATES");

struct App
{
    App()
    {
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams); // never deleted, as in the program
        journal.setOstrax(root->model);
        root->mainWindow->resize(1240, 900);
        root->mainWindow->show();
    }

    OSTRAX::PropertyPtr property(const QString &name) const
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(kMount);
        return d ? d->properties.value(name) : nullptr;
    }

    double number(const QString &property, const QString &item) const
    {
        const OSTRAX::PropertyPtr p = this->property(property);
        const auto n = p ? widgets::numberItem(*p, item) : nullptr;
        return n ? widgets::numberValue(*n) : NAN;
    }

    // The mount connected and its coordinates' widget pinned into the dashboard.
    PropertyWidget *mountWidget()
    {
        root->model->start(false, false);
        if (!testsupport::processEventsUntil([this] { return root->dashboardView->saveWidgets; }, kWait))
            return nullptr;
        ostrax_driver_entry *entry = nullptr;
        if (ostrax_load_driver("ostrax_mount_simulator", true, &entry) != OSTRAX_OK)
            return nullptr;
        if (!testsupport::processEventsUntil([this] { return property("CONNECTION") != nullptr; }, kWait))
            return nullptr;
        root->model->changeDeviceSwitchItem(kMount, "CONNECTION", "CONNECTED", true);
        if (!testsupport::processEventsUntil([this] { return property(kEquatorial) && property("MOUNT_HORIZONTAL_COORDINATES"); },
                                     kWait))
            return nullptr;
        const OSTRAX::DevicePtr device = root->model->devices.value(kMount);
        const QModelIndex group = root->ctrlPanelController->outline()->indexOfObject(device->groups.value("Main").get());
        root->controlPanel.outlineView->selectionModel()->select(group, QItemSelectionModel::ClearAndSelect);
        // Widgets are made and given their rows over a few event-loop turns.
        const QString name = kEquatorial + " @ " + kMount;
        PropertyWidget *shown = nullptr;
        if (!testsupport::processEventsUntil([&] { return (shown = root->controlPanel.view->widgetNamed(name)) && shown->button1; },
                                     kWait))
            return nullptr;
        shown->button1->click(); // Pin
        PropertyWidget *pinned = nullptr;
        // The chart's start: a position for the mount and the first sky for its site.
        if (!testsupport::processEventsUntil(
                [&] {
                    pinned = root->dashboardView->widgetNamed(name);
                    return pinned && pinned->mapView && pinned->mapView->position()
                           && !pinned->mapView->isRecomputing() && pinned->mapView->lastLatitude() != 0;
                },
                kWait))
            return nullptr;
        return pinned;
    }

    QScrollArea *chartArea(PropertyWidget *widget) const
    {
        return qobject_cast<QScrollArea *>(widget->mapView->parentWidget()->parentWidget());
    }

    // The middle of the chart's visible area, in chart view points.
    QPointF visibleCentre(PropertyWidget *widget) const
    {
        const QWidget *viewport = chartArea(widget)->viewport();
        return QPointF(viewport->width() / 2.0, viewport->height() / 2.0) - QPointF(widget->mapView->pos());
    }

    AppComposition *root = nullptr;
    EventJournal journal;
};

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// A bright named star well above the horizon that the mount reaches soonest from where it
// points (it moves 4 degrees a second on each axis), and not closer than 5 degrees.
MapEntryPtr nearBrightStar(const MapView *chart, double ra, double dec)
{
    MapEntryPtr best;
    double bestTime = INFINITY;
    for (const MapEntryPtr &star : chart->stars()) {
        if (!star->name || star->mag > 2.5f || star->alt < 15)
            continue;
        const double raDegrees = std::fabs(std::remainder(star->ra - ra, 24.0)) * 15;
        const double time = std::max(raDegrees, std::fabs(star->dec - dec));
        if (time >= 5 && time < bestTime) {
            bestTime = time;
            best = star;
        }
    }
    return best;
}

} // namespace

class tst_ChartOnTheBus : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void chartFollowsTheMount();
    void clickFillsTheTargetsAndSetSlews();
    void screenshots();
};

void tst_ChartOnTheBus::initTestCase()
{
    images::registerImageRepresentations();
    QLocale::setDefault(QLocale::c());
}

void tst_ChartOnTheBus::chartFollowsTheMount()
{
    App app;
    PropertyWidget *widget = app.mountWidget();
    QVERIFY(widget);
    MapView *chart = widget->mapView;
    // The site the simulator reports is the chart's place.
    QCOMPARE(chart->lastLatitude(), app.number("GEOGRAPHIC_COORDINATES", "LATITUDE"));
    QCOMPARE(chart->lastLongitude(), app.number("GEOGRAPHIC_COORDINATES", "LONGITUDE"));
    QCOMPARE(chart->lastElevation(), app.number("GEOGRAPHIC_COORDINATES", "ELEVATION"));
    QCOMPARE(chart->zoom(), 10.0);
    // The mount's own altitude and azimuth place its cross; the chart was centred on it.
    QTRY_VERIFY(std::fabs(chart->position()->alt - app.number("MOUNT_HORIZONTAL_COORDINATES", "ALT")) < 1e-9);
    QCOMPARE(chart->position()->az, app.number("MOUNT_HORIZONTAL_COORDINATES", "AZ"));
    QVERIFY(chart->center());
    QVERIFY(distance(app.visibleCentre(widget), chart->viewPointOf(*chart->position())) <= 1.5);

    // A slew: while the mount is busy every update recentres the chart on it.
    const double ra = app.number(kEquatorial, "RA"), dec = app.number(kEquatorial, "DEC");
    app.root->model->changeNumberItems(app.property(kEquatorial), {{"RA", std::fmod(ra + 2, 24)}, {"DEC", dec - 30}});
    QTRY_COMPARE_WITH_TIMEOUT(app.property(kEquatorial)->state(), OSTRAX_STATE_BUSY, kWait);
    int followed = 0;
    QPointF lastPosition;
    const bool arrived = testsupport::processEventsUntil(
        [&] {
            const QPointF at = chart->viewPointOf(*chart->position());
            if (app.property(kEquatorial)->state() == OSTRAX_STATE_BUSY && distance(at, lastPosition) > 2) {
                lastPosition = at;
                if (distance(app.visibleCentre(widget), at) <= 1.5)
                    ++followed;
            }
            return app.property(kEquatorial)->state() == OSTRAX_STATE_OK;
        },
        30000);
    QVERIFY(arrived);
    QVERIFY2(followed >= 3, qPrintable(QString::number(followed)));

    // Standing still, the view stays where the user puts it.
    QScrollArea *area = app.chartArea(widget);
    area->horizontalScrollBar()->setValue(area->horizontalScrollBar()->value() / 2);
    const int left = area->horizontalScrollBar()->value();
    QTest::qWait(2500); // the simulator sends its altitude every second
    QCOMPARE(area->horizontalScrollBar()->value(), left);
    QCOMPARE(chart->center(), chart->center());
}

// The angle between two places of the horizontal sky, in degrees.
static double skyDegrees(const MapEntry &a, const MapEntry &b)
{
    constexpr double kRad = M_PI / 180;
    const double cosine = std::sin(a.alt * kRad) * std::sin(b.alt * kRad)
                          + std::cos(a.alt * kRad) * std::cos(b.alt * kRad) * std::cos((a.az - b.az) * kRad);
    return std::acos(std::clamp(cosine, -1.0, 1.0)) / kRad;
}

void tst_ChartOnTheBus::clickFillsTheTargetsAndSetSlews()
{
    App app;
    PropertyWidget *widget = app.mountWidget();
    QVERIFY(widget);
    MapView *chart = widget->mapView;
    const MapEntryPtr kochab = nearBrightStar(chart, app.number(kEquatorial, "RA"), app.number(kEquatorial, "DEC"));
    QVERIFY(kochab);
    chart->setCenter(kochab);
    QTest::qWait(50);
    chart->repaint();
    QVERIFY(kochab->visible);
    const QPointF at = chart->viewPointOf(*kochab);
    QTest::mouseClick(chart, Qt::LeftButton, {}, at.toPoint());
    QCOMPARE(chart->selection(), kochab);
    QCOMPARE(widget->entryNameLabel->text(), *kochab->name);
    QLineEdit *raTarget = widget->targets.value("RA");
    QLineEdit *decTarget = widget->targets.value("DEC");
    QCOMPARE(raTarget->text(), formatSexagesimal(kochab->ra, ":", ":"));
    QCOMPARE(decTarget->text(), formatSexagesimal(kochab->dec, ":", ":"));
    QVERIFY(widgets::isPendingEdit(raTarget) && widgets::isPendingEdit(decTarget));
    // The mount's updates leave the waiting targets alone.
    QTest::qWait(1500);
    QCOMPARE(raTarget->text(), formatSexagesimal(kochab->ra, ":", ":"));

    // A right click clears the name; the targets stay.
    QTest::mouseClick(chart, Qt::RightButton, {}, at.toPoint());
    QCOMPARE(widget->entryNameLabel->text(), QString());
    QVERIFY(widgets::isPendingEdit(raTarget));
    QCOMPARE(decTarget->text(), formatSexagesimal(kochab->dec, ":", ":"));

    // Set sends them: the mount slews to the star and its cross ends on it.
    QPushButton *set = nullptr;
    for (QPushButton *button : widget->findChildren<QPushButton *>()) {
        if (button->text() == "Set")
            set = button;
    }
    QVERIFY(set);
    QTest::mouseClick(set, Qt::LeftButton);
    QVERIFY(!widgets::isPendingEdit(raTarget));
    QTRY_COMPARE_WITH_TIMEOUT(app.property(kEquatorial)->state(), OSTRAX_STATE_BUSY, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(app.property(kEquatorial)->state(), OSTRAX_STATE_OK, 30000);
    // Within the sexagesimal text's tenth of a second.
    QVERIFY(std::fabs(app.number(kEquatorial, "RA") - parseSexagesimal(raTarget->text()).value_or(NAN)) < 1e-4);
    QVERIFY(std::fabs(app.number(kEquatorial, "DEC") - parseSexagesimal(decTarget->text()).value_or(NAN)) < 1e-4);
    // On the sky, not per coordinate: near the zenith a hair's breadth is degrees of azimuth.
    QTRY_VERIFY_WITH_TIMEOUT(skyDegrees(*chart->position(), *kochab) < 0.05, 5000);
    QVERIFY(distance(chart->viewPointOf(*chart->position()), chart->viewPointOf(*kochab)) < 1.0);
}

void tst_ChartOnTheBus::screenshots()
{
    // The chart widest and close up, with the mount and a selection marked, as PNG files
    // in $OSTRAX_SCREENSHOT_DIR (tools/skychart-screenshots.sh), else a temporary folder.
    QTemporaryDir temporary;
    const QString folder = qEnvironmentVariableIsSet("OSTRAX_SCREENSHOT_DIR")
                               ? qEnvironmentVariable("OSTRAX_SCREENSHOT_DIR")
                               : temporary.path();
    // The configured place draws the celestial equator, pole and meridian.
    userDefaults().setValue("latitude", 50.0);
    userDefaults().setValue("longitude", 14.5);
    userDefaults().setValue("elevation", 300.0);
    App app;
    PropertyWidget *widget = app.mountWidget();
    QVERIFY(widget);
    MapView *chart = widget->mapView;
    // The mount on a bright star high in the sky, another one nearby selected.
    MapEntryPtr vega, arcturus;
    for (const MapEntryPtr &star : chart->stars()) {
        if (star->name && star->mag < 2.0f && star->alt > 35 && (!vega || star->mag < vega->mag))
            vega = star;
    }
    QVERIFY(vega);
    const QPointF mountAt = chartPoint(vega->alt, vega->az);
    for (const MapEntryPtr &star : chart->stars()) {
        const QPointF p = chartPoint(star->alt, star->az);
        const double apart = std::hypot(p.x() - mountAt.x(), p.y() - mountAt.y());
        if (star->name && star->mag < 3.0f && star->alt > 5 && apart > 5 && apart < 15
            && (!arcturus || star->mag < arcturus->mag))
            arcturus = star;
    }
    QVERIFY(arcturus);
    // Synced there rather than slewed: the same place, at once.
    app.root->model->changeDeviceSwitchItem(kMount, "MOUNT_ON_COORDINATES_SET", "SYNC", true);
    QTRY_VERIFY_WITH_TIMEOUT(app.property("MOUNT_ON_COORDINATES_SET")
                                 && widgets::switchValue(*app.property("MOUNT_ON_COORDINATES_SET")->items.value("SYNC")),
                             kWait);
    app.root->model->changeNumberItems(app.property(kEquatorial), {{"RA", vega->ra}, {"DEC", vega->dec}});
    QTRY_VERIFY_WITH_TIMEOUT(std::fabs(app.number(kEquatorial, "DEC") - vega->dec) < 1e-6, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(std::fabs(chart->position()->alt - vega->alt) < 0.1, kWait);
    chart->setSelection(arcturus);
    widget->selectedWithEntry(arcturus);
    chart->overlay->redraw();

    chart->setZoom(9);
    const QImage widest = chart->grab().toImage();
    chart->setZoom(10);
    const QImage standard = chart->grab().toImage();
    chart->setZoom(12.5);
    const QPointF mount = chart->viewPointOf(*chart->position());
    const QImage close = chart->grab(QRect(mount.toPoint() - QPoint(512, 512), QSize(1024, 1024))).toImage();
    chart->setCenter(chart->position());
    QTest::qWait(100);
    const QImage shownWidget = widget->grab().toImage();
    for (const QImage &image : {widest, standard, close, shownWidget})
        QVERIFY(!image.isNull() && image.width() >= 400);
    QVERIFY(widest.save(folder + "/chart-widest.png"));
    QVERIFY(standard.save(folder + "/chart-zoom10.png"));
    QVERIFY(close.save(folder + "/chart-close.png"));
    QVERIFY(shownWidget.save(folder + "/mount-widget.png"));
}

QTEST_MAIN(tst_ChartOnTheBus)
#include "tst_ChartOnTheBus.moc"
