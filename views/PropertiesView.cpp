#include "PropertiesView.h"

#include "ColumnFlow.h"

#include "Defaults.h"
#include "Dispatch.h"
#include "PropertyWidget.h"
#include "SettingsStore.h"

#include "ostrax/ostrax.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <utility>
#include <cmath>

namespace {

void enableButton(QAbstractButton *button, bool enabled)
{
    if (button)
        button->setEnabled(enabled);
}

void checkButton(QAbstractButton *button, bool on)
{
    if (button)
        button->setChecked(on);
}

template <typename List>
bool holds(const List &list, const PropertyWidget *widget)
{
    return std::any_of(list.cbegin(), list.cend(), [widget](const auto &w) { return w == widget; });
}

// A display frame at 60 Hz: the bus's layouts come no closer together than this.
constexpr qint64 kFrameMs = 16;
// Building rows in sight is what the user waits for; the rest may take its time, in
// slices short enough that typing and scrolling never notice. A turn of the event loop
// may hold the ticks of both views and the control panel's widget maker, and whatever
// they post (polish, layout, paint): together they stay well under 50 ms.
constexpr qint64 kSightBudgetMs = 8;
// A tick's whole budget: the rest gets what the rows in sight left of it.
constexpr qint64 kSliceMs = 6;
// Qt walks every sibling of a widget on each repaint of it (to find what covers it) and
// every child of a view on each paint of the view: with a thousand widgets straight in a
// view, each changed value cost a walk over a thousand. In bands of neighbours it is a
// walk over tens.
constexpr int kBandSize = 24;
// A number changing faster than this is shown this often, the newest each time: digits
// changing more than five times a second cannot be read, and each showing costs a text
// layout and a repaint of the field and its neighbours.
constexpr qint64 kShowIntervalMs = 200;

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

PropertiesView::PropertiesView(QWidget *parent)
    : widgets::YUpCanvas(parent), m_frameTimer(new QTimer(this))
{
    m_frameTimer->setSingleShot(true);
    connect(m_frameTimer, &QTimer::timeout, this, &PropertiesView::frameTick);
    watchScrollArea();
}

PropertiesView::~PropertiesView() = default;

// ---- the view order ------------------------------------------------------------------------

void PropertiesView::prune()
{
    std::erase_if(m_widgets, [](const QPointer<PropertyWidget> &w) { return !w; });
    std::erase_if(selection, [](const QPointer<PropertyWidget> &w) { return !w; });
}

std::vector<PropertyWidget *> PropertiesView::widgetList() const
{
    std::vector<PropertyWidget *> list;
    list.reserve(m_widgets.size());
    for (const QPointer<PropertyWidget> &widget : m_widgets) {
        if (widget)
            list.push_back(widget);
    }
    return list;
}

qsizetype PropertiesView::indexOf(const PropertyWidget *widget) const
{
    const std::vector<PropertyWidget *> list = widgetList();
    const auto found = std::find(list.cbegin(), list.cend(), widget);
    return found == list.cend() ? -1 : qsizetype(found - list.cbegin());
}

void PropertiesView::addWidget(PropertyWidget *widget)
{
    insertWidget(widget, qsizetype(m_widgets.size()));
}

void PropertiesView::insertWidget(PropertyWidget *widget, qsizetype index)
{
    if (!widget)
        return;
    prune();
    const bool moved = std::erase(m_widgets, widget) > 0;
    index = std::clamp<qsizetype>(index, 0, qsizetype(m_widgets.size()));
    m_widgets.insert(m_widgets.begin() + index, widget);
    // Another widget of the name may stand before or after this one: only a new table
    // knows which is first.
    m_byProperty.clear();
    const auto named = m_byName.constFind(widget->name);
    if (named == m_byName.cend())
        m_byName.insert(widget->name, widget);
    else if (*named != widget || moved)
        m_byNameStale = true;
    // No frame is remembered for it before the caller's layout: a remembered frame would
    // be applied again on the view's next resize, undoing the size it builds itself.
    if (widget->parentWidget() != this && !isBand(widget->parentWidget()))
        widget->setParent(this);
    // A new widget sits at the view's corner, over another one, until a layout places it
    // (with the bus's layouts that is a frame later): it is shown then.
    if (m_frames.contains(widget)) {
        widget->show();
    } else {
        widget->hide();
        m_unplaced.insert(widget);
    }
}

void PropertiesView::removeWidget(PropertyWidget *widget)
{
    if (!widget)
        return;
    std::erase(m_widgets, widget);
    std::erase(selection, widget);
    m_frames.remove(widget);
    m_unplaced.remove(widget);
    m_stale.remove(widget);
    m_due.remove(widget);
    m_shownAt.remove(widget);
    if (m_byName.value(widget->name) == widget)
        m_byNameStale = true;
    m_byProperty.clear();
    if (active == widget)
        active = nullptr;
    if (above == widget)
        above = nullptr;
    widget->hide();
    widget->deleteLater();
}

void PropertiesView::removeAllWidgets()
{
    const std::vector<PropertyWidget *> list = widgetList();
    m_widgets.clear();
    m_frames.clear();
    m_unplaced.clear();
    m_stale.clear();
    m_due.clear();
    m_shownAt.clear();
    m_byName.clear();
    m_byNameStale = false;
    m_byProperty.clear();
    for (PropertyWidget *widget : list) {
        std::erase(selection, widget);
        widget->hide();
        widget->deleteLater();
    }
    active = nullptr;
    above = nullptr;
}

PropertyWidget *PropertiesView::widgetNamed(const QString &name) const
{
    const auto firstOfName = [this](const QString &n) -> PropertyWidget * {
        const QPointer<PropertyWidget> found = m_byName.value(n);
        return found && found->name == n ? found.data() : nullptr;
    };
    if (!m_byNameStale) {
        if (PropertyWidget *widget = firstOfName(name))
            return widget;
        // Absent, or deleted behind the view's back: only the latter needs a new table.
        if (!m_byName.contains(name))
            return nullptr;
    }
    m_byName.clear();
    for (const QPointer<PropertyWidget> &widget : m_widgets) {
        if (widget && !m_byName.contains(widget->name))
            m_byName.insert(widget->name, widget);
    }
    m_byNameStale = false;
    return firstOfName(name);
}

QString PropertiesView::widgetNameOf(const OSTRAX::Property &property)
{
    return property.name + QStringLiteral(" @ ") + property.device->name;
}

PropertyWidget *PropertiesView::widgetShowing(const OSTRAX::PropertyPtr &property) const
{
    if (!property || !property->device)
        return nullptr;
    // Remembered only while the widget holds this very object, and forgotten whenever a
    // widget comes or goes: then it is the first of its name, as widgetNamed says.
    const QPointer<PropertyWidget> known = m_byProperty.value(property.get());
    if (known && known->property == property)
        return known;
    PropertyWidget *widget = widgetNamed(widgetNameOf(*property));
    if (widget && widget->property == property)
        m_byProperty.insert(property.get(), widget);
    return widget;
}

PropertyWidget *PropertiesView::lastWidget() const
{
    for (auto it = m_widgets.crbegin(); it != m_widgets.crend(); ++it) {
        if (*it)
            return *it;
    }
    return nullptr;
}

QAbstractScrollArea *PropertiesView::enclosingScrollArea() const
{
    QWidget *clip = parentWidget();
    auto *scroll = clip ? qobject_cast<QAbstractScrollArea *>(clip->parentWidget()) : nullptr;
    return scroll && scroll->viewport() == clip ? scroll : nullptr;
}

// ---- colours ------------------------------------------------------------------------------

qint64 PropertiesView::colourCode(const widgets::RgbaF &fill)
{
    // A component that is not a finite number counts as 0: no colour of this program
    // has one, and a code must stay a small integer.
    const auto digit = [](double component) -> qint64 {
        const double twice = 2 * component;
        if (!std::isfinite(twice) || std::abs(twice) > 1e6)
            return 0;
        return qint64(std::trunc(twice));
    };
    return digit(fill.red) * 100 + digit(fill.green) * 10 + digit(fill.blue);
}

widgets::RgbaF PropertiesView::colourFromCode(qint64 code)
{
    return {double(code / 100) * 0.5, double((code % 100) / 10) * 0.5, double(code % 10) * 0.5, 0.2};
}

// ---- layout -------------------------------------------------------------------------------

QRectF PropertiesView::childFrame(const QWidget *widget) const
{
    return m_frames.value(widget);
}

void PropertiesView::place(PropertyWidget *widget, const QRectF &frame)
{
    // The frames are kept here rather than by the canvas, which would lay out every
    // widget's own controls again whenever the view is resized (each time a widget
    // comes or goes). applyBands puts the widgets where their frames say.
    m_frames.insert(widget, frame);
    m_unplaced.remove(widget);
}

bool PropertiesView::isBand(const QWidget *widget) const
{
    return std::find(m_bands.cbegin(), m_bands.cend(), widget) != m_bands.cend();
}

QRect PropertiesView::widgetRect(const QWidget *widget) const
{
    const QWidget *parent = widget->parentWidget();
    return parent && parent != this ? widget->geometry().translated(parent->pos()) : widget->geometry();
}

void PropertiesView::moveInto(QWidget *widget, QWidget *parent)
{
    // setParent hides the widget, which takes the keyboard focus from a field being
    // edited in it: the field gets it back, and keeps its text.
    QWidget *focus = widget->window()->focusWidget();
    const bool focused = focus && (focus == widget || widget->isAncestorOf(focus));
    widget->setParent(parent);
    widget->show();
    if (focused)
        focus->setFocus(Qt::OtherFocusReason);
}

void PropertiesView::applyBands()
{
    struct Slot
    {
        PropertyWidget *widget;
        QRect rect;
        int column;
        QWidget *band;
    };
    const double H = height();
    // A widget being dragged is drawn over the others, straight in the view.
    PropertyWidget *loose = dragging && active ? active.data() : nullptr;
    std::vector<Slot> placed;
    for (PropertyWidget *widget : widgetList()) {
        const auto frame = m_frames.constFind(widget);
        if (widget == loose || frame == m_frames.cend() || m_unplaced.contains(widget))
            continue;
        QWidget *parent = widget->parentWidget();
        placed.push_back({widget, toQt(*frame, H), int(std::lround(frame->x())), isBand(parent) ? parent : nullptr});
    }
    // A band holds neighbours in view order and in one column, so that bands never
    // overlap: a widget keeps its band while that holds (moving a widget costs), the
    // others join a neighbour's band with room, or a spare or new one.
    QHash<const QWidget *, int> count;
    QSet<const QWidget *> used;
    const QWidget *last = nullptr;
    int lastColumn = 0;
    for (Slot &slot : placed) {
        if (!slot.band)
            continue;
        if (slot.band == last && slot.column == lastColumn) {
        } else if (!used.contains(slot.band)) {
            used.insert(slot.band);
        } else {
            slot.band = nullptr;
            continue;
        }
        last = slot.band;
        lastColumn = slot.column;
        ++count[slot.band];
    }
    std::vector<QWidget *> spare;
    for (QWidget *band : m_bands) {
        if (!used.contains(band))
            spare.push_back(band);
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        Slot &slot = placed[i];
        if (slot.band)
            continue;
        QWidget *before = i > 0 && placed[i - 1].column == slot.column ? placed[i - 1].band : nullptr;
        QWidget *after = i + 1 < placed.size() && placed[i + 1].column == slot.column ? placed[i + 1].band : nullptr;
        if (before && before == after) {
            slot.band = before; // inside a band's run: it stays in one piece
        } else if (before && count.value(before) < kBandSize) {
            slot.band = before;
        } else if (after && count.value(after) < kBandSize) {
            slot.band = after;
        } else if (!spare.empty()) {
            slot.band = spare.back();
            spare.pop_back();
        } else {
            slot.band = new QWidget(this);
            m_bands.push_back(slot.band);
        }
        ++count[slot.band];
    }

    QHash<const QWidget *, QRect> bandRects;
    for (const Slot &slot : placed)
        bandRects[slot.band] |= slot.rect;
    for (QWidget *band : m_bands) {
        const QRect rect = bandRects.value(band);
        if (rect.isEmpty()) {
            band->hide();
            continue;
        }
        if (band->geometry() != rect)
            band->setGeometry(rect);
        if (band->isHidden())
            band->show();
    }
    for (const Slot &slot : placed) {
        if (slot.widget->parentWidget() != slot.band)
            moveInto(slot.widget, slot.band);
        // A widget whose Qt geometry stays the same is not touched; one that only moves
        // gets no resize.
        const QRect rect = slot.rect.translated(-bandRects.value(slot.band).topLeft());
        if (slot.widget->geometry() != rect)
            slot.widget->setGeometry(rect);
        if (slot.widget->isHidden())
            slot.widget->show();
    }
    if (loose) {
        if (loose->parentWidget() != this)
            moveInto(loose, this);
        loose->setGeometry(toQt(m_frames.value(loose), H));
        loose->raise();
        if (loose->isHidden())
            loose->show();
    }
}

void PropertiesView::resizeView(const QSizeF &size)
{
    resize(int(std::lround(size.width())), int(std::lround(size.height())));
}

void PropertiesView::setNeedsLayout()
{
    if (m_needsLayout)
        return;
    m_needsLayout = true;
    const qint64 since = m_sinceLayout.isValid() ? m_sinceLayout.elapsed() : kFrameMs;
    m_frameTimer->start(int(std::clamp<qint64>(kFrameMs - since, 0, kFrameMs)));
}

bool PropertiesView::isLayoutPending() const
{
    if (m_needsLayout)
        return true;
    return std::any_of(m_widgets.cbegin(), m_widgets.cend(),
                       [](const QPointer<PropertyWidget> &w) { return w && w->rowsPending(); });
}

QRect PropertiesView::sightRect() const
{
    // The view moves inside the viewport as it scrolls: its position is minus the offset.
    // Every update asks this: the viewport watched is the scroll area's, without a look-up.
    if (m_watchedViewport && m_watchedViewport->isVisible())
        return QRect(-pos(), m_watchedViewport->size());
    const QAbstractScrollArea *scroll = enclosingScrollArea();
    if (!scroll)
        return rect();
    const QSize room = scroll->isVisible() ? scroll->viewport()->size() : scroll->maximumViewportSize();
    return QRect(-pos(), room);
}

bool PropertiesView::buildPendingRows(const QRect &sight, bool othersToo, qint64 budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    const std::vector<PropertyWidget *> list = widgetList();
    for (int pass = othersToo ? 2 : 1, first = 1; pass > 0; --pass, first = 0) {
        for (PropertyWidget *widget : list) {
            if (!widget->rowsPending())
                continue;
            // An unplaced widget has no geometry to go by: it waits for the second pass.
            const bool inSight = isInSight(widget, sight);
            if (first && !inSight)
                continue;
            if (clock.elapsed() >= budgetMs)
                return true;
            widget->buildRows();
        }
    }
    return isLayoutPending();
}

void PropertiesView::buildRowsInSight()
{
    if (buildPendingRows(sightRect(), false, kSightBudgetMs) && !m_frameTimer->isActive())
        m_frameTimer->start(0);
}

bool PropertiesView::isInSight(const PropertyWidget *widget, const QRect &sight) const
{
    return !m_unplaced.contains(widget) && widgetRect(widget).intersects(sight);
}

void PropertiesView::refreshWidget(PropertyWidget *widget, const OSTRAX::PropertyPtr &property)
{
    if (!widget)
        return;
    // A view not shown refreshes at once: nothing tells it when its window comes back.
    if (!isVisible() || !widget->refreshMayWait()) {
        m_stale.remove(widget);
        m_due.remove(widget);
        showValues(widget, property);
        return;
    }
    // Already waiting for its turn, which shows the property as it is then: most changes
    // of a fast number end here.
    if (m_due.contains(widget))
        return;
    if (!isInSight(widget, sightRect())) {
        m_stale.insert(widget);
        return;
    }
    // In sight: shown with the next display frame, together with every other change
    // before it, and no sooner than its turn when it was shown a moment ago.
    m_due.insert(widget);
    const qint64 since = m_sinceRefresh.isValid() ? m_sinceRefresh.elapsed() : kFrameMs;
    const qint64 wait = std::max(std::clamp<qint64>(kFrameMs - since, 0, kFrameMs), turnIn(widget));
    startRefreshTimer(wait);
}

// One clock runs the refreshes of every view: the dashboard and the control panel
// showing the same fast numbers refresh in one turn of the event loop, and their windows
// repaint together. Main thread.
class PropertiesView::RefreshClock : public QObject
{
public:
    static RefreshClock &instance()
    {
        static auto *clock = new RefreshClock; // as long as the program
        return *clock;
    }

