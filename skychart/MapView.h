// MapView: the all-sky chart of the observer's place. A square view, normally far larger
// than the scroll area that shows it, drawing the local sky in altitude and azimuth with
// the zenith in the middle: grid, azimuth labels, north and south marks, the celestial
// equator, pole and meridian, the Milky Way, constellation figures, deep-sky objects,
// stars, the Sun, the Moon and the planets, and their names. A transparent child,
// Overlay, draws the selection cross and the mount's cross, so moving those repaints
// only around them.
//
// The user zooms (buttons, Ctrl+wheel, pinch), rotates (buttons, rotate gesture), drags
// the sky about, picks the nearest drawn object with a click and clears the pick with a
// right click; the search field looks objects up here and on SIMBAD (ObjectSearch).
// The view keeps the sky point in the middle across zooms and launches.
//
// DESIGN
// - Lives on the main thread; every public function belongs to it.
// - updateLocation recomputes every position on the background pool into fresh values
//   (SkyPositions.h) and installs them in one main-thread step, so drawing, clicks,
//   search and selection never wait and never see a half-written sky. At most one
//   recomputation runs at a time; a place asked for meanwhile replaces any older
//   waiting one and runs next, so the newest place is the one that stays.
// - Drawing caches one path per large layer (Milky Way, figures, deep-sky objects,
//   stars) in chart coordinates. A new sky drops all four; a zoom drops the stars and
//   deep-sky objects, whose one-point size threshold depends on it.
#pragma once

#include "ChartObjects.h"
#include "ChartProjection.h"
#include "MapEntry.h"
#include "SkyPositions.h"

#include <QFont>
#include <QHash>
#include <QPainterPath>
#include <QStaticText>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class MapViewDelegate;
class QAction;
class QLineEdit;
class QMenu;
class QScrollArea;

namespace skychart {
class ObjectSearch;
}

class MapView : public QWidget
{
    Q_OBJECT
public:
    // The transparent child that draws the two crosses; always the chart's own.
    class Overlay : public QWidget
    {
    public:
        explicit Overlay(MapView *chart);
        // Repaints where the crosses were last drawn and where they stand now.
        void redraw();

    protected:
        void paintEvent(QPaintEvent *event) override;

    private:
        QRectF crossBounds(const MapEntryPtr &entry, double arm) const;
        MapView *m_chart;
        QRectF m_drawnSelection; // in this widget's points; empty when none was drawn
        QRectF m_drawnPosition;
    };

    // As a form places it: its size from the form; zoom and rotation from the settings,
    // and the saved centre restored a second later.
    explicit MapView(QWidget *parent = nullptr);
    // At a frame; the creator sets zoom and rotation.
    explicit MapView(const QRectF &frame, QWidget *parent = nullptr);
    // At a frame with other catalogue tables than the built-in ones.
    MapView(const QRectF &frame, const skychart::CatalogTables &tables, QWidget *parent = nullptr);
    ~MapView() override;

    // ---- outlets -------------------------------------------------------------------
    // The selection's altitude, azimuth and hour angle, refreshed with every new sky.
    QPointer<QLineEdit> altText;
    QPointer<QLineEdit> azText;
    QPointer<QLineEdit> haText;
    // The search field; its text is searched by searchAction.
    QPointer<QLineEdit> objectSearch;
    // The search results, emptied at every search.
    QMenu *searchMenu;
    // Told of every pick. Weak: the hosting widget, which owns this view, outlives it.
    MapViewDelegate *delegate = nullptr;

    // ---- chart objects, filled once ---------------------------------------------------
    const std::vector<MapEntryPtr> &stars() const { return m_objects->stars; }
    const std::vector<MapEntryPtr> &dsos() const { return m_objects->dsos; }
    const std::vector<MapEntryPtr> &solarsys() const { return m_objects->solarsys; }
    const std::vector<skychart::Figure> &figures() const { return m_objects->figures; }
    const std::vector<skychart::Polyline> &milkyway() const { return m_objects->milkyway; }

    // ---- drawing state ---------------------------------------------------------------
    double displayScale = 1;      // device pixels per point
    double rawScale = 1;          // points per chart degree: width / 210
    double scale = 1;             // device pixels per chart degree
    double flipHorizontally = 1;  // -1 when mirrored; from "flipMapHorizontally"
    double flipVertically = 1;    // from "flipMapVertically"
    Overlay *overlay;
    std::optional<QPainterPath> cachedMilkyway;
    std::optional<QPainterPath> cachedFigures;
    std::optional<QPainterPath> cachedStars;
    std::optional<QPainterPath> cachedDSOs;

    // The place of the last recomputation asked for and the throttle's stamp.
    double lastLatitude() const { return m_throttle.last.latitude; }
    double lastLongitude() const { return m_throttle.last.longitude; }
    double lastElevation() const { return m_throttle.last.elevation; }
    double lastUpdate() const { return m_throttle.lastUpdate; }

