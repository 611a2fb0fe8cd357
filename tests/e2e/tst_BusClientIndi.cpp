// tst_BusClientIndi: the bus client end to end against a real indiserver running the
// telescope and CCD simulators on a loopback port of its own, reached through the
// framework's remote-server connection. The model mirrors the devices, a switch
// change connects the telescope, and a CCD exposure with BLOBs enabled arrives as a
// FITS file.
#include "OSTRAX.h"

#include "AppValues.h"
#include "EventJournal.h"
#include "Polling.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

constexpr int kWait = 20000; // ms

// indiserver in a process group of its own, killed with its drivers at the end.
class IndiServer
{
public:
    // Sends SIGKILL to the negative pid, which reaches the whole process group, so the simulator
    // drivers that indiserver started die with it; it then waits up to 5 s for the process to
    // finish.
    ~IndiServer()
    {
        if (m_pid > 0)
            ::kill(-pid_t(m_pid), SIGKILL);
        if (m_process.state() != QProcess::NotRunning)
            m_process.waitForFinished(5000);
    }

    // Returns true only once the port accepts connections, polling every 100 ms for up to 10 s. It
    // returns false if indiserver has not started within 5 s or the port never accepts.
    bool start(int port, const QStringList &drivers)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        // setpgid(0, 0) in the child makes indiserver the leader of a new group whose id is its
        // own pid, which the destructor's group kill relies on.
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
        // -u: a FIFO of its own, so indiservers of tests running side by side never meet.
        const QString fifo = QDir::temp().filePath(QStringLiteral("indiserver-%1").arg(port));
        m_process.start(QStringLiteral("indiserver"),
                        QStringList{"-p", QString::number(port), "-u", fifo} + drivers);
        if (!m_process.waitForStarted(5000))
            return false;
        m_pid = m_process.processId();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            if (testsupport::isAccepting(port))
                return true;
            QTest::qWait(100);
        }
        return false;
    }

private:
    QProcess m_process;
    // Zero means start never reached a running process, so the destructor skips the kill.
    qint64 m_pid = 0;
};

} // namespace

// Qt Test runs the private slots in the order they are declared. They all share one indiserver,
// model and connection, so later slots build on the state left by earlier ones, and
// disconnectingRemovesTheDevices must stay last.
class tst_BusClientIndi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void mirrorsTheSimulators();
    void connectsTheTelescope();
    void exposureArrivesAsFits();
    void disconnectingRemovesTheDevices();

private:
    OSTRAX::DevicePtr device(const char *name) const
    {
        return m_model->devices.value(QString::fromUtf8(name) + " @ " + m_server);
    }
    // Null when either the device or its property is missing.
    OSTRAX::PropertyPtr property(const char *deviceName, const char *name) const
    {
        const OSTRAX::DevicePtr found = device(deviceName);
        return found ? found->properties.value(QString::fromUtf8(name)) : nullptr;
    }
    bool connectDevice(const char *name);

    IndiServer m_indi;
    QString m_server;
    OSTRAX *m_model = nullptr;
    EventJournal m_journal;
    // Filled by ostrax_connect_server in initTestCase and used by disconnectingRemovesTheDevices
    // to drop the connection.
    ostrax_server_entry *m_entry = nullptr;
};

void tst_BusClientIndi::initTestCase()
{
    if (QStandardPaths::findExecutable("indiserver").isEmpty())
        QSKIP("indiserver is not installed (indi-bin)");
    dispatch::initMainQueue();
    const int port = testsupport::freePort();
    m_server = QStringLiteral("127.0.0.1:%1").arg(port);
    QVERIFY(m_indi.start(port, {"indi_simulator_telescope", "indi_simulator_ccd"}));
    m_model = new OSTRAX; // never deleted, like the application's
    m_journal.setOstrax(m_model);
    m_model->start(false, false);
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", port, &m_entry), OSTRAX_OK);
    QVERIFY(m_entry);
}

