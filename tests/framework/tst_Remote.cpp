// tst_Remote.cpp: mirrors of remote servers against a scripted INDI peer on loopback.
// The peer is a real listening socket driven by the test: it sends INDI XML and
// parses what the mirror writes back, so the wire form of requests, BLOB modes,
// reconnection and tokens can be checked exactly. Each test function runs in its
// own process (the framework's singletons live as long as the process).
#include "RemoteTestSupport.h"

#include "Element.h"
#include "StreamParser.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>

using namespace testsupport;
using ostrax::xml::Element;
using ostrax::xml::ElementKind;

namespace {

// A listening socket that plays an INDI server, one connection at a time.
class FakePeer
{
public:
    // Port 0 lets the kernel choose a free port, which getsockname reads back. If bind or listen
    // fails, m_port stays 0 and listening() is false. backlog goes straight to listen(), and
    // connectTimeoutIsBounded passes 0.
    explicit FakePeer(const char *address = "127.0.0.1", int port = 0, int backlog = 8)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets an address:port still in TIME_WAIT be bound again, as when 7624 is
        // bound on several loopback addresses.
        int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &where.sin_addr);
        where.sin_port = htons(uint16_t(port));
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0
            || ::listen(m_listener, backlog) != 0)
            return;
        socklen_t length = sizeof where;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&where), &length);
        // The chosen port, in host byte order; it is non-zero only once bind and listen have
        // succeeded.
        m_port = ntohs(where.sin_port);
    }
    // Closes the accepted connection first, then the listener.
    ~FakePeer()
    {
        close();
        ::close(m_listener);
    }

    bool listening() const { return m_port != 0; }
    int port() const { return m_port; }

    // Takes the next connection (dropping the current one) within timeout.
    bool accept(std::chrono::milliseconds timeout = 10000ms)
    {
        // Drops any current connection before waiting, so the mirror sees a close for it.
        close();
        pollfd fds{m_listener, POLLIN, 0};
        if (::poll(&fds, 1, int(timeout.count())) != 1)
            return false;
        m_connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // A fresh parser, and a cleared received, for each connection, so nothing parsed on an
        // earlier connection leaks into this one.
        m_parser = std::make_unique<ostrax::xml::StreamParser>();
        received.clear();
        m_closedByMirror = false;
        // False if accept4 fails even though poll reported a pending connection.
        return m_connection >= 0;
    }

    // Whether a new connection waits to be accepted within timeout; the current
    // one stays open.
    bool incoming(std::chrono::milliseconds timeout)
    {
        // Polls the listener without accepting, so it shows whether a second connection has been
        // attempted.
        pollfd fds{m_listener, POLLIN, 0};
        return ::poll(&fds, 1, int(timeout.count())) == 1;
    }

    void send(const std::string &text)
    {
        size_t done = 0;
        while (done < text.size()) {
            // Loops over partial sends. MSG_NOSIGNAL turns a send on a closed socket into an error
            // return instead of SIGPIPE, and on any error the rest is silently abandoned.
            ssize_t n = ::send(m_connection, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    }

    // Closes only the accepted connection; the listener stays open, so the mirror can reconnect to
    // the same port.
    void close()
    {
        if (m_connection >= 0)
            ::close(m_connection);
        m_connection = -1;
    }

    // Reads until some element received on this connection matches, within timeout.
    bool waitFor(const std::function<bool(const Element &)> &match, std::chrono::milliseconds timeout = 5000ms)
    {
        // Checks elements already received before reading more, so a match read during an earlier
        // wait also counts. False once the deadline passes or a read fails, for example after the
        // mirror closes.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const Element &element : received) {
                if (match(element))
                    return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(left))
                return false;
        }
    }
    // Counts only what has already been read; callers drain() first when they need the latest
    // traffic.
    size_t count(const std::function<bool(const Element &)> &match) const
    {
        size_t n = 0;
        for (const Element &element : received)
            n += match(element);
        return n;
    }
    // Reads what arrives for a while (to check that something does not come).
    void drain(std::chrono::milliseconds period)
    {
        // Returns early if the connection is closed or gone, otherwise after period has elapsed.
        auto deadline = std::chrono::steady_clock::now() + period;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(left))
                return;
        }
    }
    // Whether the mirror closes this connection within timeout.
    bool waitClosed(std::chrono::milliseconds timeout = 5000ms)
    {
        // m_closedByMirror is set only by readSome, when recv reports end of stream or an error,
        // so this keeps reading until then or until the deadline.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_closedByMirror) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            readSome(left);
        }
        return true;
    }

    // Every element parsed on the current connection, in arrival order; accept() clears it.
    std::vector<Element> received;