    // The view's refreshDue at steady ms at, unless it comes sooner already.
    void request(PropertiesView *view, qint64 at)
    {
        const auto waiting = std::find_if(m_waiting.begin(), m_waiting.end(),
                                          [view](const Waiting &w) { return w.view == view; });
        if (waiting == m_waiting.end())
            m_waiting.push_back({view, at});
        else if (waiting->at <= at)
            return;
        else
            waiting->at = at;
        // The timer's own remaining time is a search of the thread's timers: the moment
        // it fires is kept here instead.
        if (!m_timer.isActive() || at < m_at)
            start(at);
    }

private:
    struct Waiting
    {
        QPointer<PropertiesView> view;
        qint64 at;
    };

    RefreshClock()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &RefreshClock::tick);
    }

    void start(qint64 at)
    {
        m_at = at;
        m_timer.start(int(std::max<qint64>(0, at - nowMs())));
    }

    void tick()
    {
        const qint64 now = nowMs();
        std::vector<QPointer<PropertiesView>> due;
        std::erase_if(m_waiting, [&](const Waiting &w) {
            if (w.view && w.at > now)
                return false;
            due.push_back(w.view);
            return true;
        });
        // A view asks again from its refresh when some of its widgets wait on.
        for (const QPointer<PropertiesView> &view : due) {
            if (view)
                view->refreshDue();
        }
        if (m_waiting.empty())
            return;
        const auto first = std::min_element(m_waiting.cbegin(), m_waiting.cend(),
                                            [](const Waiting &a, const Waiting &b) { return a.at < b.at; });
        if (!m_timer.isActive() || first->at < m_at)
            start(first->at);
    }

    QTimer m_timer;
    qint64 m_at = 0; // when m_timer fires, while active
    std::vector<Waiting> m_waiting;
};