void tst_BusClientIndi::cleanupTestCase()
{
    // Faults gathered by the journal across every slot are reported here, joined one per line.
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

// Waits for the device's CONNECTION property to be mirrored, switches CONNECT on, then waits for
// the device to report itself connected. It returns false if either wait times out.
bool tst_BusClientIndi::connectDevice(const char *name)
{
    if (!testsupport::processEventsUntil([&] { return property(name, "CONNECTION") != nullptr; }, kWait))
        return false;
    m_model->changeSwitchItem(property(name, "CONNECTION"), "CONNECT", true);
    return testsupport::processEventsUntil([&] { return device(name)->connected; }, kWait);
}

void tst_BusClientIndi::mirrorsTheSimulators()
{
    QVERIFY(testsupport::processEventsUntil([&] { return property("Telescope Simulator", "CONNECTION")
                                                 && property("CCD Simulator", "CONNECTION"); },
                                    kWait));
    const OSTRAX::DevicePtr telescope = device("Telescope Simulator");
    QCOMPARE(telescope->name, "Telescope Simulator @ " + m_server);
    QCOMPARE(telescope->serverName(), m_server);
    QCOMPARE(telescope->description(), telescope->name);
    // The alias changes only the description, not the name. It is cleared again so that later
    // slots see plain descriptions.
    serverAliases().insert(m_server, "Rig");
    QCOMPARE(telescope->description(), QStringLiteral("Telescope Simulator @ Rig"));
    serverAliases().clear();

    const OSTRAX::PropertyPtr connection = telescope->properties.value("CONNECTION");
    QCOMPARE(connection->itemNames, (QStringList{"CONNECT", "DISCONNECT"}));
    QVERIFY(dynamic_cast<OSTRAX::SwitchItem *>(connection->items.value("CONNECT").get()));
    QVERIFY(telescope->groups.contains(connection->group));
    QVERIFY(telescope->groups.value(connection->group)->properties.contains("CONNECTION"));
    QCOMPARE(telescope->connectionProperty.lock(), connection);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined(EventJournal::key(connection)), kWait);
    QCOMPARE(connection->legacy.load(), true); // INDI devices speak an older protocol
    QCOMPARE(telescope->connected, false);
}

void tst_BusClientIndi::connectsTheTelescope()
{
    QVERIFY(connectDevice("Telescope Simulator"));
    QCOMPARE(device("Telescope Simulator")->disconnected, false);
    QCOMPARE(property("Telescope Simulator", "CONNECTION")->stateImage().name, QStringLiteral("NSStatusAvailable"));
    // Connected, the driver defines its mount properties.
    QVERIFY(testsupport::processEventsUntil([&] { return property("Telescope Simulator", "EQUATORIAL_EOD_COORD") != nullptr; },
                                    kWait));
}

void tst_BusClientIndi::exposureArrivesAsFits()
{
    QVERIFY(connectDevice("CCD Simulator"));
    QVERIFY(testsupport::processEventsUntil([&] { return property("CCD Simulator", "CCD1") && property("CCD Simulator", "CCD_EXPOSURE"); },
                                    kWait));
    const OSTRAX::PropertyPtr image = property("CCD Simulator", "CCD1");
    // Atomic because the lambda runs on another thread while QTRY_VERIFY_WITH_TIMEOUT polls the
    // flag on this one.
    std::atomic<bool> enabled{false};
    runInBackground([&] {
        m_model->enableBLOB(image, true);
        enabled = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), kWait);
    const QString key = EventJournal::key(image);
    // The count taken before the exposure lets the wait below see only changes to the image that
    // arrive after it.
    const qsizetype before = m_journal.count("changed " + key);
    m_model->changeNumberItems(property("CCD Simulator", "CCD_EXPOSURE"), {{"CCD_EXPOSURE_VALUE", 0.5}});
    // Given 30 s rather than kWait, so the exposure and the transfer of its image both fit.
    QVERIFY(testsupport::processEventsUntil([&] { return m_journal.count("changed " + key) > before; }, 30000));

    auto *item = dynamic_cast<OSTRAX::BLOBItem *>(image->items.value("CCD1").get());
    QVERIFY(item);
    QCOMPARE(item->fileExtension(), QStringLiteral(".fits"));
    const std::optional<QByteArray> bytes = item->blobData();
    QVERIFY(bytes);
    // A FITS file begins with the "SIMPLE" keyword and is written in 2880-byte blocks, so a real
    // frame is at least one block long.
    QVERIFY2(bytes->startsWith("SIMPLE"), bytes->left(80).constData());
    QVERIFY(bytes->size() >= 2880);
}

void tst_BusClientIndi::disconnectingRemovesTheDevices()
{
    // Dropping the connection should remove every device it mirrored, both from the model and, as
    // deletions, from the journal.
    QCOMPARE(ostrax_disconnect_server(m_entry), OSTRAX_OK);
    QVERIFY(testsupport::processEventsUntil([&] { return !device("Telescope Simulator") && !device("CCD Simulator"); }, kWait));
    // The journal records the deletion under the key "<device> @ <server>/<property>".
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDeleted("Telescope Simulator @ " + m_server + "/CONNECTION"), kWait);
}

QTEST_MAIN(tst_BusClientIndi)
#include "tst_BusClientIndi.moc"
