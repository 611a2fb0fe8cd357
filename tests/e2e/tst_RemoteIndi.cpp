// tst_RemoteIndi.cpp: our framework as a client of a real indiserver running the
// telescope and CCD simulators, on a loopback port of its own. An in-process client
// records what the mirror delivers: naming, versions, changes routed to the drivers,
// a FITS frame through the BLOB modes, and the server going away and coming back.
#include "RemoteTestSupport.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace testsupport;

namespace {

// An in-process device with one text property, so the local server has something
// of its own to serve.
ostrax_property *g_info = nullptr;

ostrax_result attachLocal(ostrax_device *device)
{
    g_info = ostrax_init_text_property(device->name, "INFO", "Main", "Info", OSTRAX_STATE_OK, OSTRAX_PERM_RO, 1);
    ostrax_init_text_item(&g_info->items[0], "TEXT", "Text", "%s", "here");
    return ostrax_define_property(device, g_info, nullptr);
}

ostrax_result enumerateLocal(ostrax_device *device, ostrax_client *, ostrax_property *request)
{
    if (g_info && ostrax_property_match(g_info, request))
        ostrax_define_property(device, g_info, nullptr);
    return OSTRAX_OK;
}

std::atomic<int32_t> g_servedPort{0};

void clientCount(int32_t)
{
    g_servedPort = ostrax_server_tcp_port;
}

} // namespace

class tst_RemoteIndi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void mirrorsIndiServer();
    void followsIndiServerRestarts();
    void localServerServesNoMirrors();

private:
    std::string device(const char *name) const { return std::string(name) + " @ " + m_server; }
    // Sets CONNECTION.CONNECT of the mirrored device and waits until it reports Ok.
    bool connectDevice(const char *name);
    // Starts an exposure and waits until the camera reports it finished (state Ok).
    bool expose(double seconds);

    IndiServer m_indi;
    int m_port = 0;
    std::string m_server;
    RecordingClient m_client;
    ostrax_server_entry *m_entry = nullptr;
};

void tst_RemoteIndi::initTestCase()
{
    if (!IndiServer::available())
        QSKIP("indiserver is not installed (indi-bin)");
    LogCapture::install();
    ostrax_set_log_level(OSTRAX_LOG_DEBUG);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
}

void tst_RemoteIndi::init()
{
    m_port = freePort();
    m_server = "127.0.0.1:" + std::to_string(m_port);
    QVERIFY(m_indi.start(m_port, {QStringLiteral("indi_simulator_telescope"), QStringLiteral("indi_simulator_ccd")}));
}

void tst_RemoteIndi::cleanup()
{
    if (m_entry)
        ostrax_disconnect_server(m_entry);
    m_entry = nullptr;
    m_indi.kill();
}

void tst_RemoteIndi::cleanupTestCase()
{
    QVERIFY(m_client.detachAndWait());
}

bool tst_RemoteIndi::connectDevice(const char *name)
{
    const std::string mirrored = device(name);
    if (!m_client.waitFor(EventKind::Define, mirrored, "CONNECTION"))
        return false;
    const char *items[] = {"CONNECT"};
    const bool on[] = {true};
    if (ostrax_change_switch_property(m_client.client(), mirrored.c_str(), "CONNECTION", 1, items, on) != OSTRAX_OK)
        return false;
    return m_client.waitFor([&](const Recorded &s) {
        return s.kind == EventKind::Update && s.device == mirrored && s.name == "CONNECTION"
               && s.state == OSTRAX_STATE_OK && s.switches == std::vector<bool>{true, false};
    });
}

bool tst_RemoteIndi::expose(double seconds)
{
    const std::string camera = device("CCD Simulator");
    const size_t before = m_client.count(EventKind::Update, camera, "CCD_EXPOSURE");
    const char *items[] = {"CCD_EXPOSURE_VALUE"};
    const double values[] = {seconds};
    if (ostrax_change_number_property(m_client.client(), camera.c_str(), "CCD_EXPOSURE", 1, items, values) != OSTRAX_OK)
        return false;
    return waitUntil([&] {
        std::vector<Recorded> seen = m_client.events();
        size_t updates = 0;
        for (const Recorded &s : seen) {
            if (s.kind == EventKind::Update && s.device == camera && s.name == "CCD_EXPOSURE" && ++updates > before
                && s.state == OSTRAX_STATE_OK)
                return true;
        }
        return false;
    }, 20s);
}

