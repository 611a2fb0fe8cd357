// tst_AppDelegate: the composition root and the application delegate. The delegates'
// fixed order; launching in its order (the bus client first, then the banner, made in
// the background, the tool-tip delay, the first run of a version with its help page
// and, a second later, the preferences); the state restored at launch and stored at
// termination; the sound and title toggles; help addresses; quitting with and without
// a connected device, by the Quit command, by closing the main window and by logging
// out; termination ending a real driver process. Each function runs in a process of its own (the bus
// client starts once per process).
#include "AppComposition.h"

#include "AppValues.h"
#include "Defaults.h"
#include "FakeSpeaker.h"
#include "HelpPages.h"
#include "ImageDecoders.h"
#include "MainWindow.h"
#include "MessagesController.h"
#include "ODAppDelegate.h"
#include "OSTRAX.h"
#include "OSTRAXController.h"
#include "SettingsStore.h"
#include "SoundImages.h"
#include "StartBanner.h"
#include "SystemLog.h"
#include "ToolbarButton.h"
#include "ToolbarItem.h"

#include <QDesktopServices>
#include <QRegularExpression>
#include <QMenu>
#include <QMessageBox>
#include <QMutex>
#include <QPushButton>
#include <QStyle>
#include <QToolBar>
#include <QtTest>

#include <ostrax/ostrax.h>

#include <QDir>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// What happened, in order, from every thread.
class Steps
{
public:
    void note(const QString &step)
    {
        QMutexLocker locker(&m_mutex);
        m_steps.append(step);
    }
    QStringList all() const
    {
        QMutexLocker locker(&m_mutex);
        return m_steps;
    }
    qsizetype indexOf(const QString &step) const { return all().indexOf(step); }
    bool contains(const QString &step) const { return all().contains(step); }

private:
    mutable QMutex m_mutex;
    QStringList m_steps;
};

Steps &steps()
{
    static Steps journal;
    return journal;
}

// A model whose start-up hooks only note that they ran: a launch without network.
class TestModel : public OSTRAX
{
protected:
    void startLocalServer() override { steps().note(QStringLiteral("startLocalServer")); }
    void loadDriversList() override { steps().note(QStringLiteral("loadDriversList")); }
    void startBrowsing() override { steps().note(QStringLiteral("startBrowsing")); }
};

class AttachJournal : public OSTRAXController
{
public:
    void clientAttached() override { steps().note(QStringLiteral("clientAttached")); }
};

