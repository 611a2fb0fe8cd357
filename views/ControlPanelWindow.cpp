/*
 * Builds the control panel's tool window and hands back raw pointers to its parts. Ownership runs
 * through Qt parenting. The panel belongs to owner, and the outline and scroll area belong to the
 * splitter. The view is handed to the scroll area.
 */
#include "ControlPanelWindow.h"

#include "PropertiesView.h"
#include "PropertyWidget.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QSplitter>
#include <QTreeView>

ControlPanelWindow ControlPanelWindow::build(QWidget *owner)
{
    ControlPanelWindow w;
    w.panel = new QWidget(owner, Qt::Tool);
    w.panel->setObjectName(QStringLiteral("controlPanel"));
    w.panel->setWindowTitle(QStringLiteral("Control Panel"));
    w.panel->resize(760, 640);
    auto *layout = new QHBoxLayout(w.panel);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *splitter = new QSplitter(w.panel);
    layout->addWidget(splitter);

    w.outlineView = new QTreeView(splitter);
    w.outlineView->setObjectName(QStringLiteral("propertiesOutlineView"));
    w.outlineView->setMinimumWidth(220);

    w.scroll = new QScrollArea(splitter);
    w.scroll->setObjectName(QStringLiteral("controlPanelScroll"));
    // The view keeps its own size rather than following the viewport, so it can outgrow it and
    // scroll.
    w.scroll->setWidgetResizable(false);
    w.scroll->setMinimumWidth(int(WIDTH) + 24);
    w.view = new ControlPanelView;
    w.view->setObjectName(QStringLiteral("controlPanelView"));
    w.scroll->setWidget(w.view);

    splitter->addWidget(w.outlineView);
    splitter->addWidget(w.scroll);
    // On a window resize, only the scroll side takes the extra width. The starting sizes 300 + 460
    // add up to the panel's width of 760.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({300, 460});
    return w;
}