private:
    // Returns false with no connection, after the mirror has closed, or when nothing is readable
    // within timeout.
    bool readSome(std::chrono::milliseconds timeout)
    {
        if (m_connection < 0 || m_closedByMirror)
            return false;
        pollfd fds{m_connection, POLLIN, 0};
        // At least 1 ms, so a deadline that has just passed still gets one short poll.
        if (::poll(&fds, 1, int(std::max<long>(timeout.count(), 1))) != 1)
            return false;
        char buffer[65536];
        ssize_t n = ::recv(m_connection, buffer, sizeof buffer, 0);
        // End of stream or an error both count as closed by the mirror; later reads return false
        // at once.
        if (n <= 0) {
            m_closedByMirror = true;
            return false;
        }
        std::string_view input(buffer, size_t(n));
        // Keeps every complete element in this read and stops at the first parser step that is not
        // one.
        for (;;) {
            Element element;
            auto step = m_parser->parse(input, element);
            if (step != ostrax::xml::ParseStep::Element)
                break;
            received.push_back(std::move(element));
        }
        return true;
    }

    // The socket accept() waits on; it stays open for the whole life of the peer.
    int m_listener = -1;
    int m_port = 0;
    // -1 while no connection is accepted.
    int m_connection = -1;
    bool m_closedByMirror = false;
    std::unique_ptr<ostrax::xml::StreamParser> m_parser;
};

// A thread standing in for the application's main thread: callbacks hop to it and
// wait, while it runs its own work between the hops.
class FakeMainThread
{
public:
    // Sets m_stopping and wakes all waiters, so any callback blocked in runSync() returns, and
    // only then joins the thread.
    ~FakeMainThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // From a callback: runs nothing, but waits until the main thread has served it.
    void runSync()
    {
        // Each call takes the next ticket and waits until m_served reaches it. If callbacks hold
        // tickets 1 and 2, one serve() sets m_served to 2 and releases both.
        std::unique_lock lock(m_mutex);
        // After the work has finished, or during destruction, callbacks return at once instead of
        // waiting for a serve() that will not come.
        if (m_stopping)
            return;
        uint64_t ticket = ++m_requested;
        m_wake.notify_all();
        m_wake.wait(lock, [&] { return m_served >= ticket || m_stopping; });
    }
    // Starts work on the main thread; between its steps it calls serve().
    void run(std::function<void(FakeMainThread &)> work)
    {
        // Once work returns, m_finished and m_stopping are both set, so waitFinished() sees the
        // end and later runSync() calls do not block.
        m_thread = std::thread([this, work] {
            work(*this);
            std::lock_guard lock(m_mutex);
            m_finished = true;
            m_stopping = true;
            m_wake.notify_all();
        });
    }
    // Releases every runSync() call that has taken a ticket by now.
    void serve()
    {
        std::lock_guard lock(m_mutex);
        m_served = m_requested;
        m_wake.notify_all();
    }
    // Joins only after the work has finished; on timeout it returns false without joining.
    bool waitFinished(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_wake.wait_for(lock, timeout, [&] { return m_finished; }))
            return false;
        lock.unlock();
        m_thread.join();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // m_requested counts the tickets handed out by runSync(); m_served is the highest ticket
    // released by serve().
    uint64_t m_requested = 0;
    uint64_t m_served = 0;
    bool m_stopping = false;
    bool m_finished = false;
    std::thread m_thread;
};

// A server that sends every new connection a burst of definitions and updates.
class BurstServer
{
public:
    // A backlog of 64 lets many reconnects queue. The accept loop polls in 50 ms steps, so m_stop
    // is checked between them.
    BurstServer() : m_peer("127.0.0.1", 0, 64)
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                if (!m_peer.accept(50ms))
                    continue;
                std::string burst;
                // Fifty definitions, each followed by an update to it: 100 elements in one send.
                for (int i = 0; i < 50; ++i) {
                    burst += "<defNumberVector device=\"Burst\" name=\"N" + std::to_string(i)
                             + "\" state=\"Idle\" perm=\"rw\"><defNumber name=\"X\" format=\"%g\" min=\"0\" "
                               "max=\"1\" step=\"0\">0</defNumber></defNumberVector>\n";
                    burst += "<setNumberVector device=\"Burst\" name=\"N" + std::to_string(i)
                             + "\"><oneNumber name=\"X\">1</oneNumber></setNumberVector>\n";
                }
                // Sent at once; the next accept() drops this connection, whatever is left unread.
                m_peer.send(burst);
            }
        });
    }
    ~BurstServer()
    {
        // The loop notices m_stop within one 50 ms accept timeout, so the join does not hang.
        m_stop = true;
        m_thread.join();
    }
    int port() const { return m_peer.port(); }

private:
    FakePeer m_peer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The RA value has newlines around it, and DEC is sexagesimal "-12:30:00";
// mirrorsWhatTheServerSends expects 1.5 and -12.5. STATUS has no perm attribute and INFO carries
// an entity. CCD1 belongs to a second device, CCD, and is the last definition sent.
const char *const kDefinitions =
    "<defNumberVector device=\"Mount\" name=\"COORD\" label=\"Coordinates\" group=\"Main\" state=\"Idle\" "
    "perm=\"rw\" timeout=\"60\" timestamp=\"2026-01-02T03:04:05\">"
    "<defNumber name=\"RA\" label=\"RA\" format=\"%010.6m\" min=\"0\" max=\"24\" step=\"0\">\n1.5\n</defNumber>"
    "<defNumber name=\"DEC\" label=\"Dec\" format=\"%g\" min=\"-90\" max=\"90\" step=\"0\">-12:30:00</defNumber>"
    "</defNumberVector>\n"
    "<defSwitchVector device=\"Mount\" name=\"CONNECTION\" label=\"Connection\" group=\"Main\" state=\"Idle\" "
    "perm=\"rw\" rule=\"OneOfMany\"><defSwitch name=\"CONNECT\">Off</defSwitch>"
    "<defSwitch name=\"DISCONNECT\">On</defSwitch></defSwitchVector>\n"
    "<defTextVector device=\"Mount\" name=\"INFO\" group=\"Main\" state=\"Ok\" perm=\"rw\">"
    "<defText name=\"NAME\">Sim &amp; Co</defText></defTextVector>\n"
    "<defLightVector device=\"Mount\" name=\"STATUS\" state=\"Idle\"><defLight name=\"OK\">Ok</defLight>"
    "</defLightVector>\n"
    "<defBLOBVector device=\"CCD\" name=\"CCD1\" label=\"Image\" group=\"Main\" state=\"Idle\" perm=\"rw\">"
    "<defBLOB name=\"CCD1\" label=\"Image\"/></defBLOBVector>\n";

