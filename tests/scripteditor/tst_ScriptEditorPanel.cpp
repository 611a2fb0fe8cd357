// The script editor panel in the application's own composition, against test scripting
// agents on the real bus (in-process devices driven through the framework) and with its
// real editor page in QtWebEngine. Each function runs in a process of its own: the bus
// client starts once per process, and each gets its own settings file.
#include "AppComposition.h"
#include "AppValues.h"
#include "CodeMirrorWebView.h"
#include "Defaults.h"
#include "FakeSpeaker.h"
#include "MainWindow.h"
#include "OSTRAX.h"
#include "ScriptEditorController.h"
#include "ScriptOutline.h"
#include "SettingsStore.h"
#include "TestDevice.h"
#include "TestScriptingAgent.h"
#include "ToolbarButton.h"

#include "ostrax/ostrax.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <atomic>

#include <unistd.h>

using testsupport::TestDevice;

namespace {

constexpr int kWait = 30000;

// Writes down every logged message.
class LogJournal : public OSTRAXController
{
public:
    void messageReceived(const QString &text, LogColor color, bool) override
    {
        texts.append(text);
        colors.append(color);
    }
    QStringList texts;
    QList<LogColor> colors;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Chooses the file in the panel and confirms it, as a user does, until the panel has
// taken it: the panel lists its folder in the background, and a listing that arrives
// late can take the name typed before it away.
bool chooseFile(QFileDialog *dialog, const QString &path)
{
    QPointer<QFileDialog> panel(dialog);
    return QTest::qWaitFor(
        [&] {
            if (!panel || !panel->isVisible())
                return true;
            if (!path.isEmpty())
                panel->selectFile(path);
            static_cast<QDialog *>(panel.data())->accept();
            return !panel || !panel->isVisible();
        },
        kWait);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The application's composition with a silent speaker and the bus client started.
struct App
{
    App()
    {
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams); // never deleted, as in the program
        journal.setOstrax(root->model);
        root->model->start(false, false);
        panel()->resize(900, 560);
        sent = new QSignalSpy(editor(), &CodeMirrorWebView::javascriptEvaluated);
    }
    ~App()
    {
        // The rest of the composition stays, as in the program; the panel's web page
        // goes before the application's browser profile does.
        delete sent;
        delete root->scriptEditor.panel;
    }

    ScriptEditorController *controller() const { return root->scriptEditorController; }
    QWidget *panel() const { return root->scriptEditor.panel; }
    QTreeView *tree() const { return root->scriptEditor.ui.propertiesOutlineView; }
    CodeMirrorWebView *editor() const { return root->scriptEditor.ui.editorView; }
    ScriptOutline *outline() const { return controller()->outline(); }
    const Ui::ScriptEditor &ui() const { return root->scriptEditor.ui; }

    // Shows the panel and waits for its editor page.
    void open()
    {
        root->scriptEditorAction->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(editor()->pageLoaded, kWait);
    }

    OSTRAX::PropertyPtr property(const QString &device, const QString &name) const
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(device);
        return d ? d->properties.value(name) : nullptr;
    }

    QModelIndex agentRow(const QString &device) const
    {
        for (int row = 0; row < outline()->rowCount(); ++row) {
            const QModelIndex index = outline()->index(row, 0);
            if (outline()->node(index)->device->name == device)
                return index;
        }
        return {};
    }
    QModelIndex row(const QString &device, const QString &property) const
    {
        return outline()->indexOfProperty(this->property(device, property).get());
    }

    // A real click in the middle of the row.
    void click(const QModelIndex &index)
    {
        QVERIFY(index.isValid());
        tree()->scrollTo(index);
        QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, tree()->visualRect(index).center());
    }
    void expand(const QString &device)
    {
        QTRY_VERIFY_WITH_TIMEOUT(agentRow(device).isValid(), kWait);
        tree()->expand(agentRow(device));
    }
    // Clicks the row and waits until the editor shows the script and reports it back.
    void choose(const QString &device, const QString &property, int timeout = kWait)
    {
        QTRY_VERIFY_WITH_TIMEOUT(row(device, property).isValid(), kWait);
        const int reports = textReports();
        click(row(device, property));
        QCOMPARE(controller()->selected, this->property(device, property));
        waitForReport(reports, timeout);
    }

