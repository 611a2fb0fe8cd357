// tst_Preferences: the preferences sheet in the application's own composition, used
// the way a user uses it (typing into its fields, ticking boxes, pressing its buttons),
// against real peers: our simulator drivers loaded into this process, an INDI
// simulator started as a driver process, an indiserver joined as a configured server,
// the local server restarted on a new port and, inside the isolated test environment,
// announced again over a real avahi-daemon. Each function runs in a process of its own
// (the bus client starts once per process); "savedServersConnectAtLaunch" is the next
// launch of serverTableAgainstAnIndiServer, run by it as a child process.
#include "AppComposition.h"

#include "AppValues.h"
#include "BonjourCellView.h"
#include "ColorWell.h"
#include "CtrlPanelController.h"
#include "DashboardController.h"
#include "Defaults.h"
#include "Dispatch.h"
#include "DriversController.h"
#include "EventJournal.h"
#include "FakeSpeaker.h"
#include "Field.h"
#include "FieldChecks.h"
#include "ImageDecoders.h"
#include "MainWindow.h"
#include "NetworkCellView.h"
#include "ODAppDelegate.h"
#include "PortsCellView.h"
#include "PortsController.h"
#include "PropertiesOutline.h"
#include "PropertiesView.h"
#include "PropertyWidget.h"
#include "RemoteTestSupport.h"
#include "ServicesController.h"
#include "SettingsStore.h"
#include "SystemLogCapture.h"
#include "TableDataSource.h"
#include "ToolbarButton.h"

#include <ostrax/ostrax.h>

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QTcpSocket>
#include <QToolTip>
#include <QTreeView>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Bound in milliseconds for every wait on a peer (processEventsUntil and the QTRY_*_WITH_TIMEOUT
// checks); the simulators, indiserver and avahi can take seconds to answer on a loaded machine.
constexpr int kWait = 20000;
// Keys of the model's devices map; kTelescope is also joined with " @ host:port", or " @ alias",
// to name the device as it arrives from a remote server.
const QString kMount = QStringLiteral("Mount Simulator");
const QString kCamera = QStringLiteral("Camera Simulator");
const QString kTelescope = QStringLiteral("Telescope Simulator");
// init() leaves the store alone while this is set, and savedServersConnectAtLaunch skips unless it
// holds a positive port.
const char *const kChildVariable = "OSTRAX_PREFERENCES_CHILD"; // the port of the parent's indiserver

// Runs the local server only where a test asks for it: with nothing stored it would
// take the standard port, which other programs on this machine may use.
class TestModel : public OSTRAX
{
public:
    // Static, so it must be set before App is built; each test function runs in its own process,
    // so a value set by one function never reaches another.
    static inline bool serve = false;

protected:
    // While serve is false the call returns without reaching the base, so no listening socket is
    // opened on any port.
    void startLocalServer() override
    {
        if (serve)
            OSTRAX::startLocalServer();
    }
};

// The whole settings store, for "nothing changed" checks.
QVariantMap storedSettings()
{
    // One entry per key with its current value; comparing two such maps catches a key added,
    // removed or changed in between.
    QVariantMap all;
    platform::SettingsStore &store = userDefaults();
    for (const QString &key : store.allKeys())
        all.insert(key, store.value(key));
    return all;
}

// What the settings file on disk holds once the writes under way are done, read as the
// next launch would.
QVariant onDisk(const QString &key)
{
    // sync() first flushes the store's pending writes, so the second reader below sees them.
    userDefaults().sync();
    // A separate QSettings on the same file in the same JSON format reads the disk, not the
    // store's memory, so a value that was set but never written does not pass.
    QSettings file(userDefaults().fileName(), platform::SettingsStore::jsonFormat());
    return file.value(key);
}

// Replaces a field's text by typing, as a user does: select all, then type (or erase).
void type(QLineEdit *field, const QString &text)
{
    // QVERIFY returns from this void helper on failure, and the calling test then fails.
    QVERIFY(field);
    field->setFocus();
    // Ctrl+A selects the whole text, so the first typed character replaces it rather than being
    // appended.
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    // For an empty text only the selection has to go; Backspace deletes it.
    if (text.isEmpty())
        QTest::keyClick(field, Qt::Key_Backspace);
    for (const QChar c : text) {
        // ASCII characters go through keyClicks, which maps them to real keys.
        if (c.unicode() < 128) {
            QTest::keyClicks(field, QString(c));
        } else {
            // QTest types ASCII only; a key event carrying the character does the rest.
            QTest::sendKeyEvent(QTest::Press, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
    }
    // A field that refuses a character, through a validator or a length limit, fails here rather
    // than later in the test.
    QCOMPARE(field->text(), text);
}

// The application's composition with a silent speaker.
struct App
{
    // Builds the whole composition once per App and shows the main window; nothing here starts the
    // bus client, which start() does.
    App()
    {
        AppSeams seams;
        // TestModel keeps the local server off unless TestModel::serve is set.
        seams.makeModel = [] { return new TestModel; };
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        root = new AppComposition(seams); // never deleted, as in the program
        // Attached to the model so logged() can search every message the model reports.
        journal.setOstrax(root->model);
        // Wide enough that no workspace title has to give way on the toolbar.
        root->mainWindow->resize(std::max(1240, root->mainWindow->toolbarWidth()), 760);
        root->mainWindow->show();
    }

    // Starts the bus client with a local server (running only with TestModel::serve)
    // and the drivers list, and waits for the own device.
    void start()
    {
        root->model->start(true, false);
        // The model lists a device named "Server" once the client is up; tests that query drivers
        // or properties rely on this having happened.
        QVERIFY(testsupport::processEventsUntil([this] { return root->model->devices.contains(QStringLiteral("Server")); },
                                        kWait));
    }

    ODAppDelegate *delegate() const { return root->appDelegate; }
    Ui::PreferencesDialog &ui() { return root->preferencesUi; }
    QDialog *sheet() const { return root->preferencesDialog; }
    OSTRAX *model() const { return root->model; }

    // Opens the sheet from its menu command.
    void open()
    {
        // Checks the command's shortcut before triggering it, so a lost Ctrl+, binding fails even
        // though trigger() would still open the sheet.
        QCOMPARE(root->mainUi.preferencesAction->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
        root->mainUi.preferencesAction->trigger();
        // Polls up to the QTRY default timeout, since the sheet may be shown asynchronously.
        QTRY_VERIFY(sheet()->isVisible());
        // Focus moves only in an active window; under Xvfb a loaded machine can take
        // seconds to map and activate it.
        QVERIFY(QTest::qWaitForWindowActive(sheet(), 20000));
    }
    // Tests tell a refused confirmation from an accepted one by checking the sheet's visibility
    // afterwards.
    void ok() { ui().okButton->click(); }

    // Null when either the device or the property is missing, which is what waitForProperty polls
    // on.
    OSTRAX::PropertyPtr property(const QString &device, const QString &name) const
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(device);
        return d ? d->properties.value(name) : nullptr;
    }
    bool waitForProperty(const QString &device, const QString &name)
    {
        return testsupport::processEventsUntil([&] { return property(device, name) != nullptr; }, kWait);
    }
    // Empty when the device, property or item is missing; otherwise the item's text decoded as
    // UTF-8.
    QString text(const QString &device, const QString &name, const QString &item) const
    {
        const OSTRAX::PropertyPtr p = property(device, name);
        const OSTRAX::ItemPtr i = p ? p->items.value(item) : nullptr;
        return i ? QString::fromUtf8(ostrax_get_text_item_value(i->item)) : QString();
    }
    // Sends the CONNECTION switch and waits until the device's connected flag matches, failing
    // after kWait.
    void setConnected(const QString &device, bool on)
    {
        root->model->changeDeviceSwitchItem(device, "CONNECTION", on ? "CONNECTED" : "DISCONNECTED", true);
        QVERIFY(testsupport::processEventsUntil(
            [&] {
                const OSTRAX::DevicePtr d = root->model->devices.value(device);
                return d && d->connected == on;
            },
            kWait));
    }

    // The server table's cell of row.
    template <class Cell> Cell *serverCell(int row)
    {
        // Each server row's cell is an index widget in column 0; qobject_cast yields null when the
        // row holds the other cell type (BonjourCellView against NetworkCellView) or no widget.
        TableDataSource *source = root->servicesController->dataSource();
        return qobject_cast<Cell *>(ui().servicesTableView->indexWidget(source->index(row, 0)));
    }
    // The driver table's row of a driver by its description, or -1.
    int driverRow(const QString &description) const
    {
        // The inner lambda finds the name (key) of the first driver with that description; indexOf
        // then gives its position in driverNames. An unknown description yields an empty name,
        // whose index is -1 as long as no driver name is empty.
        return int(root->model->driverNames.indexOf(
            [&] {
                for (auto it = root->model->drivers.cbegin(); it != root->model->drivers.cend(); ++it) {
                    if (it.value()->description() == description)
                        return it.key();
                }
                return QString();
            }()));
    }
    bool driverTicked(int row) const
    {
        TableDataSource *source = root->driversController->dataSource();
        // The tick lives in column 0's check-state role; a partially checked state counts as
        // unticked.
        return source->index(row, 0).data(Qt::CheckStateRole).toInt() == Qt::Checked;
    }
    // Ticks or unticks a driver's box with the keyboard.
    void toggleDriver(int row)
    {
        QTableView *view = ui().driversTableView;
        // The view needs focus and a current index on the row for Space to toggle that row's box
        // as a user's key press would.
        view->setFocus();
        view->setCurrentIndex(root->driversController->dataSource()->index(row, 0));
        QTest::keyClick(view, Qt::Key_Space);
    }
    QComboBox *portCombo(const QString &device) const
    {
        // The ports controller keeps devices and ports as parallel lists, so the device's row
        // indexes its combo; value() gives null when the device is not listed.
        const qsizetype row = root->portsController->devices.indexOf(device);
        return row >= 0 ? root->portsController->ports.value(row) : nullptr;
    }

    // What the control panel shows for a device: its outline row's text and tool tip.
    std::pair<QString, QString> outlineRow(const QString &device) const
    {
        // The outline finds the row by the device object's address, so the same device object must
        // still be in the model; display text and tool tip come from the same row.
        const QModelIndex row =
            root->ctrlPanelController->outline()->indexOfObject(root->model->devices.value(device).get());
        return {row.data().toString(), row.data(Qt::ToolTipRole).toString()};
    }
    // Shows a device's group in the control panel, as a click on its outline row does.
    void showGroup(const QString &device, const QString &group)
    {
        const OSTRAX::DevicePtr d = root->model->devices.value(device);
        // A group name the device does not have fails here rather than selecting nothing.
        QVERIFY(d && d->groups.contains(group));
        const QModelIndex row = root->ctrlPanelController->outline()->indexOfObject(d->groups.value(group).get());
        QVERIFY(row.isValid());
        // Selecting the row through the selection model is what shows the group, as a click would.
        root->controlPanel.outlineView->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect);
    }
    // The title of the control panel's (or the dashboard's) widget of a property, or
    // nothing.
    QString panelTitle(const QString &device, const QString &name, bool dashboard = false) const
    {
        PropertiesView *view = root->controlPanel.view;
        if (dashboard)
            view = root->dashboardView;
        // Widgets are registered as "NAME @ device", the property's name and not its label; null
        // when the group is not shown or the property is absent.
        PropertyWidget *widget = view->widgetNamed(name + QStringLiteral(" @ ") + device);
        return widget ? widget->titleField->text() : QString();
    }

    bool logged(const QString &fragment) const
    {
        // A substring match over the journal's whole history, so a message logged before the call
        // also counts.
        return std::any_of(journal.messages.begin(), journal.messages.end(),
                           [&](const EventJournal::Message &m) { return m.text.contains(fragment); });
    }

    // Set in the constructor and never deleted, so widgets and controllers outlive each test
    // function until its process exits.
    AppComposition *root = nullptr;
    EventJournal journal;
};

mode_t fileMode(const QString &path)
{
    struct stat status {};
    // Only the permission bits; 0 when stat fails, so a missing file can never pass a check
    // against 0600.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 0777 : 0;
}

} // namespace

