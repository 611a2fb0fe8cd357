// The script editor's panel, built from its form (ScriptEditor.ui): a tool window with
// the outline of agents and scripts, the code editor and the fifteen buttons. The
// composition root hands these widgets to the controller as its outlets. Main thread.
#pragma once

#include "ui_ScriptEditor.h"

class QWidget;

struct ScriptEditorWindow
{
    QWidget *panel = nullptr;
    Ui::ScriptEditor ui;

    // A hidden tool window owned by owner (or top level when owner is null).
    static ScriptEditorWindow build(QWidget *owner);
};