// Stands in for the browser: the help pages opened.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    UrlSink()
    {
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~UrlSink() override
    {
        for (const char *scheme : {"http", "https", "file"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url)
    {
        opened.append(url);
        steps().note(QStringLiteral("help ") + url.fragment());
    }
};

struct Fixture
{
    Fixture()
    {
        platform::setSystemLogSink([](const QString &line) { steps().note(QStringLiteral("log ") + line); });
        AppSeams seams;
        seams.makeModel = [] { return new TestModel; };
        seams.makeSpeaker = [this] {
            auto fake = std::make_unique<FakeSpeaker>();
            speaker = fake.get();
            return fake;
        };
        root = new AppComposition(seams); // never deleted, as in the program
        root->appDelegate->setQuitHandler([this] { ++quits; });
    }
    ~Fixture()
    {
        // The process must not end while the banner's thread loads the OpenCL platforms.
        waitForStartBanners(std::chrono::seconds(60));
        platform::setSystemLogSink({});
    }

    // The shared launch steps alone, without starting the bus client (which runs once
    // per process).
    void runSharedLaunchSteps()
    {
        root->mainWindow->show();
        root->appDelegate->ApplicationDelegate::applicationDidFinishLaunching();
    }

    ODAppDelegate *delegate() const { return root->appDelegate; }
    bool preferencesOpen() const { return root->preferencesDialog->isVisible(); }
    QToolBar *toolbar() const { return root->mainUi.toolbar; }

    AppComposition *root = nullptr;
    FakeSpeaker *speaker = nullptr;
    UrlSink urls;
    int quits = 0;
};

// Once the writes under way are done.
QVariant storedOnDisk(const QString &key)
{
    platform::SettingsStore::instance().sync();
    QSettings file(platform::SettingsStore::instance().fileName(), platform::SettingsStore::jsonFormat());
    return file.value(key);
}

// A 2 x 2 image in the bus's RAW format, which only the registered decoders read.
QByteArray tinyRawImage()
{
    QByteArray raw("RAW1");
    uchar number[4];
    qToLittleEndian(quint32(2), number);
    raw.append(reinterpret_cast<const char *>(number), 4);
    raw.append(reinterpret_cast<const char *>(number), 4);
    return raw + QByteArray(4, '\x10');
}

// The processes whose parent is this one, zombies included, as "pid name".
QStringList childProcesses()
{
    QStringList children;
    const QString self = QString::number(::getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QString line = QString::fromLocal8Bit(stat.readAll());
        const qsizetype close = line.lastIndexOf(u')');
        const QStringList rest = line.mid(close + 2).split(u' ');
        if (close > 0 && rest.size() > 1 && rest.at(1) == self)
            children.append(pid + u' ' + line.mid(line.indexOf(u'(') + 1, close - line.indexOf(u'(') - 1));
    }
    return children;
}

bool processGroupGone(pid_t group)
{
    return ::kill(-group, 0) != 0 && errno == ESRCH;
}

bool iconIs(const QAbstractButton *button, const QIcon &icon)
{
    return button->icon().cacheKey() == icon.cacheKey();
}

} // namespace

class tst_AppDelegate : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void delegatesRegisteredInTheirFixedOrder();
    void launchRunsItsStepsInOrder();
    void firstRunOfEachVersion_data();
    void firstRunOfEachVersion();
    void launchRestoresStoredState_data();
    void launchRestoresStoredState();
    void toolbarModeStoredAtTermination();
    void toolbarItemsOfferTheirButtonsAsMenus();
    void soundButtonSwitchesSpokenMessages();
    void toggleTitleHidesAndShowsTheTitle();
    void helpPages_data();
    void helpPages();
    void helpPagesAreInstalledWithTheProgram();
    void quitWithoutAConnectedDevice();
    void quitWithAConnectedDeviceAsksFirst();
    void closingTheMainWindowQuitsThroughTheSameQuestion();
    void terminationEndsEveryStartedDriver();
};

void tst_AppDelegate::init()
{
    userDefaults().clear();
}

void tst_AppDelegate::delegatesRegisteredInTheirFixedOrder()
{
    Fixture f;
    // The order every controller hears the model's events in. A controller that lands
    // takes its place here and in the composition root, deliberately.
    const QStringList expected{"MessagesController", "DashboardController", "CtrlPanelController",
                               "ScriptEditorController", "ServicesController", "DriversController",
                               "PortsController"};
    QStringList registered;
    for (OSTRAXDelegate *delegate : f.root->model->delegates)
        registered.append(QString::fromLatin1(dynamic_cast<QObject *>(delegate)->metaObject()->className()));
    QCOMPARE(registered, expected);
    const std::vector<OSTRAXDelegate *> order(f.root->controllers().begin(), f.root->controllers().end());
    QCOMPARE(f.root->model->delegates, order);
    QCOMPARE(f.root->messagesController->ostrax(), f.root->model);
    // The outlets the delegate requires.
    QCOMPARE(f.delegate()->window.data(), static_cast<QMainWindow *>(f.root->mainWindow));
    QCOMPARE(f.delegate()->ostrax, f.root->model);
    QVERIFY(f.delegate()->enableSoundsButton);
    QCOMPARE(f.root->messagesController->logText.data(), f.root->messageLogUi.logText);
}