void PropertiesView::startRefreshTimer(qint64 wait)
{
    RefreshClock::instance().request(this, nowMs() + wait);
}

qint64 PropertiesView::turnIn(const PropertyWidget *widget) const
{
    // Switches and lights are clicked and watched for their state: they show every change
    // with the next frame.
    if (!widget->property || widget->property->type() != OSTRAX_TYPE_NUMBER)
        return 0;
    const auto at = m_shownAt.constFind(widget);
    if (at == m_shownAt.cend())
        return 0;
    // The turns fall on lines an interval apart, shared by every widget of every view:
    // the fast numbers show together, in one refresh and one repaint a turn, and a number
    // shown in two views reads the same in both. The first line at least half an
    // interval after the last showing: a number changing all the time shows on every
    // line; one that was quiet shows at once, and joins the lines after that.
    const qint64 earliest = *at + kShowIntervalMs / 2;
    const qint64 due = (earliest + kShowIntervalMs - 1) / kShowIntervalMs * kShowIntervalMs;
    return std::max<qint64>(0, due - nowMs());
}

void PropertiesView::showValues(PropertyWidget *widget, const OSTRAX::PropertyPtr &property)
{
    m_shownAt.insert(widget, nowMs());
    widget->refreshValues(property);
}

void PropertiesView::refreshDue()
{
    m_sinceRefresh.start();
    const QRect sight = sightRect();
    const QSet<const PropertyWidget *> due = std::exchange(m_due, {});
    qint64 next = -1;
    for (const PropertyWidget *held : due) {
        auto *widget = const_cast<PropertyWidget *>(held);
        if (!widget->property)
            continue;
        // Scrolled away meanwhile: it waits until it comes back.
        if (!isInSight(widget, sight)) {
            m_stale.insert(widget);
            continue;
        }
        if (const qint64 wait = turnIn(widget); wait > 0) {
            m_due.insert(widget);
            next = next < 0 ? wait : std::min(next, wait);
            continue;
        }
        m_stale.remove(widget);
        showValues(widget, widget->property);
    }
    if (next >= 0)
        startRefreshTimer(std::max(next, kFrameMs));
}

