// The local server against real INDI peers from Debian's indi-bin, on loopback:
// indi_getprop reads our definitions and values, indi_setprop changes reach the
// device and come back, indi_eval sees pushed updates, an indiserver chained to us
// relays properties, changes, enableBLOB and BLOBs, a restart on the same port works
// while a child process runs, and the master token locks indi_setprop out.
#include "ServerTestSupport.h"
#include "WireTestSupport.h"

#include <ostrax/ostrax.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace testsupport;
using namespace wiretest;

namespace {

constexpr int kPeerTimeoutMs = 10000;

struct PeerRun
{
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
    QStringList lines() const { return out.split('\n', Qt::SkipEmptyParts); }
};

// A peer program in its own process group, so that nothing it starts outlives it.
class Peer
{
public:
    Peer(const QString &program, const QStringList &arguments, const QString &workingDirectory = {})
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    }
    ~Peer() { kill(); }

    void setHome(const QString &home)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home);
        m_process.setProcessEnvironment(environment);
    }
    bool start() { m_process.start(); return m_process.waitForStarted(5000); }
    bool running() { return m_process.state() == QProcess::Running; }
    PeerRun finish(int timeoutMs = kPeerTimeoutMs)
    {
        PeerRun run;
        run.finished = m_process.waitForFinished(timeoutMs);
        if (!run.finished)
            kill();
        run.exitCode = m_process.exitCode();
        run.out = QString::fromUtf8(m_process.readAllStandardOutput());
        run.err = QString::fromUtf8(m_process.readAllStandardError());
        return run;
    }
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(-pid_t(m_process.processId()), SIGKILL);
        m_process.waitForFinished(3000);
    }
    QString errorOutput() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
};

PeerRun runPeer(const QString &program, const QStringList &arguments, const QString &workingDirectory = {})
{
    Peer peer(program, arguments, workingDirectory);
    if (!peer.start())
        return {};
    return peer.finish();
}

// An indiserver with its own socket path and HOME, listening on a free port.
class IndiServer
{
public:
    bool start(const QStringList &drivers)
    {
        if (!m_dir.isValid() || !QDir().mkpath(m_dir.path() + "/home"))
            return false;
        m_port = freePort();
        QStringList arguments{"-v", "-p", QString::number(m_port), "-u", m_dir.path() + "/indiserver.sock"};
        m_peer = std::make_unique<Peer>("indiserver", arguments + drivers);
        m_peer->setHome(m_dir.path() + "/home");
        if (!m_peer->start())
            return false;
        RawClient probe;
        return waitUntil([&] { return probe.connectTo(m_port); }, 10000ms);
    }
    int port() const { return m_port; }
    QString log() { return m_peer ? m_peer->errorOutput() : QString(); }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Peer> m_peer;
    int m_port = 0;
};

QStringList testLines(const PeerRun &run)
{
    QStringList lines;
    for (const QString &line : run.lines()) {
        if (line.startsWith("Test."))
            lines << line;
    }
    return lines;
}

const QStringList kAllValues{
    "Test.TEXT.T=Tom & \"Jerry\" <ok>", "Test.TEXT.U=Zürich", "Test.NUM.X=12.5", "Test.NUM.Y=0.125",
    "Test.SW.A=On", "Test.SW.B=Off", "Test.LIGHT.L=Alert",
};

// Descriptors a child inherited from us that it must not have: sockets and eventfds.
QStringList leakedDescriptors(pid_t child)
{
    QStringList leaked;
    QDir fds(QString("/proc/%1/fd").arg(child));
    for (const QString &entry : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        if (entry.toInt() <= 2)
            continue;
        QString target;
        QByteArray raw(4096, 0);
        ssize_t length = ::readlink(fds.filePath(entry).toLocal8Bit().constData(), raw.data(), raw.size() - 1);
        if (length > 0)
            target = QString::fromLocal8Bit(raw.left(length));
        if (target.startsWith("socket:") || target.contains("eventfd"))
            leaked << entry + " -> " + target;
    }
    return leaked;
}

} // namespace

class tst_ServerPeers : public QObject
{
    Q_OBJECT

private:
    EachKindDevice m_device;
    ServerRunner m_server;
    QTemporaryDir m_work;