// "SIMPLE" in base64.
const char *const kBlobUpdate = "<setBLOBVector device=\"CCD\" name=\"CCD1\" state=\"Ok\">"
                                "<oneBLOB name=\"CCD1\" size=\"6\" format=\".fits\" len=\"6\">\nU0lNUExF\n</oneBLOB>"
                                "</setBLOBVector>\n";

bool isGetProperties(const Element &e)
{
    // The mirror's opening request: protocol version 1.7 and no device, so it asks for every
    // device.
    return e.kind == ElementKind::GetProperties && e.version == "1.7" && e.device.empty();
}

std::function<bool(const Element &)> isEnableBlob(const std::string &device, const std::string &name,
                                                  ostrax_blob_mode mode)
{
    // Captures by value, so the matcher can outlive the arguments.
    return [=](const Element &e) {
        return e.kind == ElementKind::EnableBlob && e.device == device && e.name == name && e.blobMode == mode;
    };
}

bool isDeviceWideDelete(const Recorded &s, const std::string &device)
{
    // A delete for a whole device carries no property name and no type.
    return s.kind == EventKind::Delete && s.device == device && s.name.empty() && s.type == OSTRAX_TYPE_NONE;
}

} // namespace

class tst_Remote : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void refusesBadArguments();
    void connectFailsAtOnceWhenRefused();
    void connectTimeoutIsBounded();
    void namesTheServer_data();
    void namesTheServer();
    void mirrorsWhatTheServerSends();
    void forwardsRequestsWithoutTheSuffix();
    void forwardsTheUnionOfBlobModes();
    void reconnectsAfterLoss_data();
    void reconnectsAfterLoss();
    void disconnectStopsReconnecting();
    void countsReferencesAndNeverReusesEntries();
    void presentsTheMasterTokenBeforeRequests();
    void answersPingRequests();
    void mainThreadCallsNeverWaitForDelivery();
    void shutdownStopsConnections();

private:
    // Connects to peer (no name), attaches m_client, and sends the definitions.
    ostrax_server_entry *connectAndDefine(FakePeer &peer);
    std::string local(const std::string &device, const FakePeer &peer) const
    {
        // A mirrored device is named "<device> @ <server>". For an unnamed server on a port other
        // than the default, the server name is host:port, as namesTheServer checks.
        return device + " @ 127.0.0.1:" + std::to_string(peer.port());
    }

    // One client for all test functions; m_attached records whether it is attached, so cleanup()
    // detaches it exactly once.
    RecordingClient m_client;
    bool m_attached = false;
};

void tst_Remote::initTestCase()
{
    // Installed before the framework starts, with debug level, so messages such as "reconnecting
    // to" reach the capture.
    LogCapture::install();
    ostrax_set_log_level(OSTRAX_LOG_DEBUG);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
}

void tst_Remote::cleanup()
{
    // Each test function ends with the client detached, ready for the next one to attach it again.
    if (m_attached)
        QVERIFY(m_client.detachAndWait());
    m_attached = false;
}

ostrax_server_entry *tst_Remote::connectAndDefine(FakePeer &peer)
{
    // Attaches the shared client only when no earlier call or test has done so.
    if (!m_attached) {
        m_attached = ostrax_attach_client(m_client.client()) == OSTRAX_OK;
    }
    ostrax_server_entry *entry = nullptr;
    // The connect can return OSTRAX_OK before the peer accepts, because the listen backlog
    // completes the handshake.
    if (ostrax_connect_server(nullptr, "127.0.0.1", peer.port(), &entry) != OSTRAX_OK || !peer.accept())
        return nullptr;
    if (!peer.waitFor(isGetProperties))
        return nullptr;
    peer.send(kDefinitions);
    // CCD1 is the last definition in kDefinitions, so the wait covers the whole batch being sent.
    if (!m_client.waitFor(EventKind::Define, local("CCD", peer), "CCD1"))
        return nullptr;
    return entry;
}

void tst_Remote::refusesBadArguments()
{
    ostrax_server_entry *entry = nullptr;
    // A null or empty host, port 0, port 65536 and a null result pointer are each refused.
    QCOMPARE(ostrax_connect_server("rig", nullptr, 7624, &entry), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_connect_server("rig", "", 7624, &entry), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", 0, &entry), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", 65536, &entry), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", 7624, nullptr), OSTRAX_INVALID_ARGUMENT);
    // None of the refused calls wrote to entry.
    QVERIFY(entry == nullptr);
    QCOMPARE(ostrax_disconnect_server(nullptr), OSTRAX_INVALID_ARGUMENT);
    // A zeroed entry that connect never returned is not found.
    ostrax_server_entry foreign{};
    QCOMPARE(ostrax_disconnect_server(&foreign), OSTRAX_NOT_FOUND);
}

