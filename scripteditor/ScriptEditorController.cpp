/*
 * Runs the script editor panel: an outline of the agents' scripts, a CodeMirrorWebView showing the
 * chosen one, and buttons that store, reset, run, delete, rename, flag, import and export it
 * through _ostrax. Choosing a row loads that script's text into the view and makes it writable,
 * and while the view's text is dirty any change or clearing of the selection is refused with an
 * alert. The view reports each text it holds back as a delegate call, and applyButtonRule then
 * turns on either Set and Reset or Execute and Delete. Bus events for agent devices reload the
 * outline and keep the shown script, its row and its flag buttons current. awakeFromNib must run
 * before the rest: it wires the outline, the selection model and the delegate.
 */
#include "ScriptEditorController.h"

#include "CodeMirrorWebView.h"
#include "Defaults.h"
#include "ScriptFiles.h"
#include "ScriptOutline.h"
#include "ScriptSelectionModel.h"
#include "ScriptingAgent.h"
#include "SettingsStore.h"
#include "SyntaxErrorLines.h"

#include "Assert.h"
#include "MainThread.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTreeView>

using namespace scripteditor;

namespace {

// Names that would only confuse: empty, or holding characters no one can see or type.
bool isUsableName(const QString &name)
{
    // A name of spaces only trims to empty and is refused.
    if (name.trimmed().isEmpty())
        return false;
    // One control character refuses the whole name: "a\tb" fails here even though it trims to
    // something.
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

} // namespace

// Only the outline model is made here, parented to the controller; the views are wired in
// awakeFromNib.
ScriptEditorController::ScriptEditorController(QObject *parent)
    : OSTRAXController(parent), m_outline(new ScriptOutline(this))
{
}

ScriptEditorController::~ScriptEditorController() = default;

void ScriptEditorController::awakeFromNib()
{
    BaseController::awakeFromNib();
    // Nothing is wired unless awake is still set after the base class; clearing it below marks the
    // setup as done.
    if (!awake)
        return;
    // A missing outlet ends the setup here, before anything is connected.
    SOFT_ASSERT(panel && propertiesOutlineView && editorView, return);
    SOFT_ASSERT(executeButton && saveButton && loadButton && deleteButton && onLoadButton && onUnloadButton
                    && resetButton && setButton && useLineNumbersButton && useWrapButton && useLintButton
                    && smallerButton && biggerButton && themeButton,
                return);

    propertiesOutlineView->setModel(m_outline);
    // The selection model asks before each change: shouldSelect loads the script and may refuse,
    // and mayClear refuses to empty the selection while the text is dirty.
    m_selection = new ScriptSelectionModel(m_outline, propertiesOutlineView);
    m_selection->shouldSelect = [this](const QModelIndex &index) { return shouldSelectItem(index); };
    m_selection->mayClear = [this] { return !refuseWhileDirty(); };
    propertiesOutlineView->setSelectionModel(m_selection);
    propertiesOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    propertiesOutlineView->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                           | QAbstractItemView::SelectedClicked);
    propertiesOutlineView->setHeaderHidden(true);
    m_outline->trackExpansion(propertiesOutlineView);
    m_outline->renameRequested = [this](const OSTRAX::PropertyPtr &property, const QString &name) {
        // Only the shown script's row is renamed: the name goes to the script in the editor.
        if (property && property == selected)
            renameAction(name);
    };
    // Only a selection the user emptied clears the editor; changes made by reloadOutline or
    // selectRow set programmatic and are passed over.
    connect(m_selection, &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_selection->programmatic && !m_selection->hasSelection())
            outlineViewSelectionDidChange();
    });
    // The selection goes with its row when the user collapses the agent; bring it back
    // when the row is shown again.
    connect(propertiesOutlineView, &QTreeView::expanded, this, [this] { selectRow(selected.get()); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { applicationStateChanged(); });

    // Until a script is chosen, every script button is off and the editor is read-only; these
    // calls wait in the view's queue until its page is ready, after the view's own first call.
    setScriptButtonsEnabled(false);
    editorView->evaluateJavascript(QStringLiteral("SetReadOnly(true);"));

    // Line numbers and wrap default to on and lint to off; the three go to the view together, as
    // SetOptions takes them.
    useLineNumbersButton->setChecked(boolDefault(QStringLiteral("useLineNumbers"), true));
    useWrapButton->setChecked(boolDefault(QStringLiteral("useWrap"), true));
    useLintButton->setChecked(boolDefault(QStringLiteral("useLint"), false));
    editorView->setOptions(useLineNumbersButton->isChecked(), useWrapButton->isChecked(), useLintButton->isChecked());

    // Taken as stored: only the buttons keep it within 8 to 16.
    fontSize = integerDefault(QStringLiteral("fontSize"), 8);
    editorView->setFontSize(fontSize);
    // Kept only so themeAction can step it; the view reads the "theme" setting itself when it
    // picks a theme.
    theme = integerDefault(QStringLiteral("theme"), 0);

    // From here the view's reports reach this controller: text changes drive applyButtonRule and
    // failures go to the log.
    editorView->setDelegate(this);
    awake = false;
    // reloadOutline does nothing without m_selection, so it runs only after the selection model
    // exists.
    reloadOutline();
}