    // Types at the start of the editor as a user would (one edit of the page's editor),
    // then waits until the page has reported the new text.
    void type(const QString &text)
    {
        editor()->evaluateJavascript(
            QString("editor.replaceRange(%1, {line: 0, ch: 0}, null, '+input');").arg(jsString(text)));
        settle();
    }
    // Waits for a report, after the first `before`, of the text the editor was given.
    void waitForReport(int before, int timeout = kWait)
    {
        QTRY_VERIFY_WITH_TIMEOUT(textReports() > before && m_lastReport == editor()->content, timeout);
    }
    // Waits until the editor's last known text is the page's text.
    void settle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(editor()->content == evaluate("editor.getValue()").toString(), kWait);
    }
    static QString jsString(const QString &text)
    {
        QString quoted = text;
        quoted.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace(QChar(0), "\\u0000");
        return "'" + quoted + "'";
    }
    QVariant evaluate(const QString &source)
    {
        QVariant result;
        bool done = false;
        editor()->evaluateJavascript(source, [&](const QVariant &value) {
            result = value;
            done = true;
        });
        if (!QTest::qWaitFor([&] { return done; }, kWait))
            qWarning("no answer from the page for: %s", qPrintable(source));
        return result;
    }

    // The editor's reports of its text so far.
    int textReports() const { return m_reports; }
    QStringList scriptsSent() const
    {
        QStringList list;
        for (const QList<QVariant> &args : *sent)
            list.append(args.at(0).toString());
        return list;
    }

    bool enabled(QAbstractButton *button) const { return button->isEnabled(); }

    AppComposition *root = nullptr;
    LogJournal journal;
    QSignalSpy *sent = nullptr;
    int m_reports = 0;
    QString m_lastReport;
};

// Counts the editor's text reports by wrapping the controller as the view's delegate.
struct CountingDelegate : QObject, CodeMirrorWebViewDelegate
{
    CountingDelegate(App &app) : m_app(app) { app.editor()->setDelegate(this); }
    void codeMirrorViewDidLoad() override { m_app.controller()->codeMirrorViewDidLoad(); }
    void codeMirrorViewDidFail(const QString &error) override { m_app.controller()->codeMirrorViewDidFail(error); }
    void codeMirrorViewTextDidChange(const QString &text) override
    {
        ++m_app.m_reports;
        m_app.m_lastReport = text;
        m_app.controller()->codeMirrorViewTextDidChange(text);
    }
    App &m_app;
};

} // namespace

class tst_ScriptEditorPanel : public QObject
{
    Q_OBJECT
public:
    static void initMain()
    {
        if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    }

private slots:
    void panelOpensFromTheViewMenuAndTheToolbar();
    void outlineListsEveryAgentWithItsScripts();
    void addStoreRenameRunAndDelete();
    void flagsFollowTheAgent();
    void unsavedChangesKeepTheSelection();
    void importAndExportByteForByte_data();
    void importAndExportByteForByte();
    void badFilesAndNames();
    void badTextFromTheAgent();
    void syntaxErrorMarksTheLine();
    void agentDriverLoadedWhenListed();
    void missingPageBundleLeavesScriptsReadable();
    void fontAndThemeButtons();
    void screenshots();
    void cleanupTestCase();

private:
    std::unique_ptr<App> m_app;
    std::unique_ptr<CountingDelegate> m_counting;
};

void tst_ScriptEditorPanel::cleanupTestCase()
{
    m_counting.reset();
    m_app.reset();
}

void tst_ScriptEditorPanel::panelOpensFromTheViewMenuAndTheToolbar()
{
    // A size outside the buttons' range, stored by hand, is taken as it is.
    userDefaults().setValue("fontSize", qint64(20));
    App app;
    CountingDelegate counting(app);
    QVERIFY(app.panel()->windowFlags() & Qt::Tool);
    QVERIFY(!app.panel()->isVisible());
    QVERIFY(app.root->mainUi.viewMenu->actions().contains(app.root->scriptEditorAction));
    // Woken once: every script button off, options from their settings' fallbacks.
    for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{
             app.ui().setButton, app.ui().resetButton, app.ui().executeButton, app.ui().deleteButton,
             app.ui().onLoadButton, app.ui().onUnloadButton, app.ui().saveButton, app.ui().loadButton})
        QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
    QVERIFY(app.ui().useLineNumbersButton->isChecked());
    QVERIFY(app.ui().useWrapButton->isChecked());
    QVERIFY(!app.ui().useLintButton->isChecked());
    QCOMPARE(app.controller()->fontSize, 20);
    QVERIFY(!app.controller()->awake);

    app.root->scriptEditorAction->trigger();
    QVERIFY(app.panel()->isVisible());
    QVERIFY(app.controller()->hidesOnDeactivate()); // "hidePanels" absent
    QTRY_VERIFY_WITH_TIMEOUT(app.editor()->pageLoaded, kWait);
    const QStringList sent = app.scriptsSent();
    QCOMPARE(sent.mid(0, 4), (QStringList{"SetTabInsertSpaces(true);", "SetReadOnly(true);",
                                          "SetOptions(true, true, false);", "SetFontSize(20);"}));
    QTRY_VERIFY_WITH_TIMEOUT(app.scriptsSent().contains("SetTheme(\"light-0\");"), kWait);
    QCOMPARE(app.evaluate("editor.getOption('readOnly')").toBool(), true);
    app.ui().biggerButton->click(); // above 15: no bigger
    QCOMPARE(app.controller()->fontSize, 20);
    app.ui().smallerButton->click();
    QCOMPARE(app.controller()->fontSize, 19);
    QCOMPARE(app.scriptsSent().last(), QString("SetFontSize(19);"));

    app.panel()->hide();
    userDefaults().setValue("hidePanels", false);
    app.root->scriptEditorButton->click();
    QVERIFY(app.panel()->isVisible());
    QVERIFY(!app.controller()->hidesOnDeactivate());
}

