// The composition root's part for the script editor: its panel, the toolbar button and
// the View menu command that open it, its outlets and its actions. Main thread.
#include "AppComposition.h"

#include "CodeMirrorWebView.h"
#include "MainWindow.h"
#include "ScriptEditorController.h"
#include "ToolbarButton.h"

#include <QAction>
#include <QPainter>

namespace {

// Braces for "scripts", drawn like the other toolbar glyphs.
QIcon scriptsIcon()
{
    constexpr int size = 22;
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPixelSize(16);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QStringLiteral("{ }"));
    return QIcon(pixmap);
}

} // namespace

void AppComposition::buildScriptEditor()
{
    scriptEditor = ScriptEditorWindow::build(mainWindow);
    scriptEditorButton->setObjectName(QStringLiteral("scriptEditorButton"));
    scriptEditorButton->setToolTip(QStringLiteral("Script Editor"));
    scriptEditorButton->setIcon(scriptsIcon());
    scriptEditorButton->setIconSize(QSize(22, 22));
    scriptEditorButton->setFlat(true);
    scriptEditorAction = new QAction(QStringLiteral("Script Editor"), mainWindow);
    scriptEditorAction->setObjectName(QStringLiteral("scriptEditorAction"));
    scriptEditorAction->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    mainUi.viewMenu->addAction(scriptEditorAction);
}

void AppComposition::assignScriptEditorOutlets()
{
    ScriptEditorController *s = scriptEditorController;
    const Ui::ScriptEditor &ui = scriptEditor.ui;
    s->panel = scriptEditor.panel;
    s->propertiesOutlineView = ui.propertiesOutlineView;
    s->editorView = ui.editorView;
    s->executeButton = ui.executeButton;
    s->saveButton = ui.saveButton;
    s->loadButton = ui.loadButton;
    s->deleteButton = ui.deleteButton;
    s->onLoadButton = ui.onLoadButton;
    s->onUnloadButton = ui.onUnloadButton;
    s->resetButton = ui.resetButton;
    s->setButton = ui.setButton;
    s->useLineNumbersButton = ui.useLineNumbersButton;
    s->useWrapButton = ui.useWrapButton;
    s->useLintButton = ui.useLintButton;
    s->smallerButton = ui.smallerButton;
    s->biggerButton = ui.biggerButton;
    s->themeButton = ui.themeButton;
}

void AppComposition::wireScriptEditorActions()
{
    ScriptEditorController *s = scriptEditorController;
    const Ui::ScriptEditor &ui = scriptEditor.ui;
    const auto wire = [s](QAbstractButton *button, void (ScriptEditorController::*action)()) {
        QObject::connect(button, &QAbstractButton::clicked, s, action);
    };
    wire(ui.setButton, &ScriptEditorController::setAction);
    wire(ui.resetButton, &ScriptEditorController::resetAction);
    wire(ui.executeButton, &ScriptEditorController::executeAction);
    wire(ui.deleteButton, &ScriptEditorController::deleteAction);
    wire(ui.onLoadButton, &ScriptEditorController::onLoadAction);
    wire(ui.onUnloadButton, &ScriptEditorController::onUnloadAction);
    wire(ui.loadButton, &ScriptEditorController::loadAction);
    wire(ui.saveButton, &ScriptEditorController::saveAction);
    wire(ui.useLineNumbersButton, &ScriptEditorController::useLineNumbersAction);
    wire(ui.useWrapButton, &ScriptEditorController::useWrapAction);
    wire(ui.useLintButton, &ScriptEditorController::useLintAction);
    wire(ui.smallerButton, &ScriptEditorController::smallerAction);
    wire(ui.biggerButton, &ScriptEditorController::biggerAction);
    wire(ui.themeButton, &ScriptEditorController::themeAction);
    QObject::connect(scriptEditorButton, &QAbstractButton::clicked, s, [s] { s->show(); });
    QObject::connect(scriptEditorAction, &QAction::triggered, s, [s] { s->show(); });
}