// ---- panel ------------------------------------------------------------------------------

void ScriptEditorController::show()
{
    if (!panel)
        return;
    // The hide-on-deactivate setting is read again on each show, so a changed setting counts from
    // the next time the panel is opened.
    m_hidesOnDeactivate = hidePanelsSetting();
    m_hiddenByDeactivation = false;
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void ScriptEditorController::applicationStateChanged()
{
    // X11 and Wayland have no hide-on-deactivate for tool windows: done here.
    if (!panel)
        return;
    // Only a panel this controller hid comes back; one the user closed while the program was
    // active stays closed.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive) {
        if (m_hiddenByDeactivation)
            panel->show();
        m_hiddenByDeactivation = false;
    } else if (m_hidesOnDeactivate && panel->isVisible()) {
        panel->hide();
        m_hiddenByDeactivation = true;
    }
}

void ScriptEditorController::log(const QString &text, std::optional<LogColor> color)
{
    // Messages are dropped while no _ostrax is set.
    if (_ostrax)
        _ostrax->log(text, color, false);
}

// ---- outline ----------------------------------------------------------------------------

void ScriptEditorController::reloadOutline()
{
    if (!m_selection)
        return;
    // With programmatic set, the selection changes the reload causes do not reach the
    // selectionChanged handler and so do not clear the editor.
    m_selection->programmatic = true;
    m_outline->reload(_ostrax, propertiesOutlineView);
    m_selection->programmatic = false;
    // A reset takes the selection with it; the shown script keeps its row selected.
    selectRow(selected.get());
}

void ScriptEditorController::selectRow(const OSTRAX::Property *property)
{
    if (!m_selection || !propertiesOutlineView || !property)
        return;
    // No row is found, or its agent is collapsed: the selection is left as it is.
    const QModelIndex index = m_outline->indexOfProperty(property);
    // A row exists only while its agent is expanded.
    if (!index.isValid() || !propertiesOutlineView->isExpanded(index.parent()))
        return;
    // ClearAndSelect leaves exactly this row selected; the current index follows with NoUpdate so
    // the selection is not touched a second time.
    m_selection->programmatic = true;
    m_selection->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_selection->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_selection->programmatic = false;
}

