// tst_DriverPeers.cpp: Debian's INDI simulators run as our subprocess drivers: their
// definitions reach an in-process client, changes reach them, their messages and
// stderr lines arrive, BLOBs keep flowing (which needs our ping replies), a kill ends
// them within its bound, and a driver killed from outside is restarted.
#include "LogCapture.h"
#include "RecordingClient.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

using namespace testsupport;

namespace {

bool isDeviceDelete(const Recorded &e, const std::string &device)
{
    return e.kind == EventKind::Delete && e.device == device && e.name.empty();
}

} // namespace

class tst_DriverPeers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void runsTelescopeSimulator();
    void runsCcdSimulatorWithBlobs();

private:
    ostrax_subprocess_entry *start(const char *driver, const char *device);
    void setSwitch(const char *device, const char *property, const char *item);

    RecordingClient m_client;
};

void tst_DriverPeers::initTestCase()
{
    for (const char *driver : {"indi_simulator_telescope", "indi_simulator_ccd"}) {
        if (QStandardPaths::findExecutable(driver).isEmpty())
            QSKIP("the INDI simulators are not installed (indi-bin)");
    }
    LogCapture::install();
    ostrax_set_log_level(OSTRAX_LOG_DEBUG);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
}

void tst_DriverPeers::cleanupTestCase()
{
    for (ostrax_subprocess_entry &entry : ostrax_available_subprocesses)
        ostrax_kill_subprocess(&entry);
    QVERIFY(m_client.detachAndWait());
}

ostrax_subprocess_entry *tst_DriverPeers::start(const char *driver, const char *device)
{
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = nullptr;
    if (ostrax_start_subprocess(driver, &entry) != OSTRAX_OK)
        return nullptr;
    if (!m_client.waitFor([&](const Recorded &e) { return e.is(EventKind::Define, device, "CONNECTION"); }, 10000,
                          nullptr, begin))
        return nullptr;
    return entry;
}

void tst_DriverPeers::setSwitch(const char *device, const char *property, const char *item)
{
    const char *items[] = {item};
    const bool on[] = {true};
    QCOMPARE(ostrax_change_switch_property(m_client.client(), device, property, 1, items, on), OSTRAX_OK);
}

void tst_DriverPeers::runsTelescopeSimulator()
{
    const char *device = "Telescope Simulator";
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start("indi_simulator_telescope", device);
    QVERIFY(entry);
    QVERIFY(ostrax_subprocess_started(entry));
    Recorded connection;
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return e.is(EventKind::Define, device, "CONNECTION"); }, 1000,
                             &connection, begin));
    QCOMPARE(connection.deviceVersion, uint32_t(OSTRAX_VERSION_INDI));
    QCOMPARE(connection.rule, OSTRAX_RULE_ONE_OF_MANY);
    QVERIFY(!connection.on("CONNECT"));

    ostrax_subprocess_entry *again = nullptr;
    QCOMPARE(ostrax_start_subprocess("indi_simulator_telescope", &again), OSTRAX_ALREADY_EXISTS);
    QCOMPARE(again, entry);

    setSwitch(device, "CONNECTION", "CONNECT");
    Recorded connected;
    QVERIFY(m_client.waitFor([&](const Recorded &e) {
        return e.is(EventKind::Update, device, "CONNECTION") && e.state == OSTRAX_STATE_OK && e.on("CONNECT");
    }, 10000, &connected, begin));
    // The driver's own words, as a message or with a property.
    QVERIFY(m_client.waitFor([&](const Recorded &e) {
        return e.device == device && e.message.find("Telescope simulator is online.") != std::string::npos;
    }, 10000, nullptr, begin));
    // Defined on connect: the driver answered and its new properties reached us.
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return e.is(EventKind::Define, device, "EQUATORIAL_EOD_COORD"); },
                             10000, nullptr, begin));
    // What it writes on stderr lands in the log with its name.
    QVERIFY(LogCapture::waitFor("indi_simulator_telescope: HaAxis"));

    const pid_t pid = entry->pid;
    const size_t kill = m_client.mark();
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed()))); // it exits on EOF
    QVERIFY(!ostrax_subprocess_started(entry));
    QVERIFY(::kill(pid, 0) != 0);
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return isDeviceDelete(e, device); }, 2000, nullptr, kill));
}

void tst_DriverPeers::runsCcdSimulatorWithBlobs()
{
    const char *device = "CCD Simulator";
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start("indi_simulator_ccd", device);
    QVERIFY(entry);
    setSwitch(device, "CONNECTION", "CONNECT");
    Recorded image;
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return e.is(EventKind::Define, device, "CCD1"); }, 10000, &image,
                             begin));
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return e.is(EventKind::Define, device, "CCD_EXPOSURE"); }, 10000,
                             nullptr, begin));
    // A legacy device: the application asks for inline delivery with mode 0.
    QCOMPARE(ostrax_enable_blob(m_client.client(), image.record, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    const char *items[] = {"CCD_EXPOSURE_VALUE"};
    const double seconds[] = {0.1};
    // Three frames in a row: the driver sends the next only after we answered its ping.
    for (int shot = 0; shot < 3; ++shot) {
        const size_t before = m_client.mark();
        QCOMPARE(ostrax_change_number_property(m_client.client(), device, "CCD_EXPOSURE", 1, items, seconds), OSTRAX_OK);
        Recorded frame;
        QVERIFY2(m_client.waitFor([&](const Recorded &e) {
            return e.is(EventKind::Update, device, "CCD1") && !e.blob("CCD1").empty();
        }, 15000, &frame, before),
                 qPrintable(QString("frame %1").arg(shot)));
        QVERIFY(QByteArray::fromStdString(frame.blob("CCD1")).startsWith("SIMPLE  ="));
        QCOMPARE(frame.format("CCD1"), std::string(".fits"));
    }

    // Killed from outside: the devices go, and the driver comes back by itself.
    const pid_t first = entry->pid;
    const size_t crash = m_client.mark();
    QCOMPARE(::kill(first, SIGKILL), 0);
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return isDeviceDelete(e, device); }, 5000, nullptr, crash));
    QVERIFY(m_client.waitFor([&](const Recorded &e) { return e.is(EventKind::Define, device, "CONNECTION"); }, 10000,
                             nullptr, crash));
    QCOMPARE(entry->restarts, 1);
    QVERIFY(entry->pid != first);
    QVERIFY(ostrax_subprocess_started(entry));
    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    QVERIFY(!ostrax_subprocess_started(entry));
}

QTEST_APPLESS_MAIN(tst_DriverPeers)
#include "tst_DriverPeers.moc"