class tst_Preferences : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void sheetShowsTheStoredSettings_data();
    void sheetShowsTheStoredSettings();
    void confirmingStoresAndApplies();
    void cancelLeavesTheSettingsAlone_data();
    void cancelLeavesTheSettingsAlone();
    void textThatCannotWorkIsMarked_data();
    void textThatCannotWorkIsMarked();
    void resetPrefsRemovesEverySetting_data();
    void resetPrefsRemovesEverySetting();
    void blobDeliveryFollowsTheSheet();
    void driverTableLoadsAndUnloads();
    void portTableSendsThePortAndSaves();
    void aliasKeys_data();
    void aliasKeys();
    void savedServerEntries_data();
    void savedServerEntries();
    void serverTableAgainstAnIndiServer();
    void savedServersConnectAtLaunch();
    void localServerRestartsAndIsAnnouncedAgain();
    void foundServersComeFirstAndTakeAliases();
    void screenshots();
};

void tst_Preferences::initTestCase()
{
    // Registered once per process so colour wells and status images can load their pictures.
    images::registerImageRepresentations();
    // The C locale makes number formatting independent of the machine, so "7700" and the long
    // token compare as plain digits.
    QLocale::setDefault(QLocale::c());
}

void tst_Preferences::init()
{
    // The next launch reads what its parent stored.
    if (qEnvironmentVariableIsSet(kChildVariable))
        return;
    // init() runs before every data row as well, so each row starts from an empty store.
    userDefaults().clear();
    // Every confirmation restarts the local server: on a port nobody uses, never on the
    // standard one, which other programs on this machine may hold.
    if (QByteArray(QTest::currentTestFunction()) != "sheetShowsTheStoredSettings")
        userDefaults().setValue("ostraxPortNumber", qint64(testsupport::freePort()));
    userDefaults().sync();
    // Token 0 shows as an empty token field; the cancel test relies on it being 0 afterwards.
    ostrax_set_master_token(0);
}

// ---- opening ---------------------------------------------------------------------------------

void tst_Preferences::sheetShowsTheStoredSettings_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<quint64>("token");
    // Each key is a control's objectName; the value's type follows how the control is read below.
    QTest::addColumn<QVariantMap>("shown"); // control name -> text, Boolean, index or colour

    // What a fresh installation shows: both boxes ticked, first entries of both popups, port 0,
    // the product name as the service name and the default colours.
    QVariantMap nothing{{"enableBLOBTransferButton", true},
                        {"hidePanelsButton", true},
                        {"logLevelPopup", 0},
                        {"profilePopup", 0},
                        {"ostraxPortNumberField", "0"},
                        {"ostraxServiceNameField", productName()},
                        {"ostraxServiceTypeField", "_ostrax._tcp"},
                        {"accessTokenField", ""},
                        {"markerColor", markerColor()},
                        {"graphColor1", graphColor1()}};
    // Titles default to "Workspace #1" through "Workspace #8".
    for (int n = 1; n <= 8; ++n)
        nothing.insert(QStringLiteral("workspace%1NameField").arg(n), QStringLiteral("Workspace #%1").arg(n));
    // Token 0 with an empty store.
    QTest::newRow("nothing stored") << QVariantMap() << quint64(0) << nothing;

    // Colours are stored archived, as archiveColor produces them, and must come back as the same
    // QColor in the well.
    const QColor rose(255, 0, 128);
    const QColor night(20, 20, 40);
    const QVariantMap stored{{"markerColor", archiveColor(rose)},
                             {"backgroundColor", archiveColor(night)},
                             {"ostraxPortNumber", qint64(7700)},
                             {"ostraxServiceName", "Dome Rig"},
                             {"ostraxServiceType", "_rig._tcp"},
                             {"ostraxLogLevel", qint64(2)},
                             {"ostraxProfile", qint64(3)},
                             {"hidePanels", false},
                             {"enableBLOBTransfer", false},
                             {"workspace1Name", "Focus"},
                             {"workspace2Name", ""}};
    // Keys absent from stored keep their defaults, as workspace3NameField does here.
    const QVariantMap shown{{"markerColor", rose},
                            {"backgroundColor", night},
                            {"ostraxPortNumberField", "7700"},
                            {"ostraxServiceNameField", "Dome Rig"},
                            {"ostraxServiceTypeField", "_rig._tcp"},
                            {"logLevelPopup", 2},
                            {"profilePopup", 3},
                            {"hidePanelsButton", false},
                            {"enableBLOBTransferButton", false},
                            {"workspace1NameField", "Focus"},
                            {"workspace2NameField", ""}, // an empty title stays empty
                            {"workspace3NameField", "Workspace #3"},
                            {"accessTokenField", "18446744073709551615"}};
    // The largest 64-bit value must show in full, with no sign and no rounding through a double.
    QTest::newRow("stored values") << stored << quint64(18446744073709551615ull) << shown;
}