void tst_ScriptEditorPanel::outlineListsEveryAgentWithItsScripts()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent local("Scripting Agent");
    local.addScript("Park", "park();\n");
    local.addScript("Flats", "flats(10);\n");
    QVERIFY(local.attach());
    TestScriptingAgent remote("Scripting Agent @ Skymount");
    QVERIFY(remote.attach());
    // An agent without an add property: a placeholder row in its place.
    TestDevice bare("Scripting Agent @ Observatory");
    QVERIFY(bare.attach());
    for (const char *name : {"AGENT_SCRIPTING_SCRIPT_1", "AGENT_SCRIPTING_SCRIPT_2"}) {
        ostrax_property *script = bare.text(name, "Scripts", 2);
        ostrax_init_text_item(&script->items[0], "NAME", "Name", "%s", name);
        ostrax_init_text_item(&script->items[1], "SCRIPT", "Script", "%s", "x();");
        QCOMPARE(ostrax_define_property(bare.device(), script, nullptr), OSTRAX_OK);
    }
    // Not an agent: not listed.
    TestDevice other("Mount");
    QVERIFY(other.attach());
    ostrax_property *lone = other.text("AGENT_SCRIPTING_SCRIPT_1", "Scripts", 1);
    ostrax_init_text_item(&lone->items[0], "SCRIPT", "Script", "%s", "x();");
    QCOMPARE(ostrax_define_property(other.device(), lone, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(app.property("Mount", "AGENT_SCRIPTING_SCRIPT_1"), kWait);

    QTRY_COMPARE_WITH_TIMEOUT(app.outline()->rowCount(app.agentRow("Scripting Agent")), 3, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(app.outline()->rowCount(app.agentRow("Scripting Agent @ Observatory")), 3, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(app.agentRow("Scripting Agent @ Skymount").isValid(), kWait);
    QCOMPARE(app.outline()->rowCount(), 3);
    QCOMPARE(app.agentRow("Scripting Agent").data().toString(), productName());
    QCOMPARE(app.agentRow("Scripting Agent @ Skymount").data().toString(), QString("Skymount"));
    QCOMPARE(app.agentRow("Scripting Agent @ Observatory").data().toString(), QString("Observatory"));
    // An agent holding no script can still be opened; it lists its add entry.
    QVERIFY(app.outline()->hasChildren(app.agentRow("Scripting Agent @ Skymount")));
    QCOMPARE(app.outline()->rowCount(app.agentRow("Scripting Agent @ Skymount")), 1);

    const QModelIndex local0 = app.outline()->index(0, 0, app.agentRow("Scripting Agent"));
    QCOMPARE(local0.data().toString(), QString("Add script"));
    QCOMPARE(app.outline()->index(1, 0, app.agentRow("Scripting Agent")).data().toString(), QString("Park"));
    QCOMPARE(app.outline()->index(2, 0, app.agentRow("Scripting Agent")).data().toString(), QString("Flats"));
    QCOMPARE(app.outline()->index(1, 0, app.agentRow("Scripting Agent")).data(ScriptOutline::ImageNameRole).toString(),
             QString("NSStatusAvailable"));

    // Clicks: the placeholder and agent rows cannot be chosen; a script can.
    app.open();
    app.expand("Scripting Agent @ Observatory");
    app.expand("Scripting Agent");
    const QModelIndex placeholder = app.outline()->index(0, 0, app.agentRow("Scripting Agent @ Observatory"));
    QCOMPARE(placeholder.data().toString(), QString());
    app.click(placeholder);
    QVERIFY(!app.controller()->selected);
    QVERIFY(!app.tree()->selectionModel()->hasSelection());
    app.click(app.agentRow("Scripting Agent"));
    QVERIFY(!app.controller()->selected);
    QVERIFY(!app.tree()->selectionModel()->hasSelection());
    app.choose("Scripting Agent @ Observatory", "AGENT_SCRIPTING_SCRIPT_2");
    QCOMPARE(app.editor()->content, QString("x();"));

    // Confirming the preferences takes the titles again (server aliases name the agents).
    app.root->mainUi.preferencesAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(app.root->preferencesDialog->isVisible(), kWait);
    QSignalSpy reloads(app.outline(), &QAbstractItemModel::modelReset);
    app.root->preferencesUi.okButton->click();
    QCOMPARE(reloads.size(), 1);
    // The shown script keeps its row.
    QVERIFY(app.tree()->selectionModel()->isSelected(app.row("Scripting Agent @ Observatory", "AGENT_SCRIPTING_SCRIPT_2")));
}

void tst_ScriptEditorPanel::addStoreRenameRunAndDelete()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent A");
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent A");

    // The add entry: editable, but nothing to run or delete.
    app.choose("Scripting Agent A", "AGENT_SCRIPTING_ADD_SCRIPT");
    QCOMPARE(app.evaluate("editor.getOption('readOnly')").toBool(), false);
    for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{
             app.ui().onLoadButton, app.ui().onUnloadButton, app.ui().saveButton, app.ui().loadButton})
        QVERIFY(button->isEnabled());
    QVERIFY(!app.ui().executeButton->isEnabled() && !app.ui().deleteButton->isEnabled());
    app.type("log('first light');\n");
    QVERIFY(app.editor()->isDirty);
    QVERIFY(app.ui().setButton->isEnabled() && app.ui().resetButton->isEnabled());
    QVERIFY(!app.ui().executeButton->isEnabled() && !app.ui().deleteButton->isEnabled());
    app.ui().setButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(agent.scripts().size(), size_t(1), kWait);
    QCOMPARE(agent.scripts()[0].name, std::string("New script"));
    QCOMPARE(agent.scripts()[0].text, std::string("log('first light');\n"));
    QCOMPARE(app.editor()->content, QString()); // emptied for the next one
    QVERIFY(!app.ui().setButton->isEnabled());

    // The new script is listed; choosing it shows its text, ready to run.
    const QString script = QString::fromStdString(agent.scripts()[0].property);
    app.choose("Scripting Agent A", script);
    QCOMPARE(app.editor()->content, QString("log('first light');\n"));
    QVERIFY(!app.editor()->isDirty);
    QVERIFY(app.ui().executeButton->isEnabled() && app.ui().deleteButton->isEnabled());
    QVERIFY(!app.ui().setButton->isEnabled() && !app.ui().resetButton->isEnabled());

    // Store an edit.
    app.type("// v2\n");
    QVERIFY(!app.ui().executeButton->isEnabled());
    app.ui().setButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(agent.scripts()[0].text, std::string("// v2\nlog('first light');\n"), kWait);
    QVERIFY(!app.editor()->isDirty);
    QVERIFY(app.ui().executeButton->isEnabled() && !app.ui().setButton->isEnabled());

    // Rename in the row, as a user edits it.
    const QModelIndex index = app.row("Scripting Agent A", script);
    app.tree()->edit(index);
    auto *field = app.tree()->findChild<QLineEdit *>();
    QVERIFY(field);
    field->selectAll();
    QTest::keyClicks(field, "Dusk flats");
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(agent.scripts()[0].name, std::string("Dusk flats"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(app.row("Scripting Agent A", script).data().toString(), QString("Dusk flats"), kWait);
    QCOMPARE(app.controller()->selected, app.property("Scripting Agent A", script));
    QVERIFY(app.tree()->selectionModel()->isSelected(app.row("Scripting Agent A", script)));

    // Run: the error marks are cleared, the agent is asked to run it.
    app.ui().executeButton->click();
    QVERIFY(app.scriptsSent().contains("ClearError();"));
    QTRY_COMPARE_WITH_TIMEOUT(agent.executed(), std::vector<std::string>{script.toStdString()}, kWait);

    // Delete: the editor empties at once, the row goes when the agent deletes it.
    app.ui().deleteButton->click();
    QCOMPARE(app.editor()->content, QString());
    QVERIFY(!app.controller()->selected);
    QTRY_VERIFY_WITH_TIMEOUT(agent.scripts().empty(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!app.row("Scripting Agent A", script).isValid(), kWait);
    QCOMPARE(app.outline()->rowCount(app.agentRow("Scripting Agent A")), 1);
    QVERIFY(app.ui().saveButton->isEnabled()); // Save still offers the editor's text
    app.ui().saveButton->click();
    QFileDialog *save = app.controller()->fileDialog();
    QVERIFY(save);
    QCOMPARE(save->selectedFiles().value(0).section('/', -1), QString("script.js"));
    QTemporaryDir dir;
    QVERIFY(chooseFile(save, dir.filePath("script.js")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("script.js")), kWait);
    QCOMPARE(readAll(dir.filePath("script.js")), QByteArray());
}

void tst_ScriptEditorPanel::flagsFollowTheAgent()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent F");
    const QString script = QString::fromStdString(agent.addScript("Startup", "init();", true, false));
    agent.addScript("Other", "other();", false, true);
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent F");
    app.choose("Scripting Agent F", script);
    QVERIFY(app.ui().onLoadButton->isChecked());
    QVERIFY(!app.ui().onUnloadButton->isChecked());

    // A click asks the agent to turn its value over; the button follows the agent.
    app.ui().onLoadButton->click();
    QVERIFY(app.ui().onLoadButton->isChecked()); // not before the agent answers
    QTRY_VERIFY_WITH_TIMEOUT(!agent.scripts()[0].onLoad, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!app.ui().onLoadButton->isChecked(), kWait);
    app.ui().onUnloadButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(agent.scripts()[0].onUnload, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(app.ui().onUnloadButton->isChecked(), kWait);
    // The other script's flags were left alone.
    QVERIFY(!agent.scripts()[1].onLoad && agent.scripts()[1].onUnload);
}

void tst_ScriptEditorPanel::unsavedChangesKeepTheSelection()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent D");
    const QString first = QString::fromStdString(agent.addScript("First", "one();\n"));
    const QString second = QString::fromStdString(agent.addScript("Second", "two();\n"));
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent D");
    app.choose("Scripting Agent D", first);
    app.type("edited ");

    const auto refusedWithTheAlert = [&app, &first] {
        QMessageBox *alert = app.controller()->alert();
        QVERIFY(alert);
        QCOMPARE(alert->text(), QString("Changes are not saved"));
        QCOMPARE(alert->informativeText(), QString("Please set or reset script code first"));
        QCOMPARE(alert->icon(), QMessageBox::Critical);
        QCOMPARE(alert->buttons().size(), 1);
        QCOMPARE(alert->buttons().first()->text(), QString("OK"));
        QVERIFY(alert->windowModality() == Qt::WindowModal && alert->isVisible());
        alert->buttons().first()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!app.controller()->alert(), kWait);
        QCOMPARE(app.controller()->selected, app.property("Scripting Agent D", first));
        QVERIFY(app.tree()->selectionModel()->isSelected(app.row("Scripting Agent D", first)));
        QCOMPARE(app.editor()->content, QString("edited one();\n"));
        QVERIFY(app.editor()->isDirty);
    };
    app.click(app.row("Scripting Agent D", second)); // another script
    refusedWithTheAlert();
    app.click(app.agentRow("Scripting Agent D")); // the agent's row
    refusedWithTheAlert();
    QTest::mouseClick(app.tree()->viewport(), Qt::LeftButton, {}, QPoint(20, app.tree()->viewport()->height() - 5));
    refusedWithTheAlert(); // beside the rows
    // The agent changing the script meanwhile leaves the edit alone.
    agent.replaceText(first.toStdString(), "changed elsewhere();\n");
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromUtf8(ostrax_get_text_item_value(
                                  app.property("Scripting Agent D", first)->items.value("SCRIPT")->item)),
                              QString("changed elsewhere();\n"), kWait);
    QCOMPARE(app.editor()->content, QString("edited one();\n"));

    // Reset brings the agent's text back; then the other script can be chosen.
    app.ui().resetButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(app.editor()->content, QString("changed elsewhere();\n"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!app.editor()->isDirty && app.ui().executeButton->isEnabled(), kWait);
    app.choose("Scripting Agent D", second);
    QCOMPARE(app.editor()->content, QString("two();\n"));
    // Clicking beside the rows with nothing edited lets the script go.
    QTest::mouseClick(app.tree()->viewport(), Qt::LeftButton, {}, QPoint(20, app.tree()->viewport()->height() - 5));
    QVERIFY(!app.controller()->alert());
    QVERIFY(!app.controller()->selected);
    QCOMPARE(app.editor()->content, QString());
    QVERIFY(!app.ui().saveButton->isEnabled() && !app.ui().executeButton->isEnabled());
    QCOMPARE(app.evaluate("editor.getOption('readOnly')").toBool(), true);
}

void tst_ScriptEditorPanel::importAndExportByteForByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ASCII") << QByteArray("slew('M 42');\npark();\n");
    QTest::newRow("UTF-8 and Windows line ends") << QByteArray("// 🔭 Andromède\r\nlog('€ 5');\r\n");
    QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbflog(1);\n");
    QTest::newRow("empty") << QByteArray();
}

void tst_ScriptEditorPanel::importAndExportByteForByte()
{
    QFETCH(QByteArray, bytes);
    // One application for all rows: the bus client starts once per process.
    if (!m_app) {
        m_app = std::make_unique<App>();
        m_counting = std::make_unique<CountingDelegate>(*m_app);
        m_app->open();
    }
    App &app = *m_app;
    const QString name = QString("Scripting Agent I %1").arg(QTest::currentDataTag());
    TestScriptingAgent agent(name.toUtf8().constData());
    const QString script = QString::fromStdString(agent.addScript("Import here", "old();\n"));
    QVERIFY(agent.attach());
    app.expand(name);
    app.choose(name, script);
    QTemporaryDir dir;
    const QString in = dir.filePath("in.js");
    QVERIFY(writeFile(in, bytes));

    // Import through the open panel.
    app.ui().loadButton->click();
    QFileDialog *open = app.controller()->fileDialog();
    QVERIFY(open);
    QVERIFY(open->testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(open->labelText(QFileDialog::Accept), QString("Load script"));
    QCOMPARE(open->nameFilters(), QStringList{"JavaScript (*.js)"});
    QVERIFY(open->windowModality() == Qt::WindowModal);
    const int reports = app.textReports();
    QVERIFY(chooseFile(open, in));
    app.waitForReport(reports);
    QCOMPARE(app.editor()->content.toUtf8(), bytes);
    // Imported: to be set (or reset), not run.
    QVERIFY(app.ui().setButton->isEnabled() && app.ui().resetButton->isEnabled());
    QVERIFY(!app.ui().executeButton->isEnabled());

    // Export through the save panel, proposing the script's name.
    app.ui().saveButton->click();
    QFileDialog *save = app.controller()->fileDialog();
    QVERIFY(save && save->acceptMode() == QFileDialog::AcceptSave);
    QCOMPARE(save->labelText(QFileDialog::Accept), QString("Save script"));
    QCOMPARE(save->defaultSuffix(), QString("js"));
    QCOMPARE(save->selectedFiles().value(0).section('/', -1), QString("Import here.js"));
    const QString out = dir.filePath("out");
    QVERIFY(chooseFile(save, out));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(out + ".js"), kWait);
    QCOMPARE(readAll(out + ".js"), bytes);

    // Stored on the agent, the same text comes back.
    app.ui().setButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(QByteArray::fromStdString(agent.scripts()[0].text), bytes, kWait);
}

void tst_ScriptEditorPanel::badFilesAndNames()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent B");
    const QString script = QString::fromStdString(agent.addScript("../../etc/passwd", "safe();\n"));
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent B");
    app.choose("Scripting Agent B", script);
    QTemporaryDir dir;

    const auto import = [&app](const QString &path) {
        app.ui().loadButton->click();
        QFileDialog *open = app.controller()->fileDialog();
        QVERIFY(open);
        QVERIFY(chooseFile(open, path));
    };
    // Holding NUL bytes, or far too large: refused, the editor keeps its text.
    QVERIFY(writeFile(dir.filePath("binary.js"), QByteArray("x\0y", 3)));
    import(dir.filePath("binary.js"));
    QTRY_VERIFY_WITH_TIMEOUT(app.journal.texts.contains("Failed to load script from " + dir.filePath("binary.js")
                                                        + ": not a text file"),
                             kWait);
    QVERIFY(writeFile(dir.filePath("huge.js"), QByteArray(17 * 1024 * 1024, 'x')));
    import(dir.filePath("huge.js"));
    QTRY_VERIFY_WITH_TIMEOUT(app.journal.texts.contains("Failed to load script from " + dir.filePath("huge.js")
                                                        + ": larger than 16 MB"),
                             kWait);
    QCOMPARE(app.editor()->content, QString("safe();\n"));
    QVERIFY(!app.editor()->isDirty && !app.ui().setButton->isEnabled());

    // Not UTF-8: the empty text, to be set or reset.
    QVERIFY(writeFile(dir.filePath("latin1.js"), QByteArray("log('caf\xe9');")));
    const int reports = app.textReports();
    import(dir.filePath("latin1.js"));
    app.waitForReport(reports);
    QCOMPARE(app.editor()->content, QString());
    QVERIFY(app.ui().setButton->isEnabled() && app.ui().resetButton->isEnabled());
    app.ui().resetButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(app.editor()->content, QString("safe();\n"), kWait);

    // The agent's name never makes the export leave the chosen folder.
    app.ui().saveButton->click();
    QFileDialog *save = app.controller()->fileDialog();
    QVERIFY(save);
    save->setDirectory(dir.path());
    QCOMPARE(save->selectedFiles().value(0), dir.filePath("_.._etc_passwd.js"));
    QVERIFY(chooseFile(save, dir.filePath("_.._etc_passwd.js")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("_.._etc_passwd.js")), kWait);
    QCOMPARE(readAll(dir.filePath("_.._etc_passwd.js")), QByteArray("safe();\n"));

    // A NUL in the editor cannot reach the bus intact: not stored, the edit kept.
    app.type(QString(QChar(0)));
    QCOMPARE(app.editor()->content, QString(QChar(0)) + "safe();\n");
    QVERIFY(app.editor()->isDirty);
    app.ui().setButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(app.journal.texts.contains("Script not stored: it contains a NUL character"), kWait);
    QVERIFY(app.editor()->isDirty && app.ui().setButton->isEnabled());
    QCOMPARE(agent.scripts()[0].text, std::string("safe();\n"));

    // An empty name is refused; a name with a slash is only a name.
    app.ui().resetButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!app.editor()->isDirty, kWait);
    app.controller()->renameAction("   ");
    QTRY_VERIFY_WITH_TIMEOUT(app.journal.texts.contains("Script not renamed: a name needs visible characters"), kWait);
    app.controller()->renameAction("flats/dusk");
    QTRY_COMPARE_WITH_TIMEOUT(agent.scripts()[0].name, std::string("flats/dusk"), kWait);
}

