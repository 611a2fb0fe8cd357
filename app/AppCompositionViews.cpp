// The composition root's part for the dashboard and the control panel: their views,
// outlets and actions. Main thread.
#include "AppComposition.h"

#include "CtrlPanelController.h"
#include "DashboardController.h"
#include "MainWindow.h"
#include "PropertiesView.h"
#include "ToolbarButton.h"

#include <QAction>
#include <QScrollArea>
#include <QTreeView>

void AppComposition::buildViews()
{
    // The dashboard area of the main window's form becomes the dashboard view.
    dashboardView = new DashboardView;
    dashboardView->setObjectName(QStringLiteral("dashboardView"));
    mainUi.dashboardScroll->setWidget(dashboardView); // deletes the form's placeholder
    // The form's pointer is updated because setWidget has deleted the widget it pointed to.
    mainUi.dashboardView = dashboardView;
    // The control panel is built with the main window as its parent.
    controlPanel = ControlPanelWindow::build(mainWindow);
}

void AppComposition::assignViewOutlets()
{
    DashboardToolbar &bar = dashboardToolbar;
    DashboardView *view = dashboardView;
    // The buttons made by DashboardToolbar::build become the view's outlets, so buildToolbar must
    // run before this method.
    view->lockButton = bar.lockButton;
    view->breakButton = bar.breakButton;
    view->infoButton = bar.infoButton;
    view->upButton = bar.upButton;
    view->downButton = bar.downButton;
    view->deleteButton = bar.deleteButton;
    // Indices 0 to 6 of colourButtons are gray, red, green, blue, yellow, magenta and cyan.
    // wireViewActions uses the same indices, so the two must stay in step.
    view->grayButton = bar.colourButtons[0];
    view->redButton = bar.colourButtons[1];
    view->greenButton = bar.colourButtons[2];
    view->blueButton = bar.colourButtons[3];
    view->yellowButton = bar.colourButtons[4];
    view->magentaButton = bar.colourButtons[5];
    view->cyanButton = bar.colourButtons[6];

    DashboardController *d = dashboardController;
    d->window = mainWindow;
    d->propertiesView = view;
    d->ctrlPanelPropertiesView = controlPanel.view;
    // Copies the buttons by index, so the controller's workspaceButtons needs at least as many
    // slots as the toolbar has.
    for (size_t i = 0; i < bar.workspaceButtons.size(); ++i)
        d->workspaceButtons[i] = bar.workspaceButtons[i];

    CtrlPanelController *c = ctrlPanelController;
    c->panel = controlPanel.panel;
    c->propertiesOutlineView = controlPanel.outlineView;
    c->propertiesView = controlPanel.view;
    // The control panel controller also gets the dashboard view, next to its own panel views.
    c->dashboardView = view;
}

void AppComposition::wireViewActions()
{
    DashboardToolbar &bar = dashboardToolbar;
    DashboardView *v = dashboardView;
    // These members belong to PropertiesView and are connected on the DashboardView, which
    // compiles only because DashboardView is a PropertiesView.
    const auto wire = [v](QAbstractButton *button, void (PropertiesView::*action)()) {
        QObject::connect(button, &QAbstractButton::clicked, v, action);
    };
    wire(bar.lockButton, &PropertiesView::lockAction);
    wire(bar.breakButton, &PropertiesView::breakAction);
    wire(bar.infoButton, &PropertiesView::infoAction);
    wire(bar.upButton, &PropertiesView::upAction);
    wire(bar.downButton, &PropertiesView::downAction);
    wire(bar.deleteButton, &PropertiesView::deleteAction);
    wire(bar.colourButtons[0], &PropertiesView::colourGrayAction);
    wire(bar.colourButtons[1], &PropertiesView::colourRedAction);
    wire(bar.colourButtons[2], &PropertiesView::colourGreenAction);
    wire(bar.colourButtons[3], &PropertiesView::colourBlueAction);
    wire(bar.colourButtons[4], &PropertiesView::colourYellowAction);
    wire(bar.colourButtons[5], &PropertiesView::colourMagentaAction);
    wire(bar.colourButtons[6], &PropertiesView::colourCyanAction);
    // The action sits on the main window rather than in a menu, so the platform's Select All keys
    // reach it while that window has focus.
    auto *selectAll = new QAction(QStringLiteral("Select All Widgets"), mainWindow);
    selectAll->setShortcut(QKeySequence::SelectAll);
    mainWindow->addAction(selectAll);
    QObject::connect(selectAll, &QAction::triggered, v, &PropertiesView::selectAllAction);

    DashboardController *d = dashboardController;
    for (size_t i = 0; i < bar.workspaceButtons.size(); ++i) {
        // Workspaces are numbered from 1: the button at index 0 sends workspaceAction(1). n is
        // captured by value, so each button keeps its own number.
        const int n = int(i) + 1;
        QObject::connect(bar.workspaceButtons[i], &QAbstractButton::clicked, d, [d, n] { d->workspaceAction(n); });
    }
    CtrlPanelController *c = ctrlPanelController;
    // The toolbar button and the Ctrl+Shift+P command in the View menu both open the control
    // panel.
    QObject::connect(bar.controlPanelButton, &QAbstractButton::clicked, c, [c] { c->show(); });
    auto *showPanel = new QAction(QStringLiteral("Control Panel"), mainWindow);
    showPanel->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
    mainUi.viewMenu->addAction(showPanel);
    QObject::connect(showPanel, &QAction::triggered, c, [c] { c->show(); });
}
