// The menu forms of the toolbar's items: for every item whose view holds buttons, a
// menu command with a submenu offering the same buttons as commands, shown when the
// toolbar displays labels only. Qt has no bindings, so each command mirrors its button
// through signals and an event filter: choosing it clicks the button, it is enabled
// exactly when the button is, and for a toggle (tag 1) it is checked exactly when the
// button is. Main thread.
#pragma once

class QToolBar;

// Builds the menu forms once; buttons added to an item later get no command. Items
// without a view lose their menu form; items with an empty label keep theirs. Only
// buttons with a tool tip and a tag of 0 or more get a command, titled with the tool
// tip, in the order of the view's layout (its child order when it has none).
void setupToolbarMenus(QToolBar *toolbar);