bool ScriptEditorController::refuseWhileDirty()
{
    // With no script shown, or its text not dirty, there is nothing to lose and the change goes
    // ahead.
    if (!selected || !editorView || !editorView->isDirty)
        return false;
    // One alert at a time: a drag across the rows would otherwise stack them.
    if (m_alert)
        return true;
    // open() returns at once, so the change is refused now and the alert only explains why;
    // WA_DeleteOnClose frees it once dismissed.
    auto *alert = new QMessageBox(QMessageBox::Critical, QString(), QStringLiteral("Changes are not saved"),
                                  QMessageBox::NoButton, panel);
    alert->setInformativeText(QStringLiteral("Please set or reset script code first"));
    alert->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert = alert;
    alert->open();
    return true;
}

bool ScriptEditorController::shouldSelectItem(const QModelIndex &index)
{
    if (refuseWhileDirty())
        return false;
    // Agent rows, and any node that is not a property, cannot be selected.
    const ScriptOutline::Node *node = m_outline->node(index);
    if (!node || node->kind != ScriptOutline::Kind::Property)
        return false;
    const OSTRAX::PropertyPtr property = node->property;
    // Sent as not dirty; the view's report of this text then runs applyButtonRule, which settles
    // Set, Reset, Execute and Delete.
    editorView->setContent(scriptText(*property), false);
    selected = property;
    m_outline->setSelected(property);
    setFlagButtons(property);
    // Only these four are turned on here; the other four follow the dirty state through
    // applyButtonRule.
    for (QAbstractButton *button : {onLoadButton.data(), onUnloadButton.data(), saveButton.data(), loadButton.data()})
        button->setEnabled(true);
    editorView->evaluateJavascript(QStringLiteral("SetReadOnly(false);"));
    return true;
}

void ScriptEditorController::outlineViewSelectionDidChange()
{
    // Acts only once the selection is empty; a move to another row goes through shouldSelectItem
    // instead.
    if (!m_selection || m_selection->hasSelection())
        return;
    selectionLost();
}

void ScriptEditorController::selectionLost()
{
    // Drops the shown script, empties and locks the editor, then turns all eight script buttons
    // off.
    selected = nullptr;
    m_outline->setSelected(nullptr);
    editorView->setContent(QString(), false);
    editorView->evaluateJavascript(QStringLiteral("SetReadOnly(true);"));
    setScriptButtonsEnabled(false);
}

void ScriptEditorController::setScriptButtonsEnabled(bool enabled)
{
    for (QAbstractButton *button : {setButton.data(), resetButton.data(), executeButton.data(), deleteButton.data(),
                                    onLoadButton.data(), onUnloadButton.data(), saveButton.data(), loadButton.data()}) {
        // A button outlet that is null is skipped.
        if (button)
            button->setEnabled(enabled);
    }
}

void ScriptEditorController::setFlagButtons(const OSTRAX::PropertyPtr &property)
{
    // A flag the device gives no value for leaves its button as it was.
    if (const std::optional<bool> on = scriptFlag(*property->device, kOnLoadScript, property->name))
        onLoadButton->setChecked(*on);
    if (const std::optional<bool> on = scriptFlag(*property->device, kOnUnloadScript, property->name))
        onUnloadButton->setChecked(*on);
}

void ScriptEditorController::applyButtonRule()
{
    if (!editorView || !setButton || !resetButton || !executeButton || !deleteButton)
        return;
    // justLoaded counts once: an imported file is sent as not dirty, so the view's report finds
    // the text equal to content and isDirty false; this flag still turns Set and Reset on so the
    // file can be stored.
    if (justLoaded || editorView->isDirty) {
        justLoaded = false;
        setButton->setEnabled(true);
        resetButton->setEnabled(true);
        executeButton->setEnabled(false);
        deleteButton->setEnabled(false);
        return;
    }
    setButton->setEnabled(false);
    resetButton->setEnabled(false);
    // Execute and Delete need a selected script whose name isSpecialEntry does not match.
    const bool script = selected && !isSpecialEntry(selected->name);
    executeButton->setEnabled(script);
    deleteButton->setEnabled(script);
}

// ---- actions on the selected script ------------------------------------------------------

