// tst_MapView.cpp: the chart view on its own, drawn offscreen: the projection shared by
// drawing, clicks and centring, zoom and rotation with their bounds and steps, the
// sky point kept in the middle across zooms, centring, picking the nearest drawn object
// with a real click, the overlay repainting alone, what is drawn where, the background
// recomputation for a place (throttled, newest place wins, never blocking the main
// thread), and coordinates that are no place.
#include "MapView.h"
#include "MapViewDelegate.h"

#include "Defaults.h"
#include "Dispatch.h"
#include "SettingsStore.h"
#include "Sexagesimal.h"

#include <ostrax/ostrax.h>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include <cmath>

using namespace skychart;

namespace {

struct RecordingDelegate : MapViewDelegate
{
    void selectedWithEntry(const MapEntryPtr &entry) override { selected.append(entry); }
    void addHistoryWithEntry(const MapEntryPtr &entry) override { history.append(entry); }
    QList<MapEntryPtr> selected;
    QList<MapEntryPtr> history;
};

ostrax_star_record starRecord(int32_t hip, float vmag, const char *name)
{
    ostrax_star_record record{};
    record.hip = hip;
    record.ra = 1;
    record.dec = 1;
    record.vmag = vmag;
    record.name = name;
    return record;
}

// A chart of four stars and one deep-sky object, put by hand where each test wants them;
// the solar system is sent below the horizon.
struct SmallSky
{
    SmallSky()
    {
        records = {starRecord(1, 1.0f, "Bright"), starRecord(2, 4.9f, "Faint"), starRecord(3, 1.5f, "Other"),
                   starRecord(4, 2.0f, nullptr), ostrax_star_record{}};
        dsoRecords.resize(2);
        dsoRecords[0].id = "M31";
        dsoRecords[0].vmag = 3.4f;
        dsoRecords[0].dim1 = 60;
        dsoRecords[0].name = "Andromeda Galaxy";
        CatalogTables tables;
        tables.stars = records.data();
        tables.dsos = dsoRecords.data();
        view = new MapView(QRectF(0, 0, 1024, 1024), tables);
        for (const MapEntryPtr &body : view->solarsys())
            body->alt = -90;
        place(0, 60, 0);   // Bright: 30 degrees north of the zenith
        place(1, 60, 90);  // Faint: too small to draw at width 1024
        place(2, 45, 180); // Other
        place(3, -5, 45);  // below the horizon
        place(view->dsos()[0], 50, 270);
    }
    ~SmallSky() { delete view; }

    void place(int star, double alt, double az) { place(view->stars()[size_t(star)], alt, az); }
    void place(const MapEntryPtr &entry, double alt, double az)
    {
        entry->alt = alt;
        entry->az = az;
        view->cachedStars.reset();
        view->cachedDSOs.reset();
    }
    // Draws once, which sets the drawn (pickable) flags.
    QImage draw() { return view->grab().toImage(); }

    std::vector<ostrax_star_record> records;
    std::vector<ostrax_dso_record> dsoRecords;
    MapView *view;
};

// The chart inside a scroll area of the widget's size, shown.
struct ScrolledSky : SmallSky
{
    ScrolledSky()
    {
        area.setWidgetResizable(false);
        area.resize(377, 290);
        area.setWidget(view);
        area.show();
        view = static_cast<MapView *>(area.widget());
    }
    ~ScrolledSky() { view = nullptr; } // the area owns it
    QPointF visibleCentre() const
    {
        return QPointF(area.viewport()->width() / 2.0, area.viewport()->height() / 2.0) - QPointF(view->pos());
    }
    QScrollArea area;
};

// The colour under a chart point in a drawing.
QColor colourAt(const QImage &image, const MapView &view, const QPointF &chart)
{
    return image.pixelColor(view.viewGeometry().toView(chart).toPoint());
}

double distance(const QPointF &a, const QPointF &b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

} // namespace

class tst_MapView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void projectionRoundTrips_data();
    void projectionRoundTrips();
    void projectionOrientation_data();
    void projectionOrientation();
    void zoomBounds_data();
    void zoomBounds();
    void rotationSteps_data();
    void rotationSteps();
    void gesturesAndWheel();
    void middleKeptAcrossZooms();
    void centreSavedAndRestored();
    void centerActionToggles();
    void clickPicksTheNearestDrawnObject_data();
    void clickPicksTheNearestDrawnObject();
    void dragMovesTheSkyAndPicksNothing();
    void overlayRepaintsAlone();
    void drawingLayers();
    void notANumberDrawsNothing();
    void recomputationInBackground();
    void newestPlaceWins();
    void throttledForAnUnchangedPlace();
    void selectionFieldsFollowTheSky();
};

