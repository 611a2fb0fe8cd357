// The local server under many connections, on loopback: idle connections cost the
// served clients nothing and never lock them out, a connection that sends nothing at
// all after connecting is closed while a quiet client that spoke once stays, and
// connections beyond the limit are refused with one summary line instead of one line
// each. Built from the server's sources, so a test can shorten the silence timeout
// and lower the limit.
#include "LocalServer.h"
#include "ServerTestSupport.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace testsupport;

namespace {

std::vector<std::unique_ptr<RawClient>> connectMany(int port, int count)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<RawClient>();
        if (!client->connectTo(port))
            break;
        clients.push_back(std::move(client));
    }
    return clients;
}

// What indi_getprop prints for one property of the server on port. Started with
// posix_spawn rather than QProcess, whose fork ThreadSanitizer cannot follow.
std::string runGetprop(int port, const char *property)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const std::string portText = std::to_string(port);
    const char *argv[] = {"indi_getprop", "-h", "127.0.0.1", "-p", portText.c_str(), "-t", "5", property, nullptr};
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string printed;
    if (error == 0) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        char buffer[4096];
        pollfd readable{output[0], POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline && ::poll(&readable, 1, 200) >= 0) {
            if (!(readable.revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t got = ::read(output[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            printed.append(buffer, size_t(got));
        }
        ::kill(pid, SIGKILL); // gone by now, unless it hung
        ::waitpid(pid, nullptr, 0);
    } else {
        printed = std::string("cannot start indi_getprop: ") + std::strerror(error);
    }
    ::close(output[0]);
    return printed;
}

// Every line logged, in tests that log at OSTRAX_LOG_ERROR only.
size_t errorLines()
{
    return LogCapture::count("");
}

} // namespace

class tst_ServerConnections : public QObject
{
    Q_OBJECT

private:
    EachKindDevice m_device;

private slots:
    void initTestCase()
    {
        QVERIFY2(startFrameworkWith(m_device), LogCapture::text().c_str());
    }

    void init()
    {
        resetBetweenTests();
        ostrax::server::setSilentClientTimeout(0ms);
        ostrax::server::setConnectionLimit(0);
    }

    void idleConnectionsDoNotLockClientsOut()
    {
        ServerRunner server;
        QVERIFY(server.start(-1));
        QVERIFY2(LogCapture::count("clients)") == 1, LogCapture::text().c_str());
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
        LogCapture::clear();
        // Far more idle connections than the 128 that once filled the server.
        constexpr int kIdle = 400;
        auto idle = connectMany(server.port(), kIdle);
        QCOMPARE(int(idle.size()), kIdle);
        QVERIFY(waitUntil([&] { return ServerRunner::lastCount() == kIdle; }, 10000ms));

        // A raw client and a real INDI client are served beside them.
        RawClient speaker;
        QVERIFY(speaker.connectTo(server.port()));
        QVERIFY(speaker.send(kGetAll));
        QVERIFY(speaker.waitFor("</defBLOBVector>"));
        const std::string printed = runGetprop(server.port(), "Test.NUM.X");
        QVERIFY2(printed.rfind("Test.NUM.X=", 0) == 0, printed.c_str());

        // None of it was refused, nothing was logged in red, and every idle one is still
        // open (the silence timeout is ten seconds).
        QCOMPARE(errorLines(), size_t(0));
        QCOMPARE(LogCapture::count("refused"), size_t(0));
        for (const auto &client : idle)
            QVERIFY(!client->closed());
        idle.clear();
        speaker.disconnect();
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 0; }, 10000ms));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
    }

    void moreSpeakingClientsThanTheOldLimitAreAllServed()
    {
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
        ServerRunner server;
        QVERIFY(server.start(-1));
        constexpr int kClients = 200;
        auto clients = connectMany(server.port(), kClients);
        QCOMPARE(int(clients.size()), kClients);
        for (const auto &client : clients)
            QVERIFY(client->send(kGetAll));
        for (const auto &client : clients)
            QVERIFY(client->waitFor("</defBLOBVector>", 20000ms));
        // And each one keeps getting updates.
        m_device.setNumber(33);
        for (const auto &client : clients)
            QVERIFY(client->waitFor("<setNumberVector", 20000ms));
        QCOMPARE(errorLines(), size_t(0));
        clients.clear();
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 0; }, 20000ms));
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        m_device.setNumber(12.5);
    }

    void onlySilenceAfterConnectingIsClosed_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("completion"); // what makes it whole, sent afterwards
        QTest::addColumn<bool>("closedForSilence");
        QTest::newRow("nothing at all") << QByteArray() << QByteArray() << true;
        QTest::newRow("getProperties, then quiet") << QByteArray(kGetAll.c_str()) << QByteArray() << false;
        QTest::newRow("half an element, then quiet") << QByteArray("<getProp") << QByteArray("erties/>") << false;
        QTest::newRow("one space") << QByteArray(" ") << QByteArray() << false;
    }

    void onlySilenceAfterConnectingIsClosed()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, completion);
        QFETCH(bool, closedForSilence);
        constexpr auto kTimeout = 300ms;
        ostrax::server::setSilentClientTimeout(kTimeout);
        ServerRunner server;
        QVERIFY(server.start(-1));
        RawClient client;
        QVERIFY(client.connectTo(server.port()));
        if (!sent.isEmpty())
            QVERIFY(client.send(sent.toStdString()));
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 1; }));

        if (closedForSilence) {
            QVERIFY(client.waitClosed(5000ms));
            QVERIFY(LogCapture::waitFor("disconnected: sent nothing for 300 ms after connecting"));
            QVERIFY(waitUntil([] { return ServerRunner::lastCount() == 0; }));
        } else {
            // Several timeouts later it is still open and still answered.
            client.drain(4 * kTimeout);
            QVERIFY(!client.closed());
            QVERIFY(client.send(completion.toStdString() + "<pingRequest uid=\"still\"/>"));
            QVERIFY(client.waitFor("<pingReply uid=\"still\"/>"));
            QCOMPARE(LogCapture::count("sent nothing"), size_t(0));
            QCOMPARE(ServerRunner::lastCount(), 1);
        }
        QCOMPARE(server.stop(), int(OSTRAX_OK));
    }

    void refusalsBeyondTheLimitAreSummedUp()
    {
        constexpr int kLimit = 20;
        constexpr int kAttempts = 300;
        ostrax::server::setConnectionLimit(kLimit);
        ServerRunner server;
        QVERIFY(server.start(-1));
        QVERIFY(LogCapture::count("(up to 20 clients)") == 1);
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
        LogCapture::clear();
        auto clients = connectMany(server.port(), kAttempts);
        QCOMPARE(int(clients.size()), kAttempts);
        // The first kLimit are kept; every later one is closed at once.
        for (int i = kLimit; i < kAttempts; ++i)
            QVERIFY2(clients[size_t(i)]->waitClosed(5000ms), qPrintable(QString::number(i)));
        for (int i = 0; i < kLimit; ++i)
            QVERIFY(!clients[size_t(i)]->closed());
        QCOMPARE(ServerRunner::lastCount(), kLimit);
        // One line says why; the rest are only counted.
        QCOMPARE(LogCapture::count("refused: 20 clients are connected already"), size_t(1));
        QCOMPARE(errorLines(), size_t(1));

        // A place that frees up is taken again.
        clients[0]->disconnect();
        QVERIFY(waitUntil([] { return ServerRunner::lastCount() == kLimit - 1; }));
        RawClient late;
        QVERIFY(late.connectTo(server.port()));
        QVERIFY(late.send(kGetAll));
        QVERIFY(late.waitFor("</defBLOBVector>"));

        // The summary of the rest comes once the minute is over, or at the end.
        QCOMPARE(server.stop(), int(OSTRAX_OK));
        const std::string summary = "refused " + std::to_string(kAttempts - kLimit - 1) + " connections in the last minute";
        QVERIFY2(LogCapture::count(summary) == 1, LogCapture::text().c_str());
        QCOMPARE(errorLines(), size_t(2));
    }
};

QTEST_APPLESS_MAIN(tst_ServerConnections)
#include "tst_ServerConnections.moc"
