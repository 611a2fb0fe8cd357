// tst_Drivers: the drivers list, loading and unloading, the "load_" settings and the
// own device "Server", against the real framework with library drivers (the test
// drivers and our simulators) and Debian's INDI telescope simulator as an executable
// driver. Each function runs in a process of its own with a drivers list of its own;
// a second start is a child process of this executable sharing the settings file.
#include "OSTRAX.h"

#include "AppValues.h"
#include "EventJournal.h"
#include "FakeServiceDiscovery.h"
#include "MainThread.h"
#include "SettingsStore.h"
#include "SystemLogCapture.h"

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>
#include <unistd.h>

#include <thread>

namespace {

constexpr int kWait = 15000; // ms

class Journal : public EventJournal
{
public:
    struct Found
    {
        QString name;
        bool onMainThread;
    };
    void driverFound(const std::shared_ptr<OSTRAX::Driver> &driver) override
    {
        std::lock_guard lock(m_foundMutex);
        m_found.push_back({driver->name, platform::isMainThread()});
    }
    std::vector<Found> found() const
    {
        std::lock_guard lock(m_foundMutex);
        return m_found;
    }
    QStringList texts() const
    {
        QStringList result;
        for (const Message &message : messages)
            result.append(message.text);
        return result;
    }

private:
    mutable std::mutex m_foundMutex;
    std::vector<Found> m_found;
};

QVariant setting(const QString &key)
{
    platform::SettingsStore::instance().sync();
    return platform::SettingsStore::instance().value(key);
}

void setSetting(const QString &key, const QVariant &value)
{
    platform::SettingsStore::instance().setValue(key, value);
}

int boundPort()
{
    return __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
}

// Runs an INDI command-line client against our local server; its standard output.
QByteArray indiTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, QStringList{"-h", "127.0.0.1", "-p", QString::number(boundPort()), "-t", "3"} + arguments);
    if (!process.waitForFinished(kWait))
        process.kill();
    return process.readAllStandardOutput();
}

QString driversXml(const QStringList &elements)
{
    return "<?xml version=\"1.0\"?>\n<drivers>\n" + elements.join(u'\n') + "\n</drivers>\n";
}

// Where the executable drivers are looked for.
QString driversFolder()
{
    return groupContainerDirectory() + QStringLiteral("/Drivers");
}

bool linkTelescopeSimulator()
{
    const QString executable = QStandardPaths::findExecutable("indi_simulator_telescope");
    return !executable.isEmpty() && QDir().mkpath(driversFolder())
           && QFile::link(executable, driversFolder() + "/indi_simulator_telescope");
}

} // namespace

class tst_Drivers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void readsTheList();
    void autoLoadAndTheNextStart();
    void loadResults();
    void loadsAndUnloadsOfOneDriverTakeTurns();
    void executableDriver();
    void executableThatDiesIsSwitchedOff();
    void remoteClientSwitchesDrivers();
    void readsAHundredThousandEntries();
    void cleanupTestCase();

private:
    // Writes the drivers list and starts the model (with a local server on any free port
    // when asked), then waits until the own device has defined its properties.
    void startModel(const QStringList &elements, bool localServer = false);
    OSTRAX::PropertyPtr serverProperty(const QString &name) const
    {
        const OSTRAX::DevicePtr server = m_model->devices.value("Server");
        return server ? server->properties.value(name) : nullptr;
    }
    // The DRIVERS switch of a driver as the model's client sees it.
    std::optional<bool> driversSwitch(const QString &name) const;
    QString infoValue(const QString &item) const;
    std::shared_ptr<OSTRAX::Driver> driver(const QString &name) const { return m_model->drivers.value(name); }

    QTemporaryDir m_resources;
    OSTRAX *m_model = nullptr;
    Journal m_journal;
    SystemLogCapture m_systemLog;
};

void tst_Drivers::initTestCase()
{
    QVERIFY(m_resources.isValid());
    // Read once, at the first use of the bundle: before anything else runs.
    qputenv("OSTRAX_RESOURCE_DIR", QFile::encodeName(m_resources.path()));
    dispatch::initMainQueue();
    FakeServiceDiscovery::install(); // the local server's announcement is not under test
    setSetting("ostraxPortNumber", -1);
}