void tst_AppDelegate::launchRunsItsStepsInOrder()
{
    Fixture f;
    AttachJournal journal;
    journal.setOstrax(f.root->model);
    // Before launching, the bus's image formats decode nowhere; launching registers
    // their decoders before the main window shows.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^image: no decoder reads"));
    QVERIFY(!images::imageWithData(tinyRawImage()));
    QElapsedTimer clock;
    clock.start();
    f.root->launch();
    QVERIFY(f.root->mainWindow->isVisible());
    QVERIFY(images::imageWithData(tinyRawImage()));

    const QString banner = QStringLiteral("log ") + productName() + u' ' + appVersion() + u'_' + appBuild()
                           + QStringLiteral(" OSTRAX 2.0_177 OS ");
    QTRY_VERIFY_WITH_TIMEOUT(steps().contains(QStringLiteral("help whats_new")), 10000);
    const QStringList all = steps().all();
    const auto at = [&](const QString &prefix) {
        for (qsizetype i = 0; i < all.size(); ++i) {
            if (all[i].startsWith(prefix))
                return i;
        }
        return qsizetype(-1);
    };
    // The client attaches and starts browsing before "OSTRAX Started..."; the help page
    // follows, and so does the banner, once its facts are gathered in the background.
    const QList<qsizetype> order{at("clientAttached"), at("startBrowsing"), at("log OSTRAX Started..."),
                                 at("help whats_new")};
    QVERIFY2(!order.contains(-1) && std::is_sorted(order.begin(), order.end()), qPrintable(all.join(u'\n')));
    const auto bannerAfterStart = [&] {
        const QStringList now = steps().all();
        const auto first = [&](const QString &prefix) {
            for (qsizetype i = 0; i < now.size(); ++i) {
                if (now[i].startsWith(prefix))
                    return i;
            }
            return qsizetype(-1);
        };
        return first(banner) > first(QStringLiteral("log OSTRAX Started..."));
    };
    QTRY_VERIFY_WITH_TIMEOUT(bannerAfterStart(), 60000);
    QVERIFY(!f.root->model->ignoreNonAgentTrafffic);
    QCOMPARE(OSTRAX::shared(), f.root->model);
    QTRY_VERIFY(steps().contains(QStringLiteral("startLocalServer")) && steps().contains(QStringLiteral("loadDriversList")));

    QCOMPARE(integerDefault(QStringLiteral("NSInitialToolTipDelay"), 0), 300);
    QCOMPARE(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 300);
    // The first-run key is on disk at once, before anything else can fail.
    QCOMPARE(storedOnDisk(QStringLiteral("initialized_") + appVersion()), QVariant(true));

    // The preferences follow the help page a second later, on the main thread.
    QVERIFY(!f.preferencesOpen());
    QTRY_VERIFY_WITH_TIMEOUT(f.preferencesOpen(), 5000);
    QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));

    // The banner and the start line reach the message log too.
    QTRY_VERIFY(f.root->messageLogUi.logText->toPlainText().contains(banner.mid(4)));
    QVERIFY(f.root->messageLogUi.logText->toPlainText().contains(QStringLiteral("OSTRAX Started...")));
}

void tst_AppDelegate::firstRunOfEachVersion_data()
{
    QTest::addColumn<QString>("storedKey"); // set true before the launch; empty: none
    QTest::addColumn<bool>("firstRun");
    QTest::newRow("nothing stored") << QString() << true;
    QTest::newRow("this version ran before") << QStringLiteral("initialized_") + appVersion() << false;
    QTest::newRow("an older version ran") << QStringLiteral("initialized_0.9.0") << true;
}