void PropertiesView::sightChanged()
{
    if (m_stale.isEmpty() && !m_frameTimer->isActive() && !isLayoutPending())
        return;
    const QRect sight = sightRect();
    for (const QPointer<PropertyWidget> &widget : m_widgets) {
        if (widget && widget->property && m_stale.contains(widget) && isInSight(widget, sight)) {
            m_stale.remove(widget);
            showValues(widget, widget->property);
        }
    }
    if (isLayoutPending())
        buildRowsInSight();
}

void PropertiesView::moveEvent(QMoveEvent *event)
{
    // The scroll area scrolls by moving the view inside its viewport.
    YUpCanvas::moveEvent(event);
    sightChanged();
}

void PropertiesView::showEvent(QShowEvent *event)
{
    YUpCanvas::showEvent(event);
    sightChanged();
}

void PropertiesView::frameTick()
{
    if (m_needsLayout)
        layoutWidgets();
    // First what can be seen; then a slice of the rest, beginning with what lies half a
    // viewport around it in case the user scrolls, and again in the next turn until none
    // are left.
    QElapsedTimer clock;
    clock.start();
    const QRect sight = sightRect();
    buildPendingRows(sight, false, kSightBudgetMs);
    const QRect nearby = sight.adjusted(0, -sight.height() / 2, 0, sight.height() / 2);
    if (buildPendingRows(nearby, true, std::max<qint64>(0, kSliceMs - clock.elapsed())) && !m_frameTimer->isActive())
        m_frameTimer->start(0);
}