void ScriptEditorController::setAction()
{
    if (selected && _ostrax) {
        const QString text = editorView->content;
        if (text.contains(QChar(0))) {
            // The bus carries texts up to their first NUL: the script would be cut short.
            log(QStringLiteral("Script not stored: it contains a NUL character"), LogColor::SystemRed);
            return;
        }
        const QString device = selected->device->name;
        // The add entry makes a new script, named "New script" and holding the text, and then
        // empties the editor for the next one.
        if (selected->name == kAddScript) {
            _ostrax->changeDeviceTextItems(device, kAddScript,
                                           {{kNameItem, QStringLiteral("New script")}, {kScriptItem, text}});
            editorView->setContent(QString(), false);
        } else {
            _ostrax->changeDeviceTextItems(device, selected->name, {{kScriptItem, text}});
        }
    }
    // Reached even when nothing was sent; afterwards Set and Reset are off and Execute and Delete
    // follow the selection.
    editorView->isDirty = false;
    applyButtonRule();
}

void ScriptEditorController::resetAction()
{
    // Only a property with a script item has a text to go back to.
    if (!selected || !hasScriptItem(*selected))
        return;
    // The text is read from the property again and sent as not dirty; selectRow then puts the
    // highlight back on its row.
    editorView->setContent(scriptText(*selected), false);
    selectRow(selected.get());
}

void ScriptEditorController::executeAction()
{
    if (!selected || !_ostrax)
        return;
    // Old error marks go first; errors from this run come back as log lines to messageReceived.
    editorView->evaluateJavascript(QStringLiteral("ClearError();"));
    // The execute switch, with the script's name as its item, set to true.
    _ostrax->changeDeviceSwitchItem(selected->device->name, kExecuteScript, selected->name, true);
    selectRow(selected.get());
}

void ScriptEditorController::deleteAction()
{
    if (!selected || !_ostrax)
        return;
    // The editor is emptied and the selection dropped at once, so when the agent reports the
    // deletion propertyDeleted finds no shown script and only reloads the outline.
    _ostrax->changeDeviceSwitchItem(selected->device->name, kDeleteScript, selected->name, true);
    editorView->setContent(QString(), false);
    selected = nullptr;
    m_outline->setSelected(nullptr);
}

void ScriptEditorController::toggleFlag(const QString &flagProperty)
{
    if (!selected || !_ostrax)
        return;
    // The button follows when the agent reports the change; the bus's value is what
    // gets turned over.
    const std::optional<bool> on = scriptFlag(*selected->device, flagProperty, selected->name);
    // When the bus holds no value for the flag, nothing is sent.
    if (!on)
        return;
    // Example: with the flag on, false is sent and the button is set back to checked;
    // propertyDefinedOrChanged unchecks it once the agent reports the flag off.
    _ostrax->changeDeviceSwitchItem(selected->device->name, flagProperty, selected->name, !*on);
    // Until then the button goes on showing the agent's value, not the click's.
    QAbstractButton *button = flagProperty == kOnLoadScript ? onLoadButton.data() : onUnloadButton.data();
    if (button)
        button->setChecked(*on);
}

void ScriptEditorController::onLoadAction()
{
    toggleFlag(kOnLoadScript);
}

void ScriptEditorController::onUnloadAction()
{
    toggleFlag(kOnUnloadScript);
}

void ScriptEditorController::renameAction(const QString &name)
{
    if (!selected || !_ostrax)
        return;
    if (!isUsableName(name)) {
        log(QStringLiteral("Script not renamed: a name needs visible characters"), std::nullopt);
        return;
    }
    // The new name goes as the script's name item; the outline changes only when the agent reports
    // back.
    _ostrax->changeDeviceTextItems(selected->device->name, selected->name, {{kNameItem, name}});
}

// ---- import and export -----------------------------------------------------------------------

