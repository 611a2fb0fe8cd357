// tst_DriverServerPeers.cpp: drivers behind our local server, seen by INDI's own
// clients. A remote indi_setprop switching one item of the "Server" device's DRIVERS
// on loads that library driver (and off removes it); a subprocess driver's devices
// are served to indi_getprop from the bus's cache, and indi_setprop changes reach it.
#include "RecordingClient.h"
#include "ServerTestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <map>

using namespace ostraxtest;
using namespace servertest;

namespace {

// An INDI client program in its own process group, killed if it overstays.
QString runPeer(const QString &program, const QStringList &arguments, const QString &folder)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    if (!process.waitForStarted(5000))
        return {};
    if (!process.waitForFinished(10000)) {
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.waitForFinished(3000);
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The application's own device "Server" in miniature: one DRIVERS switch per library
// driver; a change loads the drivers switched on and removes those switched off (on
// the device's thread, as the application does), then DRIVERS tells what is loaded.
class ServerDevice
{
public:
    explicit ServerDevice(std::vector<std::string> drivers) : m_names(std::move(drivers))
    {
        std::strcpy(device.name, "Server");
        device.version = OSTRAX_VERSION;
        device.private_data = this;
        device.attach = [](ostrax_device *d) {
            ServerDevice *self = of(d);
            self->m_drivers = ostrax_init_switch_property("Server", "DRIVERS", "Main", "Drivers", OSTRAX_STATE_OK,
                                                          OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY,
                                                          int32_t(self->m_names.size()));
            for (size_t i = 0; i < self->m_names.size(); ++i)
                ostrax_init_switch_item(&self->m_drivers->items[i], self->m_names[i].c_str(), self->m_names[i].c_str(),
                                        false);
            ostrax_property_sort_items(self->m_drivers, OSTRAX_SORT_BY_LABEL);
            ostrax_define_property(d, self->m_drivers, nullptr);
            return OSTRAX_OK;
        };
        device.enumerate_properties = [](ostrax_device *d, ostrax_client *, ostrax_property *request) {
            ServerDevice *self = of(d);
            if (self->m_drivers && ostrax_property_match(self->m_drivers, request))
                ostrax_define_property(d, self->m_drivers, nullptr);
            return OSTRAX_OK;
        };
        device.change_property = [](ostrax_device *d, ostrax_client *, ostrax_property *request) {
            ServerDevice *self = of(d);
            if (!self->m_drivers || !ostrax_property_match(self->m_drivers, request))
                return OSTRAX_OK;
            ostrax_property_copy_values(self->m_drivers, request, false);
            for (int32_t i = 0; i < self->m_drivers->count; ++i) {
                ostrax_item &item = self->m_drivers->items[i];
                ostrax_driver_entry *&entry = self->m_entries[item.name];
                bool loaded = entry && entry->loaded;
                if (item.sw.value && !loaded) {
                    ostrax_result result = ostrax_load_driver(item.name, true, &entry);
                    loaded = result == OSTRAX_OK || result == OSTRAX_ALREADY_EXISTS;
                } else if (!item.sw.value && loaded) {
                    loaded = ostrax_remove_driver(entry) != OSTRAX_OK;
                }
                ostrax_set_switch(self->m_drivers, &item, loaded);
            }
            ostrax_update_property(d, self->m_drivers, nullptr);
            return OSTRAX_OK;
        };
        device.detach = [](ostrax_device *d) {
            ServerDevice *self = of(d);
            ostrax_release_property(self->m_drivers);
            self->m_drivers = nullptr;
            return OSTRAX_OK;
        };
    }

    ostrax_device device{};

private:
    static ServerDevice *of(ostrax_device *d) { return static_cast<ServerDevice *>(d->private_data); }

    std::vector<std::string> m_names;
    ostrax_property *m_drivers = nullptr; // touched only on the device's thread
    std::map<std::string, ostrax_driver_entry *> m_entries;
};

} // namespace

class tst_DriverServerPeers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void remoteClientSwitchesLibraryDrivers();
    void servesSubprocessDevicesFromCache();

private:
    QStringList getprop(const QStringList &queries);
    void setprop(const QString &assignment);

    QTemporaryDir m_work;
    RecordingClient m_client;
    ServerRunner m_server;
    ServerDevice m_serverDevice{{"ostrax_mount_simulator", "ostrax_test_driver"}};
};

void tst_DriverServerPeers::initTestCase()
{
    for (const char *peer : {"indi_getprop", "indi_setprop", "indi_simulator_telescope"}) {
        if (QStandardPaths::findExecutable(peer).isEmpty())
            QSKIP("the INDI tools are not installed (indi-bin)");
    }
    QVERIFY(m_work.isValid());
    ostraxtest::LogCapture::instance().install();
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_device(&m_serverDevice.device), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
    QVERIFY(m_server.start(-1));
}