void tst_Preferences::sheetShowsTheStoredSettings()
{
    QFETCH(QVariantMap, stored);
    QFETCH(quint64, token);
    QFETCH(QVariantMap, shown);
    // Created on the first row and reused by the second, which only reopens the sheet.
    static App *app = nullptr; // one bus client per process: the rows share it
    if (!app) {
        app = new App;
        app->start();
    }
    // Written before opening, so the sheet must read the store at opening time, not at launch.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        userDefaults().setValue(it.key(), it.value());
    // The token comes from the framework, not from the store.
    ostrax_set_master_token(token);
    // Taken after the writes above, so only what opening the sheet does is compared.
    const QVariantMap before = storedSettings();
    app->open();

    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        // Controls are found by objectName anywhere inside the sheet.
        QWidget *control = app->sheet()->findChild<QWidget *>(it.key());
        QVERIFY2(control, qPrintable(it.key()));
        QVariant value;
        // ColorWell is tried first and QComboBox before QAbstractButton; a control matching none
        // leaves the value invalid, which fails the comparison.
        if (auto *well = qobject_cast<ColorWell *>(control))
            value = well->color();
        else if (auto *field = qobject_cast<QLineEdit *>(control))
            value = field->text();
        else if (auto *box = qobject_cast<QComboBox *>(control))
            value = box->currentIndex();
        else if (auto *button = qobject_cast<QAbstractButton *>(control))
            value = button->isChecked();
        QVERIFY2(value == it.value(), qPrintable(it.key() + ": " + value.toString() + " shown, "
                                                  + it.value().toString() + " expected"));
    }
    // The name's placeholder is the product name; the token field hides what it holds.
    QCOMPARE(app->ui().ostraxServiceNameField->placeholderText(), productName());
    QCOMPARE(app->ui().accessTokenField->echoMode(), QLineEdit::Password);
    // Opening stores nothing.
    QCOMPARE(storedSettings(), before);
    // Closes the sheet without storing, so the next row opens it afresh.
    app->delegate()->preferencesCancel(nullptr);
}

// ---- confirming ------------------------------------------------------------------------------

void tst_Preferences::confirmingStoresAndApplies()
{
    const int firstPort = testsupport::freePort();
    // Stored before App is built, so the local server starts on this port.
    userDefaults().setValue("ostraxPortNumber", qint64(firstPort));
    TestModel::serve = true;
    // Captures system log lines from here on, to check below that the token never appears in them.
    SystemLogCapture systemLog;
    App app;
    app.start();
    // The local server must be listening on the first port before anything is changed.
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::isAccepting(firstPort), kWait);
    app.open();
    Ui::PreferencesDialog &ui = app.ui();

    // A colour picked in the well's chooser.
    const QColor rose(255, 0, 128);
    // A click on the well opens its chooser; accepting it is what sets the well's colour.
    QTest::mouseClick(ui.markerColor, Qt::LeftButton);
    QTRY_VERIFY(ui.markerColor->chooser());
    ui.markerColor->chooser()->setCurrentColor(rose);
    ui.markerColor->chooser()->accept();
    QCOMPARE(ui.markerColor->color(), rose);
    const QColor night(20, 20, 40);
    ui.backgroundColor->setColor(night);

    const int secondPort = testsupport::freePort();
    ui.tabs->setCurrentWidget(ui.serverPage);
    type(ui.ostraxPortNumberField, QString::number(secondPort));
    // An emptied name is stored as the product name.
    type(ui.ostraxServiceNameField, "");
    type(ui.ostraxServiceTypeField, "_rig._tcp");
    const QString token = QStringLiteral("987654321987");
    type(ui.accessTokenField, token);
    ui.tabs->setCurrentWidget(ui.generalPage);
    ui.logLevelPopup->setFocus();
    // Two Down keys from index 0, where an empty store leaves the popup, reach index 2.
    QTest::keyClick(ui.logLevelPopup, Qt::Key_Down);
    QTest::keyClick(ui.logLevelPopup, Qt::Key_Down);
    QCOMPARE(ui.logLevelPopup->currentIndex(), 2);
    ui.profilePopup->setCurrentIndex(1);
    // Both boxes start ticked with nothing stored, so each click unticks one.
    QTest::mouseClick(ui.hidePanelsButton, Qt::LeftButton);
    QTest::mouseClick(ui.enableBLOBTransferButton, Qt::LeftButton);
    ui.tabs->setCurrentWidget(ui.workspacesPage);
    // The ü goes through type()'s key-event path, since it is not ASCII.
    type(ui.workspace1NameField, QStringLiteral("Focus ü"));
    type(ui.workspace2NameField, "");

    // A client of the running server sees it go: every confirmation restarts it.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(firstPort));
    QVERIFY(client.waitForConnected(5000));

    app.ok();
    QVERIFY(!app.sheet()->isVisible());
    // Written to disk before the confirmation returns, and applied.
    QCOMPARE(unarchiveColor(onDisk("markerColor").toByteArray()), rose);
    QCOMPARE(markerColor(), rose);
    QCOMPARE(unarchiveColor(onDisk("backgroundColor").toByteArray()), night);
    QCOMPARE(app.root->mainWindow->palette().color(QPalette::Window), night);
    // graphColor1 was never touched, yet confirming writes it as archived bytes: every colour is
    // stored, changed or not.
    QCOMPARE(onDisk("graphColor1").typeId(), int(QMetaType::QByteArray));
    QCOMPARE(onDisk("ostraxPortNumber"), QVariant(qlonglong(secondPort)));
    // The emptied field was stored as the product name.
    QCOMPARE(onDisk("ostraxServiceName"), QVariant(productName())); // emptied: the product name
    QCOMPARE(onDisk("ostraxServiceType"), QVariant("_rig._tcp"));
    QCOMPARE(onDisk("ostraxLogLevel"), QVariant(qlonglong(2)));
    QCOMPARE(ostrax_get_log_level(), 2u);
    QCOMPARE(onDisk("ostraxProfile"), QVariant(qlonglong(1)));
    // "987654321987" reaches the framework as the same unsigned number.
    QCOMPARE(ostrax_get_master_token(), token.toULongLong());
    // The token is stored under "ostraxAccessaToken".
    QCOMPARE(onDisk("ostraxAccessaToken").toULongLong(), token.toULongLong());
    QCOMPARE(onDisk("hidePanels"), QVariant(false));
    QCOMPARE(onDisk("enableBLOBTransfer"), QVariant(false));
    QCOMPARE(onDisk("workspace1Name"), QVariant(QStringLiteral("Focus ü")));
    // An emptied title is stored empty, not replaced by the default.
    QCOMPARE(onDisk("workspace2Name"), QVariant(QString()));
    QCOMPARE(onDisk("workspace3Name"), QVariant(QStringLiteral("Workspace #3")));
    // The workspace buttons took their titles at once.
    QCOMPARE(app.root->dashboardToolbar.workspaceButtons[0]->text(), QStringLiteral("Focus ü"));
    // The emptied title leaves its button without text.
    QCOMPARE(app.root->dashboardToolbar.workspaceButtons[1]->text(), QString());
    // ... and the toolbar made room for them.
    for (QAbstractButton *button : {app.root->dashboardToolbar.workspaceButtons[0],
                                    app.root->dashboardToolbar.workspaceButtons[1]})
        QTRY_COMPARE(button->width(), button->sizeHint().width());
    // The file with the token is the owner's alone, and the token is in no log.
    QCOMPARE(fileMode(userDefaults().fileName()), mode_t(0600));
    QVERIFY(!app.root->messageLogUi.logText->toPlainText().contains(token));
    QVERIFY(!systemLog.lines().join(u'\n').contains(token));

    // The local server moved to the new port.
    QTRY_VERIFY_WITH_TIMEOUT(client.state() == QAbstractSocket::UnconnectedState || client.waitForDisconnected(100),
                             kWait);
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::isAccepting(secondPort), kWait);
    // The old port closes: the server moved rather than gaining a second listener.
    QTRY_VERIFY_WITH_TIMEOUT(!testsupport::isAccepting(firstPort), kWait);

    // Confirming again without a change restarts the server all the same.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, quint16(secondPort));
    QVERIFY(second.waitForConnected(5000));
    app.open();
    // The field shows the framework's token, the one set by the first confirmation.
    QCOMPARE(app.ui().accessTokenField->text(), token); // the framework's token
    app.ok();
    // Nothing changed, yet this client is dropped too.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QAbstractSocket::UnconnectedState || second.waitForDisconnected(100),
                             kWait);
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::isAccepting(secondPort), kWait);
}

// ---- cancelling ------------------------------------------------------------------------------

void tst_Preferences::cancelLeavesTheSettingsAlone_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Cancel button") << "cancel";
    QTest::newRow("Escape key") << "escape";
    // Reset Colours puts the colours in use into the wells but must not store them either.
    QTest::newRow("Reset Colours, then Cancel") << "colours";
}