void PropertiesView::layoutWidgets()
{
    m_needsLayout = false;
    m_sinceLayout.start();
    prune();
    if (QAbstractScrollArea *scroll = enclosingScrollArea()) {
        // The widgets' own sizes as they built or collapsed themselves.
        const std::vector<PropertyWidget *> list = widgetList();
        std::vector<QSizeF> sizes;
        sizes.reserve(list.size());
        for (PropertyWidget *widget : list)
            sizes.push_back(widget->frameSizeF());
        // The room is the viewport's: Qt's scroll bars take their place from it. A hidden
        // scroll area has not placed its viewport yet (no resize events while hidden):
        // its whole inside counts then, and showing it lays the view out again.
        const QSizeF room = scroll->isVisible() ? QSizeF(scroll->viewport()->size())
                                                : QSizeF(scroll->maximumViewportSize());
        QSizeF size = frameSizeF();
        if (isDashboard()) {
            size.setHeight(std::max(50.0, room.height()));
        } else if (isControlPanel()) {
            size.setWidth(std::max(room.width(), WIDTH));
            double sum = 0;
            for (const QSizeF &widgetSize : sizes)
                sum += widgetSize.height() + MARGIN;
            size.setHeight(std::max(room.height(), sum));
        }
        if (size != frameSizeF())
            resizeView(size);

        const double H = size.height();
        std::vector<views::FlowItem> items;
        items.reserve(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            PropertyWidget *widget = list[i];
            items.push_back({sizes[i], widget->brk, active && widget == active,
                             QSizeF(widget->width, widget->height)});
        }
        const views::FlowResult flow = views::flowColumns(items, H, MARGIN, WIDTH, dragging);
        above = flow.above ? list[*flow.above] : nullptr;
        dragged = flow.dragged;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i]->button2)
                list[i]->button2->setEnabled(!locked);
            if (flow.frames[i])
                place(list[i], *flow.frames[i]);
        }
        applyBands();
        const double x = flow.lastColumnX;
        if (isDashboard()) {
            const double width = std::max(room.width(), x + WIDTH);
            if (width != frameSizeF().width())
                resizeView(QSizeF(width, H));
            if (saveWidgets)
                writeWorkspaceStore();
        }
    }

    if (!m_stale.isEmpty())
        sightChanged();

    if (active) {
        enableButton(breakButton, !locked && selection.size() == 1);
        checkButton(breakButton, active->brk);
    } else {
        enableButton(breakButton, false);
    }
    const std::vector<QAbstractButton *> editing{grayButton,  redButton, greenButton,  blueButton,
                                                 yellowButton, magentaButton, cyanButton, upButton,
                                                 downButton,  deleteButton};
    if (!selection.empty()) {
        enableButton(infoButton, true);
        for (QAbstractButton *button : editing)
            enableButton(button, !locked);
        for (const QPointer<PropertyWidget> &widget : selection)
            widget->setFillAlpha(0.5);
    } else {
        checkButton(breakButton, false);
        enableButton(infoButton, false);
        for (QAbstractButton *button : editing)
            enableButton(button, false);
    }
}