void tst_Remote::connectFailsAtOnceWhenRefused()
{
    const int port = freePort();
    ostrax_server_entry *entry = nullptr;
    QElapsedTimer timer;
    timer.start();
    // A refused connection fails with OSTRAX_IO_ERROR at once, not after a timeout, and is logged
    // with the address.
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", port, &entry), OSTRAX_IO_ERROR);
    QVERIFY(entry == nullptr);
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(LogCapture::contains("127.0.0.1:" + std::to_string(port) + ": can't connect"));
}

// A listener whose accept queue is full drops further SYNs, as a host that vanished
// from the network does: the connect must give up after 3 s, not after the kernel's
// two minutes of retries.
void tst_Remote::connectTimeoutIsBounded()
{
    FakePeer full("127.0.0.1", 0, 0);
    QVERIFY(full.listening());
    std::vector<int> fillers;
    // A non-blocking connect that has not become writable within 300 ms got no answer, which marks
    // the accept queue as full. Each filler stays open until the end, so the queue stays full.
    auto stuffed = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        where.sin_port = htons(uint16_t(full.port()));
        ::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where);
        fillers.push_back(fd);
        pollfd fds{fd, POLLOUT, 0};
        return ::poll(&fds, 1, 300) == 0; // this one got no answer: the queue is full
    };
    bool full_ = false;
    // Up to eight tries; some kernels answer beyond the queue, and the test is then skipped.
    for (int i = 0; i < 8 && !full_; ++i)
        full_ = stuffed();
    if (!full_)
        QSKIP("this kernel answers connects beyond the accept queue");

    ostrax_server_entry *entry = nullptr;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", full.port(), &entry), OSTRAX_TIMEOUT);
    const qint64 elapsed = timer.elapsed();
    QVERIFY(entry == nullptr);
    // The timeout must come after about 3 s, with slack on both sides for a slow machine.
    QVERIFY2(elapsed >= 2500 && elapsed < 6000, qPrintable(QString::number(elapsed)));
    for (int fd : fillers)
        ::close(fd);
}

void tst_Remote::namesTheServer_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("defaultPort");
    // The expected name is a pattern: %h and %p are replaced below with the host and port actually
    // used.
    QTest::addColumn<QByteArray>("expected"); // "%h" host, "%p" port

    QTest::newRow("a Bonjour name is kept") << QByteArray("Roof rig") << QByteArray("127.0.0.1") << false
                                            << QByteArray("Roof rig");
    QTest::newRow("host:port off the default port") << QByteArray() << QByteArray("127.0.0.1") << false
                                                    << QByteArray("%h:%p");
    QTest::newRow("a host name, resolved") << QByteArray() << QByteArray("localhost") << false
                                           << QByteArray("%h:%p");
    QTest::newRow("host alone on port 7624") << QByteArray() << QByteArray() << true
                                             << QByteArray("%h");
}

void tst_Remote::namesTheServer()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, address);
    QFETCH(bool, defaultPort);
    QFETCH(QByteArray, expected);

    // Port 7624 is bound on a loopback address of its own, so a server on 7624 of the
    // machine running the tests does not get in the way.
    std::string host = address.toStdString();
    std::unique_ptr<FakePeer> peer;
    if (defaultPort) {
        for (int last = 200; last < 254 && !(peer && peer->listening()); ++last) {
            host = "127.0.0." + std::to_string(last);
            peer = std::make_unique<FakePeer>(host.c_str(), OSTRAX_DEFAULT_TCP_PORT);
        }
    } else {
        peer = std::make_unique<FakePeer>("127.0.0.1");
    }
    if (!peer->listening())
        QSKIP("no loopback address with port 7624 free");
    QString server = QString::fromUtf8(expected);
    server.replace(QLatin1String("%h"), QString::fromStdString(host));
    server.replace(QLatin1String("%p"), QString::number(peer->port()));

    if (!m_attached)
        m_attached = ostrax_attach_client(m_client.client()) == OSTRAX_OK;
    ostrax_server_entry *entry = nullptr;
    // An empty name column passes nullptr, so the name is derived from the host and port.
    QCOMPARE(ostrax_connect_server(name.isEmpty() ? nullptr : name.constData(), host.c_str(), peer->port(), &entry),
             OSTRAX_OK);
    QVERIFY(entry);
    QCOMPARE(QString(entry->name), server);
    QCOMPARE(std::string(entry->host), host);
    QCOMPARE(entry->port, peer->port());
    QVERIFY(isConnected(entry));
    QVERIFY(peer->accept());
    QVERIFY(peer->waitFor(isGetProperties));
    peer->send(kDefinitions);
    // The mirrored device takes the server name after " @ ".
    const std::string device = "Mount @ " + server.toStdString();
    QVERIFY(m_client.waitFor(EventKind::Define, device, "COORD"));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
    // Disconnecting the only reference deletes the mirrored device as a whole.
    QVERIFY(m_client.waitFor([&](const Recorded &s) { return isDeviceWideDelete(s, device); }));
}