void tst_Preferences::cancelLeavesTheSettingsAlone()
{
    QFETCH(QString, how);
    static App *app = nullptr;
    if (!app) {
        app = new App;
        app->start();
    }
    // Written behind the running app's back and never applied, so the workspace button still holds
    // the default title.
    userDefaults().setValue("workspace1Name", "Guiding");
    userDefaults().setValue("markerColor", archiveColor(Qt::yellow));
    userDefaults().sync();
    const QVariantMap before = storedSettings();
    // The marker colour in use, which may differ from the yellow just stored.
    const QColor markerBefore = markerColor();
    app->open();
    Ui::PreferencesDialog &ui = app->ui();
    // A title, the token, the log level and a colour are all changed before leaving.
    type(ui.workspace1NameField, "Imaging");
    type(ui.accessTokenField, "42");
    ui.logLevelPopup->setCurrentIndex(4);
    ui.markerColor->setColor(Qt::cyan);
    if (how == u"colours") {
        ui.resetColorsButton->click();
        // The colours in use, not the stored ones: nothing was applied yet.
        QCOMPARE(ui.markerColor->color(), markerBefore.toRgb());
        QCOMPARE(ui.backgroundColor->color(), QApplication::palette().color(QPalette::Window));
    }
    if (how == u"escape")
        QTest::keyClick(ui.workspace1NameField, Qt::Key_Escape);
    else
        ui.cancelButton->click();
    QVERIFY(!app->sheet()->isVisible());
    // Nothing stored, applied or set in the framework: store, marker colour, token 0 and the
    // button's default title all as before.
    QCOMPARE(storedSettings(), before);
    QCOMPARE(markerColor(), markerBefore);
    QCOMPARE(ostrax_get_master_token(), quint64(0));
    QCOMPARE(app->root->dashboardToolbar.workspaceButtons[0]->text(), DashboardController::defaultWorkspaceTitle(1));
    // The next opening shows what is stored again.
    app->open();
    // The typed "Imaging" is gone; the field rereads the stored "Guiding".
    QCOMPARE(ui.workspace1NameField->text(), QStringLiteral("Guiding"));
    // The well now shows the stored yellow, not the colour in use read at the start.
    QCOMPARE(ui.markerColor->color(), QColor(Qt::yellow));
    QCOMPARE(ui.accessTokenField->text(), QString());
    app->delegate()->preferencesCancel(nullptr);
}

// ---- text that cannot work -------------------------------------------------------------------

void tst_Preferences::textThatCannotWorkIsMarked_data()
{
    // "host", "port" and "alias" are no controls of the sheet, so they select a field of a newly
    // added server row.
    QTest::addColumn<QString>("field"); // a control's name, or "host", "port", "alias" of a new server row
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fixed");
    // The tab a refused OK must switch to.
    QTest::addColumn<QString>("page");

    // A fresh free port for each row's fixed text, so a confirmed port never collides.
    const auto freePort = [] { return QString::number(testsupport::freePort()); };
    QTest::newRow("local port above 65535") << "ostraxPortNumberField" << "70000" << freePort() << "serverPage";
    QTest::newRow("local port not a number") << "ostraxPortNumberField" << "76x4" << freePort() << "serverPage";
    QTest::newRow("local port negative") << "ostraxPortNumberField" << "-1" << freePort() << "serverPage";
    QTest::newRow("Bonjour type without underscore") << "ostraxServiceTypeField" << "ostrax._tcp" << "_ostrax._tcp"
                                                     << "serverPage";
    // 64 bytes, one over the 63 a Bonjour name may hold.
    QTest::newRow("Bonjour name over 63 bytes") << "ostraxServiceNameField" << QString(64, u'n') << "Rig"
                                                << "serverPage";
    QTest::newRow("token negative") << "accessTokenField" << "-5" << "5" << "serverPage";
    // One over the largest 64-bit value; the fix is an empty field.
    QTest::newRow("token of 2^64") << "accessTokenField" << "18446744073709551616" << "" << "serverPage";
    QTest::newRow("empty host") << "host" << "" << "127.0.0.1" << "serversPage";
    QTest::newRow("host with a blank") << "host" << "my rig" << "rig" << "serversPage";
    QTest::newRow("server port 0") << "port" << "0" << "7625" << "serversPage";
    QTest::newRow("server port above 65535") << "port" << "65536" << "65535" << "serversPage";
    QTest::newRow("alias with @") << "alias" << "Dome@Roof" << "Dome" << "serversPage";
}

void tst_Preferences::textThatCannotWorkIsMarked()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, fixed);
    QFETCH(QString, page);
    static App *app = nullptr;
    if (!app) {
        app = new App;
        app->start();
    }
    // Taken before opening, to show that a refused OK stores nothing at all.
    const QVariantMap before = storedSettings();
    app->open();
    Ui::PreferencesDialog &ui = app->ui();
    // A valid change elsewhere that must survive the refusal and be stored on the final OK.
    type(ui.workspace1NameField, QStringLiteral("Night"));

    // QPointer, so the line at 631 can tell when a table rebuild has deleted this field.
    QPointer<QLineEdit> edited = app->sheet()->findChild<QLineEdit *>(field);
    const bool serverRow = !edited;
    if (serverRow) {
        ui.tabs->setCurrentWidget(ui.serversPage);
        // With nothing stored the table is empty, so the added row is row 0.
        ui.addButton->click();
        auto *cell = app->serverCell<NetworkCellView>(0);
        QVERIFY(cell);
        edited = field == u"host" ? cell->hostField : field == u"port" ? cell->portField : cell->aliasField;
    }
    type(edited, text);
    // The field is marked as the text is typed, before any confirmation.
    QVERIFY2(app::isMarked(edited), "marked while typing");
    // The tool tip holds the reason, checked below against the tip shown on OK.
    const QString problem = edited->toolTip();
    QVERIFY(!edited->toolTip().isEmpty());

    // OK shows the field instead of closing; nothing is stored, nothing typed is lost.
    ui.tabs->setCurrentWidget(ui.workspacesPage);
    app->ok();
    QVERIFY(app->sheet()->isVisible());
    QCOMPARE(ui.tabs->currentWidget()->objectName(), page);
    // The reason shows under the field without hovering it.
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), problem);
    QCOMPARE(edited->text(), text);
    QCOMPARE(ui.workspace1NameField->text(), QStringLiteral("Night"));
    QCOMPARE(storedSettings(), before);

    // A server appearing meanwhile rebuilds the table: the typed text and its mark stay.
    if (serverRow) {
        // Rebuilding the table deletes the old cell, which nulls edited; the new cell must carry
        // the typed text, the mark and the same reason.
        app->root->servicesController->serversChanged();
        QTRY_VERIFY(app->serverCell<NetworkCellView>(0) && !edited);
        auto *cell = app->serverCell<NetworkCellView>(0);
        edited = field == u"host" ? cell->hostField : field == u"port" ? cell->portField : cell->aliasField;
        QCOMPARE(edited->text(), text);
        QVERIFY(app::isMarked(edited));
        QCOMPARE(edited->toolTip(), problem);
    }

    // Valid text clears the mark at once, while typing.
    type(edited, fixed);
    QVERIFY(!app::isMarked(edited));
    if (serverRow) {
        // The new row goes again, so confirming connects nothing.
        edited->setFocus();
        QTRY_VERIFY(ui.removeButton->isEnabled());
        ui.removeButton->click();
    }
    app->ok();
    QVERIFY(!app->sheet()->isVisible());
    QCOMPARE(onDisk("workspace1Name"), QVariant(QStringLiteral("Night")));
    if (!serverRow) {
        // Maps the field to its stored key; any valid value shows the OK was accepted and stored.
        const QString key = field == u"ostraxPortNumberField" ? "ostraxPortNumber"
                            : field == u"ostraxServiceTypeField" ? "ostraxServiceType"
                            : field == u"ostraxServiceNameField" ? "ostraxServiceName"
                                                                 : "ostraxAccessaToken";
        QVERIFY(onDisk(key).isValid());
    }
    userDefaults().clear();
}

// ---- reset -----------------------------------------------------------------------------------

void tst_Preferences::resetPrefsRemovesEverySetting_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("Reset") << true;
    QTest::newRow("Cancel") << false;
}

