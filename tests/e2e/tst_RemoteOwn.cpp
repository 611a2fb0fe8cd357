// tst_RemoteOwn.cpp: our framework mirroring another instance of itself. The other
// instance is ostrax_test_server, a process serving one in-process device that
// echoes every change; this process connects to it as the application would. Checks
// the round trip of every kind of value, a BLOB both ways, and the master token:
// with one set on the server, changes through the mirror are refused until this
// side presents the same token.
#include "RemoteTestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

using namespace testsupport;

namespace {

// ostrax_test_server in its own process group; stops when its stdin closes.
class OwnServer
{
public:
    ~OwnServer() { stop(); }

    bool start(const QStringList &arguments = {})
    {
        m_process.setProgram(QStringLiteral(OSTRAX_BINARY_DIR "/bin/ostrax_test_server"));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        m_process.start();
        if (!m_process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < 10000)
            m_process.waitForReadyRead(100);
        const QByteArray line = m_process.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return false;
        m_port = line.mid(5).toInt();
        return m_port > 0;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            ::kill(-pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(3000);
        }
    }
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace

class tst_RemoteOwn : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void mirrorsAnotherInstance();
    void carriesBlobsBothWays();
    void tokenLocksChangesUntilPresented();

private:
    bool connectTo(const QStringList &arguments = {});
    std::string device() const { return "Test Device @ 127.0.0.1:" + std::to_string(m_server.port()); }
    // Asks VALUE.X = value and waits for the echo.
    bool valueEchoed(double value, std::chrono::milliseconds timeout = 10000ms);

