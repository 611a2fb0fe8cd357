// ScriptEditorController: the script editor panel. It lists every scripting agent on
// the bus with its scripts, shows the selected script in the code editor, and adds,
// stores, reloads, renames, runs, deletes and flags scripts by writing the agent's
// properties; it imports a ".js" file into the editor and exports the editor's text to
// one. Scripts live on the bus; files serve only import and export. It also loads the
// local scripting agent's driver when the drivers list names it, and marks the line of
// a syntax error that a log message reports.
//
// The editor's text is never overwritten while it holds unsaved changes: choosing
// another row (or none) is refused with an alert until the user sets or resets.
//
// Main thread, all of it: actions, the outline, the editor's reports, the file panels
// and the bus events (driverFound excepted: it may arrive on the drivers list's thread
// and only loads the driver there).
#pragma once

#include "CodeMirrorWebViewDelegate.h"
#include "OSTRAXController.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>

class CodeMirrorWebView;
class QAbstractButton;
class QModelIndex;
class QTreeView;
class QWidget;
class ScriptOutline;
class ScriptSelectionModel;

class ScriptEditorController : public OSTRAXController, public CodeMirrorWebViewDelegate
{
    Q_OBJECT
public:
    explicit ScriptEditorController(QObject *parent = nullptr);
    ~ScriptEditorController() override;

    // ---- outlets, set by the composition root -----------------------------------------
    QPointer<QWidget> panel;
    QPointer<QTreeView> propertiesOutlineView;
    QPointer<CodeMirrorWebView> editorView;
    QPointer<QAbstractButton> executeButton;
    QPointer<QAbstractButton> saveButton;
    QPointer<QAbstractButton> loadButton;
    QPointer<QAbstractButton> deleteButton;
    QPointer<QAbstractButton> onLoadButton;
    QPointer<QAbstractButton> onUnloadButton;
    QPointer<QAbstractButton> resetButton;
    QPointer<QAbstractButton> setButton;
    QPointer<QAbstractButton> useLineNumbersButton;
    QPointer<QAbstractButton> useWrapButton;
    QPointer<QAbstractButton> useLintButton;
    QPointer<QAbstractButton> smallerButton;
    QPointer<QAbstractButton> biggerButton;
    QPointer<QAbstractButton> themeButton;

    qint64 fontSize = 11;          // the setting "fontSize" once awake
    qint64 theme = 0;              // the current theme number
    OSTRAX::PropertyPtr selected;  // the script (or add entry) in the editor
    bool awake = true;             // the one-time set-up has not run yet
    bool justLoaded = false;       // a file was just imported into the editor

    ScriptOutline *outline() const { return m_outline; }

    void awakeFromNib() override;

    // ---- actions ------------------------------------------------------------------------
    // Shows the panel; it hides while the application is inactive when "hidePanels" is
    // on (the default).
    void show();
    void setAction();
    void resetAction();
    void executeAction();
    void deleteAction();
    void onLoadAction();
    void onUnloadAction();
    // The edited name of the selected script's row.
    void renameAction(const QString &name);
    void loadAction();
    void saveAction();
    void useLineNumbersAction();
    void useWrapAction();
    void useLintAction();
    void smallerAction();
    void biggerAction();
    void themeAction();

    // Takes a new snapshot of the agents (server aliases change their titles: the
    // preferences ask for it after they are applied).
    void reloadOutline();

    // ---- outline --------------------------------------------------------------------------
    // The user chose the row: true lets it become selected.
    bool shouldSelectItem(const QModelIndex &index);
    // The outline has no selected row any more.
    void outlineViewSelectionDidChange();

    // ---- bus ------------------------------------------------------------------------------
    void propertyDefined(const OSTRAX::PropertyPtr &property) override;
    void propertyChanged(const OSTRAX::PropertyPtr &property) override;
    void propertyDeleted(const OSTRAX::PropertyPtr &property) override;
    // Any thread.
    void driverFound(const std::shared_ptr<OSTRAX::Driver> &driver) override;
    void messageReceived(const QString &text, LogColor color, bool speak) override;

    // ---- editor ---------------------------------------------------------------------------
    void codeMirrorViewDidLoad() override;
    void codeMirrorViewDidFail(const QString &error) override;
    void codeMirrorViewTextDidChange(const QString &text) override;

    // Whether the panel hides while the application is inactive, as show() set it.
    bool hidesOnDeactivate() const { return m_hidesOnDeactivate; }
    // The open alert or file panel, while one is open (for tests).
    QMessageBox *alert() const { return m_alert; }
    QFileDialog *fileDialog() const { return m_fileDialog; }

private:
    void propertyDefinedOrChanged(const OSTRAX::PropertyPtr &property);
    void applyButtonRule();
    void selectionLost();
    bool refuseWhileDirty();
    void selectRow(const OSTRAX::Property *property);
    void setScriptButtonsEnabled(bool enabled);
    void setFlagButtons(const OSTRAX::PropertyPtr &property);
    void toggleFlag(const QString &flagProperty);
    void storeOption(const QString &key, QAbstractButton *button);
    void applicationStateChanged();
    void importFile(const QString &path);
    void exportFile(const QString &path);
    void log(const QString &text, std::optional<LogColor> color);

    ScriptOutline *m_outline;
    ScriptSelectionModel *m_selection = nullptr;
    QPointer<QMessageBox> m_alert;
    QPointer<QFileDialog> m_fileDialog;
    bool m_hidesOnDeactivate = true;
    bool m_hiddenByDeactivation = false;
};