void tst_Preferences::resetPrefsRemovesEverySetting()
{
    QFETCH(bool, reset);
    static App *app = nullptr;
    if (!app) {
        app = new App;
        app->start();
    }
    // A mix of a plain value, a title, a per-version flag, a servers list and a Boolean; reset
    // must remove every one of them.
    const QVariantMap stored{{"ToolbarMode", qint64(3)},
                             {"workspace1Name", "Focus"},
                             {"initialized_" + appVersion(), true},
                             {"servers", QVariantList{QVariantMap{{"host", "rig"}, {"port", qint64(7624)}}}},
                             {"hidePanels", false}};
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        userDefaults().setValue(it.key(), it.value());
    userDefaults().sync();
    const QVariantMap before = storedSettings();
    app->open();
    QCOMPARE(app->ui().workspace1NameField->text(), QStringLiteral("Focus"));
    app->ui().resetPrefsButton->click();
    // Non-null only while the confirmation alert is up.
    QMessageBox *alert = app->delegate()->resetAlert();
    QVERIFY(alert);
    QCOMPARE(alert->text(), QStringLiteral("Reset preferences?"));
    QCOMPARE(alert->informativeText(), QStringLiteral("Are you sure you would like to reset preferences?"));
    QCOMPARE(alert->icon(), QMessageBox::Warning);
    QCOMPARE(alert->buttons().size(), 2);
    QAbstractButton *answer = nullptr;
    // The answer is picked by its button's text, as a user reads it.
    for (QAbstractButton *button : alert->buttons()) {
        if (button->text() == (reset ? u"Reset" : u"Cancel"))
            answer = button;
    }
    QVERIFY(answer);
    answer->click();
    QTRY_VERIFY(!app->delegate()->resetAlert());
    if (reset) {
        // Both the store's keys and the file's keys must be empty.
        QCOMPARE(userDefaults().allKeys(), QStringList());
        QSettings file(userDefaults().fileName(), platform::SettingsStore::jsonFormat());
        QCOMPARE(file.allKeys(), QStringList());
        // The open sheet shows what is stored now.
        QCOMPARE(app->ui().workspace1NameField->text(), QStringLiteral("Workspace #1"));
        QVERIFY(app->ui().hidePanelsButton->isChecked());
    } else {
        QCOMPARE(storedSettings(), before);
        QCOMPARE(app->ui().workspace1NameField->text(), QStringLiteral("Focus"));
    }
    // Either answer leaves the sheet open.
    QVERIFY(app->sheet()->isVisible());
    app->ui().cancelButton->click();
}

// ---- BLOB delivery ---------------------------------------------------------------------------

void tst_Preferences::blobDeliveryFollowsTheSheet()
{
    // Nothing stored, as on a fresh installation: a picture arrives.
    App app;
    app.start();
    QVERIFY(app.waitForProperty(kCamera, "CONNECTION"));
    // With nothing stored, the camera is connected and BLOBs are enabled without any step from the
    // sheet.
    app.setConnected(kCamera, true);
    QVERIFY(app.waitForProperty(kCamera, "CCD_IMAGE"));
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kCamera, "CCD_IMAGE")->blobEnabled, kWait);
    // 1: an exposure brought a picture; 0: it ended without one; -1: it never ended.
    const auto expose = [&]() -> int {
        const qint64 seq = app.property(kCamera, "CCD_IMAGE")->seq;
        const qint64 exposureSeq = app.property(kCamera, "CCD_EXPOSURE")->seq;
        // A 0.1 s exposure.
        app.model()->changeNumberItems(app.property(kCamera, "CCD_EXPOSURE"), {{"CCD_EXPOSURE_VALUE", 0.1}});
        const bool ended = testsupport::processEventsUntil(
            [&] {
                const OSTRAX::PropertyPtr exposure = app.property(kCamera, "CCD_EXPOSURE");
                // Ended only when a newer update arrived and its state is OK; the snapshot keeps
                // the exposure's own start from counting.
                return exposure->seq > exposureSeq && exposure->state() == OSTRAX_STATE_OK;
            },
            kWait);
        if (!ended)
            return -1;
        // A picture, when one comes, comes with the exposure's end.
        QTest::qWait(500);
        return app.property(kCamera, "CCD_IMAGE")->seq > seq ? 1 : 0;
    };
    QCOMPARE(expose(), 1);
    const auto image = std::dynamic_pointer_cast<OSTRAX::BLOBItem>(app.property(kCamera, "CCD_IMAGE")->items.first());
    QVERIFY(image);
    // value_or gives an empty array when no data is held, which fails the size check.
    QVERIFY(image->blobData().value_or(QByteArray()).size() > 0);

    // The sheet shows delivery on; switching it off stops the pictures.
    app.open();
    QVERIFY(app.ui().enableBLOBTransferButton->isChecked());
    QTest::mouseClick(app.ui().enableBLOBTransferButton, Qt::LeftButton);
    app.ok();
    // Off at once, within ok(), before any wait.
    QVERIFY(!app.property(kCamera, "CCD_IMAGE")->blobEnabled);
    QCOMPARE(onDisk("enableBLOBTransfer"), QVariant(false));
    // With delivery off the exposure still ends, but no picture arrives.
    QCOMPARE(expose(), 0);

    // And on again.
    app.open();
    QVERIFY(!app.ui().enableBLOBTransferButton->isChecked());
    QTest::mouseClick(app.ui().enableBLOBTransferButton, Qt::LeftButton);
    app.ok();
    QVERIFY(app.property(kCamera, "CCD_IMAGE")->blobEnabled);
    QCOMPARE(expose(), 1);
}

// ---- the driver table ------------------------------------------------------------------------

void tst_Preferences::driverTableLoadsAndUnloads()
{
    const QString simulator = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_telescope"));
    if (simulator.isEmpty())
        QSKIP("indi_simulator_telescope is not installed (indi-bin)");
    // Executable drivers are taken from the Drivers folder only.
    const QString drivers = groupContainerDirectory() + QStringLiteral("/Drivers");
    QVERIFY(QDir().mkpath(drivers));
    QVERIFY(QFile::link(simulator, drivers + QStringLiteral("/indi_simulator_telescope")));
    App app;
    app.start();
    const QString mountRow = QStringLiteral("Mount simulator");
    const QString telescopeRow = QStringLiteral("Telescope Simulator [INDI]");
    QTRY_VERIFY_WITH_TIMEOUT(app.driverRow(telescopeRow) >= 0 && app.driverRow(mountRow) >= 0, kWait);
    // The in-process mount simulator is loaded at the first start with nothing stored.
    QVERIFY(app.waitForProperty(kMount, "CONNECTION")); // simulators load at the first start

    app.open();
    app.ui().tabs->setCurrentWidget(app.ui().driversPage);
    TableDataSource *source = app.root->driversController->dataSource();
    QCOMPARE(source->rowCount(), int(app.model()->drivers.size()));
    // Column 1 shows the description with the version in parentheses.
    QCOMPARE(source->index(app.driverRow(mountRow), 1).data().toString(), QStringLiteral("Mount simulator (1.0)"));
    QVERIFY(app.driverTicked(app.driverRow(mountRow)));
    // The executable driver is listed but not loaded at the first start.
    QVERIFY(!app.driverTicked(app.driverRow(telescopeRow)));

    // The INDI simulator on, the mount simulator off.
    app.toggleDriver(app.driverRow(telescopeRow));
    app.toggleDriver(app.driverRow(mountRow));
    QVERIFY(app.driverTicked(app.driverRow(telescopeRow)));
    QVERIFY(!app.driverTicked(app.driverRow(mountRow)));
    // One confirmation both starts the INDI simulator's process and unloads the mount simulator.
    app.ok();
    QVERIFY(app.waitForProperty(kTelescope, "CONNECTION"));
    const auto telescopeProcess = [] {
        // Started subprocesses are found by path suffix in the framework's subprocess table.
        for (const ostrax_subprocess_entry &entry : ostrax_available_subprocesses) {
            if (ostrax_subprocess_started(&entry) && QString::fromUtf8(entry.path).endsWith("indi_simulator_telescope"))
                return true;
        }
        return false;
    };
    QVERIFY(telescopeProcess());
    QTRY_VERIFY_WITH_TIMEOUT(!app.model()->devices.contains(kMount), kWait);
    // Each driver's choice is stored under "load_" plus its name.
    QCOMPARE(onDisk("load_indi_simulator_telescope"), QVariant(true));
    QCOMPARE(onDisk("load_ostrax_mount_simulator"), QVariant(false));

    // Boxes changed and cancelled change nothing; the next opening shows the real states.
    app.open();
    QVERIFY(app.driverTicked(app.driverRow(telescopeRow)));
    QVERIFY(!app.driverTicked(app.driverRow(mountRow)));
    app.toggleDriver(app.driverRow(telescopeRow));
    // The telescope box was unticked, then cancelled; after half a second its process must still
    // run.
    app.ui().cancelButton->click();
    QTest::qWait(500);
    QVERIFY(telescopeProcess());

    // A driver registered while the sheet is open moves the rows behind it; each choice
    // stays with its driver, and the new one is left as it is.
    app.open();
    const int cameraRow = app.driverRow(QStringLiteral("Camera simulator"));
    app.toggleDriver(cameraRow);
    // A driver the sheet has not seen, registered and announced while the sheet is open.
    auto late = std::make_shared<OSTRAX::Driver>("aaa_test_driver", "A driver found late", "0.1", true);
    app.model()->registerDriver(late->name, late);
    app.root->driversController->driverFound(late);
    QTRY_COMPARE(source->rowCount(), int(app.model()->drivers.size()));
    // It lands at row 0 and pushes the others down; the camera's untick, made before it arrived,
    // must follow the camera to its new row.
    QCOMPARE(app.driverRow(QStringLiteral("A driver found late")), 0);
    QVERIFY(!app.driverTicked(0));
    QVERIFY(!app.driverTicked(app.driverRow(QStringLiteral("Camera simulator"))));
    // Unticking the INDI simulator ends its process.
    app.toggleDriver(app.driverRow(telescopeRow));
    app.ok();
    // Confirming unloads the camera, whose box was unticked before the late driver arrived.
    QTRY_VERIFY_WITH_TIMEOUT(!app.model()->devices.contains(kCamera), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!telescopeProcess(), kWait);
    // The late driver was left as it was, never loaded.
    QVERIFY(!late->state);
    QVERIFY(!onDisk("load_aaa_test_driver").isValid()); // never tried
    // A driver whose box was never touched keeps its loaded state.
    QVERIFY(app.model()->drivers.value("ostrax_agent_guider_simulator")->state); // untouched
}