void tst_Drivers::startModel(const QStringList &elements, bool localServer)
{
    QFile list(m_resources.filePath("drivers.xml"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write(driversXml(elements).toUtf8());
    list.close();
    m_model = new OSTRAX; // never deleted, like the application's
    m_journal.setOstrax(m_model);
    m_model->start(localServer, false);
    if (!localServer)
        runInBackground([this] { m_model->loadDrivers(); }); // start reads the list only with a server
    QVERIFY(testsupport::processEventsUntil([&] { return serverProperty("INFO") && serverProperty("DRIVERS"); }, kWait));
}

std::optional<bool> tst_Drivers::driversSwitch(const QString &name) const
{
    const OSTRAX::PropertyPtr drivers = serverProperty("DRIVERS");
    if (!drivers)
        return std::nullopt;
    for (int32_t i = 0; i < drivers->property->count; ++i) {
        if (QString::fromUtf8(drivers->property->items[i].name) == name)
            return drivers->property->items[i].sw.value;
    }
    return std::nullopt;
}

QString tst_Drivers::infoValue(const QString &item) const
{
    const OSTRAX::PropertyPtr info = serverProperty("INFO");
    for (int32_t i = 0; info && i < info->property->count; ++i) {
        if (QString::fromUtf8(info->property->items[i].name) == item)
            return QString::fromUtf8(ostrax_get_text_item_value(&info->property->items[i]));
    }
    return {};
}

void tst_Drivers::readsTheList()
{
    QVERIFY(linkTelescopeSimulator());
    // A file one folder above Drivers: a name must not reach it.
    QFile outside(groupContainerDirectory() + "/outside");
    QVERIFY(outside.open(QIODevice::WriteOnly));
    outside.close();
    outside.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    setSetting("ostraxServiceName", "Rig 100%s");

    startModel({
        R"(<driver name="ostrax_test_driver" description="Zeta" version="1.0"/>)",
        R"(<driver name="ostrax_mount_simulator" description="No version"/>)",
        R"(<driver description="No name" version="1"/>)",
        R"(<device name="ostrax_camera_simulator" description="Not a driver element" version="1"/>)",
        R"(<group><driver name="indi_simulator_telescope" description="Telescope Simulator" version="1.0"/></group>)",
        R"(<driver name="no_such_driver" description="Missing" version="1"/>)",
        R"(<driver name="../outside" description="Escape" version="1"/>)",
        R"(<driver name="ostrax_test_abi_driver" description="alpha" version="1"/>)",
        R"(<driver name="ostrax_test_driver" description="Alpha" version="2.0"/>)",
    });

    // Listed twice, registered twice: the later driver wins the name.
    QCOMPARE(m_model->driverNames, (QStringList{"ostrax_test_driver", "ostrax_test_driver", "indi_simulator_telescope",
                                                "ostrax_test_abi_driver"}));
    QCOMPARE(driver("ostrax_test_driver")->label, QStringLiteral("Alpha"));
    QCOMPARE(driver("ostrax_test_driver")->version, QStringLiteral("2.0"));
    QCOMPARE(driver("ostrax_test_driver")->library, true);
    QCOMPARE(driver("ostrax_test_driver")->path, QStringLiteral("ostrax_test_driver"));
    const auto telescope = driver("indi_simulator_telescope");
    QCOMPARE(telescope->library, false);
    QCOMPARE(telescope->description(), QStringLiteral("Telescope Simulator [INDI]"));
    QCOMPARE(telescope->path, driversFolder() + "/indi_simulator_telescope");
    QCOMPARE(m_model->drivers.size(), 3);

    // Found on the parsing thread for libraries, on the main thread for executables.
    const auto found = m_journal.found();
    QCOMPARE(int(found.size()), 4);
    for (const Journal::Found &f : found)
        QCOMPARE(f.onMainThread, f.name == u"indi_simulator_telescope");

    // Missing files are told to the system log only; incomplete elements to no one.
    QVERIFY(m_systemLog.contains("Driver no_such_driver skipped"));
    QVERIFY(m_systemLog.contains("Driver ../outside skipped"));
    QCOMPARE(m_systemLog.lines().filter("skipped").size(), 2);
    QVERIFY(m_journal.texts().filter("skipped").isEmpty());

    // Nothing here is loaded at start: no name says "simulator", executables never.
    for (const auto &d : std::as_const(m_model->drivers))
        QVERIFY2(!d->state, qPrintable(d->name));
    QVERIFY(!setting("load_ostrax_test_driver").isValid());

    // The own device: INFO of this moment, DRIVERS one switch per name, by label.
    QCOMPARE(infoValue("DEVICE_NAME"), productName());
    QCOMPARE(infoValue("DEVICE_VERSION"), appVersion() + "_" + appBuild());
    QCOMPARE(infoValue("DEVICE_INTERFACE"), QStringLiteral("0"));
    QCOMPARE(infoValue("VERSION"), QStringLiteral("2.0-177"));
    QCOMPARE(infoValue("SERVICE"), QStringLiteral("Rig 100%s"));
    const OSTRAX::PropertyPtr drivers = serverProperty("DRIVERS");
    QCOMPARE(drivers->itemNames, (QStringList{"ostrax_test_driver", "indi_simulator_telescope", "ostrax_test_abi_driver"}));
    QCOMPARE(drivers->property->perm, OSTRAX_PERM_RW);
    QCOMPARE(drivers->property->rule, OSTRAX_RULE_ANY_OF_MANY);
}

// Started with the mount simulator (no key: loaded) and a broken file in place of the
// camera simulator (no key: tried, fails). A second start, with the real camera
// simulator in reach, loads the mount again and leaves the camera alone.
void tst_Drivers::autoLoadAndTheNextStart()
{
    QTemporaryDir broken;
    QVERIFY(QFile::copy(QStringLiteral(OSTRAX_BINARY_DIR "/tests/drivers/ostrax_test_foreign_driver.so"),
                        broken.filePath("ostrax_camera_simulator.so")));
    const QByteArray driverPath = qgetenv("OSTRAX_DRIVER_PATH");
    qputenv("OSTRAX_DRIVER_PATH", QFile::encodeName(broken.path()) + ':' + driverPath);
    startModel({
        R"(<driver name="ostrax_mount_simulator" description="Mount simulator" version="1.0"/>)",
        R"(<driver name="ostrax_camera_simulator" description="Camera simulator" version="1.0"/>)",
    });
    QVERIFY(driver("ostrax_mount_simulator")->state);
    QVERIFY(!driver("ostrax_camera_simulator")->state);
    QCOMPARE(setting("load_ostrax_mount_simulator"), QVariant(true));
    QCOMPARE(setting("load_ostrax_camera_simulator"), QVariant(false));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->devices.contains("Mount Simulator"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("ostrax_mount_simulator"), std::optional<bool>(true), kWait);
    QCOMPARE(driversSwitch("ostrax_camera_simulator"), std::optional<bool>(false));
    // A driver for another processor or ABI is told in red, and spoken.
    const QString unsupported = "Driver ostrax_camera_simulator is not supported on M1 processors, run the "
                                "application in Rosetta to use it";
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage(unsupported), kWait);
    QCOMPARE(m_journal.findMessage(unsupported)->color, LogColor::SystemRed);
    QCOMPARE(m_journal.findMessage(unsupported)->speak, true);

    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("OSTRAX_DRIVER_PATH", QString::fromLocal8Bit(driverPath));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(QCoreApplication::applicationFilePath(), {"--second-start"});
    QVERIFY(second.waitForFinished(kWait * 2));
    const QByteArray report = second.readAllStandardOutput();
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(report.contains("ostrax_mount_simulator=1"), report.constData());
    QVERIFY2(report.contains("ostrax_camera_simulator=0"), report.constData());
    QVERIFY2(report.contains("camera device=0"), report.constData());
    QCOMPARE(setting("load_ostrax_camera_simulator"), QVariant(false));
}

// The child's side of autoLoadAndTheNextStart: starts, waits for the mount simulator's
// device, reports the drivers' states, and leaves (framework threads still run).
static int secondStart(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    dispatch::initMainQueue();
    FakeServiceDiscovery::install();
    auto *model = new OSTRAX;
    model->start(false, false);
    runInBackground([model] { model->loadDrivers(); });
    // The own device is attached once the whole list has been read.
    testsupport::processEventsUntil([&] {
        const OSTRAX::DevicePtr server = model->devices.value("Server");
        return server && server->properties.contains("DRIVERS") && model->devices.contains("Mount Simulator");
    }, kWait);
    QTextStream out(stdout);
    for (const auto &driver : std::as_const(model->drivers))
        out << driver->name << '=' << int(driver->state.load()) << '\n';
    out << "camera device=" << int(model->devices.contains("Camera Simulator")) << '\n';
    out.flush();
    std::fflush(stdout);
    std::_Exit(0);
}

void tst_Drivers::loadResults()
{
    startModel({
        R"(<driver name="ostrax_test_driver" description="First" version="1"/>)",
        R"(<driver name="ostrax_test_foreign_driver" description="Foreign" version="1"/>)",
        R"(<driver name="ostrax_test_failing_driver" description="Failing" version="1"/>)",
        R"(<driver name="ostrax_test_driver" description="Second" version="1"/>)",
    });
    // The name listed twice: the framework has the library loaded already (6) when the
    // second driver asks, which counts as loaded.
    auto first = std::make_shared<OSTRAX::Driver>("ostrax_test_driver", "First", "1", true);
    QVERIFY(m_model->loadDriver(first));
    QVERIFY(m_model->loadDriver(driver("ostrax_test_driver")));
    QVERIFY(driver("ostrax_test_driver")->state);
    QTRY_VERIFY_WITH_TIMEOUT(m_model->devices.contains("ostrax_test_driver Device"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("ostrax_test_driver"), std::optional<bool>(true), kWait);

    // Any other failure leaves the driver unloaded without a word; 9 is told in red.
    QVERIFY(!m_model->loadDriver(driver("ostrax_test_failing_driver")));
    QCOMPARE(setting("load_ostrax_test_failing_driver"), QVariant(false));
    QVERIFY(!m_model->loadDriver(driver("ostrax_test_foreign_driver")));
    QCOMPARE(setting("load_ostrax_test_foreign_driver"), QVariant(false));
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Driver ostrax_test_foreign_driver is not supported on M1 "
                                                   "processors, run the application in Rosetta to use it"),
                             kWait);
    for (const EventJournal::Message &message : std::as_const(m_journal.messages)) // the framework's own lines aside
        QVERIFY2(message.color == LogColor::DisabledControlText || !message.text.contains("ostrax_test_failing_driver"),
                 qPrintable(message.text));

    // Unloading a driver that is not loaded does nothing at all.
    setSetting("load_ostrax_test_failing_driver", "untouched");
    const qint64 updates = m_journal.count("changed Server/DRIVERS");
    m_model->unloadDriver(driver("ostrax_test_failing_driver"));
    QCOMPARE(setting("load_ostrax_test_failing_driver"), QVariant("untouched"));

    // An unload the driver refuses keeps it loaded and is told in red, spoken.
    void *library = dlopen(driver("ostrax_test_driver")->driver->path, RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(library);
    auto refuse = reinterpret_cast<void (*)(bool)>(dlsym(library, "ostrax_test_driver_refuse_unload"));
    QVERIFY(refuse);
    refuse(true);
    m_model->unloadDriver(driver("ostrax_test_driver"));
    QVERIFY(driver("ostrax_test_driver")->state);
    QCOMPARE(setting("load_ostrax_test_driver"), QVariant(true));
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Can't unload driver Second"), kWait);
    QCOMPARE(m_journal.findMessage("Can't unload driver Second")->color, LogColor::SystemRed);
    QCOMPARE(m_journal.findMessage("Can't unload driver Second")->speak, true);
    refuse(false);
    dlclose(library);

    m_model->unloadDriver(driver("ostrax_test_driver"));
    QVERIFY(!driver("ostrax_test_driver")->state);
    QCOMPARE(setting("load_ostrax_test_driver"), QVariant(false));
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->devices.contains("ostrax_test_driver Device"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("ostrax_test_driver"), std::optional<bool>(false), kWait);
    QVERIFY(m_journal.count("changed Server/DRIVERS") > updates);
}

void tst_Drivers::loadsAndUnloadsOfOneDriverTakeTurns()
{
    startModel({R"(<driver name="ostrax_test_driver" description="Test" version="1"/>)"});
    const auto target = driver("ostrax_test_driver");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, target, t] {
            for (int i = 0; i < 6; ++i) {
                if ((i + t) % 2 == 0)
                    m_model->loadDriver(target);
                else
                    m_model->unloadDriver(target);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Whatever the interleaving, the state, the setting and the framework agree.
    QCOMPARE(setting("load_ostrax_test_driver"), QVariant(target->state.load()));
    QVERIFY(target->driver);
    QCOMPARE(bool(target->driver->loaded), target->state.load());
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("ostrax_test_driver"), std::optional<bool>(target->state.load()), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_model->devices.contains("ostrax_test_driver Device"), target->state.load(), kWait);
}

void tst_Drivers::executableDriver()
{
    QVERIFY(linkTelescopeSimulator());
    setSetting("load_indi_simulator_telescope", true);
    startModel({R"(<driver name="indi_simulator_telescope" description="Telescope Simulator" version="1.0"/>)"});
    // Loaded at start because the setting says so, on a background queue.
    const auto telescope = driver("indi_simulator_telescope");
    QVERIFY(telescope->state);
    QVERIFY(telescope->subprocess && ostrax_subprocess_started(telescope->subprocess));
    QCOMPARE(QString::fromUtf8(telescope->subprocess->path), telescope->path);
    QTRY_VERIFY_WITH_TIMEOUT(m_model->devices.value("Telescope Simulator")
                                 && m_model->devices.value("Telescope Simulator")->properties.contains("CONNECTION"),
                             kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("indi_simulator_telescope"), std::optional<bool>(true), kWait);

    m_model->unloadDriver(telescope);
    QVERIFY(!telescope->state);
    QVERIFY(!ostrax_subprocess_started(telescope->subprocess));
    QCOMPARE(setting("load_indi_simulator_telescope"), QVariant(false));
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->devices.contains("Telescope Simulator"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("indi_simulator_telescope"), std::optional<bool>(false), kWait);
}

void tst_Drivers::executableThatDiesIsSwitchedOff()
{
    if (QStandardPaths::findExecutable("indi_getprop").isEmpty())
        QSKIP("indi_getprop is not installed (indi-bin)");
    // A driver that exits at once, every time (a broken installation, a missing device).
    QVERIFY(QDir().mkpath(driversFolder()));
    QVERIFY(QFile::link(QStandardPaths::findExecutable("false"), driversFolder() + "/indi_dies_at_once"));
    setSetting("load_indi_dies_at_once", true);
    startModel({R"(<driver name="indi_dies_at_once" description="Dies At Once" version="1.0"/>)"}, true);
    QTRY_VERIFY_WITH_TIMEOUT(boundPort() > 0, kWait);
    const auto dying = driver("indi_dies_at_once");
    QVERIFY(dying);

    // Restarted three times by the framework, then given up: switched off everywhere,
    // so the next launch does not start it again, and the log says why.
    const QString line = "Driver Dies At Once is switched off: it failed again after 3 restarts (exited with status 1)";
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage(line), kWait);
    QCOMPARE(m_journal.findMessage(line)->color, LogColor::SystemRed);
    QVERIFY(!dying->state);
    QCOMPARE(setting("load_indi_dies_at_once"), QVariant(false));
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("indi_dies_at_once"), std::optional<bool>(false), kWait);
    QVERIFY(indiTool("indi_getprop", {"Server.DRIVERS.indi_dies_at_once"}).contains("indi_dies_at_once=Off"));
    QCOMPARE(m_journal.texts().count(line), 1);

    // Switched on again by hand, it is started and given up once more.
    m_journal.messages.clear();
    QVERIFY(m_model->loadDriver(dying));
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage(line), kWait);
    QVERIFY(!dying->state);
    QCOMPARE(setting("load_indi_dies_at_once"), QVariant(false));
}