void tst_AppDelegate::firstRunOfEachVersion()
{
    QFETCH(QString, storedKey);
    QFETCH(bool, firstRun);
    if (!storedKey.isEmpty())
        userDefaults().setValue(storedKey, true);
    Fixture f;
    f.runSharedLaunchSteps();

    const QString key = QStringLiteral("initialized_") + appVersion();
    QCOMPARE(boolDefault(key, false), true);
    if (firstRun) {
        QCOMPARE(f.urls.opened.size(), 1);
        QCOMPARE(f.urls.opened.first().fragment(), QStringLiteral("whats_new"));
        QTRY_VERIFY_WITH_TIMEOUT(f.preferencesOpen(), 5000);
    } else {
        // Nothing may come later either: the preferences would come after 1 s.
        QTest::qWait(1500);
        QCOMPARE(f.urls.opened.size(), 0);
        QVERIFY(!f.preferencesOpen());
    }
}

void tst_AppDelegate::launchRestoresStoredState_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<bool>("soundOn");
    QTest::addColumn<int>("toolbarMode");
    QTest::addColumn<QColor>("background"); // invalid: the platform's window colour
    QTest::addColumn<QColor>("marker");     // invalid: unchanged

    QTest::newRow("nothing stored") << QVariantMap{} << true << int(widgets::ToolbarDisplayMode::IconOnly)
                                    << QColor() << QColor();
    QTest::newRow("stored choices")
        << QVariantMap{{"enableSounds", false},
                       {"ToolbarMode", qint64(1)},
                       {"backgroundColor", archiveColor(QColor(40, 20, 20))},
                       {"markerColor", archiveColor(QColor(255, 0, 255))}}
        << false << int(widgets::ToolbarDisplayMode::IconAndLabel) << QColor(40, 20, 20) << QColor(255, 0, 255);
    QTest::newRow("negative toolbar mode is not applied")
        << QVariantMap{{"ToolbarMode", qint64(-1)}} << true << int(widgets::ToolbarDisplayMode::Default)
        << QColor() << QColor();
    QTest::newRow("a colour stored as a number is ignored")
        << QVariantMap{{"backgroundColor", qint64(7)}} << true << int(widgets::ToolbarDisplayMode::IconOnly)
        << QColor() << QColor();
}

void tst_AppDelegate::launchRestoresStoredState()
{
    QFETCH(QVariantMap, stored);
    QFETCH(bool, soundOn);
    QFETCH(int, toolbarMode);
    QFETCH(QColor, background);
    QFETCH(QColor, marker);
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        userDefaults().setValue(it.key(), it.value());
    const QColor markerBefore = markerColor();

    Fixture f;
    f.runSharedLaunchSteps();
    QAbstractButton *button = f.delegate()->enableSoundsButton;
    QCOMPARE(button->isChecked(), soundOn);
    QVERIFY(iconIs(button, soundOn ? f.delegate()->soundOn : f.delegate()->soundOff));
    QCOMPARE(int(widgets::toolbarDisplayMode(f.toolbar())), toolbarMode);
    QCOMPARE(f.root->mainWindow->palette().color(QPalette::Window),
             background.isValid() ? background : QApplication::palette().color(QPalette::Window));
    QCOMPARE(markerColor(), marker.isValid() ? marker : markerBefore);
    setMarkerColor(markerBefore);
}

void tst_AppDelegate::toolbarModeStoredAtTermination()
{
    {
        Fixture f;
        f.runSharedLaunchSteps();
        QVERIFY(widgets::setToolbarDisplayMode(f.toolbar(), 3));
        f.delegate()->applicationWillTerminate();
        QCOMPARE(userDefaults().value(QStringLiteral("ToolbarMode")), QVariant(qint64(3)));
    }
    Fixture next;
    next.runSharedLaunchSteps();
    QCOMPARE(widgets::toolbarDisplayMode(next.toolbar()), widgets::ToolbarDisplayMode::LabelOnly);
}