    // ---- properties ----------------------------------------------------------------------
    // log2 of the width in points; accepted from 9 up to (not including) 13, else ignored.
    double zoom() const;
    void setZoom(double z);
    // Degrees, kept within [0, 360).
    double rotation() const { return m_rotation; }
    void setRotation(double degrees);
    // The picked object, the mount's position, the object last centred. The setters
    // only store; whoever moves a cross asks the overlay to redraw.
    MapEntryPtr selection() const { return m_selection; }
    void setSelection(const MapEntryPtr &entry);
    MapEntryPtr position() const { return m_position; }
    void setPosition(const MapEntryPtr &entry);
    MapEntryPtr center() const { return m_center; }
    // Stores the entry and scrolls it into the middle (not when it has no finite place).
    void setCenter(const MapEntryPtr &entry);

    // The chart's width in points: exactly 2^zoom once zoomed (the widget's own size is
    // that rounded to whole points).
    double frameWidth() const { return m_size.width(); }
    // The geometry drawing, hit testing and centring share.
    skychart::ViewGeometry viewGeometry() const;
    // The view point of an entry; not finite when the entry has no finite place.
    QPointF viewPointOf(const MapEntry &entry) const;

    // The middle of the visible area, as a chart point, to and from "centerX"/"centerY".
    void saveCenter();
    void restoreCenter();

    // Every position for this place, in the background; returns at once. A repeated
    // place recomputes at most once per 5 seconds; a place that is not finite is ignored.
    void updateLocation(double latitude, double longitude, double elevation);
    bool isRecomputing() const { return m_recomputing; }

    // ---- actions ---------------------------------------------------------------------------
    void zoomInAction();
    void zoomOutAction();
    void rotateCWAction();
    void rotateCCWAction();
    // Toggles between the selection and the mount's position.
    void centerAction();
    // A search menu item: selects its entry and tells the delegate.
    void select(QAction *item);
    // From the search field: searches its text. From anything else: focuses the field.
    void searchAction(QObject *sender);
    // Picks the nearest drawn object within one chart degree of a view point; none clears
    // the selection. Tells the delegate either way.
    void pickAt(const QPointF &viewPoint);

    skychart::ObjectSearch *objectSearchService() const { return m_search; }
    // Seconds since 1970 for the throttle; the wall clock unless a test sets another.
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }

signals:
    // A recomputed sky was installed and its caches dropped.
    void positionsInstalled();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void construct(const QRectF &frame, const skychart::CatalogTables &tables);
    void loadCatalogs(const skychart::CatalogTables &tables);
    void startRecomputation();
    void installRecomputation(const std::shared_ptr<const skychart::Positions> &positions);
    void refreshSelectionFields();
    void dropCaches();
    void readScalesAndFlips();

    // Drawing layers, in the order drawn (MapViewDrawing.cpp).
    void drawGrid(QPainter &painter, const QColor &colour);
    void drawAzimuthLabels(QPainter &painter, const QFont &font);
    void drawPoleMarks(QPainter &painter);
    void drawEquator(QPainter &painter);
    void drawMilkyWay(QPainter &painter);
    void drawFigures(QPainter &painter);
    void drawDeepSky(QPainter &painter);
    void drawStars(QPainter &painter, bool light);
    void drawSolarSystem(QPainter &painter);
    void drawNames(QPainter &painter, const QFont &font);

    // The drawn entries whose discs reach into the redrawn area.
    void addExposedDiscs(QPainterPath &path, const std::vector<MapEntryPtr> &entries) const;
    // The laid-out text of a label in the current label font, made once per text.
    const QStaticText &labelText(const QString &text, const QFont &font);

    QScrollArea *enclosingScrollArea() const;
    // The middle of the visible area in view points; none outside a scroll area.
    std::optional<QPointF> visibleCentre() const;
    void scrollCentreTo(const QPointF &viewPoint);

    std::shared_ptr<skychart::ChartObjects> m_objects;
    // The few hundred named stars, so labelling never walks every star at every frame.
    std::vector<MapEntryPtr> m_namedStars;
    QSizeF m_size;          // the frame size in points, unrounded
    double m_rotation = 0;
    MapEntryPtr m_selection;
    MapEntryPtr m_position;
    MapEntryPtr m_center;
    bool m_zooming = false; // a zoom change never starts inside another

    skychart::UpdateThrottle m_throttle;
    std::function<double()> m_clock;
    bool m_recomputing = false;
    std::optional<skychart::ObserverPlace> m_waitingPlace; // asked for while one ran

    skychart::ObjectSearch *m_search; // owned as a child

    // A press that may become a drag of the sky or stay a click.
    std::optional<QPointF> m_pressAt;   // global position of the left button's press
    QPoint m_pressScroll;               // scroll bar values at the press
    bool m_dragging = false;
    double m_wheelRemainder = 0;        // wheel angle not yet turned into a zoom step

    // The area being redrawn, in view points and as a chart rectangle around it. When it
    // is a small part of the chart (a scrolled strip, a moved cross, a close zoom), the
    // objects outside it are left out of the drawing instead of being clipped away.
    QRectF m_exposedView;
    QRectF m_exposedChart;
    bool m_cullToExposed = false;
    QHash<QString, QStaticText> m_labelTexts;
    QFont m_labelTextsFont;
};