    void resetDevice()
    {
        m_device.setNumbers(12.5, 0.125);
        m_device.setText(EachKindDevice::kText);
        m_device.setSwitch(0);
    }

    // indi_getprop against port; its BLOB files land in m_work.
    PeerRun getprop(int port, QStringList queries)
    {
        return runPeer("indi_getprop", QStringList{"-p", QString::number(port), "-t", "2"} + queries, m_work.path());
    }

private slots:
    void initTestCase()
    {
        for (const char *peer : {"indiserver", "indi_getprop", "indi_setprop", "indi_eval"}) {
            if (QStandardPaths::findExecutable(peer).isEmpty())
                QSKIP("indi-bin is not installed");
        }
        QVERIFY(m_work.isValid());
        LogCapture::install();
        QCOMPARE(ostrax_start(), OSTRAX_OK);
        QVERIFY(m_device.attach());
        QVERIFY(waitUntil([&] { return m_device.attachThread() != std::thread::id(); }));
        QVERIFY(m_server.start(-1));
    }

    void cleanupTestCase() { QCOMPARE(m_server.stop(), int(OSTRAX_OK)); }

    void init()
    {
        ostrax_set_log_level(OSTRAX_LOG_TRAFFIC);
        LogCapture::clear();
    }

    void cleanup() { resetDevice(); }

    // indi_getprop lists every kind with its exact value, also when this process
    // runs under a comma-decimal locale, and filters by device and property.
    void getpropListsDefinitionsAndValues_data()
    {
        QTest::addColumn<QByteArray>("locale");
        QTest::newRow("C") << QByteArray("C");
        QTest::newRow("comma decimal") << QByteArray("de_DE.UTF-8");
    }

    void getpropListsDefinitionsAndValues()
    {
        QFETCH(QByteArray, locale);
        if (!std::setlocale(LC_NUMERIC, locale.constData()))
            QSKIP("locale not installed");
        PeerRun all = getprop(m_server.port(), {});
        PeerRun numbers = getprop(m_server.port(), {"Test.NUM.*"});
        PeerRun attributes = getprop(m_server.port(), {"Test.TEXT._LABEL", "Test.TEXT._GROUP", "Test.TEXT._PERM",
                                                       "Test.TEXT._STATE", "Test.SW._PERM", "Test.LIGHT._STATE"});
        std::setlocale(LC_NUMERIC, "C");
        QVERIFY2(all.finished && all.exitCode == 0, qPrintable(all.err));
        QCOMPARE(testLines(all), kAllValues);
        QCOMPARE(testLines(numbers), QStringList({"Test.NUM.X=12.5", "Test.NUM.Y=0.125"}));
        QCOMPARE(testLines(attributes), QStringList({"Test.TEXT._LABEL=Text", "Test.TEXT._GROUP=Main",
                                                     "Test.TEXT._PERM=rw", "Test.TEXT._STATE=Ok",
                                                     "Test.SW._PERM=rw", "Test.LIGHT._STATE=Idle"}));
    }

    // The fifth kind: indi_getprop asks for the BLOB and saves what we push.
    void getpropReceivesBlobs()
    {
        QFile::remove(m_work.filePath("Test.BLOB.B.fits"));
        Peer peer("indi_getprop", {"-p", QString::number(m_server.port()), "-t", "3", "Test.BLOB.B"}, m_work.path());
        QVERIFY(peer.start());
        QVERIFY2(LogCapture::waitFor("enableBLOB Test.BLOB Also"), LogCapture::text().c_str());
        QByteArray frame(300000, Qt::Uninitialized);
        for (char &byte : frame)
            byte = char(QRandomGenerator::global()->bounded(256));
        frame.replace(0, 6, "SIMPLE");
        m_device.sendBlob(frame.toStdString(), ".fits");
        PeerRun run = peer.finish();
        QVERIFY2(run.finished, qPrintable(run.err));
        QFile saved(m_work.filePath("Test.BLOB.B.fits"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), frame);
    }