// In label-only mode (or in the overflow menu) a toolbar item stands in as a menu of its
// buttons. The menu forms are built once the composed toolbar is filled: every labelled
// item with a view has one, and the workspaces' lists the eight buttons by their tips.
void tst_AppDelegate::toolbarItemsOfferTheirButtonsAsMenus()
{
    Fixture f;
    QStringList workspaceCommands;
    int items = 0;
    for (QAction *action : f.toolbar()->actions()) {
        auto *item = qobject_cast<widgets::ToolbarItem *>(f.toolbar()->widgetForAction(action));
        if (!item || !item->view() || item->label().isEmpty())
            continue;
        ++items;
        QAction *form = item->menuFormRepresentation();
        QVERIFY2(form && form->menu(), qPrintable(item->label()));
        QCOMPARE(form->text(), item->label());
        if (item->label() == QStringLiteral("Workspaces")) {
            for (const QAction *command : form->menu()->actions())
                workspaceCommands.append(command->text());
        }
    }
    QVERIFY(items >= 4);
    QStringList expected;
    for (int n = 1; n <= 8; ++n)
        expected.append(QStringLiteral("Workspace %1").arg(n));
    QCOMPARE(workspaceCommands, expected);
}

void tst_AppDelegate::soundButtonSwitchesSpokenMessages()
{
    Fixture f;
    f.runSharedLaunchSteps();
    QAbstractButton *button = f.delegate()->enableSoundsButton;
    QVERIFY(button->isChecked());

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isChecked());
    QVERIFY(iconIs(button, f.delegate()->soundOff));
    QCOMPARE(userDefaults().value(QStringLiteral("enableSounds")), QVariant(false));
    f.root->model->log(QStringLiteral("Mount: parked"), LogColor::SystemGreen, true);
    QTRY_VERIFY(f.root->messageLogUi.logText->toPlainText().contains(QStringLiteral("Mount: parked")));
    QCOMPARE(f.speaker->spoken, QStringList());

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(button->isChecked());
    QVERIFY(iconIs(button, f.delegate()->soundOn));
    QCOMPARE(userDefaults().value(QStringLiteral("enableSounds")), QVariant(true));
    f.root->model->log(QStringLiteral("Mount: tracking"), LogColor::SystemGreen, true);
    QTRY_COMPARE(f.speaker->spoken, QStringList{" tracking"});
}

void tst_AppDelegate::toggleTitleHidesAndShowsTheTitle()
{
    Fixture f;
    f.runSharedLaunchSteps();
    QCOMPARE(f.root->mainWindow->windowTitle(), productName());
    f.root->mainUi.toggleTitleAction->trigger();
    QCOMPARE(f.root->mainWindow->windowTitle(), QString());
    QCOMPARE(userDefaults().value(QStringLiteral("titleVisible")), QVariant(false));
    f.root->mainUi.toggleTitleAction->trigger();
    QCOMPARE(f.root->mainWindow->windowTitle(), productName());
    QCOMPARE(userDefaults().value(QStringLiteral("titleVisible")), QVariant(true));
}

void tst_AppDelegate::helpPages_data()
{
    QTest::addColumn<QVariant>("base"); // invalid: the default
    QTest::addColumn<bool>("fromTheDelegate");
    QTest::addColumn<QString>("address"); // empty: nothing opened

    const QString page = appVersion() + QStringLiteral("/ostraxdashboard.html#");
    QTest::newRow("menu command") << QVariant() << false << defaultHelpBaseAddress() + page + "overview";
    QTest::newRow("first run") << QVariant() << true << defaultHelpBaseAddress() + page + "whats_new";
    QTest::newRow("local copy") << QVariant(QStringLiteral("http://127.0.0.1:8080/docs/")) << false
                                << "http://127.0.0.1:8080/docs/" + page + "overview";
    QTest::newRow("not a URL") << QVariant(QStringLiteral("no address")) << false << QString();
    QTest::newRow("not a text") << QVariant(qint64(5)) << false << defaultHelpBaseAddress() + page + "overview";
}