void tst_Drivers::remoteClientSwitchesDrivers()
{
    if (QStandardPaths::findExecutable("indi_setprop").isEmpty())
        QSKIP("indi_setprop is not installed (indi-bin)");
    setSetting("ostraxServiceName", "Rig 100%");
    startModel({R"(<driver name="ostrax_test_driver" description="Test driver" version="1"/>)"}, true);
    QTRY_VERIFY_WITH_TIMEOUT(boundPort() > 0, kWait);
    const auto target = driver("ostrax_test_driver");
    QVERIFY(!target->state);

    // Another client, through our local server, switches the driver on.
    indiTool("indi_setprop", {"Server.DRIVERS.ostrax_test_driver=On"});
    QTRY_VERIFY_WITH_TIMEOUT(target->state, kWait);
    QCOMPARE(setting("load_ostrax_test_driver"), QVariant(true));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->devices.contains("ostrax_test_driver Device"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("ostrax_test_driver"), std::optional<bool>(true), kWait);
    QVERIFY(indiTool("indi_getprop", {"Server.DRIVERS.ostrax_test_driver"}).contains("ostrax_test_driver=On"));

    // INFO keeps the service name it was attached with, "%" and all.
    setSetting("ostraxServiceName", "Renamed");
    QVERIFY(indiTool("indi_getprop", {"Server.INFO.SERVICE"}).contains("Server.INFO.SERVICE=Rig 100%"));

    // A refused unload leaves the switch on for every client.
    void *library = dlopen(target->driver->path, RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(library);
    auto refuse = reinterpret_cast<void (*)(bool)>(dlsym(library, "ostrax_test_driver_refuse_unload"));
    refuse(true);
    indiTool("indi_setprop", {"Server.DRIVERS.ostrax_test_driver=Off"});
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Can't unload driver Test driver"), kWait);
    QVERIFY(target->state);
    QVERIFY(indiTool("indi_getprop", {"Server.DRIVERS.ostrax_test_driver"}).contains("ostrax_test_driver=On"));
    refuse(false);
    dlclose(library);

    indiTool("indi_setprop", {"Server.DRIVERS.ostrax_test_driver=Off"});
    QTRY_VERIFY_WITH_TIMEOUT(!target->state, kWait);
    QCOMPARE(setting("load_ostrax_test_driver"), QVariant(false));
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->devices.contains("ostrax_test_driver Device"), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(driversSwitch("ostrax_test_driver"), std::optional<bool>(false), kWait);
}

// Registering re-sorted the whole list after every entry, so a long list never finished
// loading. Descriptions come in scrambled order, each one twice (equal descriptions keep
// the order of the list).
void tst_Drivers::readsAHundredThousandEntries()
{
    constexpr int kCount = 100000;
    QVERIFY(QDir().mkpath(driversFolder()));
    const QByteArray target = QFile::encodeName(QStandardPaths::findExecutable("true"));
    QVERIFY(!target.isEmpty());
    QStringList elements;
    elements.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        const QString name = QStringLiteral("drv_%1").arg(i, 6, 10, QChar(u'0'));
        const QByteArray link = QFile::encodeName(driversFolder() + u'/' + name);
        QVERIFY(::symlink(target.constData(), link.constData()) == 0);
        const int scrambled = int((qint64(i) * 7919) % (kCount / 2));
        elements << QStringLiteral(R"(<driver name="%1" description="Driver %2" version="1"/>)")
                        .arg(name)
                        .arg(scrambled, 6, 10, QChar(u'0'));
    }
    QFile list(m_resources.filePath("drivers.xml"));
    QVERIFY(list.open(QIODevice::WriteOnly));
    list.write(driversXml(elements).toUtf8());
    list.close();
    m_model = new OSTRAX; // never deleted, like the application's
    m_journal.setOstrax(m_model);
    m_model->start(false, false);
    QElapsedTimer loading;
    loading.start();
    runInBackground([this] { m_model->loadDrivers(); });
    // The own device is attached once the whole list is read. Its DRIVERS switches are
    // beyond what one property holds here, so only INFO is defined.
    QVERIFY(testsupport::processEventsUntil([&] { return serverProperty("INFO") != nullptr; }, 100000));
    qInfo("%d entries read, registered and announced in %lld ms", kCount, qint64(loading.elapsed()));

    QCOMPARE(m_model->driverNames.size(), kCount);
    QCOMPARE(m_model->drivers.size(), kCount);
    QCOMPARE(int(m_journal.found().size()), kCount);
    const auto position = [](const QString &name) { return name.mid(4).toInt(); };
    for (int i = 1; i < kCount; ++i) {
        const QString &before = m_model->driverNames.at(i - 1);
        const QString &after = m_model->driverNames.at(i);
        const QString a = driver(before)->label;
        const QString b = driver(after)->label;
        QVERIFY2(a < b || (a == b && position(before) < position(after)),
                 qPrintable(before + " (" + a + ") before " + after + " (" + b + ")"));
    }
}

void tst_Drivers::cleanupTestCase()
{
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--second-start") == 0)
        return secondStart(argc, argv);
    QApplication application(argc, argv);
    tst_Drivers test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Drivers.moc"
