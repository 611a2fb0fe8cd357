// The dashboard's items on the main window's toolbar: the eight workspace buttons,
// the layout buttons (lock, break, info, up, down, delete), the seven colour buttons
// and the button that shows the control panel. Built before the toolbar's menu forms;
// the composition root connects them. Main thread.
#pragma once

#include "PinnedWorkspace.h"

#include <array>

class QAbstractButton;
class QToolBar;
class ToolbarButton;

struct DashboardToolbar
{
    std::array<ToolbarButton *, kWorkspaceCount> workspaceButtons{};
    ToolbarButton *lockButton = nullptr;
    ToolbarButton *breakButton = nullptr;
    ToolbarButton *infoButton = nullptr;
    ToolbarButton *upButton = nullptr;
    ToolbarButton *downButton = nullptr;
    ToolbarButton *deleteButton = nullptr;
    // Gray, red, green, blue, yellow, magenta, cyan.
    std::array<ToolbarButton *, 7> colourButtons{};
    ToolbarButton *controlPanelButton = nullptr;

    // Adds the items at the toolbar's end.
    static DashboardToolbar build(QToolBar *toolbar);
    // After a workspace button's title changed: on a narrow screen the title gives way
    // (elided in the middle, so "#1" ... "#8" stay) before any toolbar item is pushed
    // into the overflow menu, down to a few characters; a shorter title keeps its size.
    static void letTitleGiveWay(QAbstractButton *workspaceButton);
};