void tst_DriverServerPeers::cleanupTestCase()
{
    for (ostrax_subprocess_entry &entry : ostrax_available_subprocesses)
        ostrax_kill_subprocess(&entry);
    m_server.stop();
    QVERIFY(m_client.detachAndWait());
}

QStringList tst_DriverServerPeers::getprop(const QStringList &queries)
{
    QString out = runPeer("indi_getprop", QStringList{"-p", QString::number(m_server.port()), "-t", "1"} + queries,
                          m_work.path());
    return out.split('\n', Qt::SkipEmptyParts);
}

void tst_DriverServerPeers::setprop(const QString &assignment)
{
    runPeer("indi_setprop", {"-p", QString::number(m_server.port()), assignment}, m_work.path());
}

void tst_DriverServerPeers::remoteClientSwitchesLibraryDrivers()
{
    QCOMPARE(getprop({"Server.DRIVERS.*"}),
             (QStringList{"Server.DRIVERS.ostrax_mount_simulator=Off", "Server.DRIVERS.ostrax_test_driver=Off"}));

    setprop("Server.DRIVERS.ostrax_mount_simulator=On");
    QTRY_VERIFY_WITH_TIMEOUT(getprop({"Server.DRIVERS.ostrax_mount_simulator"})
                                 .contains("Server.DRIVERS.ostrax_mount_simulator=On"),
                             10000);
    // The driver's device is on the bus and served like any other.
    QStringList mount = getprop({"Mount Simulator.CONNECTION.*"});
    QVERIFY2(mount.contains("Mount Simulator.CONNECTION.CONNECTED=Off"), qPrintable(mount.join('\n')));
    QVERIFY(mount.contains("Mount Simulator.CONNECTION.DISCONNECTED=On"));
    // The other driver was left alone.
    QVERIFY(getprop({"Server.DRIVERS.ostrax_test_driver"}).contains("Server.DRIVERS.ostrax_test_driver=Off"));

    // Through the server to the driver's device: connect it and find its chart property.
    setprop("Mount Simulator.CONNECTION.CONNECTED=On");
    QTRY_VERIFY_WITH_TIMEOUT(!getprop({"Mount Simulator.MOUNT_EQUATORIAL_COORDINATES.DEC"}).isEmpty(), 10000);

    setprop("Server.DRIVERS.ostrax_mount_simulator=Off");
    QTRY_VERIFY_WITH_TIMEOUT(getprop({"Server.DRIVERS.ostrax_mount_simulator"})
                                 .contains("Server.DRIVERS.ostrax_mount_simulator=Off"),
                             10000);
    QVERIFY(getprop({"Mount Simulator.CONNECTION.*"}).isEmpty());
}

void tst_DriverServerPeers::servesSubprocessDevicesFromCache()
{
    RecordingClient &client = m_client;
    ostrax_subprocess_entry *entry = nullptr;
    QCOMPARE(ostrax_start_subprocess("indi_simulator_telescope", &entry), OSTRAX_OK);
    QVERIFY(client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Telescope Simulator", "CONNECTION"); }));

    // Each indi_getprop is a new client: it is answered from what the bus holds.
    for (int visit = 0; visit < 2; ++visit) {
        QStringList connection = getprop({"Telescope Simulator.CONNECTION.*"});
        QCOMPARE(connection, (QStringList{"Telescope Simulator.CONNECTION.CONNECT=Off",
                                          "Telescope Simulator.CONNECTION.DISCONNECT=On"}));
    }
    const size_t before = client.mark();
    setprop("Telescope Simulator.CONNECTION.CONNECT=On");
    QVERIFY(client.waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, "Telescope Simulator", "CONNECTION") && e.on("CONNECT")
               && e.state == OSTRAX_STATE_OK;
    }, 10000, nullptr, before));
    QTRY_VERIFY_WITH_TIMEOUT(getprop({"Telescope Simulator.CONNECTION.CONNECT"})
                                 .contains("Telescope Simulator.CONNECTION.CONNECT=On"),
                             10000);
    // Properties the driver defined once connected are served too.
    QVERIFY(!getprop({"Telescope Simulator.EQUATORIAL_EOD_COORD.*"}).isEmpty());

    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(getprop({"Telescope Simulator.CONNECTION.*"}).isEmpty(), 10000);
}

QTEST_APPLESS_MAIN(tst_DriverServerPeers)
#include "tst_DriverServerPeers.moc"
