// The composition root's part for the script editor: its panel, the toolbar button and
// the View menu command that open it, its outlets and its actions. Main thread.
#include "AppComposition.h"

#include "CodeMirrorWebView.h"
#include "MainWindow.h"
#include "ODAppDelegate.h"
#include "ScriptEditorController.h"
#include "ToolbarButton.h"
#include "ToolbarIcons.h"

#include <QAction>
#include <QPainter>
#include <QPainterPath>

namespace {

// A pair of braces for "scripts", drawn in black on transparent like the other
// toolbar pictures, for desktops whose icon theme has no text editor icon.
QIcon drawnScriptsIcon()
{
    // The icon is 22 units across. It is drawn on a 44 by 44 pixmap at device pixel ratio 2, so
    // the painter's coordinates run from 0 to 22 and the picture stays sharp on dense screens.
    constexpr int size = 22;
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    // The fill is needed because a new QPixmap's contents are undefined, and everything outside
    // the strokes must stay transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // side -1 draws the left brace and side 1 the right. For example, side -1 gives a point at x
    // 5.5 with arm ends at 7.5, and side 1 gives 16.5 and 14.5, mirror images about the centre at
    // x 11.
    for (const double side : {-1.0, 1.0}) {
        // One brace, mirrored for the other: top arm, point at the middle, bottom arm.
        const double x = 11 + side * 5.5;
        const double inner = 11 + side * 3.5;
        QPainterPath brace;
        // The path runs from the top arm end at y 4, through the point at y 11, to the bottom arm
        // end at y 18. The control points are offset by side so that both braces bulge outward.
        brace.moveTo(inner, 4);
        brace.cubicTo(x - side * 4, 4, x - side * 2, 8, x - side * 2, 9.5);
        brace.cubicTo(x - side * 2, 10.5, x - side * 0.5, 11, x, 11);
        brace.cubicTo(x - side * 0.5, 11, x - side * 2, 11.5, x - side * 2, 12.5);
        brace.cubicTo(x - side * 2, 14, x - side * 4, 18, inner, 18);
        painter.drawPath(brace);
    }
    return QIcon(pixmap);
}

QIcon scriptsIcon()
{
    // This is called first so that the theme lookup below is made after it.
    widgets::useSystemIconTheme();
    // fromTheme returns the drawn braces when the theme has no icon of this name.
    return QIcon::fromTheme(QStringLiteral("text-editor-symbolic"), drawnScriptsIcon());
}

} // namespace

// Runs after buildToolbar, which creates scriptEditorButton; calling it earlier would dereference
// a null button.
void AppComposition::buildScriptEditor()
{
    scriptEditor = ScriptEditorWindow::build(mainWindow);
    // The object name lets findChild locate the button by name.
    scriptEditorButton->setObjectName(QStringLiteral("scriptEditorButton"));
    scriptEditorButton->setToolTip(QStringLiteral("Script Editor"));
    scriptEditorButton->setIcon(scriptsIcon());
    scriptEditorButton->setIconSize(QSize(22, 22));
    scriptEditorButton->setFlat(true);
    // The action is owned by the main window. Adding it to the View menu makes Ctrl+Shift+E work
    // while that window is active.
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
    // The delegate also keeps the controller.
    appDelegate->scriptEditorController = s;
}

void AppComposition::wireScriptEditorActions()
{
    ScriptEditorController *s = scriptEditorController;
    const Ui::ScriptEditor &ui = scriptEditor.ui;
    // clicked passes a bool, and these actions take no arguments. Qt drops the extra argument, so
    // member pointers can be connected directly.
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
    // The toolbar button and the View menu command both lead to the same show().
    QObject::connect(scriptEditorButton, &QAbstractButton::clicked, s, [s] { s->show(); });
    QObject::connect(scriptEditorAction, &QAction::triggered, s, [s] { s->show(); });
}