void PropertiesView::writeWorkspaceStore() const
{
    const QString n = QString::number(integerDefault(QStringLiteral("workspace"), 1));
    QVariantList names, breaks, colours;
    for (PropertyWidget *widget : widgetList()) {
        names.append(widget->name);
        breaks.append(widget->brk);
        colours.append(colourCode(widget->fillColor()));
    }
    // Every layout comes here, and the store writes its whole file for any value set,
    // even an equal one: with the bus laying the dashboard out each frame of a burst,
    // that was a file a frame.
    platform::SettingsStore &store = userDefaults();
    const auto write = [&store](const QString &key, const QVariantList &list) {
        if (store.value(key) != QVariant(list))
            store.setValue(key, list);
    };
    write(QStringLiteral("workspace_") + n, names);
    write(QStringLiteral("workspace_breaks_") + n, breaks);
    write(QStringLiteral("workspace_colours_") + n, colours);
}

// ---- the mouse ----------------------------------------------------------------------------

void PropertiesView::mouseDownAt(const QPointF &point, bool shift)
{
    if (!isDashboard()) {
        layoutWidgets();
        return;
    }
    prune();
    if (active) {
        active->setFillAlpha(0.2);
        active = nullptr;
    }
    if (!shift) {
        for (const QPointer<PropertyWidget> &widget : selection)
            widget->setFillAlpha(0.2);
        selection.clear();
    }
    for (PropertyWidget *widget : widgetList()) {
        if (!childFrame(widget).contains(point))
            continue;
        active = widget;
        if (holds(selection, widget)) {
            std::erase(selection, widget);
            widget->setFillAlpha(0.2);
        } else {
            selection.push_back(widget);
        }
    }
    layoutWidgets();
}