void tst_Remote::mirrorsWhatTheServerSends()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    const std::string mount = local("Mount", peer);

    Recorded coord;
    QVERIFY(m_client.last(EventKind::Define, mount, "COORD", coord));
    QVERIFY(coord.deviceIsRemote);
    QCOMPARE(coord.deviceVersion, uint32_t(OSTRAX_VERSION_INDI));
    // "\n1.5\n" is read as 1.5, and "-12:30:00" as -12.5.
    QCOMPARE(coord.numbers, (std::vector<double>{1.5, -12.5}));
    const ostrax_property *record = coord.record;
    QCOMPARE(std::string(record->items[0].number.format), std::string("%010.6m"));
    QCOMPARE(record->items[0].number.target, 1.5);
    QCOMPARE(record->perm, OSTRAX_PERM_RW);
    QCOMPARE(std::string(record->timestamp), std::string("2026-01-02T03:04:05"));
    Recorded info;
    QVERIFY(m_client.last(EventKind::Define, mount, "INFO", info));
    QCOMPARE(info.texts, std::vector<std::string>{"Sim & Co"});
    Recorded status;
    QVERIFY(m_client.last(EventKind::Define, mount, "STATUS", status));
    // STATUS was defined without perm and is mirrored as read-only.
    QCOMPARE(status.record->perm, OSTRAX_PERM_RO);

    peer.send("<setNumberVector device=\"Mount\" name=\"COORD\" state=\"Busy\">"
              "<oneNumber name=\"RA\">2.25</oneNumber></setNumberVector>\n"
              "<message device=\"Mount\" message=\"[INFO] slewing\"/>\n"
              "<message message=\"server-wide notice\"/>\n"
              "<delProperty device=\"Mount\" name=\"STATUS\" message=\"gone\"/>\n");
    QVERIFY(m_client.waitFor(EventKind::Update, mount, "COORD"));
    Recorded update;
    QVERIFY(m_client.last(EventKind::Update, mount, "COORD", update));
    QCOMPARE(update.state, int(OSTRAX_STATE_BUSY));
    // Only RA was sent, so DEC keeps its defined -12.5.
    QCOMPARE(update.numbers, (std::vector<double>{2.25, -12.5}));
    QCOMPARE(update.record, coord.record); // updated in place
    QVERIFY(m_client.waitFor(EventKind::Message, mount));
    Recorded message;
    QVERIFY(m_client.last(EventKind::Message, mount, {}, message));
    // A message from a device is prefixed with the mirrored device name.
    QCOMPARE(message.message, mount + ": [INFO] slewing");
    QVERIFY(message.deviceIsRemote);
    QVERIFY(m_client.waitFor(EventKind::Delete, mount, "STATUS"));
    // A message with no device goes to the log, prefixed with the server's host:port.
    QVERIFY(waitUntil([&] {
        return LogCapture::contains("127.0.0.1:" + std::to_string(peer.port()) + ": server-wide notice");
    }));

    // Limits sent in part: the ones not sent keep their defined values.
    peer.send("<setNumberVector device=\"Mount\" name=\"COORD\">"
              "<oneNumber name=\"DEC\" max=\"45\">10</oneNumber></setNumberVector>\n");
    QVERIFY(m_client.waitFor(EventKind::Update, mount, "COORD", 2));
    // The record is updated in place, so the pointer saved at the definition shows the new values.
    const ostrax_item &dec = coord.record->items[1];
    QCOMPARE(dec.number.value, 10.0);
    QCOMPARE(dec.number.min, -90.0);
    QCOMPARE(dec.number.max, 45.0);
    QCOMPARE(std::string(dec.number.format), std::string("%g"));

    // A device-wide delete from the server empties the device but keeps mirroring it.
    peer.send("<delProperty device=\"Mount\"/>\n");
    // The device is emptied with a device-wide delete; the definitions sent again define COORD a
    // second time.
    QVERIFY(m_client.waitFor([&](const Recorded &s) { return isDeviceWideDelete(s, mount); }));
    peer.send(kDefinitions);
    QVERIFY(m_client.waitFor(EventKind::Define, mount, "COORD", 2));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
}