void tst_MapView::initTestCase()
{
    dispatch::initMainQueue();
}

void tst_MapView::init()
{
    platform::SettingsStore::instance().clear();
}

void tst_MapView::projectionRoundTrips_data()
{
    QTest::addColumn<double>("alt");
    QTest::addColumn<double>("az");
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("rotation");
    QTest::addColumn<double>("flipH");
    QTest::addColumn<double>("flipV");
    QTest::newRow("zenith") << 90.0 << 0.0 << 1024.0 << 0.0 << 1.0 << 1.0;
    QTest::newRow("east horizon, rotated 30") << 0.0 << 90.0 << 1024.0 << 30.0 << 1.0 << 1.0;
    QTest::newRow("low south-west, mirrored both ways") << 10.0 << 225.0 << 2896.3 << 345.0 << -1.0 << -1.0;
    QTest::newRow("below the horizon, zoomed out") << -20.0 << 300.0 << 512.0 << 90.0 << -1.0 << 1.0;
    QTest::newRow("near the zenith, closest zoom") << 89.9 << 17.0 << 8191.0 << 200.0 << 1.0 << -1.0;
}

void tst_MapView::projectionRoundTrips()
{
    QFETCH(double, alt);
    QFETCH(double, az);
    QFETCH(double, width);
    QFETCH(double, rotation);
    QFETCH(double, flipH);
    QFETCH(double, flipV);
    const ViewGeometry geometry{width, width, rotation, flipH, flipV};
    const QPointF chart = chartPoint(alt, az);
    QVERIFY(std::fabs(std::hypot(chart.x(), chart.y()) - (90 - alt)) < 1e-9);
    const QPointF view = geometry.toView(chart);
    const QPointF back = geometry.toChart(view);
    QVERIFY2(distance(back, chart) < 1e-9, qPrintable(QString("%1,%2").arg(back.x()).arg(back.y())));
    // One chart degree is rawScale points whatever the rotation and flips.
    const QPointF next = geometry.toView(chart + QPointF(1, 0));
    QVERIFY(std::fabs(distance(view, next) - width / 210) < 1e-9);
}

void tst_MapView::projectionOrientation_data()
{
    QTest::addColumn<double>("rotation");
    QTest::addColumn<double>("flipH");
    QTest::addColumn<double>("flipV");
    QTest::addColumn<QPointF>("north"); // view point of the north horizon, width 210
    QTest::addColumn<QPointF>("east");
    QTest::newRow("north at the bottom, east on the right") << 0.0 << 1.0 << 1.0 << QPointF(105, 195) << QPointF(195, 105);
    QTest::newRow("mirrored top to bottom: north on top") << 0.0 << 1.0 << -1.0 << QPointF(105, 15) << QPointF(195, 105);
    QTest::newRow("mirrored left to right: east on the left") << 0.0 << -1.0 << 1.0 << QPointF(105, 195) << QPointF(15, 105);
    QTest::newRow("rotated 90: north on the left") << 90.0 << 1.0 << 1.0 << QPointF(15, 105) << QPointF(105, 195);
}

