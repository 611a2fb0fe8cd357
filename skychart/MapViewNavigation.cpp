// MapView: moving about the chart and picking objects. Zooming resizes the view inside
// its scroll area and keeps the sky point in the middle of the visible area; centring
// scrolls; a click picks the nearest drawn object, a drag moves the sky about.
#include "MapView.h"

#include "MapViewDelegate.h"

#include "Assert.h"
#include "Defaults.h"
#include "MainThread.h"
#include "SettingsStore.h"

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

using namespace skychart;

namespace {

// The zoom range: widths from 512 up to, but not including, 8192 points.
constexpr double kSmallestZoom = 9;
constexpr double kZoomBound = 13;
constexpr double kButtonZoomStep = 0.5;
// One notch of a wheel (120 eighths of a degree) with Ctrl held.
constexpr double kWheelZoomStep = 0.25;
constexpr double kRotationStep = 15;
// A press that moves farther than this is a drag of the sky, not a click.
constexpr int kDragDistance = 4;

// A widget whose size was set while it was hidden has its resize event still to come,
// and a scroll area lays out its viewport and scroll bars only then. Centring needs
// both now, so the pending events are delivered here.
void settleSize(QWidget *widget)
{
    if (!widget->testAttribute(Qt::WA_PendingResizeEvent))
        return;
    widget->setAttribute(Qt::WA_PendingResizeEvent, false);
    QResizeEvent event(widget->size(), QSize());
    QCoreApplication::sendEvent(widget, &event);
}

} // namespace

// ---- zoom and rotation -------------------------------------------------------------------------

void MapView::setZoom(double z)
{
    if (!(z >= kSmallestZoom && z < kZoomBound))
        return; // also refuses NaN
    SOFT_ASSERT(!m_zooming, return);
    m_zooming = true;
    saveCenter();
    const double w = std::exp2(z);
    m_size = QSizeF(w, w);
    resize(qRound(w), qRound(w));
    overlay->setGeometry(0, 0, width(), height());
    rawScale = w / kChartSpan;
    // Which objects reach one point across depends on the zoom.
    cachedStars.reset();
    cachedDSOs.reset();
    scale = displayScale * rawScale;
    userDefaults().setValue(QStringLiteral("zoom"), z);
    restoreCenter();
    m_zooming = false;
    update();
}

void MapView::zoomInAction()
{
    setZoom(zoom() + kButtonZoomStep);
}

void MapView::zoomOutAction()
{
    setZoom(zoom() - kButtonZoomStep);
}

void MapView::rotateCWAction()
{
    // A single mirrored axis turns the angle the other way on screen; the step follows,
    // so the button keeps its direction as the user sees it.
    setRotation(std::trunc((m_rotation + kRotationStep * flipHorizontally * flipVertically) / kRotationStep)
                * kRotationStep);
}

void MapView::rotateCCWAction()
{
    setRotation(std::trunc((m_rotation - kRotationStep * flipHorizontally * flipVertically) / kRotationStep)
                * kRotationStep);
}

// ---- keeping the centre -------------------------------------------------------------------------

QScrollArea *MapView::enclosingScrollArea() const
{
    QWidget *viewport = parentWidget();
    auto *area = viewport ? qobject_cast<QScrollArea *>(viewport->parentWidget()) : nullptr;
    return area && area->viewport() == viewport ? area : nullptr;
}

std::optional<QPointF> MapView::visibleCentre() const
{
    QScrollArea *area = enclosingScrollArea();
    if (!area)
        return std::nullopt;
    settleSize(area);
    settleSize(const_cast<MapView *>(this));
    const QWidget *viewport = area->viewport();
    return QPointF(viewport->width() / 2.0, viewport->height() / 2.0) - QPointF(pos());
}

void MapView::scrollCentreTo(const QPointF &viewPoint)
{
    QScrollArea *area = enclosingScrollArea();
    if (!area || !isFinite(viewPoint))
        return;
    settleSize(area);
    settleSize(this);
    const QSize visible = area->viewport()->size();
    const auto scrollTo = [](QScrollBar *bar, double value, int range) {
        // The ranges a resize is about to give are given now, so the value is not clipped
        // to the old size.
        bar->setRange(0, std::max(0, range));
        bar->setValue(int(std::lround(std::clamp(value, -1e9, 1e9))));
    };
    scrollTo(area->horizontalScrollBar(), viewPoint.x() - visible.width() / 2.0, width() - visible.width());
    scrollTo(area->verticalScrollBar(), viewPoint.y() - visible.height() / 2.0, height() - visible.height());
}