void ScriptEditorController::loadAction()
{
    // One file dialog at a time: a Load or Save while one is open is ignored, and finished clears
    // the pointer for the next.
    if (m_fileDialog)
        return;
    auto *dialog = new QFileDialog(panel, QStringLiteral("Load script"));
    // The toolkit's own dialog, window-modal and opened without blocking; the chosen path arrives
    // through fileSelected.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters({QStringLiteral("JavaScript (*.js)")});
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Load script"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { importFile(path); });
    connect(dialog, &QDialog::finished, this, [this] { m_fileDialog = nullptr; });
    m_fileDialog = dialog;
    dialog->open();
}

void ScriptEditorController::importFile(const QString &path)
{
    const ScriptFile file = readScriptFile(path);
    switch (file.status) {
    case ScriptFile::Status::Unreadable:
        log(QStringLiteral("Failed to load script from ") + path, std::nullopt);
        return;
    case ScriptFile::Status::TooLarge:
    case ScriptFile::Status::Binary:
        log(QStringLiteral("Failed to load script from %1: %2").arg(path, file.error), std::nullopt);
        return;
    // A file that is not UTF-8 is still loaded, as the warning says, as an empty script, replacing
    // the editor text.
    case ScriptFile::Status::NotUtf8:
        log(QStringLiteral("Script file %1 is not UTF-8 text; it is loaded as an empty script").arg(path),
            LogColor::SystemOrange);
        break;
    case ScriptFile::Status::Read:
        break;
    }
    // Set before setContent, so it is in place when the view's report of this text runs
    // applyButtonRule.
    justLoaded = true;
    editorView->setContent(file.text, false);
}