void tst_AppDelegate::helpPages()
{
    QFETCH(QVariant, base);
    QFETCH(bool, fromTheDelegate);
    QFETCH(QString, address);
    if (base.isValid())
        userDefaults().setValue(QStringLiteral("helpBaseAddress"), base);
    Fixture f;
    if (fromTheDelegate)
        f.delegate()->showHelp(f.delegate());
    else
        f.root->mainUi.showHelpAction->trigger();
    QCOMPARE(f.urls.opened.size(), address.isEmpty() ? 0 : 1);
    if (!address.isEmpty())
        QCOMPARE(f.urls.opened.first().toString(), address);
}

void tst_AppDelegate::helpPagesAreInstalledWithTheProgram()
{
    // The guide opens without a network: the default address is the installed page.
    Fixture f;
    f.root->mainUi.showHelpAction->trigger();
    QCOMPARE(f.urls.opened.size(), 1);
    const QUrl address = f.urls.opened.first();
    QVERIFY2(address.isLocalFile(), qPrintable(address.toString()));
    QFile page(address.toLocalFile());
    QVERIFY2(page.open(QIODevice::ReadOnly), qPrintable(page.fileName()));
    const QString html = QString::fromUtf8(page.readAll());
    // Both anchors the program opens, and every link inside the page, lead somewhere.
    QSet<QString> ids;
    for (const QRegularExpressionMatch &m : QRegularExpression(QStringLiteral("id=\"([^\"]+)\"")).globalMatch(html))
        ids.insert(m.captured(1));
    QVERIFY(ids.contains(QStringLiteral("overview")));
    QVERIFY(ids.contains(QStringLiteral("whats_new")));
    for (const QRegularExpressionMatch &m : QRegularExpression(QStringLiteral("href=\"#([^\"]+)\"")).globalMatch(html))
        QVERIFY2(ids.contains(m.captured(1)), qPrintable(m.captured(1)));
    QVERIFY(html.contains(QStringLiteral("Preferences")));
}

void tst_AppDelegate::quitWithoutAConnectedDevice()
{
    Fixture f;
    f.runSharedLaunchSteps();
    f.root->model->getOrCreateDevice(QStringLiteral("CCD Simulator")); // known, not connected
    f.root->mainUi.quitAction->trigger();
    QCOMPARE(f.quits, 1);
    QVERIFY(!f.delegate()->quitAlert());
}

void tst_AppDelegate::quitWithAConnectedDeviceAsksFirst()
{
    Fixture f;
    f.runSharedLaunchSteps();
    f.root->model->getOrCreateDevice(QStringLiteral("CCD Simulator"));
    f.root->model->getOrCreateDevice(QStringLiteral("Telescope Simulator"))->connected = true;

    f.root->mainUi.quitAction->trigger();
    QPointer<QMessageBox> alert = f.delegate()->quitAlert();
    QVERIFY(alert);
    QTRY_VERIFY(alert->isVisible());
    QCOMPARE(f.quits, 0);
    QCOMPARE(alert->windowModality(), Qt::WindowModal);
    QCOMPARE(alert->parentWidget(), static_cast<QWidget *>(f.root->mainWindow));
    QCOMPARE(alert->icon(), QMessageBox::Critical);
    QCOMPARE(alert->text(), QStringLiteral("Are you sure to want to quit OSTRAX-Dashboard"));
    QCOMPARE(alert->informativeText(), QStringLiteral("Telescope Simulator is in opened!"));
    QCOMPARE(alert->buttons().size(), 2);
    QCOMPARE(alert->defaultButton()->text(), QStringLiteral("Quit"));
    QCOMPARE(alert->escapeButton()->text(), QStringLiteral("Cancel"));

    // Asking again while the alert is up shows no second one.
    f.root->mainUi.quitAction->trigger();
    QCOMPARE(f.delegate()->quitAlert(), alert.data());

    // Cancel: the application runs on.
    alert->escapeButton()->click();
    QTRY_VERIFY(!alert);
    QCOMPARE(f.quits, 0);
    QVERIFY(!f.delegate()->doTerminate);
    QVERIFY(f.root->mainWindow->isVisible());

    // Quit: terminates, and the question is not asked a second time.
    f.root->mainUi.quitAction->trigger();
    alert = f.delegate()->quitAlert();
    QVERIFY(alert);
    alert->defaultButton()->click();
    QCOMPARE(f.quits, 1);
    QVERIFY(f.delegate()->doTerminate);
    QTRY_VERIFY(!alert);
    QVERIFY(!f.delegate()->quitAlert());
    f.root->mainUi.quitAction->trigger();
    QCOMPARE(f.quits, 2);
    QVERIFY(!f.delegate()->quitAlert());
}

