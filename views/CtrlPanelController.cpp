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
#include <QScrollArea>
#include <QTreeView>

#include <algorithm>

CtrlPanelController::CtrlPanelController(QObject *parent)
    : OSTRAXController(parent), m_outline(new PropertiesOutline(this))
{
}

CtrlPanelController::~CtrlPanelController() = default;

QString CtrlPanelController::widgetName(const OSTRAX::PropertyPtr &property)
{
    return property->name + QStringLiteral(" @ ") + property->device->name;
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
    auto *widget = new PropertyWidget(propertiesView, _ostrax, widgetName(property), dashboardView);
    // Added before it is built: its column rule looks at the view holding it.
    propertiesView->insertWidget(widget, index);
    widget->buildControls(property);
}

void CtrlPanelController::showSelection()
{
    if (!propertiesView)
        return;
    propertiesView->removeAllWidgets();
    if (selectedGroup) {
        // The group's map is keyed by name, so it iterates in ascending name order.
        for (const OSTRAX::PropertyPtr &property : std::as_const(selectedGroup->properties))
            makeWidget(property, PTRDIFF_MAX);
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
            const QPoint corner = shown.front()->geometry().topLeft();
            scroll->ensureVisible(corner.x(), corner.y(), 0, 0);
        }
    }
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
    if (PropertyWidget *existing = propertiesView->widgetNamed(n)) {
        // Building only adds controls: a widget still holding one is emptied first.
        if (existing->property)
            existing->clearProperty();
        existing->buildControls(property);
        propertiesView->layoutWidgets();
        return;
    }
    const std::vector<PropertyWidget *> shown = propertiesView->widgetList();
    const auto after = std::find_if(shown.cbegin(), shown.cend(), [&n](const PropertyWidget *w) { return w->name > n; });
    makeWidget(property, qsizetype(after - shown.cbegin()));
    propertiesView->layoutWidgets();
}

void CtrlPanelController::propertyChanged(const OSTRAX::PropertyPtr &property)
{
    // Only the property's own row (and its device's, for CONNECTION) can change, and the
    // selection was never lost: nothing is selected again, so nothing scrolls.
    if (m_selection)
        m_outline->sync(_ostrax, property);
    if (propertiesView) {
        if (PropertyWidget *widget = propertiesView->widgetNamed(widgetName(property)))
            widget->refreshValues(property);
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
        if (PropertyWidget *widget = propertiesView->widgetNamed(widgetName(property))) {
            propertiesView->removeWidget(widget);
            propertiesView->layoutWidgets();
        }
    }
    if (selectedProperty == property) {
        reselectName = widgetName(property);
        selectedProperty = nullptr;
    }
}