void tst_MapView::projectionOrientation()
{
    QFETCH(double, rotation);
    QFETCH(double, flipH);
    QFETCH(double, flipV);
    QFETCH(QPointF, north);
    QFETCH(QPointF, east);
    const ViewGeometry geometry{210, 210, rotation, flipH, flipV};
    QVERIFY(distance(geometry.toView(chartPoint(0, 0)), north) < 1e-9);
    QVERIFY(distance(geometry.toView(chartPoint(0, 90)), east) < 1e-9);
    QVERIFY(distance(geometry.toView(chartPoint(90, 0)), QPointF(105, 105)) < 1e-9);
}

void tst_MapView::zoomBounds_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<QString>("action");
    QTest::addColumn<double>("width"); // after the action
    QTest::newRow("zoom in from 1024") << 10.0 << "in" << std::exp2(10.5);
    QTest::newRow("zoom in at 2^12.5: 13 is out of range") << 12.5 << "in" << std::exp2(12.5);
    QTest::newRow("zoom out at 512") << 9.0 << "out" << 512.0;
    QTest::newRow("zoom out from 2^9.5") << 9.5 << "out" << 512.0;
    QTest::newRow("set 13: refused") << 10.0 << "13" << 1024.0;
    QTest::newRow("set 8.99: refused") << 10.0 << "8.99" << 1024.0;
    QTest::newRow("set 12.99: accepted") << 10.0 << "12.99" << std::exp2(12.99);
    QTest::newRow("set NaN: refused") << 10.0 << "nan" << 1024.0;
}

void tst_MapView::zoomBounds()
{
    QFETCH(double, start);
    QFETCH(QString, action);
    QFETCH(double, width);
    SmallSky sky;
    sky.view->setZoom(start);
    if (action == "in")
        sky.view->zoomInAction();
    else if (action == "out")
        sky.view->zoomOutAction();
    else
        sky.view->setZoom(action.toDouble());
    QVERIFY(std::fabs(sky.view->frameWidth() - width) < 1e-6);
    QCOMPARE(sky.view->width(), qRound(width));
    QCOMPARE(sky.view->height(), qRound(width));
    QCOMPARE(sky.view->overlay->size(), sky.view->size());
    QVERIFY(std::fabs(sky.view->rawScale - width / 210) < 1e-9);
    QVERIFY(std::fabs(doubleDefault("zoom", 0) - std::log2(width)) < 1e-9 || width == 1024.0);
}

void tst_MapView::rotationSteps_data()
{
    QTest::addColumn<double>("start");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("mirrored");
    QTest::addColumn<double>("rotation");
    QTest::newRow(":= -30 stores 330") << 0.0 << "-30" << false << 330.0;
    QTest::newRow(":= 400 stores 40") << 0.0 << "400" << false << 40.0;
    QTest::newRow(":= -400 stores 320") << 0.0 << "-400" << false << 320.0;
    QTest::newRow("clockwise from 0") << 0.0 << "cw" << false << 15.0;
    QTest::newRow("clockwise from 22") << 22.0 << "cw" << false << 30.0;
    QTest::newRow("counter-clockwise from 22") << 22.0 << "ccw" << false << 0.0;
    QTest::newRow("counter-clockwise from 7") << 7.0 << "ccw" << false << 0.0;
    QTest::newRow("counter-clockwise from 0") << 0.0 << "ccw" << false << 345.0;
    QTest::newRow("clockwise from 30, mirrored left to right") << 30.0 << "cw" << true << 15.0;
}

void tst_MapView::rotationSteps()
{
    QFETCH(double, start);
    QFETCH(QString, action);
    QFETCH(bool, mirrored);
    QFETCH(double, rotation);
    platform::SettingsStore::instance().setValue("flipMapHorizontally", mirrored);
    SmallSky sky;
    sky.draw(); // reads the flips
    sky.view->setRotation(start);
    if (action == "cw")
        sky.view->rotateCWAction();
    else if (action == "ccw")
        sky.view->rotateCCWAction();
    else
        sky.view->setRotation(action.toDouble());
    QCOMPARE(sky.view->rotation(), rotation);
    QCOMPARE(doubleDefault("rotation", -1), rotation);
}

