/*
 * Builds the form as a tool window that does not quit the application on close, giving the editor
 * pane the splitter's spare width.
 */
#include "ScriptEditorWindow.h"

#include <QWidget>

ScriptEditorWindow ScriptEditorWindow::build(QWidget *owner)
{
    ScriptEditorWindow w;
    w.panel = new QWidget(owner, Qt::Tool);
    w.ui.setupUi(w.panel);
    w.panel->setObjectName(QStringLiteral("scriptEditorPanel"));
    w.panel->setAttribute(Qt::WA_QuitOnClose, false);
    w.ui.splitter->setStretchFactor(0, 0);
    w.ui.splitter->setStretchFactor(1, 1);
    w.ui.splitter->setSizes({240, 660});
    return w;
}