void tst_ScriptEditorPanel::badTextFromTheAgent()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent T");
    const QString broken = QString::fromStdString(agent.addScript("Broken", "log('\xff\xfe');\n"));
    std::string big;
    while (big.size() < 10 * 1000 * 1000)
        big += "guide(" + std::to_string(big.size()) + "); // dithering every frame\n";
    const QString large = QString::fromStdString(agent.addScript("Large", big));
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent T");

    // Not UTF-8: shown as the empty text.
    app.choose("Scripting Agent T", broken);
    QCOMPARE(app.editor()->content, QString());
    QVERIFY(!app.editor()->isDirty);

    // Ten megabytes: shown whole, unchanged, and can be run. (Slow on a busy machine:
    // the text crosses to the page and back as hex and JSON.)
    app.choose("Scripting Agent T", large, 120000);
    QCOMPARE(app.editor()->content.size(), qsizetype(big.size()));
    QVERIFY(app.editor()->content.toStdString() == big);
    QVERIFY(!app.editor()->isDirty);
    QVERIFY(app.ui().executeButton->isEnabled());
    app.editor()->evaluateJavascript("editor.replaceRange('// edited\\n', {line: 0, ch: 0}, null, '+input');");
    QTRY_VERIFY_WITH_TIMEOUT(app.editor()->content.size() == qsizetype(big.size() + 10), 120000);
    QVERIFY(app.editor()->isDirty && app.ui().setButton->isEnabled());
    app.ui().setButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(agent.textSize(large.toStdString()), big.size() + 10, 120000);
}