// ---- the port table --------------------------------------------------------------------------

void tst_Preferences::portTableSendsThePortAndSaves()
{
    App app;
    app.start();
    QVERIFY(app.waitForProperty(kMount, "DEVICE_PORTS"));
    QVERIFY(app.waitForProperty(kCamera, "DEVICE_PORTS"));
    app.open();
    app.ui().tabs->setCurrentWidget(app.ui().portsPage);
    // The devices with a port, in the model's order; the guider agent has none.
    QCOMPARE(app.root->portsController->devices, QStringList({kCamera, kMount}));
    QComboBox *combo = app.portCombo(kMount);
    QVERIFY(combo);
    QStringList offered;
    for (int i = 0; i < combo->count(); ++i)
        offered.append(combo->itemText(i));
    // Every item name of DEVICE_PORTS except the first, in order.
    QCOMPARE(offered, app.property(kMount, "DEVICE_PORTS")->itemNames.mid(1));
    QCOMPARE(combo->currentText(), app.text(kMount, "DEVICE_PORT", "PORT"));
    auto *cell = qobject_cast<PortsCellView *>(combo->parentWidget());
    QVERIFY(cell);
    QCOMPARE(cell->textField->text(), kMount);
    QCOMPARE(cell->imageView->imageName(), QStringLiteral("NSStatusAvailable"));

    // Refresh asks every listed device once.
    const qint64 mountPorts = app.property(kMount, "DEVICE_PORTS")->seq;
    const qint64 cameraPorts = app.property(kCamera, "DEVICE_PORTS")->seq;
    app.ui().refreshButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kMount, "DEVICE_PORTS")->seq == mountPorts + 1
                                 && app.property(kCamera, "DEVICE_PORTS")->seq == cameraPorts + 1,
                             kWait);

    // A port picked with the keyboard survives the devices' updates.
    const QString before = app.text(kMount, "DEVICE_PORT", "PORT");
    combo = app.portCombo(kMount);
    combo->setFocus();
    // Down selects the next offered port, which must differ from the device's current one.
    QTest::keyClick(combo, Qt::Key_Down);
    const QString chosen = combo->currentText();
    QVERIFY(chosen != before && offered.contains(chosen));
    app.ui().refreshButton->click();
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kMount, "DEVICE_PORTS")->seq == mountPorts + 2, kWait);
    // The refresh rebuilt the combos (a new pointer), and the choice carried over to the new one.
    QTRY_VERIFY(app.portCombo(kMount) && app.portCombo(kMount) != combo);
    QCOMPARE(app.portCombo(kMount)->currentText(), chosen);

    const qint64 cameraConfig = app.property(kCamera, "CONFIG")->seq;
    const qint64 mountConfig = app.property(kMount, "CONFIG")->seq;
    app.ok();
    QTRY_COMPARE_WITH_TIMEOUT(app.text(kMount, "DEVICE_PORT", "PORT"), chosen, kWait);
    // A CONFIG update follows the port: the device saves its configuration.
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kMount, "CONFIG")->seq > mountConfig, kWait);
    // The saved configuration holds the new port: the save came after it.
    app.model()->changeDeviceSwitchItem(kMount, "CONFIG", "DEFAULT", true);
    QTRY_COMPARE_WITH_TIMEOUT(app.text(kMount, "DEVICE_PORT", "PORT"), QStringLiteral("/dev/ttyUSB0"), kWait);
    app.model()->changeDeviceSwitchItem(kMount, "CONFIG", "LOAD", true);
    QTRY_COMPARE_WITH_TIMEOUT(app.text(kMount, "DEVICE_PORT", "PORT"), chosen, kWait);
    // The camera's port was not touched: nothing was sent to it.
    QCOMPARE(app.property(kCamera, "CONFIG")->seq, cameraConfig);

    // A port typed by hand goes out as typed; a confirmation without changes sends nothing.
    app.open();
    app.ui().tabs->setCurrentWidget(app.ui().portsPage);
    // The combo is editable; its line edit takes a path that is not among the offered ports.
    type(app.portCombo(kCamera)->lineEdit(), QStringLiteral("/dev/serial/by-id/rig"));
    app.ok();
    QTRY_COMPARE_WITH_TIMEOUT(app.text(kCamera, "DEVICE_PORT", "PORT"), QStringLiteral("/dev/serial/by-id/rig"),
                              kWait);
    QTRY_VERIFY_WITH_TIMEOUT(app.property(kCamera, "CONFIG")->seq > cameraConfig, kWait);
    const qint64 portSeq = app.property(kMount, "DEVICE_PORT")->seq;
    const qint64 configSeq = app.property(kMount, "CONFIG")->seq;
    app.open();
    app.ok();
    // A second to give any stray update time to arrive before the seqs are compared.
    QTest::qWait(1000);
    QCOMPARE(app.property(kMount, "DEVICE_PORT")->seq, portSeq);
    QCOMPARE(app.property(kMount, "CONFIG")->seq, configSeq);

    // A device whose port property goes leaves the table at once.
    app.open();
    ostrax_driver_entry *mount = app.model()->drivers.value("ostrax_mount_simulator")->driver;
    // Removing the mount driver while the sheet is open drops its row and its combo at once.
    QCOMPARE(ostrax_remove_driver(mount), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(app.root->portsController->devices, QStringList{kCamera}, kWait);
    QCOMPARE(app.root->portsController->ports.size(), 1);
    app.ui().cancelButton->click();
}

// ---- the server table ------------------------------------------------------------------------

void tst_Preferences::aliasKeys_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<QString>("key");
    // On the standard port 7624 the key is the host alone; on any other port it is host:port.
    QTest::newRow("standard port") << "rig" << qint64(7624) << "rig";
    QTest::newRow("other port") << "rig" << qint64(7625) << "rig:7625";
    QTest::newRow("address") << "192.168.1.20" << qint64(7624) << "192.168.1.20";
}

void tst_Preferences::aliasKeys()
{
    QFETCH(QString, host);
    QFETCH(qint64, port);
    QFETCH(QString, key);
    QCOMPARE(ServicesController::aliasKey(host, port), key);
}

void tst_Preferences::savedServerEntries_data()
{
    // Each row writes one kind of saved "servers" value; connected is how many servers must
    // result.
    QTest::addColumn<QString>("kind"); // what the saved value holds
    QTest::addColumn<int>("connected");
    QTest::newRow("port as a number") << "number" << 1;
    QTest::newRow("port as decimal text") << "text" << 1;
    QTest::newRow("port text not a number") << "bad text" << 0;
    QTest::newRow("port out of range") << "out of range" << 0;
    QTest::newRow("host not a text") << "host number" << 0;
    QTest::newRow("entry not a dictionary") << "not a dictionary" << 0;
    QTest::newRow("not a list") << "not a list" << 0;
}