void PropertiesView::mouseDraggedTo(const QPointF &point, const QPointF &delta)
{
    if (!isDashboard() || locked || !active)
        return;
    QRectF frame = childFrame(active);
    frame.translate(delta.x(), -delta.y());
    place(active, frame);
    dragging = point; // drawn over the widgets it passes, out of its band
    layoutWidgets();
}

void PropertiesView::mouseUpAt()
{
    if (!isDashboard() || locked)
        return;
    if (active && dragged) {
        PropertyWidget *moving = active;
        std::erase(m_widgets, moving);
        const qsizetype at = above ? indexOf(above) : -1;
        insertWidget(moving, at >= 0 ? at : qsizetype(m_widgets.size()));
    }
    dragging.reset();
    layoutWidgets();
}

void PropertiesView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        YUpCanvas::mousePressEvent(event);
        return;
    }
    m_pressed = true;
    m_lastMouse = event->globalPosition();
    mouseDownAt(fromQt(event->position(), height()), event->modifiers() & Qt::ShiftModifier);
    event->accept();
}

void PropertiesView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton)) {
        YUpCanvas::mouseMoveEvent(event);
        return;
    }
    const QPointF delta = event->globalPosition() - m_lastMouse;
    m_lastMouse = event->globalPosition();
    mouseDraggedTo(fromQt(event->position(), height()), delta);
    event->accept();
}

void PropertiesView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_pressed || event->button() != Qt::LeftButton) {
        YUpCanvas::mouseReleaseEvent(event);
        return;
    }
    m_pressed = false;
    mouseUpAt();
    event->accept();
}

// ---- following the scroll area ------------------------------------------------------------

bool PropertiesView::event(QEvent *event)
{
    if (event->type() == QEvent::ParentChange)
        watchScrollArea();
    return YUpCanvas::event(event);
}

void PropertiesView::watchScrollArea()
{
    QWidget *viewport = enclosingScrollArea() ? parentWidget() : nullptr;
    if (viewport == m_watchedViewport)
        return;
    if (m_watchedViewport)
        m_watchedViewport->removeEventFilter(this);
    m_watchedViewport = viewport;
    if (viewport)
        viewport->installEventFilter(this);
}

