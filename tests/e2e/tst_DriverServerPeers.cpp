// tst_DriverServerPeers.cpp: drivers behind our local server, seen by INDI's own
// clients. A remote indi_setprop switching one item of the "Server" device's DRIVERS
// on loads that library driver (and off removes it); a subprocess driver's devices
// are served to indi_getprop from the bus's cache, and indi_setprop changes reach it.
#include "LogCapture.h"
#include "RecordingClient.h"
#include "ServerTestSupport.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>

using namespace testsupport;
using namespace testsupport;

namespace {

// What an INDI client program printed and how it ended.
struct PeerRun
{
    QString out;
    QString err;
    int exitCode = -1;
    QString trouble; // set when it did not start, did not end in time or crashed
};

// An INDI client program in its own process group, killed if it overstays.
PeerRun runPeer(const QString &program, const QStringList &arguments, const QString &folder)
{
    PeerRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    if (!process.waitForStarted(5000)) {
        run.trouble = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return run;
    }
    if (!process.waitForFinished(10000)) {
        ::kill(-pid_t(process.processId()), SIGKILL);
        process.waitForFinished(3000);
        run.trouble = QStringLiteral("%1 did not end within 10 s").arg(program);
    } else if (process.exitStatus() != QProcess::NormalExit) {
        run.trouble = QStringLiteral("%1 crashed").arg(program);
    } else {
        run.exitCode = process.exitCode();
    }
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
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
    // indi_getprop's lines, and a line saying so when it did not start or end.
    QStringList getprop(const QStringList &queries);
    // Asks indi_getprop for query until a line of its answer starts with line (or, with
    // an empty line, until it answers nothing), for at most timeout of wall time. Each
    // question is a process and may wait a second for the answer, so QTRY's count of
    // tries would stretch far beyond its nominal timeout. The last answer goes to last.
    bool waitForAnswer(const QString &query, const QString &line, QStringList *last,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Empty once indi_setprop has sent the assignment; otherwise what went wrong.
    QString setprop(const QString &assignment);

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
    testsupport::LogCapture::install();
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
    const QStringList arguments = QStringList{"-p", QString::number(m_server.port()), "-t", "1"} + queries;
    const PeerRun run = runPeer("indi_getprop", arguments, m_work.path());
    QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    if (!run.trouble.isEmpty())
        lines << run.trouble;
    return lines;
}

bool tst_DriverServerPeers::waitForAnswer(const QString &query, const QString &line, QStringList *last,
                                          std::chrono::milliseconds timeout)
{
    return testsupport::waitUntil(
        [&] {
            *last = getprop({query});
            if (line.isEmpty())
                return last->isEmpty();
            return std::any_of(last->cbegin(), last->cend(), [&](const QString &got) { return got.startsWith(line); });
        },
        timeout, std::chrono::milliseconds(50));
}

QString tst_DriverServerPeers::setprop(const QString &assignment)
{
    // indi_setprop sends the assignment once it has seen the property's definition and
    // leaves with status 0; otherwise it says on standard error what it did not find.
    const PeerRun run = runPeer("indi_setprop", {"-p", QString::number(m_server.port()), assignment}, m_work.path());
    if (!run.trouble.isEmpty())
        return run.trouble;
    if (run.exitCode != 0)
        return QStringLiteral("indi_setprop %1 ended with status %2: %3")
            .arg(assignment)
            .arg(run.exitCode)
            .arg(run.err);
    return {};
}

void tst_DriverServerPeers::remoteClientSwitchesLibraryDrivers()
{
    QCOMPARE(getprop({"Server.DRIVERS.*"}),
             (QStringList{"Server.DRIVERS.ostrax_mount_simulator=Off", "Server.DRIVERS.ostrax_test_driver=Off"}));

    QString trouble = setprop("Server.DRIVERS.ostrax_mount_simulator=On");
    QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    QStringList answer;
    QVERIFY2(waitForAnswer("Server.DRIVERS.ostrax_mount_simulator", "Server.DRIVERS.ostrax_mount_simulator=On",
                           &answer),
             qPrintable(answer.join('\n')));
    // The driver's device is on the bus and served like any other.
    QStringList mount = getprop({"Mount Simulator.CONNECTION.*"});
    QVERIFY2(mount.contains("Mount Simulator.CONNECTION.CONNECTED=Off"), qPrintable(mount.join('\n')));
    QVERIFY(mount.contains("Mount Simulator.CONNECTION.DISCONNECTED=On"));
    // The other driver was left alone.
    QVERIFY(getprop({"Server.DRIVERS.ostrax_test_driver"}).contains("Server.DRIVERS.ostrax_test_driver=Off"));

    // Through the server to the driver's device: connect it and find its chart property.
    trouble = setprop("Mount Simulator.CONNECTION.CONNECTED=On");
    QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    QVERIFY2(waitForAnswer("Mount Simulator.MOUNT_EQUATORIAL_COORDINATES.DEC",
                           "Mount Simulator.MOUNT_EQUATORIAL_COORDINATES.DEC=", &answer),
             qPrintable(answer.join('\n')));

    // The connected mount keeps sending, so indi_setprop may leave with updates unread
    // and its connection end in a reset: its request is carried out all the same.
    trouble = setprop("Server.DRIVERS.ostrax_mount_simulator=Off");
    QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    QVERIFY2(waitForAnswer("Server.DRIVERS.ostrax_mount_simulator", "Server.DRIVERS.ostrax_mount_simulator=Off",
                           &answer),
             qPrintable(answer.join('\n')));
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
    const QString trouble = setprop("Telescope Simulator.CONNECTION.CONNECT=On");
    QVERIFY2(trouble.isEmpty(), qPrintable(trouble));
    QVERIFY(client.waitFor([](const Recorded &e) {
        return e.is(EventKind::Update, "Telescope Simulator", "CONNECTION") && e.on("CONNECT")
               && e.state == OSTRAX_STATE_OK;
    }, 10000, nullptr, before));
    QStringList answer;
    QVERIFY2(waitForAnswer("Telescope Simulator.CONNECTION.CONNECT", "Telescope Simulator.CONNECTION.CONNECT=On",
                           &answer),
             qPrintable(answer.join('\n')));
    // Properties the driver defined once connected are served too.
    QVERIFY(!getprop({"Telescope Simulator.EQUATORIAL_EOD_COORD.*"}).isEmpty());

    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    QVERIFY2(waitForAnswer("Telescope Simulator.CONNECTION.*", QString(), &answer), qPrintable(answer.join('\n')));
}

QTEST_APPLESS_MAIN(tst_DriverServerPeers)
#include "tst_DriverServerPeers.moc"