void ScriptEditorController::saveAction()
{
    if (m_fileDialog)
        return;
    auto *dialog = new QFileDialog(panel, QStringLiteral("Save script"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters({QStringLiteral("JavaScript (*.js)")});
    // A name typed without a suffix gets ".js".
    dialog->setDefaultSuffix(QStringLiteral("js"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Save script"));
    // The label comes from the agent: it proposes a name, never a folder.
    dialog->selectFile(proposedFileName(selected ? selected->description() : QString()));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { exportFile(path); });
    connect(dialog, &QDialog::finished, this, [this] { m_fileDialog = nullptr; });
    m_fileDialog = dialog;
    dialog->open();
}

void ScriptEditorController::exportFile(const QString &path)
{
    // Only the path is logged; the text writeScriptFile returned is not.
    if (const std::optional<QString> error = writeScriptFile(path, editorView->content))
        log(QStringLiteral("Failed to save script to ") + path, std::nullopt);
}

// ---- editor options ----------------------------------------------------------------------------

void ScriptEditorController::storeOption(const QString &key, QAbstractButton *button)
{
    // The setting is stored first; then all three options are sent again, read from the buttons.
    userDefaults().setValue(key, button->isChecked());
    editorView->setOptions(useLineNumbersButton->isChecked(), useWrapButton->isChecked(), useLintButton->isChecked());
}

void ScriptEditorController::useLineNumbersAction()
{
    storeOption(QStringLiteral("useLineNumbers"), useLineNumbersButton);
}

void ScriptEditorController::useWrapAction()
{
    storeOption(QStringLiteral("useWrap"), useWrapButton);
}

void ScriptEditorController::useLintAction()
{
    storeOption(QStringLiteral("useLint"), useLintButton);
}

void ScriptEditorController::smallerAction()
{
    // The size stays within 8 to 16 through these buttons: at 8 smaller does nothing.
    if (fontSize <= 8)
        return;
    --fontSize;
    userDefaults().setValue(QStringLiteral("fontSize"), fontSize);
    editorView->setFontSize(fontSize);
}

void ScriptEditorController::biggerAction()
{
    // Bigger stops once the size is 16; a stored 20 can only go down, first to 19.
    if (fontSize > 15)
        return;
    ++fontSize;
    userDefaults().setValue(QStringLiteral("fontSize"), fontSize);
    editorView->setFontSize(fontSize);
}

void ScriptEditorController::themeAction()
{
    // A stored number outside 0..4 still leads back into the five themes.
    theme = ((theme + 1) % 5 + 5) % 5;
    // For example 4 steps to 0, and a stored -7 gives -6 % 5 = -1, plus 5 is 4. Stored before the
    // view is told, since updateTheme reads this setting.
    userDefaults().setValue(QStringLiteral("theme"), theme);
    // With the view's appearance cleared, its next check sends a theme even though the palette has
    // not changed.
    editorView->theme.reset();
    editorView->redraw();
}

// ---- bus events --------------------------------------------------------------------------------

void ScriptEditorController::propertyDefined(const OSTRAX::PropertyPtr &property)
{
    propertyDefinedOrChanged(property);
}

void ScriptEditorController::propertyChanged(const OSTRAX::PropertyPtr &property)
{
    propertyDefinedOrChanged(property);
}

void ScriptEditorController::propertyDefinedOrChanged(const OSTRAX::PropertyPtr &property)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // Only agent devices concern the editor.
    if (!isAgentName(property->device->name))
        return;
    // The add entry or any script appearing or changing reloads the outline, so rows and names
    // stay current.
    if (property->name == kAddScript || isScriptName(property->name))
        reloadOutline();
    // The rest concerns only the device of the shown script.
    if (!selected || property->device != selected->device)
        return;
    if (property->name == selected->name) {
        // The agent defined the script again: the new object is the one shown. The
        // editor's text stays as it is until Reset or another choice.
        selected = property;
        m_outline->setSelected(property);
        selectRow(property.get());
    } else if (property->name == kOnLoadScript) {
        // The flag is read for the shown script's name.
        if (const std::optional<bool> on = scriptFlag(*property->device, kOnLoadScript, selected->name))
            onLoadButton->setChecked(*on);
    } else if (property->name == kOnUnloadScript) {
        if (const std::optional<bool> on = scriptFlag(*property->device, kOnUnloadScript, selected->name))
            onUnloadButton->setChecked(*on);
    } else if (property->name == kExecuteScript) {
        // An execute report refreshes only the shown script's row.
        m_outline->refreshRow(selected.get());
    }
}

void ScriptEditorController::propertyDeleted(const OSTRAX::PropertyPtr &property)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (!isAgentName(property->device->name))
        return;
    if (property == selected) {
        // Cleared first, so the reload does not look for its row.
        editorView->setContent(QString(), false);
        selected = nullptr;
        m_outline->setSelected(nullptr);
        // Save and Load go off here; the view's report of the emptied text runs applyButtonRule,
        // which turns Set, Reset, Execute and Delete off.
        saveButton->setEnabled(false);
        loadButton->setEnabled(false);
    }
    reloadOutline();
}

void ScriptEditorController::driverFound(const std::shared_ptr<OSTRAX::Driver> &driver)
{
    // On the thread that registered the driver; loading may run on any thread.
    if (driver && driver->name == kAgentDriver && _ostrax)
        _ostrax->loadDriver(driver);
}

void ScriptEditorController::messageReceived(const QString &text, LogColor, bool)
{
    if (!editorView)
        return;
    // Every log message is scanned; each line number found is marked in the editor, and a message
    // with none sends nothing.
    for (const qint64 line : syntaxErrorLines(text))
        editorView->evaluateJavascript(QStringLiteral("ShowError(%1);").arg(line));
}

// ---- editor reports ---------------------------------------------------------------------------

void ScriptEditorController::codeMirrorViewDidLoad()
{
}

void ScriptEditorController::codeMirrorViewDidFail(const QString &error)
{
    log(error, LogColor::SystemRed);
}

void ScriptEditorController::codeMirrorViewTextDidChange(const QString &)
{
    // The view updates content and isDirty before this call, so the button rule sees the new
    // state.
    applyButtonRule();
}
