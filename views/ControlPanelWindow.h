// The control panel's window: a tool window with the outline at the left and the
// widget area, a ControlPanelView in a scroll area, at the right. Main thread.
#pragma once

class ControlPanelView;
class QScrollArea;
class QTreeView;
class QWidget;

struct ControlPanelWindow
{
    QWidget *panel = nullptr;
    QTreeView *outlineView = nullptr;
    QScrollArea *scroll = nullptr;
    ControlPanelView *view = nullptr;

    static ControlPanelWindow build(QWidget *owner);
};