void tst_Remote::forwardsRequestsWithoutTheSuffix()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    ostrax_client *client = m_client.client();

    const char *switches[] = {"CONNECT"};
    const bool on[] = {true};
    // Addressed by its local name, the request reaches the server as device "Mount".
    QCOMPARE(ostrax_change_switch_property(client, local("Mount", peer).c_str(), "CONNECTION", 1, switches, on),
             OSTRAX_OK);
    QVERIFY(peer.waitFor([](const Element &e) {
        return e.kind == ElementKind::NewVector && e.type == OSTRAX_TYPE_SWITCH && e.device == "Mount"
               && e.name == "CONNECTION" && e.items.size() == 1 && e.items[0].name == "CONNECT" && e.items[0].on;
    }));

    const char *numbers[] = {"RA", "DEC"};
    const double values[] = {5.5, -33.25};
    QCOMPARE(ostrax_change_number_property(client, local("Mount", peer).c_str(), "COORD", 2, numbers, values),
             OSTRAX_OK);
    QVERIFY(peer.waitFor([](const Element &e) {
        return e.kind == ElementKind::NewVector && e.type == OSTRAX_TYPE_NUMBER && e.device == "Mount"
               && e.items.size() == 2 && e.items[0].number == 5.5 && e.items[1].number == -33.25;
    }));

    const char *texts[] = {"NAME"};
    // Markup characters and quotes round-trip exactly through the wire form and the peer's parser.
    const char *words[] = {"a <b> & \"c\""};
    QCOMPARE(ostrax_change_text_property(client, local("Mount", peer).c_str(), "INFO", 1, texts, words), OSTRAX_OK);
    QVERIFY(peer.waitFor([](const Element &e) {
        return e.kind == ElementKind::NewVector && e.type == OSTRAX_TYPE_TEXT && e.items.size() == 1
               && e.items[0].text == "a <b> & \"c\"";
    }));

    // 300000 bytes of varying values, zeros among them, compared byte for byte once parsed at the
    // peer.
    std::string payload(300000, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);
    const char *blobs[] = {"CCD1"};
    void *data[] = {payload.data()};
    const uint64_t sizes[] = {payload.size()};
    const char *formats[] = {".fits"};
    // An empty URL sends the bytes themselves.
    const char *urls[] = {""};
    QCOMPARE(ostrax_change_blob_property(client, local("CCD", peer).c_str(), "CCD1", 1, blobs, data, sizes, formats,
                                         urls),
             OSTRAX_OK);
    QVERIFY(peer.waitFor([&](const Element &e) {
        return e.kind == ElementKind::NewVector && e.type == OSTRAX_TYPE_BLOB && e.device == "CCD"
               && e.items.size() == 1 && e.items[0].format == ".fits" && e.items[0].blobLength == payload.size()
               && std::memcmp(e.items[0].blob.get(), payload.data(), payload.size()) == 0;
    }));
    // Nothing ever carries the local suffix back to the server.
    QCOMPARE(peer.count([](const Element &e) { return e.device.find(" @ ") != std::string::npos; }), size_t(0));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
}