bool PropertiesView::eventFilter(QObject *watched, QEvent *event)
{
    // Hidden panels get no resize events of their own: the viewport's size is what
    // counts, and the layout reads it directly.
    if (watched == m_watchedViewport && event->type() == QEvent::Resize)
        layoutWidgets();
    return YUpCanvas::eventFilter(watched, event);
}

// ---- actions ------------------------------------------------------------------------------

void PropertiesView::lockAction()
{
    locked = !locked;
    QPointer<PropertiesView> self(this);
    runOnMainAsync([self] {
        if (!self)
            return;
        checkButton(self->lockButton, self->locked);
        userDefaults().setValue(QStringLiteral("locked"), self->locked);
        self->layoutWidgets();
    });
}

void PropertiesView::selectAllAction()
{
    selection.clear();
    active = nullptr;
    for (PropertyWidget *widget : widgetList())
        selection.push_back(widget);
    if (!selection.empty())
        active = selection.front();
    layoutWidgets();
}

void PropertiesView::breakAction()
{
    if (!active)
        return;
    active->brk = breakButton ? breakButton->isChecked() : false;
    layoutWidgets();
}

void PropertiesView::infoAction()
{
    prune();
    for (const QPointer<PropertyWidget> &widget : selection) {
        if (!widget->property || !widget->property->property)
            continue;
        const ostrax_log_level level = ostrax_get_log_level();
        ostrax_set_log_level(3);
        ostrax_trace_property(nullptr, widget->property->property, true, true);
        ostrax_set_log_level(level);
    }
}

void PropertiesView::upAction()
{
    if (locked)
        return;
    prune();
    for (PropertyWidget *widget : widgetList()) {
        const qsizetype g = indexOf(widget);
        if (g < 1 || !holds(selection, widget))
            continue;
        PropertyWidget *previous = m_widgets[size_t(g - 1)];
        if (!holds(selection, previous)) {
            std::erase(m_widgets, widget);
            insertWidget(widget, indexOf(previous));
        }
    }
    layoutWidgets();
}

void PropertiesView::downAction()
{
    if (locked)
        return;
    prune();
    const std::vector<PropertyWidget *> list = widgetList();
    for (auto it = list.crbegin(); it != list.crend(); ++it) {
        PropertyWidget *widget = *it;
        const qsizetype l = indexOf(widget);
        if (l < 0 || l >= qsizetype(m_widgets.size()) - 1 || !holds(selection, widget))
            continue;
        PropertyWidget *next = m_widgets[size_t(l + 1)];
        if (!holds(selection, next)) {
            std::erase(m_widgets, widget);
            insertWidget(widget, indexOf(next) + 1);
        }
    }
    layoutWidgets();
}

void PropertiesView::deleteAction()
{
    if (locked)
        return;
    prune();
    const std::vector<QPointer<PropertyWidget>> selected = selection;
    for (const QPointer<PropertyWidget> &widget : selected) {
        if (widget && indexOf(widget) >= 0)
            removeWidget(widget);
    }
    layoutWidgets();
}

void PropertiesView::colourAction(double red, double green, double blue)
{
    prune();
    const std::vector<QPointer<PropertyWidget>> selected = selection;
    for (const QPointer<PropertyWidget> &widget : selected) {
        if (!widget)
            continue;
        widget->setFillColor({red, green, blue, 0.5});
        layoutWidgets();
    }
}

void PropertiesView::colourGrayAction() { colourAction(0.5, 0.5, 0.5); }
void PropertiesView::colourRedAction() { colourAction(0.5, 0, 0); }
void PropertiesView::colourGreenAction() { colourAction(0, 0.5, 0); }
void PropertiesView::colourBlueAction() { colourAction(0, 0, 0.5); }
void PropertiesView::colourYellowAction() { colourAction(0.5, 0.5, 0); }
void PropertiesView::colourMagentaAction() { colourAction(0.5, 0, 0.5); }
void PropertiesView::colourCyanAction() { colourAction(0, 0.5, 0.5); }

// ---- DashboardView ------------------------------------------------------------------------

void DashboardView::awakeFromNib()
{
    locked = boolDefault(QStringLiteral("locked"), false);
    checkButton(lockButton, locked);
}