void tst_ScriptEditorPanel::syntaxErrorMarksTheLine()
{
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent S");
    const QString script = QString::fromStdString(agent.addScript("Typo", "a();\nb();\nc(;\nd();\n"));
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent S");
    app.choose("Scripting Agent S", script);

    const QString marked = "(editor.lineInfo(%1).bgClass || '').indexOf('cm-error-line') >= 0";
    agent.sendMessage("SyntaxError: Unexpected token ';' (line 3)");
    QTRY_VERIFY_WITH_TIMEOUT(app.scriptsSent().contains("ShowError(2);"), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(app.evaluate(marked.arg(2)).toBool(), kWait);
    QVERIFY(!app.evaluate(marked.arg(1)).toBool());
    // Messages without a syntax error mark nothing.
    const qsizetype before = app.scriptsSent().size();
    agent.sendMessage("TypeError: d is not a function (line 4)");
    QTRY_VERIFY_WITH_TIMEOUT(app.journal.texts.filter("TypeError").size() == 1, kWait);
    QCOMPARE(app.scriptsSent().size(), before);
    // Running again clears the mark.
    app.ui().executeButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(!app.evaluate(marked.arg(2)).toBool(), kWait);
}

void tst_ScriptEditorPanel::agentDriverLoadedWhenListed()
{
    App app;
    CountingDelegate counting(app);
    // As the drivers list tells it, from its own thread: another driver is left alone,
    // the scripting agent's driver is loaded.
    auto other = std::make_shared<OSTRAX::Driver>("ostrax_test_driver", "Test driver", "1.0", true);
    auto agent = std::make_shared<OSTRAX::Driver>("ostrax_agent_scripting", "Scripting agent", "1.0", true);
    std::atomic<bool> done{false};
    runInBackground([&] {
        app.controller()->driverFound(other);
        app.controller()->driverFound(agent);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    QVERIFY(agent->state);
    QVERIFY(!other->state);
    QVERIFY(boolDefault("load_ostrax_agent_scripting", false));
    QTRY_VERIFY_WITH_TIMEOUT(app.agentRow("Scripting Agent").isValid(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(app.outline()->rowCount(app.agentRow("Scripting Agent")), 2, kWait);
    QCOMPARE(app.agentRow("Scripting Agent").data().toString(), productName());
}

void tst_ScriptEditorPanel::missingPageBundleLeavesScriptsReadable()
{
    // Resources without the editor's page: the program runs on, says why in red, and
    // the panel shows scripts as plain text that can still be run.
    QTemporaryDir resources;
    qputenv("OSTRAX_RESOURCE_DIR", QFile::encodeName(resources.path()));
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent P");
    const QString script = QString::fromStdString(agent.addScript("Plain", "shown();\n"));
    QVERIFY(agent.attach());
    app.root->scriptEditorAction->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(app.editor()->showsStandIn(), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!app.journal.texts.filter("CodeMirrorBundle is missing").isEmpty(), kWait);
    const qsizetype at = app.journal.texts.indexOf(app.journal.texts.filter("CodeMirrorBundle is missing").first());
    QCOMPARE(app.journal.colors.at(at), LogColor::SystemRed);
    QVERIFY(app.panel()->isVisible());

    app.expand("Scripting Agent P");
    app.choose("Scripting Agent P", script);
    auto *text = app.editor()->findChild<QPlainTextEdit *>();
    QVERIFY(text && text->isReadOnly());
    QCOMPARE(text->toPlainText(), QString("shown();\n"));
    QVERIFY(app.ui().executeButton->isEnabled());
    app.ui().executeButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(agent.executed(), std::vector<std::string>{script.toStdString()}, kWait);
}

void tst_ScriptEditorPanel::fontAndThemeButtons()
{
    App app;
    CountingDelegate counting(app);
    app.open();
    QCOMPARE(app.controller()->fontSize, 8);
    app.ui().smallerButton->click(); // at the bottom: nothing
    QCOMPARE(app.controller()->fontSize, 8);
    QVERIFY(!userDefaults().contains("fontSize"));
    for (int i = 0; i < 9; ++i)
        app.ui().biggerButton->click();
    QCOMPARE(app.controller()->fontSize, 16);
    QCOMPARE(integerDefault("fontSize", 0), 16);
    QCOMPARE(app.scriptsSent().filter("SetFontSize(").last(), QString("SetFontSize(16);"));
    QCOMPARE(app.scriptsSent().filter("SetFontSize(").size(), 1 + 8);
    QTRY_COMPARE_WITH_TIMEOUT(app.evaluate("editor.getWrapperElement().style.fontSize").toString(), QString("16pt"),
                              kWait);

    // The options are stored and sent together.
    app.ui().useLintButton->click();
    QVERIFY(boolDefault("useLint", false));
    QCOMPARE(app.scriptsSent().last(), QString("SetOptions(true, true, true);"));
    app.ui().useWrapButton->click();
    QVERIFY(!boolDefault("useWrap", true));
    QCOMPARE(app.scriptsSent().last(), QString("SetOptions(true, false, true);"));

    // Themes go round: 4 is followed by 0.
    QTRY_VERIFY_WITH_TIMEOUT(app.scriptsSent().contains("SetTheme(\"light-0\");"), kWait);
    for (int expected : {1, 2, 3, 4, 0}) {
        app.ui().themeButton->click();
        QCOMPARE(integerDefault("theme", -1), expected);
        QTRY_COMPARE_WITH_TIMEOUT(app.scriptsSent().filter("SetTheme(").last(),
                                  QString("SetTheme(\"light-%1\");").arg(expected), kWait);
    }
}

void tst_ScriptEditorPanel::screenshots()
{
    // The panel with a script open, light and dark, as PNG files in
    // $OSTRAX_SCREENSHOT_DIR (tools/scripteditor-screenshots.sh), else in a temporary folder.
    QTemporaryDir temporary;
    const QString folder = qEnvironmentVariableIsSet("OSTRAX_SCREENSHOT_DIR")
                               ? qEnvironmentVariable("OSTRAX_SCREENSHOT_DIR")
                               : temporary.path();
    QPalette light = QApplication::palette();
    light.setColor(QPalette::Window, QColor(239, 239, 239));
    light.setColor(QPalette::WindowText, Qt::black);
    QApplication::setPalette(light);
    userDefaults().setValue("useLint", true);
    App app;
    CountingDelegate counting(app);
    TestScriptingAgent agent("Scripting Agent");
    agent.addScript("Evening start", "// Cool the camera, then take darks.\n"
                                     "const camera = device('Camera Simulator');\n"
                                     "camera.set('CCD_TEMPERATURE', -10);\n"
                                     "for (let i = 0; i < 10; i++) {\n"
                                     "    camera.expose(60, { frame: 'dark' });\n"
                                     "}\n"
                                     "log('darks done');\n", true, false);
    const QString script = QString::fromStdString(agent.addScript("Park at dawn", "mount.park(;\n"));
    QVERIFY(agent.attach());
    app.open();
    app.expand("Scripting Agent");
    app.choose("Scripting Agent", script);
    agent.sendMessage("SyntaxError: Unexpected token ';' (line 1)");
    QTRY_VERIFY_WITH_TIMEOUT(app.scriptsSent().contains("ShowError(0);"), kWait);
    app.choose("Scripting Agent", QString::fromStdString(agent.scripts()[0].property));
    app.type("// Started by hand.\n");

    const auto shoot = [&](const QString &name, const QString &theme) {
        QTRY_COMPARE_WITH_TIMEOUT(app.evaluate("editor.getOption('theme')").toString(), theme, kWait);
        const QString loaded = QString("(function () { var l = document.getElementById('theme-%1');"
                                       " return !!(l && l.sheet); })()").arg(theme);
        QTRY_VERIFY_WITH_TIMEOUT(app.evaluate(loaded).toBool(), kWait);
        QTest::qWait(300); // the page paints what it was told
        const QImage image = app.panel()->grab().toImage();
        QVERIFY(image.save(folder + "/" + name));
    };
    shoot("script-editor-light.png", "light-0");
    QPalette dark = light;
    const auto both = [&dark](QPalette::ColorRole role, const QColor &active, const QColor &disabled) {
        dark.setColor(QPalette::Active, role, active);
        dark.setColor(QPalette::Inactive, role, active);
        dark.setColor(QPalette::Disabled, role, disabled);
    };
    both(QPalette::Window, QColor(45, 45, 48), QColor(45, 45, 48));
    both(QPalette::WindowText, QColor(230, 230, 230), QColor(120, 120, 120));
    both(QPalette::Base, QColor(30, 30, 32), QColor(40, 40, 42));
    both(QPalette::AlternateBase, QColor(38, 38, 40), QColor(38, 38, 40));
    both(QPalette::Text, QColor(230, 230, 230), QColor(120, 120, 120));
    both(QPalette::Button, QColor(60, 60, 64), QColor(50, 50, 54));
    both(QPalette::ButtonText, QColor(230, 230, 230), QColor(120, 120, 120));
    both(QPalette::Highlight, QColor(10, 132, 255), QColor(70, 70, 74));
    both(QPalette::HighlightedText, Qt::white, QColor(160, 160, 160));
    both(QPalette::Light, QColor(80, 80, 84), QColor(70, 70, 74));
    both(QPalette::Midlight, QColor(70, 70, 74), QColor(60, 60, 64));
    both(QPalette::Mid, QColor(50, 50, 54), QColor(50, 50, 54));
    both(QPalette::Dark, QColor(30, 30, 32), QColor(30, 30, 32));
    both(QPalette::Shadow, Qt::black, Qt::black);
    QApplication::setPalette(dark);
    shoot("script-editor-dark.png", "dark-0");
}

QTEST_MAIN(tst_ScriptEditorPanel)
#include "tst_ScriptEditorPanel.moc"