void tst_Remote::forwardsTheUnionOfBlobModes()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    RecordingClient other("second client");
    QCOMPARE(ostrax_attach_client(other.client()), OSTRAX_OK);
    const std::string ccd = local("CCD", peer);
    QVERIFY(other.waitFor(EventKind::Define, ccd, "CCD1"));
    ostrax_property *mine = m_client.record(ccd, "CCD1");
    ostrax_property *theirs = other.record(ccd, "CCD1");
    QVERIFY(mine && theirs);
    auto also = isEnableBlob("CCD", "CCD1", OSTRAX_BLOB_ALSO);
    auto never = isEnableBlob("CCD", "CCD1", OSTRAX_BLOB_NEVER);

    // Nobody wants BLOBs yet: the server's default (Never) stands, nothing is sent.
    peer.drain(200ms);
    QCOMPARE(peer.count([](const Element &e) { return e.kind == ElementKind::EnableBlob; }), size_t(0));

    QCOMPARE(ostrax_enable_blob(m_client.client(), mine, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QVERIFY(peer.waitFor(also));
    QCOMPARE(ostrax_enable_blob(other.client(), theirs, OSTRAX_BLOB_URL), OSTRAX_OK); // served as Also
    // The first client turning Never sends nothing upstream, since the second still wants values.
    QCOMPARE(ostrax_enable_blob(m_client.client(), mine, OSTRAX_BLOB_NEVER), OSTRAX_OK);
    peer.drain(300ms);
    QCOMPARE(peer.count(also), size_t(1));
    QCOMPARE(peer.count(never), size_t(0)); // the second client still wants values

    // Upstream sends; only the client that asked gets the value.
    peer.send(kBlobUpdate);
    QVERIFY(other.waitFor(EventKind::Update, ccd, "CCD1"));
    Recorded got;
    QVERIFY(other.last(EventKind::Update, ccd, "CCD1", got));
    QCOMPARE(got.blobs, std::vector<std::string>{"SIMPLE"});
    QCOMPARE(std::string(theirs->items[0].blob.format), std::string(".fits"));
    QTest::qWait(300);
    // After 300 ms the first client, now at Never, has still received no update.
    QCOMPARE(m_client.count(EventKind::Update, ccd, "CCD1"), size_t(0));

    // An item without bytes changes the state and leaves the last frame in place.
    peer.send("<setBLOBVector device=\"CCD\" name=\"CCD1\" state=\"Busy\">"
              "<oneBLOB name=\"CCD1\" size=\"0\" format=\".fits\" len=\"0\"></oneBLOB></setBLOBVector>\n");
    QVERIFY(other.waitFor(EventKind::Update, ccd, "CCD1", 2));
    QCOMPARE(theirs->state, OSTRAX_STATE_BUSY);
    // The empty item leaves the previous six bytes in place.
    QCOMPARE(theirs->items[0].blob.size, uint64_t(6));
    QVERIFY(theirs->items[0].blob.value && std::memcmp(theirs->items[0].blob.value, "SIMPLE", 6) == 0);

    QCOMPARE(ostrax_enable_blob(other.client(), theirs, OSTRAX_BLOB_NEVER), OSTRAX_OK);
    // With both clients at Never, Never goes upstream.
    QVERIFY(peer.waitFor(never));

    // A client that goes away takes its wish with it.
    QCOMPARE(ostrax_enable_blob(other.client(), theirs, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    // Asking again sends a second Also; detaching then sends a second Never.
    QVERIFY(waitUntil([&] { peer.drain(20ms); return peer.count(also) == 2; }));
    QCOMPARE(ostrax_detach_client(other.client()), OSTRAX_OK);
    QVERIFY(waitUntil([&] { peer.drain(20ms); return peer.count(never) == 2; }));
    QVERIFY(other.waitFor(EventKind::Detach));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
}

void tst_Remote::reconnectsAfterLoss_data()
{
    QTest::addColumn<QByteArray>("ending");
    QTest::newRow("closed by the server") << QByteArray();
    // Bytes the parser cannot read, so the mirror itself must drop the connection.
    QTest::newRow("unreadable stream") << QByteArray("<defTextVector device=\"Mount\" <<< garbage\n");
}

void tst_Remote::reconnectsAfterLoss()
{
    QFETCH(QByteArray, ending);
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    const std::string mount = local("Mount", peer);
    const std::string ccd = local("CCD", peer);
    QCOMPARE(ostrax_enable_blob(m_client.client(), m_client.record(ccd, "CCD1"), OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QVERIFY(peer.waitFor(isEnableBlob("CCD", "CCD1", OSTRAX_BLOB_ALSO)));
    // Clears the recorded events, so the waits below see only what follows the loss.
    m_client.clear();

    QElapsedTimer lost;
    lost.start();
    if (ending.isEmpty()) {
        peer.close();
    } else {
        peer.send(ending.toStdString());
        QVERIFY(peer.waitClosed()); // the mirror drops a stream it cannot read
    }
    // Both mirrored devices are deleted when the connection goes.
    QVERIFY(m_client.waitFor([&](const Recorded &s) { return isDeviceWideDelete(s, mount); }));
    QVERIFY(m_client.waitFor([&](const Recorded &s) { return isDeviceWideDelete(s, ccd); }));
    QVERIFY(waitUntil([&] { return !isConnected(entry); }));
    QVERIFY(LogCapture::contains("connection lost"));

    // Every 5 s, not in a tight loop: the first attempt comes after the pause.
    QVERIFY(peer.accept(9000ms));
    // The first reconnect came no sooner than about 5 s after the loss, less some slack.
    QVERIFY2(lost.elapsed() >= 4500, qPrintable(QString::number(lost.elapsed())));
    QVERIFY(peer.waitFor(isGetProperties));
    QVERIFY(waitUntil([&] { return isConnected(entry); }));
    QVERIFY(LogCapture::contains("reconnecting to 127.0.0.1:" + std::to_string(peer.port())));
    peer.send(kDefinitions);
    QVERIFY(m_client.waitFor(EventKind::Define, mount, "COORD"));
    // The BLOB mode the client holds goes upstream again once the device is back.
    QVERIFY(peer.waitFor(isEnableBlob("CCD", "CCD1", OSTRAX_BLOB_ALSO)));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
}

void tst_Remote::disconnectStopsReconnecting()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    peer.close();
    QVERIFY(m_client.waitFor([&](const Recorded &s) { return isDeviceWideDelete(s, local("Mount", peer)); }));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
    QVERIFY(!isConnected(entry));
    // No reconnect within 7 s, longer than the 5 s pause seen in reconnectsAfterLoss.
    QVERIFY(!peer.accept(7000ms));
}

void tst_Remote::countsReferencesAndNeverReusesEntries()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    const std::string mount = local("Mount", peer);
    const auto mountDeleted = [&](const Recorded &s) { return isDeviceWideDelete(s, mount); };

    // Same host text and port, or the same server name: the live entry, counted.
    ostrax_server_entry *again = nullptr;
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", peer.port(), &again), OSTRAX_OK);
    QCOMPARE(again, entry);
    ostrax_server_entry *byName = nullptr;
    const std::string name = "127.0.0.1:" + std::to_string(peer.port());
    // The name equals the derived name of the first connection, so a different port still yields
    // the same entry.
    QCOMPARE(ostrax_connect_server(name.c_str(), "127.0.0.1", peer.port() + 1, &byName), OSTRAX_OK);
    QCOMPARE(byName, entry);
    // Neither extra reference opened a connection of its own.
    QVERIFY(!peer.incoming(300ms)); // no second connection was made

    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
    // These two disconnects drop only the two extra references; the devices and the connection
    // stay.
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
    QTest::qWait(300);
    QVERIFY(!m_client.any(mountDeleted));
    QVERIFY(isConnected(entry));

    // The last reference: the devices go, the entry stays readable, and it is done.
    QElapsedTimer timer;
    timer.start();
    // The third disconnect is the last reference and must return quickly.
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
    QVERIFY(timer.elapsed() < 1000);
    QVERIFY(!isConnected(entry));
    QVERIFY(m_client.waitFor(mountDeleted));
    QVERIFY(peer.waitClosed());
    // The entry is no longer known, but its fields can still be read.
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_NOT_FOUND);
    QCOMPARE(entry->port, peer.port());
    QCOMPARE(std::string(entry->host), std::string("127.0.0.1"));

    // Connecting again at once makes a new entry, and the names are free again.
    ostrax_server_entry *fresh = nullptr;
    QCOMPARE(ostrax_connect_server(nullptr, "127.0.0.1", peer.port(), &fresh), OSTRAX_OK);
    QVERIFY(fresh && fresh != entry);
    QVERIFY(peer.accept());
    QVERIFY(peer.waitFor(isGetProperties));
    peer.send(kDefinitions);
    // The reused device name gets a second COORD definition, now from the fresh entry.
    QVERIFY(m_client.waitFor(EventKind::Define, mount, "COORD", 2));
    QVERIFY(!isConnected(entry));
    QCOMPARE(ostrax_disconnect_server(fresh), OSTRAX_OK);
}

void tst_Remote::presentsTheMasterTokenBeforeRequests()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    const std::string mount = local("Mount", peer);
    const char *switches[] = {"CONNECT"};
    const bool on[] = {true};
    auto isAuthenticate = [](const Element &e) { return e.kind == ElementKind::Authenticate; };
    auto isRequest = [](const Element &e) { return e.kind == ElementKind::NewVector; };

    // No token: plain INDI, nothing extra on the wire.
    QCOMPARE(ostrax_change_switch_property(m_client.client(), mount.c_str(), "CONNECTION", 1, switches, on), OSTRAX_OK);
    QVERIFY(peer.waitFor(isRequest));
    QCOMPARE(peer.count(isAuthenticate), size_t(0));

    ostrax_set_master_token(424242);
    for (int i = 0; i < 2; ++i)
        ostrax_change_switch_property(m_client.client(), mount.c_str(), "CONNECTION", 1, switches, on);
    QVERIFY(waitUntil([&] { peer.drain(20ms); return peer.count(isRequest) == 3; }));
    // Two requests after the token was set, yet only one authenticate element went out.
    QCOMPARE(peer.count(isAuthenticate), size_t(1)); // once per token and connection
    const auto &seen = peer.received;
    auto token = std::find_if(seen.begin(), seen.end(), isAuthenticate);
    QCOMPARE(token->token, uint64_t(424242));
    // The token goes immediately before the first request after it was set.
    QVERIFY(token + 1 != seen.end() && isRequest(*(token + 1))); // just before the request it unlocks
    ostrax_set_master_token(0);
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
}

void tst_Remote::answersPingRequests()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    peer.send("<pingRequest uid=\"SetBLOB/7\"/>\n");
    // The reply repeats the request's uid.
    QVERIFY(peer.waitFor([](const Element &e) { return e.kind == ElementKind::PingReply && e.uid == "SetBLOB/7"; }));
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_OK);
}