void MapView::saveCenter()
{
    const std::optional<QPointF> centre = visibleCentre();
    if (!centre)
        return;
    const QPointF chart = viewGeometry().toChart(*centre);
    if (!isFinite(chart))
        return;
    userDefaults().setValue(QStringLiteral("centerX"), chart.x());
    userDefaults().setValue(QStringLiteral("centerY"), chart.y());
}

void MapView::restoreCenter()
{
    if (!enclosingScrollArea())
        return;
    const QPointF chart(doubleDefault(QStringLiteral("centerX"), 0), doubleDefault(QStringLiteral("centerY"), 0));
    scrollCentreTo(viewGeometry().toView(chart));
}

void MapView::setCenter(const MapEntryPtr &entry)
{
    m_center = entry;
    if (entry)
        scrollCentreTo(viewPointOf(*entry)); // nothing for an entry with no finite place
}

void MapView::centerAction()
{
    if (m_center && m_selection)
        setCenter(m_center == m_selection ? m_position : m_selection);
    else if (m_center)
        setCenter(nullptr);
    else
        setCenter(m_selection ? m_selection : m_position);
}

// ---- picking -----------------------------------------------------------------------------------

void MapView::pickAt(const QPointF &viewPoint)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const QPointF under = viewGeometry().toChart(viewPoint);
    // Squared chart degrees: the object must lie within one degree of the click. Ties
    // keep the earlier entry, so stars win over deep-sky objects and planets.
    double best = 1.0;
    MapEntryPtr hit;
    for (const auto *list : {&m_objects->stars, &m_objects->dsos, &m_objects->solarsys}) {
        for (const MapEntryPtr &entry : *list) {
            if (!entry->visible)
                continue;
            const QPointF p = chartPoint(entry->alt, entry->az);
            const double dx = p.x() - under.x(), dy = p.y() - under.y();
            const double d2 = dx * dx + dy * dy;
            if (best > d2) {
                best = d2;
                hit = entry;
            }
        }
    }
    m_selection = hit;
    overlay->redraw();
    if (delegate)
        delegate->selectedWithEntry(hit);
}

void MapView::select(QAction *item)
{
    const MapEntryPtr entry = item ? item->data().value<MapEntryPtr>() : nullptr;
    if (!entry)
        return; // a header
    // Every kind with the star rule: a search result carries only its J2000 place.
    entry->updateStar(lastLatitude(), lastLongitude(), lastElevation());
    m_selection = entry;
    overlay->redraw();
    if (delegate) {
        delegate->selectedWithEntry(entry);
        delegate->addHistoryWithEntry(entry);
    }
}

// ---- events ------------------------------------------------------------------------------------

bool MapView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        const auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            setZoom(zoom() + gesture->value() / 5);
            return true;
        }
        if (gesture->gestureType() == Qt::RotateNativeGesture) {
            setRotation(m_rotation - gesture->value() * flipHorizontally * flipVertically);
            return true;
        }
    }
    return QWidget::event(event);
}

void MapView::wheelEvent(QWheelEvent *event)
{
    // A plain wheel scrolls the scroll area; with Ctrl it zooms, keeping the middle.
    if (!(event->modifiers() & Qt::ControlModifier)) {
        event->ignore();
        return;
    }
    m_wheelRemainder += event->angleDelta().y() / 120.0 * kWheelZoomStep;
    // Small steps of fine-grained wheels add up; a step out of range is dropped.
    if (std::fabs(m_wheelRemainder) >= kWheelZoomStep / 4) {
        setZoom(zoom() + m_wheelRemainder);
        m_wheelRemainder = 0;
    }
    event->accept();
}

void MapView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::RightButton) {
        m_selection = nullptr;
        overlay->redraw();
        if (delegate)
            delegate->selectedWithEntry(nullptr);
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_pressAt = event->globalPosition();
    m_dragging = false;
    if (QScrollArea *area = enclosingScrollArea())
        m_pressScroll = QPoint(area->horizontalScrollBar()->value(), area->verticalScrollBar()->value());
    event->accept();
}

void MapView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressAt || !(event->buttons() & Qt::LeftButton))
        return;
    const QPointF moved = event->globalPosition() - *m_pressAt;
    if (!m_dragging && moved.manhattanLength() < kDragDistance)
        return;
    QScrollArea *area = enclosingScrollArea();
    if (!area)
        return;
    m_dragging = true;
    setCursor(Qt::ClosedHandCursor);
    // The sky follows the pointer.
    area->horizontalScrollBar()->setValue(m_pressScroll.x() - int(std::lround(moved.x())));
    area->verticalScrollBar()->setValue(m_pressScroll.y() - int(std::lround(moved.y())));
}

void MapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressAt) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const bool dragged = m_dragging;
    m_pressAt.reset();
    m_dragging = false;
    unsetCursor();
    if (!dragged)
        pickAt(event->position());
    event->accept();
}
