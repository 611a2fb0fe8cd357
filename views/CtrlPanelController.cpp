#include "CtrlPanelController.h"

#include "Defaults.h"
#include "Dispatch.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"

#include "ostrax/ostrax.h"

#include "Assert.h"

#include <QAbstractScrollArea>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <climits>
#include <limits>

namespace {

// Widgets made at once when the user picks a group, more than a panel shows; about a
// tenth of a millisecond each.
constexpr int kMadeAtOnce = 100;
// Widgets made per turn of the event loop while a burst of definitions comes in.
constexpr qint64 kMakeSliceMs = 4;

} // namespace

CtrlPanelController::CtrlPanelController(QObject *parent)
    : OSTRAXController(parent), m_outline(new PropertiesOutline(this)), m_makeTimer(new QTimer(this))
{
    m_makeTimer->setSingleShot(true);
    connect(m_makeTimer, &QTimer::timeout, this, [this] { makeWaitingWidgets(INT_MAX, kMakeSliceMs); });
}

CtrlPanelController::~CtrlPanelController() = default;

QString CtrlPanelController::widgetName(const OSTRAX::PropertyPtr &property)
{
    return PropertiesView::widgetNameOf(*property);
}

void CtrlPanelController::awakeFromNib()
{
    SOFT_ASSERT(panel && propertiesOutlineView && propertiesView && dashboardView, return);
    propertiesOutlineView->setModel(m_outline);
    m_selection = new GuardedSelectionModel(m_outline, propertiesOutlineView);
    m_selection->shouldSelect = [this](const QModelIndex &index) { return shouldSelectItem(index); };
    propertiesOutlineView->setSelectionModel(m_selection);
    propertiesOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    propertiesOutlineView->setHeaderHidden(true);
    propertiesOutlineView->setUniformRowHeights(true);
    m_outline->trackExpansion(propertiesOutlineView);
    // A view whose current row goes makes a neighbour current and selected, as if the
    // user had clicked it (and scrolls to it): the panel would show a property nobody
    // chose. The current row is let go first, so the view has nothing to move.
    connect(m_outline, &PropertiesOutline::rowAboutToBeRemoved, this, [this](const QModelIndex &removed) {
        for (QModelIndex up = m_selection->currentIndex(); up.isValid(); up = up.parent()) {
            if (up == removed) {
                m_selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
                return;
            }
        }
    });
    connect(propertiesOutlineView, &QTreeView::expanded, this, [this] { selectPropertyRow(); });
    connect(propertiesOutlineView, &QTreeView::collapsed, this, [this] { selectPropertyRow(); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { applicationStateChanged(); });
    m_outline->reload(_ostrax);
}

void CtrlPanelController::show()
{
    if (!panel)
        return;
    m_hidesOnDeactivate = boolDefault(QStringLiteral("hidePanels"), true);
    m_hiddenByDeactivation = false;
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void CtrlPanelController::applicationStateChanged()
{
    // X11 and Wayland have no hide-on-deactivate for tool windows: done here.
    if (!panel)
        return;
    const Qt::ApplicationState state = QGuiApplication::applicationState();
    if (state == Qt::ApplicationActive) {
        if (m_hiddenByDeactivation)
            panel->show();
        m_hiddenByDeactivation = false;
    } else if (m_hidesOnDeactivate && panel->isVisible()) {
        panel->hide();
        m_hiddenByDeactivation = true;
    }
}

void CtrlPanelController::selectRow(const void *object)
{
    if (!m_selection || !propertiesOutlineView)
        return;
    const QModelIndex index = m_outline->indexOfObject(object);
    if (!index.isValid())
        return;
    // A row exists only while every ancestor is expanded.
    for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) {
        if (!propertiesOutlineView->isExpanded(up))
            return;
    }
    // A new current index scrolls a view to it unless told not to.
    const bool autoScroll = propertiesOutlineView->hasAutoScroll();
    propertiesOutlineView->setAutoScroll(false);
    m_selection->programmatic = true;
    m_selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_selection->programmatic = false;
    propertiesOutlineView->setAutoScroll(autoScroll);
}

void CtrlPanelController::makeWidget(const OSTRAX::PropertyPtr &property, qsizetype index)
{
    auto *widget = new PropertyWidget(propertiesView, _ostrax, widgetName(property), dashboardView, propertiesView);
    // Added before it is sized: its column rule looks at the view holding it. Its rows
    // come when the view gets to them, those in sight first.
    propertiesView->insertWidget(widget, index);
    widget->takeProperty(property);
}

void CtrlPanelController::makeWidgetInNameOrder(const OSTRAX::PropertyPtr &property)
{
    const QString n = widgetName(property);
    // Devices mostly define in name order: the end is tried first.
    const PropertyWidget *last = propertiesView->lastWidget();
    if (!last || last->name < n) {
        makeWidget(property, PTRDIFF_MAX);
        return;
    }
    const std::vector<PropertyWidget *> shown = propertiesView->widgetList();
    const auto after = std::find_if(shown.cbegin(), shown.cend(), [&n](const PropertyWidget *w) { return w->name > n; });
    makeWidget(property, qsizetype(after - shown.cbegin()));
}

void CtrlPanelController::makeWaitingWidgets(int atMost, qint64 budgetMs)
{
    if (!propertiesView || !selectedGroup) {
        m_waiting.clear();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    int made = 0;
    while (!m_waiting.empty() && made < atMost && clock.elapsed() < budgetMs) {
        const OSTRAX::PropertyPtr property = m_waiting.begin()->second;
        m_waiting.erase(m_waiting.begin());
        // Deleted or defined anew while it waited: the group knows the one to show.
        if (selectedGroup->properties.value(property->name) != property)
            continue;
        if (propertiesView->widgetNamed(widgetName(property)))
            continue;
        makeWidgetInNameOrder(property);
        ++made;
    }
    if (made > 0)
        propertiesView->setNeedsLayout();
    if (!m_waiting.empty())
        m_makeTimer->start(0);
}

void CtrlPanelController::showSelection()
{
    if (!propertiesView)
        return;
    propertiesView->removeAllWidgets();
    m_waiting.clear();
    m_makeTimer->stop();
    if (selectedGroup) {
        for (const OSTRAX::PropertyPtr &property : std::as_const(selectedGroup->properties))
            m_waiting.emplace(widgetName(property), property);
        makeWaitingWidgets(kMadeAtOnce, std::numeric_limits<qint64>::max());
    }
    if (selectedProperty)
        makeWidget(selectedProperty, PTRDIFF_MAX);
    propertiesView->layoutWidgets();
    const std::vector<PropertyWidget *> shown = propertiesView->widgetList();
    if (!shown.empty()) {
        // The first widget's top-left corner: a widget taller than the panel (the guider's
        // statistics with their graph) is shown from its title, where ensureWidgetVisible
        // would centre it and cut its top off.
        if (auto *scroll = qobject_cast<QScrollArea *>(propertiesView->enclosingScrollArea())) {
            const QPoint corner = propertiesView->widgetRect(shown.front()).topLeft();
            scroll->ensureVisible(corner.x(), corner.y(), 0, 0);
        }
    }
    // What the user clicked for is there before the click returns; a big group's other
    // widgets follow in the next turns.
    propertiesView->buildRowsInSight();
}

bool CtrlPanelController::shouldSelectItem(const QModelIndex &index)
{
    const PropertiesOutline::Node *node = m_outline->node(index);
    if (!node)
        return false;
    switch (node->kind) {
    case PropertiesOutline::Kind::Property:
        selectedProperty = node->property;
        selectedGroup = nullptr;
        showSelection();
        return true;
    case PropertiesOutline::Kind::Group:
        selectedProperty = nullptr;
        selectedGroup = node->group;
        showSelection();
        return true;
    case PropertiesOutline::Kind::Device: {
        selectedProperty = nullptr;
        const OSTRAX::DevicePtr device = node->device;
        if (propertiesOutlineView)
            propertiesOutlineView->expand(index);
        const OSTRAX::GroupPtr main = device->groups.value(QStringLiteral("Main"));
        if (main) {
            selectedGroup = main;
            selectRow(main.get());
            showSelection();
        }
        return false;
    }
    case PropertiesOutline::Kind::Root:
        return false;
    }
    return false;
}

void CtrlPanelController::selectPropertyRow()
{
    if (selectedProperty)
        selectRow(selectedProperty.get());
}

void CtrlPanelController::reselectProperty(const OSTRAX::PropertyPtr &property)
{
    const QModelIndex index = m_outline->indexOfObject(property.get());
    bool visible = index.isValid() && propertiesOutlineView;
    for (QModelIndex up = index.parent(); visible && up.isValid(); up = up.parent())
        visible = propertiesOutlineView->isExpanded(up);
    if (visible) {
        selectedProperty = property;
        selectedGroup = nullptr;
        showSelection();
        selectRow(property.get());
    }
    reselectName.clear();
}

void CtrlPanelController::propertyDefined(const OSTRAX::PropertyPtr &property)
{
    if (property->type() == OSTRAX_TYPE_BLOB && enableBLOBTransferSetting()
        && !property->blobEnabled) {
        property->blobEnabled = true;
        OSTRAX *model = _ostrax;
        runInBackground([model, property] { model->enableBLOB(property, true); });
    }
    if (m_selection)
        m_outline->sync(_ostrax, property);
    const QString n = widgetName(property);
    if (!reselectName.isEmpty() && reselectName == n) {
        QPointer<CtrlPanelController> self(this);
        runOnMainAsync([self, property] {
            if (self)
                self->reselectProperty(property);
        });
    }
    if (!selectedGroup || selectedProperty || !propertiesView)
        return;
    if (selectedGroup->properties.value(property->name) != property)
        return;
    // A device defines its properties in bursts: one layout per display frame for all.
    if (PropertyWidget *existing = propertiesView->widgetNamed(n)) {
        // Building only adds controls: a widget still holding one is emptied first.
        if (existing->property)
            existing->clearProperty();
        existing->takeProperty(property);
        propertiesView->setNeedsLayout();
        return;
    }
    // Made in a later turn, with the rest of the burst.
    m_waiting.insert_or_assign(n, property);
    if (!m_makeTimer->isActive())
        m_makeTimer->start(0);
}

void CtrlPanelController::propertyChanged(const OSTRAX::PropertyPtr &property)
{
    // Only the property's own row (and its device's, for CONNECTION) can change, and the
    // selection was never lost: nothing is selected again, so nothing scrolls.
    if (m_selection)
        m_outline->syncChanged(_ostrax, property);
    if (propertiesView) {
        if (PropertyWidget *widget = propertiesView->widgetShowing(property))
            propertiesView->refreshWidget(widget, property);
    }
}

void CtrlPanelController::serversChanged()
{
    m_outline->refreshDevices();
    if (propertiesView) {
        for (PropertyWidget *widget : propertiesView->widgetList())
            widget->showTitle();
    }
}

void CtrlPanelController::propertyDeleted(const OSTRAX::PropertyPtr &property)
{
    if (m_selection)
        m_outline->sync(_ostrax, property);
    if (propertiesView) {
        const QString n = widgetName(property);
        if (PropertyWidget *widget = propertiesView->widgetNamed(n)) {
            propertiesView->removeWidget(widget);
            propertiesView->setNeedsLayout();
        }
        if (const auto waiting = m_waiting.find(n); waiting != m_waiting.end() && waiting->second == property)
            m_waiting.erase(waiting);
    }
    if (selectedProperty == property) {
        reselectName = widgetName(property);
        selectedProperty = nullptr;
    }
}