// The application connects and disconnects on its main thread while its callbacks
// wait for that same thread. A connect or disconnect that waited for delivery would
// never return.
void tst_Remote::mainThreadCallsNeverWaitForDelivery()
{
    BurstServer server;
    FakeMainThread main;
    // Each recorded event blocks its delivery thread in runSync() until the fake main thread calls
    // serve().
    m_client.inside = [&main](const Recorded &) { main.runSync(); };
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
    m_attached = true;
    // Whatever happens below, no callback may hop to the fake main thread once it is gone.
    auto detachFirst = qScopeGuard([&] {
        m_client.detachAndWait();
        m_attached = false;
        m_client.inside = nullptr;
    });
    std::atomic<int> failures{0};
    const int port = server.port();
    main.run([&](FakeMainThread &self) {
        for (int round = 0; round < 15; ++round) {
            ostrax_server_entry *entry = nullptr;
            // Failures are counted on this thread and checked on the test thread afterwards.
            if (ostrax_connect_server(nullptr, "127.0.0.1", port, &entry) != OSTRAX_OK) {
                ++failures;
                continue;
            }
            // Let some definitions through, then disconnect while more are queued.
            for (int i = 0; i < 5; ++i) {
                std::this_thread::sleep_for(2ms);
                self.serve();
            }
            if (ostrax_disconnect_server(entry) != OSTRAX_OK)
                ++failures;
            self.serve();
        }
    });
    // Times out only if a connect or disconnect blocked the fake main thread.
    QVERIFY2(main.waitFinished(60s), "a main-thread call waited for a delivery thread");
    QCOMPARE(failures.load(), 0);
    QVERIFY(m_client.count(EventKind::Define) > 0);
}

// Tests restart the framework within one process; live connections must not outlast it.
void tst_Remote::shutdownStopsConnections()
{
    FakePeer peer;
    ostrax_server_entry *entry = connectAndDefine(peer);
    QVERIFY(entry);
    // The connection is lost, so the mirror is also in its reconnect pause at the shutdown.
    peer.close(); // lost, so the mirror is waiting to reconnect as well
    QVERIFY(waitUntil([&] { return !isConnected(entry); }));
    QElapsedTimer timer;
    timer.start();
    // The shutdown, with a reconnect pending, must return within 3 s.
    ostrax_shutdown();
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // Cleared, so connectAndDefine attaches the client again after the restart.
    m_attached = false;
    QCOMPARE(ostrax_disconnect_server(entry), OSTRAX_NOT_FOUND);
    // 6 s is longer than the reconnect pause, so any surviving reconnect would show up here.
    QVERIFY(!peer.accept(6000ms)); // no reconnection after the shutdown

    QCOMPARE(ostrax_start(), OSTRAX_OK);
    // After the restart, connecting to the same peer makes a new entry.
    ostrax_server_entry *fresh = connectAndDefine(peer);
    QVERIFY(fresh && fresh != entry);
    QCOMPARE(ostrax_disconnect_server(fresh), OSTRAX_OK);
}

QTEST_GUILESS_MAIN(tst_Remote)
#include "tst_Remote.moc"