void tst_AppDelegate::closingTheMainWindowQuitsThroughTheSameQuestion()
{
    Fixture f;
    f.runSharedLaunchSteps();
    OSTRAX::DevicePtr mount = f.root->model->getOrCreateDevice(QStringLiteral("Mount @ observatory:7624"));
    mount->connected = true;

    QVERIFY(!f.root->mainWindow->close()); // refused: the delegate decides
    QVERIFY(f.root->mainWindow->isVisible());
    QPointer<QMessageBox> alert = f.delegate()->quitAlert();
    QVERIFY(alert);
    QCOMPARE(alert->informativeText(), QStringLiteral("Mount @ observatory:7624 is in opened!"));
    alert->escapeButton()->click();
    QTRY_VERIFY(!alert);
    QCOMPARE(f.quits, 0);

    // Logging out of the desktop: the same question, and the logout is held back.
    QVERIFY(!f.delegate()->sessionMayEnd());
    alert = f.delegate()->quitAlert();
    QVERIFY(alert);
    alert->escapeButton()->click();
    QTRY_VERIFY(!alert);
    QCOMPARE(f.quits, 0);

    mount->connected = false;
    QVERIFY(f.delegate()->sessionMayEnd());
    QVERIFY(!f.delegate()->quitAlert());
    QVERIFY(!f.root->mainWindow->close());
    QCOMPARE(f.quits, 1);
    QVERIFY(!f.delegate()->quitAlert());
}

void tst_AppDelegate::terminationEndsEveryStartedDriver()
{
    if (QStandardPaths::findExecutable(QStringLiteral("indi_simulator_telescope")).isEmpty())
        QSKIP("the INDI simulators are not installed (indi-bin)");
    Fixture f;
    f.delegate()->setQuitHandler({}); // the real quit: the event loop ends, then termination
    AttachJournal journal;
    journal.setOstrax(f.root->model);
    f.root->launch();
    QTRY_VERIFY_WITH_TIMEOUT(steps().contains(QStringLiteral("clientAttached")), 10000);

    // A real driver process, started as the drivers list starts executable drivers.
    ostrax_subprocess_entry *entry = nullptr;
    QCOMPARE(ostrax_start_subprocess("indi_simulator_telescope", &entry), OSTRAX_OK);
    QVERIFY(entry && ostrax_subprocess_started(entry));
    const pid_t pid = entry->pid;
    QVERIFY(pid > 0);
    // It serves: its device reaches the model.
    QTRY_VERIFY_WITH_TIMEOUT(f.root->model->devices.contains(QStringLiteral("Telescope Simulator")), 10000);
    QVERIFY(!childProcesses().isEmpty());

    // Quit as the user does; nothing is connected, so no question. The event loop ends
    // and termination runs from aboutToQuit.
    QTimer::singleShot(0, f.root->mainUi.quitAction, &QAction::trigger);
    QCOMPARE(QApplication::exec(), 0);

    QVERIFY(!ostrax_subprocess_started(entry));
    QVERIFY(processGroupGone(pid));
    // Nothing this process started is left, not even a zombie.
    QCOMPARE(childProcesses(), QStringList());
    for (const ostrax_subprocess_entry &slot : ostrax_available_subprocesses)
        QVERIFY(!ostrax_subprocess_started(&slot));
}

QTEST_MAIN(tst_AppDelegate)
#include "tst_AppDelegate.moc"