    OwnServer m_server;
    RecordingClient m_client;
    ostrax_server_entry *m_entry = nullptr;
};

void tst_RemoteOwn::initTestCase()
{
    LogCapture::install();
    ostrax_set_log_level(OSTRAX_LOG_INFO);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
}

void tst_RemoteOwn::cleanup()
{
    if (m_entry)
        ostrax_disconnect_server(m_entry);
    m_entry = nullptr;
    m_server.stop();
    ostrax_set_master_token(0);
    m_client.clear();
}

void tst_RemoteOwn::cleanupTestCase()
{
    QVERIFY(m_client.detachAndWait());
}

bool tst_RemoteOwn::connectTo(const QStringList &arguments)
{
    if (!m_server.start(arguments))
        return false;
    if (ostrax_connect_server(nullptr, "127.0.0.1", m_server.port(), &m_entry) != OSTRAX_OK)
        return false;
    return m_client.waitFor(EventKind::Define, device(), "DATA");
}

bool tst_RemoteOwn::valueEchoed(double value, std::chrono::milliseconds timeout)
{
    const char *items[] = {"X"};
    const double values[] = {value};
    if (ostrax_change_number_property(m_client.client(), device().c_str(), "VALUE", 1, items, values) != OSTRAX_OK)
        return false;
    return m_client.waitFor([&](const Recorded &s) {
        return s.kind == EventKind::Update && s.device == device() && s.name == "VALUE" && s.state == OSTRAX_STATE_OK
               && s.numbers == std::vector<double>{value};
    }, timeout);
}

void tst_RemoteOwn::mirrorsAnotherInstance()
{
    QVERIFY(connectTo());
    const std::string mirrored = device();
    Recorded greeting;
    QVERIFY(m_client.last(EventKind::Define, mirrored, "GREETING", greeting));
    QVERIFY(greeting.deviceIsRemote);
    // Reached over INDI XML 1.7, so the application treats it as a legacy device.
    QCOMPARE(greeting.deviceVersion, uint32_t(OSTRAX_VERSION_INDI));
    QCOMPARE(greeting.texts, std::vector<std::string>{"hello"});
    QCOMPARE(std::string(greeting.record->label), std::string("Greeting"));
    QCOMPARE(greeting.record->perm, OSTRAX_PERM_RW);

    QVERIFY(valueEchoed(42.125));
    QVERIFY(valueEchoed(-7.5e-3));

    const char *texts[] = {"TEXT"};
    const char *words[] = {"Grüße <&> \"quoted\""};
    QCOMPARE(ostrax_change_text_property(m_client.client(), mirrored.c_str(), "GREETING", 1, texts, words), OSTRAX_OK);
    QVERIFY(m_client.waitFor([&](const Recorded &s) {
        return s.kind == EventKind::Update && s.name == "GREETING" && s.texts == std::vector<std::string>{words[0]};
    }));

    const char *switches[] = {"ON"};
    const bool on[] = {true};
    QCOMPARE(ostrax_change_switch_property(m_client.client(), mirrored.c_str(), "POWER", 1, switches, on), OSTRAX_OK);
    QVERIFY(m_client.waitFor([&](const Recorded &s) {
        return s.kind == EventKind::Update && s.name == "POWER" && s.switches == std::vector<bool>{true, false};
    }));

    QCOMPARE(ostrax_disconnect_server(m_entry), OSTRAX_OK);
    m_entry = nullptr;
    QVERIFY(m_client.waitFor([&](const Recorded &s) {
        return s.kind == EventKind::Delete && s.device == mirrored && s.name.empty();
    }));
}

void tst_RemoteOwn::carriesBlobsBothWays()
{
    QVERIFY(connectTo());
    const std::string mirrored = device();
    ostrax_property *data = m_client.record(mirrored, "DATA");
    QVERIFY(data);
    QCOMPARE(ostrax_enable_blob(m_client.client(), data, OSTRAX_BLOB_ALSO), OSTRAX_OK);

    // Every byte value, in a frame large enough to cross many reads and pieces.
    std::string frame(3 * 1024 * 1024 + 17, '\0');
    QRandomGenerator random(12345);
    for (char &byte : frame)
        byte = char(random.bounded(256));
    const char *items[] = {"FRAME"};
    void *values[] = {frame.data()};
    const uint64_t sizes[] = {frame.size()};
    const char *formats[] = {".raw"};
    const char *urls[] = {""};
    // The mode travels upstream asynchronously; ask until the echo comes back with it.
    QVERIFY(waitUntil([&] {
        ostrax_change_blob_property(m_client.client(), mirrored.c_str(), "DATA", 1, items, values, sizes, formats, urls);
        return m_client.waitFor([&](const Recorded &s) {
            return s.kind == EventKind::Update && s.name == "DATA" && s.blobs.size() == 1 && !s.blobs[0].empty();
        }, 2000ms);
    }, 10000ms));
    Recorded echo;
    QVERIFY(m_client.last(EventKind::Update, mirrored, "DATA", echo));
    QCOMPARE(echo.blobs[0].size(), frame.size());
    QVERIFY(echo.blobs[0] == frame);
    QCOMPARE(std::string(data->items[0].blob.format), std::string(".raw"));
}

void tst_RemoteOwn::tokenLocksChangesUntilPresented()
{
    QVERIFY(connectTo({QStringLiteral("--token"), QStringLiteral("987654321")}));
    const std::string mirrored = device();
    auto refusals = [&] {
        size_t n = 0;
        for (const Recorded &s : m_client.events())
            n += s.kind == EventKind::Message && s.device == mirrored && s.message.find("refused") != std::string::npos;
        return n;
    };
    auto refused = [&](size_t atLeast) { return waitUntil([&] { return refusals() >= atLeast; }); };

    // Reading is open; writing is not, without the token or with another one.
    QVERIFY(!valueEchoed(5, 1500ms));
    QVERIFY(refused(1));
    ostrax_set_master_token(123);
    QVERIFY(!valueEchoed(6, 1500ms));
    QVERIFY(refused(2));

    ostrax_set_master_token(987654321);
    QVERIFY(valueEchoed(7));
}

QTEST_GUILESS_MAIN(tst_RemoteOwn)
#include "tst_RemoteOwn.moc"