void tst_Preferences::savedServerEntries()
{
    QFETCH(QString, kind);
    QFETCH(int, connected);
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed");
    // Shared by all rows: one indiserver and one bus client for the whole function.
    static App *app = nullptr;
    static testsupport::IndiServer *server = nullptr;
    static int port = 0;
    if (!app) {
        port = testsupport::freePort();
        server = new testsupport::IndiServer;
        QVERIFY(server->start(port, {"indi_simulator_telescope"}));
        app = new App;
        app->start();
    }
    const QVariantMap entries{
        {"number", QVariantMap{{"host", "127.0.0.1"}, {"port", qlonglong(port)}}},
        {"text", QVariantMap{{"host", "127.0.0.1"}, {"port", QString::number(port)}}},
        {"bad text", QVariantMap{{"host", "127.0.0.1"}, {"port", "seven"}}},
        {"out of range", QVariantMap{{"host", "127.0.0.1"}, {"port", qlonglong(port) + 65536 * 65536LL}}},
        {"host number", QVariantMap{{"host", qlonglong(127)}, {"port", qlonglong(port)}}},
        {"not a dictionary", QString("127.0.0.1")}};
    // "not a list" passes a single dictionary where a list of them is expected.
    const QVariant value =
        kind == u"not a list" ? entries.value("number") : QVariant(QVariantList{entries.value(kind)});
    ServicesController *controller = app->root->servicesController;
    // Clears the controller's list so each row starts with no configured server.
    controller->configuredServers.clear();
    std::atomic<bool> done{false};
    // The saved entries are handed over from another thread, as at launch; done tells when the
    // call has returned.
    runInBackground([&] {
        controller->connectSavedServers(value);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, kWait);
    // Invalid entries add nothing; a valid one adds exactly one configured server.
    QTRY_COMPARE_WITH_TIMEOUT(int(app->model()->configuredServers.size()), connected, kWait);
    QCOMPARE(int(controller->configuredServers.size()), connected);
    if (connected) {
        QVERIFY(app->waitForProperty(kTelescope + " @ 127.0.0.1:" + QString::number(port), "CONNECTION"));
        // Forgotten again so the next row starts with none.
        app->model()->forgetConfiguredServer("127.0.0.1", port);
        QCOMPARE(int(app->model()->configuredServers.size()), 0);
    }
}

void tst_Preferences::serverTableAgainstAnIndiServer()
{
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed");
    const int port = testsupport::freePort();
    testsupport::IndiServer server;
    QVERIFY(server.start(port, {"indi_simulator_telescope"}));
    // The alias key for a non-standard port, as aliasKeys checks.
    const QString key = QStringLiteral("127.0.0.1:%1").arg(port);
    const QString remote = kTelescope + " @ " + key;

    App app;
    app.start();
    app.open();
    Ui::PreferencesDialog &ui = app.ui();
    ui.tabs->setCurrentWidget(ui.serversPage);
    QCOMPARE(app.root->servicesController->numberOfRowsInTableView(), 0);
    ui.addButton->click();
    auto *cell = app.serverCell<NetworkCellView>(0);
    QVERIFY(cell);
    // A new row starts with localhost and the standard port 7624.
    QCOMPARE(cell->hostField->text(), QStringLiteral("localhost"));
    QCOMPARE(cell->portField->text(), QStringLiteral("7624"));
    type(cell->hostField, "127.0.0.1");
    type(cell->portField, QString::number(port));
    type(cell->aliasField, "Rig");
    app.ok();

    // Connected, listed, stored; the alias names the server's devices.
    QVERIFY(app.waitForProperty(remote, "CONNECTION"));
    QCOMPARE(int(app.model()->configuredServers.size()), 1);
    // The alias replaces host:port in the device's description.
    QCOMPARE(app.model()->devices.value(remote)->description(), kTelescope + QStringLiteral(" @ Rig"));
    // The control panel names the device and titles its widgets by the alias; the full
    // name stays in the tool tip.
    QTRY_COMPARE(app.outlineRow(remote), std::make_pair(kTelescope + QStringLiteral(" @ Rig"), remote));
    app.showGroup(remote, QStringLiteral("Main Control"));
    QTRY_COMPARE(app.panelTitle(remote, "CONNECTION"), QStringLiteral("Connection @ ") + kTelescope + " @ Rig");
    // Pinned to the dashboard, it keeps the title there.
    PropertyWidget *connection =
        app.root->controlPanel.view->widgetNamed(QStringLiteral("CONNECTION @ ") + remote);
    QVERIFY(connection);
    // button1 pins the property to the dashboard, which must title it by the alias too.
    QTest::mouseClick(connection->button1, Qt::LeftButton);
    QTRY_COMPARE(app.panelTitle(remote, "CONNECTION", true), QStringLiteral("Connection @ ") + kTelescope + " @ Rig");
    // Stored as a list of host and numeric port dictionaries, with the alias under aliasKey.
    const QVariantList saved = onDisk("servers").toList();
    QCOMPARE(saved.size(), 1);
    QCOMPARE(saved[0].toMap().value("host"), QVariant("127.0.0.1"));
    QCOMPARE(saved[0].toMap().value("port"), QVariant(qlonglong(port)));
    QCOMPARE(onDisk("aliases").toMap(), QVariantMap({{key, "Rig"}}));
    QTRY_COMPARE(app.serverCell<NetworkCellView>(0)->imageView->imageName(), QStringLiteral("NSStatusAvailable"));

    // The next launch connects it again, a second after the table wakes.
    QProcess next;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child learns the port from the environment and finds the server and alias in the store
    // this process wrote.
    environment.insert(QString::fromLatin1(kChildVariable), QString::number(port));
    next.setProcessEnvironment(environment);
    next.setProcessChannelMode(QProcess::MergedChannels);
    // Runs only savedServersConnectAtLaunch in a new process, against the indiserver still running
    // here.
    next.start(QCoreApplication::applicationFilePath(), {"savedServersConnectAtLaunch"});
    QVERIFY(next.waitForFinished(60000));
    const QByteArray output = next.readAll();
    // Both a zero exit code and QtTest's PASS line for that function, so a skipped child does not
    // pass; the output is shown on failure.
    QVERIFY2(next.exitCode() == 0 && output.contains("PASS   : tst_Preferences::savedServersConnectAtLaunch()"),
             output.constData());

    // Renamed: the alias follows at once; cleared: the key goes from the settings.
    app.open();
    cell = app.serverCell<NetworkCellView>(0);
    QCOMPARE(cell->aliasField->text(), QStringLiteral("Rig"));
    type(cell->aliasField, "Dome");
    app.ok();
    // Checked without waiting: the rename applies within ok().
    QCOMPARE(app.model()->devices.value(remote)->description(), kTelescope + QStringLiteral(" @ Dome"));
    // Shown at once, without waiting for the device to send anything.
    QCOMPARE(app.outlineRow(remote).first, kTelescope + QStringLiteral(" @ Dome"));
    QCOMPARE(app.panelTitle(remote, "CONNECTION"), QStringLiteral("Connection @ ") + kTelescope + " @ Dome");
    QCOMPARE(app.panelTitle(remote, "CONNECTION", true), QStringLiteral("Connection @ ") + kTelescope + " @ Dome");
    app.open();
    type(app.serverCell<NetworkCellView>(0)->aliasField, "");
    app.ok();
    QCOMPARE(onDisk("aliases").toMap(), QVariantMap());
    // With the alias cleared the description falls back to the full remote name and the tool tip
    // is empty.
    QCOMPARE(app.model()->devices.value(remote)->description(), remote);
    QCOMPARE(app.outlineRow(remote), std::make_pair(remote, QString()));
    QCOMPARE(app.panelTitle(remote, "CONNECTION"), QStringLiteral("Connection @ ") + remote);

    // Removed: disconnected and gone from the settings.
    app.open();
    cell = app.serverCell<NetworkCellView>(0);
    cell->hostField->setFocus();
    // Remove is enabled once the row's host field has the focus.
    QTRY_VERIFY(ui.removeButton->isEnabled());
    ui.removeButton->click();
    QCOMPARE(app.root->servicesController->numberOfRowsInTableView(), 0);
    // With no rows left nothing has the focus, so Remove is off again.
    QVERIFY(!ui.removeButton->isEnabled());
    app.ok();
    QCOMPARE(int(app.model()->configuredServers.size()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!app.model()->devices.contains(remote), kWait);
    QCOMPARE(onDisk("servers").toList(), QVariantList());

    // A server that cannot be reached stays listed and connects once it comes up.
    app.model()->setServerRetryPace(std::chrono::milliseconds(200));
    const int later = testsupport::freePort();
    app.open();
    ui.addButton->click();
    type(app.serverCell<NetworkCellView>(0)->hostField, "127.0.0.1");
    type(app.serverCell<NetworkCellView>(0)->portField, QString::number(later));
    app.ok();
    // The failed attempt is logged, but the server stays configured.
    QTRY_VERIFY_WITH_TIMEOUT(app.logged(QStringLiteral("Failed to connect server 127.0.0.1:%1").arg(later)), kWait);
    app.open();
    QCOMPARE(app.root->servicesController->numberOfRowsInTableView(), 1);
    // The row stays listed, showing no connection yet.
    QCOMPARE(app.serverCell<NetworkCellView>(0)->imageView->imageName(), QStringLiteral("NSStatusNone"));
    testsupport::IndiServer booted;
    QVERIFY(booted.start(later, {"indi_simulator_telescope"}));
    // Started after the failure, the server is connected by the retries.
    QVERIFY(app.waitForProperty(kTelescope + QStringLiteral(" @ 127.0.0.1:%1").arg(later), "CONNECTION"));
    QTRY_COMPARE(app.serverCell<NetworkCellView>(0)->imageView->imageName(), QStringLiteral("NSStatusAvailable"));
    // Removed while the sheet is open and confirmed: let go.
    app.serverCell<NetworkCellView>(0)->hostField->setFocus();
    QTRY_VERIFY(ui.removeButton->isEnabled());
    ui.removeButton->click();
    app.ok();
    QCOMPARE(int(app.model()->configuredServers.size()), 0);
    // Nothing left retrying after the removal.
    QVERIFY(app.model()->waitingServers().empty());
}

void tst_Preferences::savedServersConnectAtLaunch()
{
    // 0 when the variable is unset or not a number, as in a normal run, which skips.
    const int port = qEnvironmentVariableIntValue(kChildVariable);
    if (port <= 0)
        QSKIP("the next launch of serverTableAgainstAnIndiServer");
    const QString remote = kTelescope + QStringLiteral(" @ 127.0.0.1:%1").arg(port);
    // Started before App, so the elapsed time covers the whole launch.
    QElapsedTimer clock;
    clock.start();
    App app;
    app.start();
    QVERIFY(app.waitForProperty(remote, "CONNECTION"));
    // The connection must wait about a second after launch; 900 ms leaves a margin for timer
    // slack.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    // The alias the parent stored names the device in this new process.
    QCOMPARE(app.model()->devices.value(remote)->description(), kTelescope + QStringLiteral(" @ Rig"));
    QCOMPARE(int(app.model()->configuredServers.size()), 1);
    app.open();
    auto *cell = app.serverCell<NetworkCellView>(0);
    QVERIFY(cell);
    QCOMPARE(cell->hostField->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(cell->aliasField->text(), QStringLiteral("Rig"));
    app.ui().cancelButton->click();
}

// ---- the local server on the network ---------------------------------------------------------

void tst_Preferences::localServerRestartsAndIsAnnouncedAgain()
{
    // INDI_PORT is set only by the isolated test environment, which runs its own avahi-daemon.
    if (!qEnvironmentVariableIsSet("INDI_PORT"))
        QSKIP("needs the isolated test environment (tests/test_env.sh)");
    // The port announced over IPv4 under the given name, or 0 while it is not announced.
    const auto announced = [](const QString &name) {
        // "=;lo;IPv4;name;type;domain;host;address;port;txt"; names have blanks escaped.
        QProcess browse;
        browse.start(QStringLiteral("avahi-browse"), {"-rpt", "_ostrax._tcp"});
        browse.waitForFinished(10000);
        QString escaped = name;
        // avahi-browse -p prints a blank in a name as \032.
        escaped.replace(u' ', QStringLiteral("\\032"));
        for (const QString &line : QString::fromUtf8(browse.readAllStandardOutput()).split(u'\n')) {
            const QStringList fields = line.split(u';');
            // Resolved lines start with "=", and the port is the ninth field.
            if (fields.size() > 8 && fields[0] == u"=" && fields[2] == u"IPv4" && fields[3] == escaped)
                return fields[8].toInt();
        }
        return 0;
    };
    const int firstPort = testsupport::freePort();
    userDefaults().setValue("ostraxPortNumber", qint64(firstPort));
    TestModel::serve = true;
    App app;
    app.start();
    // Announced under the product name on the first port.
    QTRY_COMPARE_WITH_TIMEOUT(announced(productName()), firstPort, kWait);

    const int secondPort = testsupport::freePort();
    app.open();
    app.ui().tabs->setCurrentWidget(app.ui().serverPage);
    type(app.ui().ostraxPortNumberField, QString::number(secondPort));
    type(app.ui().ostraxServiceNameField, "Bench Rig");
    app.ok();
    QTRY_VERIFY_WITH_TIMEOUT(testsupport::isAccepting(secondPort), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(announced("Bench Rig"), secondPort, kWait);
    // The old name is withdrawn, not left beside the new one.
    QTRY_COMPARE_WITH_TIMEOUT(announced(productName()), 0, kWait);
    QVERIFY(!testsupport::isAccepting(firstPort));
    // The restart must not have lost access to the announcing service.
    QVERIFY(!app.logged("Bonjour is not available"));
}

void tst_Preferences::foundServersComeFirstAndTakeAliases()
{
    if (!qEnvironmentVariableIsSet("INDI_PORT"))
        QSKIP("needs the isolated test environment (tests/test_env.sh)");
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed");
    const int port = testsupport::freePort();
    testsupport::IndiServer server;
    QVERIFY(server.start(port, {"indi_simulator_telescope"}));
    // The server announced over Bonjour, as an INDI server on the network is.
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    // stdbuf -oL line-buffers avahi-publish's output; the server is announced as "Dome Rig" under
    // _indi._tcp.
    publisher.start(QStringLiteral("stdbuf"), {"-oL", "avahi-publish", "-s", "Dome Rig", "_indi._tcp",
                                               QString::number(port)});
    QVERIFY(publisher.waitForStarted(5000));
    App app;
    app.root->model->start(true, true);
    // A found server's devices are named by its service name, not by host and port.
    const QString remote = kTelescope + QStringLiteral(" @ Dome Rig");
    QVERIFY(app.waitForProperty(remote, "CONNECTION"));

    app.open();
    Ui::PreferencesDialog &ui = app.ui();
    ui.tabs->setCurrentWidget(ui.serversPage);
    ui.addButton->click();
    // The found server first, then the one added by hand.
    QCOMPARE(app.root->servicesController->numberOfRowsInTableView(), 2);
    auto *found = app.serverCell<BonjourCellView>(0);
    QVERIFY(found);
    QCOMPARE(found->serviceField->text(), QStringLiteral("Dome Rig"));
    QCOMPARE(found->imageView->imageName(), QStringLiteral("NSStatusAvailable"));
    QVERIFY(app.serverCell<NetworkCellView>(1));
    // Its alias field takes the focus but cannot remove it; the added row can go.
    QTRY_VERIFY_WITH_TIMEOUT(ui.removeButton->isEnabled(), 20000); // the new row's host has the focus
    found->aliasField->setFocus();
    // A found row cannot be removed, so focus in its alias field disables Remove.
    QTRY_VERIFY_WITH_TIMEOUT(!ui.removeButton->isEnabled(), 20000);
    type(found->aliasField, "Roof");
    app.serverCell<NetworkCellView>(1)->hostField->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(ui.removeButton->isEnabled(), 20000);
    ui.removeButton->click();
    QCOMPARE(app.root->servicesController->numberOfRowsInTableView(), 1);
    app.ok();
    // The found server's alias is keyed by its service name.
    QCOMPARE(onDisk("aliases").toMap(), QVariantMap({{"Dome Rig", "Roof"}}));
    QCOMPARE(app.model()->devices.value(remote)->description(), kTelescope + QStringLiteral(" @ Roof"));
    // A found server is not stored as a configured server.
    QCOMPARE(onDisk("servers").toList(), QVariantList());
    publisher.terminate();
    publisher.waitForFinished(3000);
}

// ---- pictures for people ---------------------------------------------------------------------

void tst_Preferences::screenshots()
{
    const QString folder = qEnvironmentVariable("OSTRAX_SCREENSHOT_DIR");
    if (folder.isEmpty())
        QSKIP("set OSTRAX_SCREENSHOT_DIR (tools/preferences-screenshots.sh)");
    const int port = testsupport::freePort();
    testsupport::IndiServer server;
    // Without indiserver the pictures are taken with no server rows.
    const bool withServer = testsupport::IndiServer::available() && server.start(port, {"indi_simulator_telescope"});
    userDefaults().setValue("workspace1Name", "Focus");
    userDefaults().setValue("workspace2Name", "Guiding");
    userDefaults().setValue("workspace3Name", "Imaging");
    if (withServer) {
        userDefaults().setValue("servers", QVariantList{QVariantMap{{"host", "127.0.0.1"}, {"port", qlonglong(port)}}});
        // Stored before App starts, so the launch connects the server under the alias
        // "Observatory".
        userDefaults().setValue("aliases", QVariantMap{{QStringLiteral("127.0.0.1:%1").arg(port), "Observatory"}});
    }
    App app;
    app.start();
    QVERIFY(app.waitForProperty(kMount, "DEVICE_PORTS"));
    QVERIFY(app.waitForProperty(kCamera, "DEVICE_PORTS"));
    if (withServer)
        QVERIFY(app.waitForProperty(kTelescope + QStringLiteral(" @ 127.0.0.1:%1").arg(port), "CONNECTION"));
    app.open();
    Ui::PreferencesDialog &ui = app.ui();
    if (withServer) {
        ui.tabs->setCurrentWidget(ui.serversPage);
        ui.addButton->click();
        // Row 0 holds the saved server, so the added row is row 1; its blank host shows the mark
        // in the picture.
        type(app.serverCell<NetworkCellView>(1)->hostField, "my rig"); // marked: a blank
    }
    for (int i = 0; i < ui.tabs->count(); ++i) {
        ui.tabs->setCurrentIndex(i);
        // Gives the newly shown page time to lay out and paint before the grab.
        QTest::qWait(200);
        const QString page = ui.tabs->widget(i)->objectName();
        // One PNG per tab, named after the page's objectName.
        const QString file = QDir(folder).filePath(QStringLiteral("preferences-%1.png").arg(page));
        QVERIFY2(app.sheet()->grab().save(file), qPrintable(file));
    }
    ui.cancelButton->click();
}

QTEST_MAIN(tst_Preferences)
#include "tst_Preferences.moc"