void tst_MapView::gesturesAndWheel()
{
    ScrolledSky sky;
    QTRY_VERIFY(sky.view->isVisible());
    // A pinch: magnification / 5 added to the zoom.
    QNativeGestureEvent pinch(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 10),
                              QPointF(10, 10), QPointF(10, 10), 1.0, QPointF());
    QCoreApplication::sendEvent(sky.view, &pinch);
    QVERIFY(std::fabs(sky.view->zoom() - 10.2) < 1e-9);
    QNativeGestureEvent turn(Qt::RotateNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 10),
                             QPointF(10, 10), QPointF(10, 10), 20.0, QPointF());
    QCoreApplication::sendEvent(sky.view, &turn);
    QCOMPARE(sky.view->rotation(), 340.0);

    // Ctrl and one wheel notch zooms a quarter step; a plain wheel scrolls the area.
    const QPoint at(100, 100);
    QWheelEvent ctrlWheel(at, sky.view->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(sky.view, &ctrlWheel);
    QVERIFY(std::fabs(sky.view->zoom() - 10.45) < 1e-9);
    QVERIFY(ctrlWheel.isAccepted());
    // Without Ctrl the chart leaves the wheel to the scroll area around it.
    QWheelEvent wheel(at, sky.view->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(sky.view, &wheel);
    QVERIFY(!wheel.isAccepted());
    QVERIFY(std::fabs(sky.view->zoom() - 10.45) < 1e-9);
}

void tst_MapView::middleKeptAcrossZooms()
{
    ScrolledSky sky;
    QTRY_VERIFY(sky.view->isVisible());
    sky.area.horizontalScrollBar()->setValue(600);
    sky.area.verticalScrollBar()->setValue(200);
    for (const double z : {10.5, 12.9, 11.0, 9.7, 10.0}) {
        const double oldScale = sky.view->rawScale;
        const QPointF before = sky.view->viewGeometry().toChart(sky.visibleCentre());
        sky.view->setZoom(z);
        const QPointF after = sky.view->viewGeometry().toChart(sky.visibleCentre());
        // Scroll positions are whole points: the middle moves by less than one at either zoom.
        QVERIFY2(distance(before, after) <= 1 / oldScale + 1 / sky.view->rawScale,
                 qPrintable(QString("zoom %1: %2,%3 vs %4,%5").arg(z).arg(after.x()).arg(after.y()).arg(before.x()).arg(before.y())));
    }
}

void tst_MapView::centreSavedAndRestored()
{
    ScrolledSky sky;
    QTRY_VERIFY(sky.view->isVisible());
    sky.area.horizontalScrollBar()->setValue(321);
    sky.area.verticalScrollBar()->setValue(123);
    sky.view->saveCenter();
    const QPoint saved(sky.area.horizontalScrollBar()->value(), sky.area.verticalScrollBar()->value());
    sky.area.horizontalScrollBar()->setValue(0);
    sky.area.verticalScrollBar()->setValue(0);
    sky.view->restoreCenter();
    QCOMPARE(QPoint(sky.area.horizontalScrollBar()->value(), sky.area.verticalScrollBar()->value()), saved);

    // A chart from a form restores the saved middle a second later (a later launch).
    QScrollArea area;
    area.resize(377, 290);
    auto *chart = new MapView;
    area.setWidget(chart);
    area.show();
    QTRY_COMPARE_WITH_TIMEOUT(area.horizontalScrollBar()->value(), saved.x(), 5000);
    QCOMPARE(area.verticalScrollBar()->value(), saved.y());

    // Outside a scroll area nothing is saved.
    platform::SettingsStore::instance().remove("centerX");
    SmallSky alone;
    alone.view->saveCenter();
    QVERIFY(!platform::SettingsStore::instance().value("centerX").isValid());
}

void tst_MapView::centerActionToggles()
{
    ScrolledSky sky;
    QTRY_VERIFY(sky.view->isVisible());
    const MapEntryPtr selected = sky.view->stars()[0];
    MapEntryPtr mount = MapEntry::init();
    mount->alt = 20;
    mount->az = 200;
    sky.view->setPosition(mount);
    const auto centred = [&](const MapEntryPtr &entry) {
        return distance(sky.visibleCentre(), sky.view->viewPointOf(*entry)) <= 1.0;
    };
    // No selection: always the mount.
    sky.view->centerAction();
    QCOMPARE(sky.view->center(), mount);
    QVERIFY(centred(mount));
    // A centre but no selection: only the centre is cleared, nothing scrolls.
    sky.area.horizontalScrollBar()->setValue(10);
    sky.view->centerAction();
    QVERIFY(!sky.view->center());
    QCOMPARE(sky.area.horizontalScrollBar()->value(), 10);
    // With a selection: alternates between the two.
    sky.view->setSelection(selected);
    sky.view->centerAction();
    QCOMPARE(sky.view->center(), selected);
    QVERIFY(centred(selected));
    sky.view->centerAction();
    QCOMPARE(sky.view->center(), mount);
    QVERIFY(centred(mount));
    sky.view->centerAction();
    QCOMPARE(sky.view->center(), selected);
}

void tst_MapView::clickPicksTheNearestDrawnObject_data()
{
    QTest::addColumn<QPointF>("offset"); // chart degrees from Bright
    QTest::addColumn<QString>("picked");
    QTest::newRow("0.9 degrees from a star: picked") << QPointF(0, 0.9) << "Bright";
    QTest::newRow("1.1 degrees from everything: cleared") << QPointF(0, -1.1) << "";
    QTest::newRow("on a star too small to draw: nothing") << QPointF(1.2, 0) << "";
    QTest::newRow("nearer the undrawn star, within a degree of a drawn one") << QPointF(0.9, 0) << "Bright";
}

void tst_MapView::clickPicksTheNearestDrawnObject()
{
    QFETCH(QPointF, offset);
    QFETCH(QString, picked);
    ScrolledSky sky;
    RecordingDelegate delegate;
    sky.view->delegate = &delegate;
    sky.view->setZoom(10);
    // Faint lies 1.2 degrees from Bright, Other on the far side of the sky.
    const QPointF bright = chartPoint(sky.view->stars()[0]->alt, sky.view->stars()[0]->az);
    const QPointF faintAt = bright + QPointF(1.2, 0);
    const double faintR = std::hypot(faintAt.x(), faintAt.y());
    sky.place(1, 90 - faintR, std::atan2(faintAt.x(), -faintAt.y()) * 180 / M_PI);
    sky.view->setCenter(sky.view->stars()[0]);
    QTRY_VERIFY(sky.view->isVisible());
    sky.draw();
    QVERIFY(sky.view->stars()[0]->visible);
    QVERIFY(!sky.view->stars()[1]->visible); // 0.94 points wide: not drawn at 1024
    QVERIFY(!sky.view->stars()[3]->visible); // below the horizon
    QVERIFY(sky.view->dsos()[0]->visible);

    const QPoint click = sky.view->viewGeometry().toView(bright + offset).toPoint();
    QTest::mouseClick(sky.view, Qt::LeftButton, {}, click);
    QCOMPARE(delegate.selected.size(), 1);
    const MapEntryPtr hit = delegate.selected.last();
    QCOMPARE(hit ? hit->name.value_or("") : QString(), picked);
    QCOMPARE(sky.view->selection(), hit);
    QVERIFY(delegate.history.isEmpty());

    // A right click clears the pick.
    QTest::mouseClick(sky.view, Qt::RightButton, {}, click);
    QCOMPARE(delegate.selected.size(), 2);
    QVERIFY(!delegate.selected.last());
    QVERIFY(!sky.view->selection());

    // At twice the width the faint star is drawn, and the nearer one wins.
    sky.view->setZoom(11);
    sky.view->setCenter(sky.view->stars()[0]);
    sky.draw();
    QVERIFY(sky.view->stars()[1]->visible);
    QTest::mouseClick(sky.view, Qt::LeftButton, {}, sky.view->viewGeometry().toView(bright + QPointF(0.8, 0)).toPoint());
    QCOMPARE(sky.view->selection(), sky.view->stars()[1]);
}

void tst_MapView::dragMovesTheSkyAndPicksNothing()
{
    ScrolledSky sky;
    RecordingDelegate delegate;
    sky.view->delegate = &delegate;
    QTRY_VERIFY(sky.view->isVisible());
    sky.area.horizontalScrollBar()->setValue(300);
    sky.area.verticalScrollBar()->setValue(300);
    const QPoint from = sky.visibleCentre().toPoint();
    QTest::mousePress(sky.view, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(40, 25)), sky.view->mapToGlobal(QPointF(from + QPoint(40, 25))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(sky.view, &move);
    QCOMPARE(sky.area.horizontalScrollBar()->value(), 260);
    QCOMPARE(sky.area.verticalScrollBar()->value(), 275);
    QTest::mouseRelease(sky.view, Qt::LeftButton, {}, from + QPoint(40, 25));
    QVERIFY(delegate.selected.isEmpty());
}

void tst_MapView::overlayRepaintsAlone()
{
    // Counts what the chart below repaints while only a cross moves.
    class CountingSky : public MapView
    {
    public:
        using MapView::MapView;
        QRegion painted;
        int paints = 0;

    protected:
        void paintEvent(QPaintEvent *event) override
        {
            ++paints;
            painted += event->region();
            MapView::paintEvent(event);
        }
    };
    QScrollArea area;
    area.resize(600, 600);
    auto *view = new CountingSky(QRectF(0, 0, 1024, 1024), CatalogTables());
    area.setWidget(view);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    QTRY_VERIFY(view->paints > 0);
    QTest::qWait(50);
    view->paints = 0;
    view->painted = QRegion();
    MapEntryPtr mount = MapEntry::init();
    mount->alt = 80;
    mount->az = 10;
    view->setPosition(mount);
    view->overlay->redraw();
    QTRY_VERIFY(view->paints > 0);
    mount = MapEntry::init();
    mount->alt = 79;
    mount->az = 12;
    view->setPosition(mount);
    view->overlay->redraw();
    QTest::qWait(50);
    // Only the little squares around the old and new crosses: far less than the view.
    const QRect bounds = view->painted.boundingRect();
    QVERIFY2(bounds.width() < 120 && bounds.height() < 120,
             qPrintable(QString("%1 x %2").arg(bounds.width()).arg(bounds.height())));
    QVERIFY(view->painted.contains(view->viewPointOf(*mount).toPoint()));
}

void tst_MapView::drawingLayers()
{
    SmallSky sky;
    sky.view->setZoom(10);
    QImage image = sky.draw();
    // The north mark is red, below the horizon circle at the bottom; the south one white.
    const double u = 1 / sky.view->rawScale;
    QCOMPARE(colourAt(image, *sky.view, QPointF(0, -(90 + 13 * u))), QColor(Qt::red));
    QCOMPARE(colourAt(image, *sky.view, QPointF(0, 90 + 13 * u)), QColor(Qt::white));
    QVERIFY(sky.view->viewGeometry().toView(QPointF(0, -95)).y() > 900);
    // A bright star's disc is drawn in the text colour of the appearance.
    const MapEntryPtr bright = sky.view->stars()[0];
    const QColor disc = colourAt(image, *sky.view, chartPoint(bright->alt, bright->az));
    const bool light = sky.view->palette().color(QPalette::Window).lightness() >= 128;
    QCOMPARE(disc, light ? QColor(Qt::black) : QColor(Qt::white));

    // North on top when mirrored top to bottom.
    platform::SettingsStore::instance().setValue("flipMapVertically", true);
    sky.view->cachedStars.reset();
    image = sky.draw();
    QCOMPARE(sky.view->flipVertically, -1.0);
    QVERIFY(sky.view->viewGeometry().toView(QPointF(0, -95)).y() < 100);
    QCOMPARE(colourAt(image, *sky.view, QPointF(0, -(90 + 13 * u))), QColor(Qt::red));

    // A star exactly at the magnitude limit is not drawn.
    platform::SettingsStore::instance().setValue("magnitudeLimit", qint64(1));
    sky.view->cachedStars.reset();
    sky.draw();
    QVERIFY(!sky.view->stars()[0]->visible);
    QVERIFY(!sky.view->stars()[2]->visible);
    // Cached: a setting changes the stars only when their path is dropped.
    platform::SettingsStore::instance().setValue("magnitudeLimit", qint64(5));
    sky.draw();
    QVERIFY(!sky.view->stars()[0]->visible);
    sky.view->setZoom(10); // a zoom drops it
    sky.draw();
    QVERIFY(sky.view->stars()[0]->visible);
}

void tst_MapView::notANumberDrawsNothing()
{
    ScrolledSky sky;
    QTRY_VERIFY(sky.view->isVisible());
    sky.area.horizontalScrollBar()->setValue(100);
    sky.area.verticalScrollBar()->setValue(150);
    const QImage before = sky.view->grab().toImage();
    MapEntryPtr nowhere = MapEntry::initWithCoordinates(std::nan(""), INFINITY);
    nowhere->updateStar(48, 11, 500);
    QVERIFY(std::isnan(nowhere->alt));
    sky.view->setPosition(nowhere);
    sky.view->overlay->redraw();
    sky.view->setCenter(nowhere);
    // Nothing scrolled, nothing drawn, and the chart still works.
    QCOMPARE(sky.area.horizontalScrollBar()->value(), 100);
    QCOMPARE(sky.area.verticalScrollBar()->value(), 150);
    QCOMPARE(sky.view->grab().toImage(), before);
    // A place that is no place is not recomputed for.
    sky.view->updateLocation(std::nan(""), 11, 500);
    sky.view->updateLocation(48, INFINITY, 500);
    QVERIFY(!sky.view->isRecomputing());
    QCOMPARE(sky.view->lastLatitude(), 0.0);
}

void tst_MapView::recomputationInBackground()
{
    MapView view(QRectF(0, 0, 1024, 1024)); // the built-in catalogues
    QSignalSpy installed(&view, &MapView::positionsInstalled);
    view.grab();
    QVERIFY(view.cachedStars && view.cachedMilkyway);
    const MapEntry before = *view.stars()[0];
    view.updateLocation(48.14, 11.58, 520);
    QVERIFY(view.isRecomputing());
    QCOMPARE(view.lastLatitude(), 48.14);
    // The main thread keeps drawing while the sky is recomputed; nothing has moved yet.
    QElapsedTimer timer;
    timer.start();
    qint64 longest = 0;
    int frames = 0;
    while (view.isRecomputing() && timer.elapsed() < 20000) {
        QElapsedTimer frame;
        frame.start();
        view.grab(); // a whole frame, from the cached paths
        QCoreApplication::processEvents();
        if (view.isRecomputing())
            QCOMPARE(view.stars()[0]->alt, before.alt);
        longest = std::max(longest, frame.elapsed());
        ++frames;
    }
    QCOMPARE(installed.size(), 1);
    QVERIFY(!view.cachedStars && !view.cachedMilkyway); // dropped with the new sky
    MapEntry expected = before;
    expected.updateStar(48.14, 11.58, 520);
    QVERIFY(std::fabs(view.stars()[0]->alt - expected.alt) < 0.05);
    QVERIFY(std::fabs(view.stars()[0]->az - expected.az) < 0.05);
    qInfo("%d main-thread turns during the recomputation, longest %lld ms", frames, longest);
}

void tst_MapView::newestPlaceWins()
{
    SmallSky sky;
    QSignalSpy installed(sky.view, &MapView::positionsInstalled);
    const MapEntry star = *sky.view->stars()[0];
    // Three places while the first is computed: the last one is what stays.
    sky.view->updateLocation(10, 20, 0);
    sky.view->updateLocation(-33, 151, 50);
    sky.view->updateLocation(48.14, 11.58, 520);
    QTRY_VERIFY_WITH_TIMEOUT(!sky.view->isRecomputing(), 20000);
    QCOMPARE(installed.size(), 2); // the middle place never ran
    MapEntry expected = star;
    expected.updateStar(48.14, 11.58, 520);
    QVERIFY(std::fabs(sky.view->stars()[0]->alt - expected.alt) < 0.05);
    QCOMPARE(sky.view->lastLongitude(), 11.58);
}

void tst_MapView::throttledForAnUnchangedPlace()
{
    SmallSky sky;
    double now = 1000;
    sky.view->setClock([&now] { return now; });
    QSignalSpy installed(sky.view, &MapView::positionsInstalled);
    const auto settle = [&] { QTRY_VERIFY_WITH_TIMEOUT(!sky.view->isRecomputing(), 20000); };
    sky.view->updateLocation(48, 11, 500);
    settle();
    QCOMPARE(installed.size(), 1);
    QCOMPARE(sky.view->lastUpdate(), 0.0); // a new place leaves the stamp
    sky.view->updateLocation(48, 11, 500); // the old stamp is more than 5 s old: runs, stamps
    settle();
    QCOMPARE(installed.size(), 2);
    QCOMPARE(sky.view->lastUpdate(), 1000.0);
    now = 1004.9;
    sky.view->updateLocation(48, 11, 500);
    QVERIFY(!sky.view->isRecomputing());
    now = 1005;
    sky.view->updateLocation(48, 11, 500);
    settle();
    QCOMPARE(installed.size(), 3);
    QCOMPARE(sky.view->lastUpdate(), 1005.0);
}

void tst_MapView::selectionFieldsFollowTheSky()
{
    platform::SettingsStore::instance().setValue("longitude", 11.58);
    platform::SettingsStore::instance().setValue("highPrecision", false);
    SmallSky sky;
    QLineEdit alt, az, ha;
    sky.view->altText = &alt;
    sky.view->azText = &az;
    sky.view->haText = &ha;
    const MapEntryPtr selected = sky.view->stars()[2];
    sky.view->setSelection(selected);
    QSignalSpy installed(sky.view, &MapView::positionsInstalled);
    sky.view->updateLocation(48.14, 11.58, 520);
    QTRY_COMPARE_WITH_TIMEOUT(installed.size(), 1, 20000);
    MapEntry expected = *selected;
    expected.updateStar(48.14, 11.58, 520);
    QVERIFY2(std::fabs(parseSexagesimal(alt.text()).value_or(NAN) - expected.alt) < 0.05, qPrintable(alt.text()));
    QVERIFY(alt.text().count(':') == 2 && !alt.text().contains('.')); // whole seconds, as set
    const double lst = ostrax_lst(nullptr, 11.58);
    const double shownHours = parseSexagesimal(ha.text()).value_or(NAN);
    QVERIFY2(std::fabs(shownHours - hourAngle(lst, selected->ra)) < 10.0 / 3600, qPrintable(ha.text()));
    QVERIFY(!az.text().isEmpty());
    // A selected planet goes by the planet rule: its J2000 direction is refreshed too.
    const MapEntryPtr moon = sky.view->solarsys().back();
    moon->j2kRA = 0;
    sky.view->setSelection(moon);
    sky.view->updateLocation(-33, 151, 50);
    QTRY_COMPARE_WITH_TIMEOUT(installed.size(), 2, 20000);
    QVERIFY(moon->j2kRA != 0);
}

QTEST_MAIN(tst_MapView)
#include "tst_MapView.moc"