    // indi_setprop changes reach the device's change callback on its own thread, in
    // the forms the tool sends, and the device's update comes back out.
    void setpropChangesReachTheDevice_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("sexagesimal number") << QStringList{"Test.NUM.X=-33:15:36"} << "X=-33.26" << "Test.NUM.*"
                                            << QStringList{"Test.NUM.X=-33.26", "Test.NUM.Y=0.125"};
        QTest::newRow("two numbers") << QStringList{"Test.NUM.X;Y=10.5;0.25"} << "X=10.5 Y=0.25" << "Test.NUM.*"
                                     << QStringList{"Test.NUM.X=10.5", "Test.NUM.Y=0.25"};
        QTest::newRow("switch, typed, unchecked") << QStringList{"-s", "Test.SW.B=On"} << "B=1" << "Test.SW.*"
                                                  << QStringList{"Test.SW.A=Off", "Test.SW.B=On"};
        // indi_setprop writes text unescaped, so only plain text survives the trip.
        QTest::newRow("text") << QStringList{"Test.TEXT.T=Grüße aus Köln"} << "T=Grüße aus Köln" << "Test.TEXT.T"
                              << QStringList{"Test.TEXT.T=Grüße aus Köln"};
    }

    void setpropChangesReachTheDevice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, received);
        QFETCH(QString, query);
        QFETCH(QStringList, after);
        size_t before = m_device.changeCount();
        PeerRun run = runPeer("indi_setprop", QStringList{"-p", QString::number(m_server.port())} + arguments);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.err));
        QVERIFY(m_device.waitForChanges(before + 1));
        TestDevice::Change change = m_device.changes().back();
        QCOMPARE(change.thread, m_device.attachThread());
        QVERIFY(change.clientIsRemote);
        QStringList parts;
        for (size_t i = 0; i < change.items.size(); ++i) {
            QString value = !change.numbers.empty()    ? QString::number(change.numbers[i], 'g', 12)
                            : !change.switches.empty() ? QString::number(change.switches[i])
                                                       : QString::fromStdString(change.texts[i]);
            parts << QString::fromStdString(change.items[i]) + "=" + value;
        }
        QCOMPARE(parts.join(' '), received);
        QCOMPARE(testLines(getprop(m_server.port(), {query})), after);
    }

    // indi_eval waits for a value that only a pushed update brings.
    void evalSeesPushedUpdates()
    {
        Peer eval("indi_eval", {"-p", QString::number(m_server.port()), "-w", "-t", "8", "\"Test.NUM.X\"==5"});
        QVERIFY(eval.start());
        // Its definition went out first (with 12.5), so what follows is a push.
        QVERIFY2(LogCapture::waitFor("defNumberVector Test.NUM"), LogCapture::text().c_str());
        QVERIFY(eval.running());
        m_device.setNumber(5);
        PeerRun run = eval.finish();
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.out + run.err));
        QVERIFY(LogCapture::count("setNumberVector Test.NUM") >= 1);
    }

    // indiserver takes our server as the upstream of device "Test": its clients
    // read, change, and receive BLOBs through it, and their enableBLOB reaches us.
    void chainedIndiserverRelays()
    {
        IndiServer indiserver;
        QVERIFY(indiserver.start({QString("Test@127.0.0.1:%1").arg(m_server.port())}));
        QVERIFY2(waitUntil([] { return LogCapture::count("getProperties Test") > 0; }, 10000ms),
                 qPrintable(indiserver.log()));

        QCOMPARE(testLines(getprop(indiserver.port(), {"Test.*.*"})), kAllValues);

        size_t before = m_device.changeCount();
        PeerRun set = runPeer("indi_setprop", {"-p", QString::number(indiserver.port()), "Test.NUM.X=1:30"});
        QVERIFY2(set.finished && set.exitCode == 0, qPrintable(set.err));
        QVERIFY(m_device.waitForChanges(before + 1));
        QCOMPARE(m_device.changes().back().numbers.front(), 1.5);

        // A BLOB client of indiserver: its enableBLOB is forwarded to us, then a
        // frame of a few megabytes flows through both servers intact.
        RawClient client;
        QVERIFY(client.connectTo(indiserver.port()));
        LogCapture::clear();
        QVERIFY(client.send("<getProperties version=\"1.7\"/><enableBLOB device=\"Test\">Also</enableBLOB>"));
        QVERIFY(client.waitFor("</defBLOBVector>"));
        QVERIFY2(LogCapture::waitFor("enableBLOB Test Also"), LogCapture::text().c_str());
        QByteArray frame(3 << 20, Qt::Uninitialized);
        for (char &byte : frame)
            byte = char(QRandomGenerator::global()->bounded(256));
        m_device.sendBlob(frame.toStdString(), ".fits");
        QVERIFY2(client.waitFor("</setBLOBVector>", 10000ms), qPrintable(indiserver.log()));
        QList<WireElement> sets = elementsOf(client.text(), "setBLOBVector", "BLOB");
        QCOMPARE(sets.size(), 1);
        QCOMPARE(sets.first().item("B")->attributes.value("format"), QString(".fits"));
        QCOMPARE(QByteArray::fromBase64(sets.first().item("B")->text.toLatin1()), frame);
    }

    // Shutdown and a start on the same port while a child process runs: the child
    // inherited none of the server's descriptors, so the port is free at once. The
    // count handler follows indi_getprop's visit.
    void restartOnTheSamePortWhileAChildRuns()
    {
        // One server at a time: this test runs its own.
        QCOMPARE(m_server.stop(), int(OSTRAX_OK));
        auto restore = qScopeGuard([&] { QVERIFY(m_server.start(-1)); });
        ServerRunner server;
        QVERIFY(server.start(-1));
        int port = server.port();
        Peer visitor("indi_getprop", {"-p", QString::number(port), "-t", "2"}, m_work.path());
        QVERIFY(visitor.start());
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 1; }));

        // Spawned while the listener, a client connection and the eventfd are open.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t child = 0;
        char sleep[] = "sleep", seconds[] = "30";
        char *argv[] = {sleep, seconds, nullptr};
        QCOMPARE(posix_spawnp(&child, "sleep", nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
        auto reap = qScopeGuard([child] {
            ::kill(-child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        });
        QVERIFY(waitUntil([&] { return QFile::exists(QString("/proc/%1/fd").arg(child)); }));
        QCOMPARE(leakedDescriptors(child), QStringList());

        PeerRun visit = visitor.finish();
        QVERIFY(visit.finished);
        QCOMPARE(testLines(visit), kAllValues);
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 0; }));
        QCOMPARE(ServerRunner::countValues(), (std::vector<int32_t>{0, 1, 0}));

        QCOMPARE(server.stop(), int(OSTRAX_OK));
        ServerRunner again;
        QVERIFY2(again.start(port), LogCapture::text().c_str());
        QCOMPARE(again.port(), port);
        QCOMPARE(testLines(getprop(port, {"Test.NUM.*"})), QStringList({"Test.NUM.X=12.5", "Test.NUM.Y=0.125"}));
        QCOMPARE(again.stop(), int(OSTRAX_OK));
        QCOMPARE(ServerRunner::countValues(), (std::vector<int32_t>{0, 1, 0}));
    }

    // With a master token, indi_setprop (which cannot authenticate) is refused; a
    // raw client that sends <authenticate> gets through.
    void tokenLocksOutSetpropUntilAuthenticated()
    {
        ostrax_set_master_token(4242424242ull);
        auto open = qScopeGuard([] { ostrax_set_master_token(0); });
        size_t before = m_device.changeCount();
        PeerRun set = runPeer("indi_setprop", {"-p", QString::number(m_server.port()), "Test.NUM.X=7"});
        QVERIFY(set.finished);
        QVERIFY2(LogCapture::waitFor("change of Test.NUM refused"), LogCapture::text().c_str());
        QCOMPARE(m_device.changeCount(), before);
        // Reading stays open.
        QCOMPARE(testLines(getprop(m_server.port(), {"Test.NUM.X"})), QStringList({"Test.NUM.X=12.5"}));

        RawClient client;
        QVERIFY(client.connectTo(m_server.port()));
        QVERIFY(client.send("<authenticate token=\"4242424242\"/>\n<newNumberVector device=\"Test\" name=\"NUM\">"
                            "<oneNumber name=\"X\">7</oneNumber></newNumberVector>\n"));
        QVERIFY(m_device.waitForChanges(before + 1));
        QCOMPARE(m_device.changes().back().numbers.front(), 7.0);
        QCOMPARE(testLines(getprop(m_server.port(), {"Test.NUM.X"})), QStringList({"Test.NUM.X=7"}));
    }
};

QTEST_GUILESS_MAIN(tst_ServerPeers)
#include "tst_ServerPeers.moc"
