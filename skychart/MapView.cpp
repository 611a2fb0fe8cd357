// MapView: construction, the properties, and the recomputation of positions for the
// observer's place (background computation, main-thread install).
#include "MapView.h"

#include "ObjectSearch.h"

#include "Assert.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "MainThread.h"
#include "Sexagesimal.h"
#include "SettingsStore.h"

#include <ostrax/ostrax.h>

#include <QDateTime>
#include <QLineEdit>
#include <QMenu>
#include <QResizeEvent>

#include <cmath>

using namespace skychart;

namespace {

double wallClock()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace

MapView::MapView(QWidget *parent) : QWidget(parent)
{
    construct(QRectF(0, 0, 1024, 1024), builtInTables());
    // A chart placed by a form keeps the zoom, the rotation and the sky point in the
    // middle from the last run.
    setZoom(doubleDefault(QStringLiteral("zoom"), 10));
    setRotation(doubleDefault(QStringLiteral("rotation"), 0));
    QPointer<MapView> self(this);
    runAfter(1.0, [self] {
        runOnMainSync([self] {
            if (self)
                self->restoreCenter();
        });
    });
}

MapView::MapView(const QRectF &frame, QWidget *parent) : QWidget(parent)
{
    construct(frame, builtInTables());
}

MapView::MapView(const QRectF &frame, const CatalogTables &tables, QWidget *parent) : QWidget(parent)
{
    construct(frame, tables);
}

MapView::~MapView() = default;

void MapView::construct(const QRectF &frame, const CatalogTables &tables)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    m_clock = wallClock;
    searchMenu = new QMenu(QStringLiteral("Search"), this);
    m_search = new ObjectSearch(this);
    // Every point of a redrawn area is painted, so nothing behind needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents);
    setGeometry(frame.toRect());
    m_size = frame.size();
    overlay = new Overlay(this);
    overlay->setGeometry(0, 0, width(), height());
    loadCatalogs(tables);
}

void MapView::loadCatalogs(const CatalogTables &tables)
{
    m_objects = std::make_shared<ChartObjects>(loadChartObjects(tables));
    for (const MapEntryPtr &star : m_objects->stars) {
        if (star->name)
            m_namedStars.push_back(star);
    }
}

ViewGeometry MapView::viewGeometry() const
{
    ViewGeometry geometry;
    geometry.width = m_size.width();
    geometry.height = m_size.height();
    geometry.rotation = m_rotation;
    geometry.flipHorizontally = flipHorizontally;
    geometry.flipVertically = flipVertically;
    return geometry;
}

QPointF MapView::viewPointOf(const MapEntry &entry) const
{
    return viewGeometry().toView(chartPoint(entry.alt, entry.az));
}

void MapView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Sized from outside (a form's layout): the new size rules. Our own zoom keeps its
    // unrounded width.
    if (event->size() != QSize(qRound(m_size.width()), qRound(m_size.height()))) {
        m_size = event->size();
        rawScale = m_size.width() / kChartSpan;
        scale = rawScale * displayScale;
        cachedStars.reset();
        cachedDSOs.reset();
    }
    overlay->setGeometry(0, 0, width(), height());
}

// ---- properties ------------------------------------------------------------------------------

double MapView::zoom() const
{
    return std::log2(m_size.width());
}

void MapView::setRotation(double degrees)
{
    if (!std::isfinite(degrees))
        return;
    m_rotation = std::fmod(degrees + 360.0, 360.0);
    if (m_rotation < 0) // a value below -360 comes out negative once
        m_rotation += 360.0;
    userDefaults().setValue(QStringLiteral("rotation"), m_rotation);
    update();
    overlay->update();
}

void MapView::setSelection(const MapEntryPtr &entry)
{
    m_selection = entry;
}

void MapView::setPosition(const MapEntryPtr &entry)
{
    m_position = entry;
}

// ---- positions for the observer's place ------------------------------------------------------

void MapView::updateLocation(double latitude, double longitude, double elevation)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const ObserverPlace place{latitude, longitude, elevation};
    // A device sending no usable place must not blank the chart or keep it busy.
    if (!place.isFinite())
        return;
    if (!m_throttle.admit(place, m_clock()))
        return;
    m_waitingPlace = place;
    if (!m_recomputing)
        startRecomputation();
}

void MapView::startRecomputation()
{
    m_recomputing = true;
    const ObserverPlace place = *m_waitingPlace;
    m_waitingPlace.reset();
    // The selection may be a search result that lives in no list: its catalogue fields
    // are copied here, on the main thread, for the background to read.
    const MapEntryPtr selection = m_selection;
    std::shared_ptr<const MapEntry> selectionCopy;
    bool isPlanet = false;
    if (selection) {
        selectionCopy = std::make_shared<const MapEntry>(*selection);
        isPlanet = m_objects->isSolarSystemEntry(selection.get());
    }
    std::shared_ptr<const ChartObjects> objects = m_objects;
    QPointer<MapView> self(this);
    runInBackground([self, objects, place, selection, selectionCopy, isPlanet] {
        auto positions = std::make_shared<const Positions>(
            computePositions(*objects, place, selection, selectionCopy.get(), isPlanet));
        runOnMainAsync([self, positions] {
            if (self)
                self->installRecomputation(positions);
        });
    });
}

void MapView::installRecomputation(const std::shared_ptr<const Positions> &positions)
{
    installPositions(*positions, *m_objects);
    m_recomputing = false;
    refreshSelectionFields();
    dropCaches();
    update();
    overlay->redraw();
    emit positionsInstalled();
    // A place asked for while this one ran is newer: it goes next, and its result
    // replaces this one.
    if (m_waitingPlace)
        startRecomputation();
}

void MapView::refreshSelectionFields()
{
    if (!m_selection)
        return;
    // The hour angle is for the configured place, which is the observer's when the
    // settings hold it.
    const double lst = ostrax_lst(nullptr, doubleDefault(QStringLiteral("longitude"), 0));
    const auto show = [](QLineEdit *field, double value) {
        if (field)
            field->setText(formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":")));
    };
    show(altText, m_selection->alt);
    show(azText, m_selection->az);
    show(haText, hourAngle(lst, m_selection->ra));
}

void MapView::dropCaches()
{
    cachedMilkyway.reset();
    cachedFigures.reset();
    cachedStars.reset();
    cachedDSOs.reset();
}
