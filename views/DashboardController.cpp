/*
 * Rebuilds one dashboard workspace from its stored pinned names and keeps the widgets in step with
 * the bus. The workspace number is set by selectWorkspace or clientAttached, and then
 * loadWorkspace reads it. loadWorkspace empties the dashboard view and makes a placeholder widget
 * for each stored name, with its break and colour. It then builds the controls of every property
 * the bus already holds. Later definitions, changes and deletions reach the matching widget
 * through widgetFor, which asks the view for the widget showing that property.
 */
#include "DashboardController.h"

#include "DashboardToolbar.h"
#include "Defaults.h"
#include "PinnedWorkspace.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"
#include "SettingsStore.h"
#include "ToolbarMenus.h"

#include "Assert.h"

#include <QAbstractButton>
#include <QMainWindow>
#include <QToolBar>

DashboardController::DashboardController(QObject *parent) : OSTRAXController(parent) {}

QString DashboardController::defaultWorkspaceTitle(int n)
{
    return QStringLiteral("Workspace #%1").arg(n);
}

void DashboardController::awakeFromNib()
{
    // Without a window, the toolbar's menu forms are never set up.
    SOFT_ASSERT(window, return);
    // The toolbar's menu forms, once every item is on it.
    setupToolbarMenus(window->findChild<QToolBar *>());
}

void DashboardController::setWorkspaceTitles()
{
    for (int n = 1; n <= kWorkspaceCount; ++n) {
        QAbstractButton *button = workspaceButtons[size_t(n - 1)];
        if (!button)
            continue;
        // Only a stored text is used as the title; a missing key or any other type gives the
        // default, so an absent "workspace3Name" shows "Workspace #3".
        const QVariant stored = userDefaults().value(QStringLiteral("workspace%1Name").arg(n));
        button->setText(stored.typeId() == QMetaType::QString ? stored.toString() : defaultWorkspaceTitle(n));
        // The minimum width follows the new title, which can be longer or shorter than the one
        // before.
        DashboardToolbar::letTitleGiveWay(button);
    }
}

void DashboardController::selectWorkspace(qint64 n)
{
    // A number outside 1 to kWorkspaceCount is still stored and loaded; only no button gets
    // checked.
    workspace = n;
    if (n >= 1 && n <= kWorkspaceCount && workspaceButtons[size_t(n - 1)])
        workspaceButtons[size_t(n - 1)]->setChecked(true);
    userDefaults().setValue(QStringLiteral("workspace"), n);
    loadWorkspace();
}

void DashboardController::loadWorkspace()
{
    SOFT_ASSERT(propertiesView, return);
    DashboardView *view = propertiesView;
    // Building only adds widgets, so the previous workspace's widgets go first.
    view->removeAllWidgets();
    const PinnedWorkspace pinned = PinnedWorkspace::read(workspace);
    const QVariantList &names = pinned.names;
    const QVariantList &breaks = pinned.breaks;
    const QVariantList &colours = pinned.colours;
    // With 1200 stored names, 1000 are shown and the message reports 1200 listed, 1000 shown and
    // 200 dropped.
    if (pinned.dropped > 0 && _ostrax)
        _ostrax->log(QStringLiteral("Workspace %1 lists %2 pinned widgets, more than the %3 a workspace shows: the "
                                    "first %3 are shown, the other %4 are dropped")
                         .arg(workspace)
                         .arg(names.size() + pinned.dropped)
                         .arg(PinnedWorkspace::kMaxWidgets)
                         .arg(pinned.dropped),
                     LogColor::SystemOrange, false);
    for (qsizetype i = 0; i < names.size(); ++i) {
        // Entries of another type can only come from hand edits: a name that is not a
        // text gives an empty placeholder, a break that is not a Boolean none, a colour
        // that is not a number the default fill.
        auto *widget = new PropertyWidget(view, _ostrax, names[i].toString(), nullptr);
        // The breaks and colours lists may be shorter than the names; a widget past their end
        // keeps its defaults.
        if (i < breaks.size())
            widget->brk = breaks[i].toBool();
        if (i < colours.size() && colours[i].canConvert<qint64>()) {
            bool ok = false;
            // A text can pass canConvert yet fail the conversion, so ok decides whether the colour
            // is applied.
            const qint64 code = colours[i].toLongLong(&ok);
            if (ok)
                widget->setFillColor(PropertiesView::colourFromCode(code));
        }
        view->addWidget(widget);
    }
    // Properties already on the bus get their controls here; the ones defined later reach
    // propertyDefined instead.
    if (_ostrax) {
        for (const OSTRAX::DevicePtr &device : std::as_const(_ostrax->devices)) {
            for (const OSTRAX::PropertyPtr &property : std::as_const(device->properties)) {
                if (PropertyWidget *widget = widgetFor(property)) {
                    widget->buildControls(property);
                    view->layoutWidgets();
                }
            }
        }
    }
    // The flag is set once the rebuild is done, followed by one more layout of the whole view.
    view->saveWidgets = true;
    view->layoutWidgets();
    // All buttons are unchecked first, so at most the current workspace's button stays checked.
    for (const QPointer<QAbstractButton> &button : workspaceButtons) {
        if (button)
            button->setChecked(false);
    }
    if (workspace >= 1 && workspace <= kWorkspaceCount && workspaceButtons[size_t(workspace - 1)])
        workspaceButtons[size_t(workspace - 1)]->setChecked(true);
}

void DashboardController::clientAttached()
{
    if (propertiesView)
        propertiesView->showButtons = true;
    if (ctrlPanelPropertiesView)
        ctrlPanelPropertiesView->showButtons = true;
    setWorkspaceTitles();
    // This falls back to workspace 1 when nothing is stored.
    workspace = integerDefault(QStringLiteral("workspace"), 1);
    loadWorkspace();
}

PropertyWidget *DashboardController::widgetFor(const OSTRAX::PropertyPtr &property) const
{
    // This returns null when there is no view or when no pinned widget shows the property.
    return propertiesView ? propertiesView->widgetShowing(property) : nullptr;
}

void DashboardController::propertyDefined(const OSTRAX::PropertyPtr &property)
{
    if (PropertyWidget *widget = widgetFor(property)) {
        // A widget still showing an older object is emptied first: building only adds.
        // Its rows and the layout come with the next display frame, with those of the
        // rest of the burst.
        if (widget->property)
            widget->clearProperty();
        widget->takeProperty(property);
        propertiesView->setNeedsLayout();
    }
}

void DashboardController::propertyChanged(const OSTRAX::PropertyPtr &property)
{
    if (PropertyWidget *widget = widgetFor(property))
        propertiesView->refreshWidget(widget, property);
}

void DashboardController::serversChanged()
{
    if (!propertiesView)
        return;
    // Each title is shown again, so a changed server alias reaches every widget.
    for (PropertyWidget *widget : propertiesView->widgetList())
        widget->showTitle();
}

void DashboardController::propertyDeleted(const OSTRAX::PropertyPtr &property)
{
    if (PropertyWidget *widget = widgetFor(property)) {
        // The widget stays in place as an empty placeholder, and it is filled again if the
        // property is defined later.
        widget->clearProperty();
        propertiesView->setNeedsLayout();
    }
}