void tst_RemoteIndi::mirrorsIndiServer()
{
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", m_port, &m_entry), OSTRAX_OK);
    QVERIFY(m_entry && isConnected(m_entry));
    QCOMPARE(std::string(m_entry->name), m_server);

    // Named "<device> @ <host:port>", as INDI 1.7 devices.
    const std::string telescope = device("Telescope Simulator");
    const std::string camera = device("CCD Simulator");
    QVERIFY(m_client.waitFor(EventKind::Define, telescope, "CONNECTION"));
    Recorded connection;
    QVERIFY(m_client.last(EventKind::Define, telescope, "CONNECTION", connection));
    QVERIFY(connection.deviceIsRemote);
    QCOMPARE(connection.deviceVersion, uint32_t(OSTRAX_VERSION_INDI));
    // Every event about a device names the mirror (the client's own attach names none).
    QVERIFY(!m_client.any([](const Recorded &s) {
        return s.kind != EventKind::Attach && s.kind != EventKind::Detach && s.device.find(" @ ") == std::string::npos;
    }));

    // A change goes to the driver and its answer comes back as an update.
    QVERIFY(connectDevice("Telescope Simulator"));
    QVERIFY(connectDevice("CCD Simulator"));

    // With BLOBs enabled the way the application does for INDI devices (mode 0), an
    // exposure delivers a FITS frame.
    QVERIFY(m_client.waitFor(EventKind::Define, camera, "CCD1"));
    ostrax_property *frame = m_client.record(camera, "CCD1");
    QVERIFY(frame);
    QCOMPARE(ostrax_enable_blob(m_client.client(), frame, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QVERIFY(expose(0.1));
    QVERIFY(m_client.waitFor([&](const Recorded &s) {
        return s.kind == EventKind::Update && s.device == camera && s.name == "CCD1" && s.blobs.size() == 1
               && s.blobs[0].size() > 2880 && s.blobs[0].compare(0, 6, "SIMPLE") == 0;
    }));
    QCOMPARE(std::string(frame->items[0].blob.format), std::string(".fits"));

    // Mode NEVER: the exposure finishes, and no frame follows it.
    QCOMPARE(ostrax_enable_blob(m_client.client(), frame, OSTRAX_BLOB_NEVER), OSTRAX_OK);
    const size_t frames = m_client.count(EventKind::Update, camera, "CCD1");
    QVERIFY(expose(0.1));
    QTest::qWait(1000);
    QCOMPARE(m_client.count(EventKind::Update, camera, "CCD1"), frames);

    // Disconnecting deletes both mirrored devices as a whole.
    QCOMPARE(ostrax_disconnect_server(m_entry), OSTRAX_OK);
    QVERIFY(!isConnected(m_entry));
    for (const std::string &gone : {telescope, camera}) {
        QVERIFY(m_client.waitFor([&](const Recorded &s) {
            return s.kind == EventKind::Delete && s.device == gone && s.name.empty() && s.type == OSTRAX_TYPE_NONE;
        }));
    }
    m_entry = nullptr;
}

void tst_RemoteIndi::followsIndiServerRestarts()
{
    QCOMPARE(ostrax_connect_server("observatory", "127.0.0.1", m_port, &m_entry), OSTRAX_OK);
    QCOMPARE(std::string(m_entry->name), std::string("observatory"));
    m_server = "observatory";
    const std::string telescope = device("Telescope Simulator");
    const std::string camera = device("CCD Simulator");
    QVERIFY(m_client.waitFor(EventKind::Define, telescope, "CONNECTION"));
    QVERIFY(m_client.waitFor(EventKind::Define, camera, "CONNECTION"));

    m_indi.kill();
    for (const std::string &gone : {telescope, camera}) {
        QVERIFY(m_client.waitFor([&](const Recorded &s) {
            return s.kind == EventKind::Delete && s.device == gone && s.name.empty();
        }));
    }
    QVERIFY(waitUntil([&] { return !isConnected(m_entry); }));

    m_client.clear();
    QElapsedTimer restarted;
    QVERIFY(m_indi.start(m_port, {QStringLiteral("indi_simulator_telescope"), QStringLiteral("indi_simulator_ccd")}));
    restarted.start();
    QVERIFY(m_client.waitFor(EventKind::Define, telescope, "CONNECTION", 1, 12s));
    QVERIFY2(restarted.elapsed() < 8000, qPrintable(QString::number(restarted.elapsed())));
    QVERIFY(m_client.waitFor(EventKind::Define, camera, "CONNECTION"));
    QVERIFY(isConnected(m_entry));
    // The mirror works as before: a change reaches the restarted driver.
    QVERIFY(connectDevice("Telescope Simulator"));
}

// Two instances connected to each other would mirror each other's mirrors without
// end: the local server serves local devices only, never "... @ ..." ones.
void tst_RemoteIndi::localServerServesNoMirrors()
{
    const QString getprop = QStandardPaths::findExecutable(QStringLiteral("indi_getprop"));
    if (getprop.isEmpty())
        QSKIP("indi_getprop is not installed (indi-bin)");
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", m_port, &m_entry), OSTRAX_OK);
    QVERIFY(m_client.waitFor(EventKind::Define, device("Telescope Simulator"), "CONNECTION"));
    QVERIFY(m_client.waitFor(EventKind::Define, device("CCD Simulator"), "CONNECTION"));

    static ostrax_device local{};
    std::strcpy(local.name, "Local Device");
    local.version = OSTRAX_VERSION;
    local.attach = attachLocal;
    local.enumerate_properties = enumerateLocal;
    QCOMPARE(ostrax_attach_device(&local), OSTRAX_OK);
    QVERIFY(m_client.waitFor(EventKind::Define, "Local Device", "INFO"));

    ostrax_server_tcp_port = -1;
    std::thread server([] { ostrax_server_start(clientCount); });
    QVERIFY(waitUntil([] { return g_servedPort.load() > 0; }));

    QProcess peer;
    peer.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    peer.start(getprop, {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(g_servedPort.load()), QStringLiteral("-t"), QStringLiteral("3")});
    QVERIFY(peer.waitForFinished(15000));
    const QString served = QString::fromUtf8(peer.readAllStandardOutput());
    ostrax_server_shutdown();
    server.join();
    QCOMPARE(ostrax_detach_device(&local), OSTRAX_OK);

    QVERIFY2(served.contains(QLatin1String("Local Device.INFO.TEXT=here")), qPrintable(served));
    QVERIFY2(!served.contains(QLatin1String(" @ ")), qPrintable(served));
}

QTEST_GUILESS_MAIN(tst_RemoteIndi)
#include "tst_RemoteIndi.moc"
