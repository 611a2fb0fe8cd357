// tst_Servers: the local server's announcement and restarts, the servers found over
// Bonjour and those connected by host and port, with a fake service discovery in place
// of avahi-daemon and the real framework: found services are connected for real, to
// this process's own local server or to a closed port. Each function runs in a process
// of its own (the client is started once per process).
#include "OSTRAX.h"

#include "EventJournal.h"
#include "FakeServiceDiscovery.h"
#include "Polling.h"
#include "RemoteTestSupport.h"
#include "SettingsStore.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>

namespace {

constexpr int kWait = 10000; // ms

class Journal : public EventJournal
{
public:
    std::atomic<int> serversChangedCount{0};
    void serversChanged() override { ++serversChangedCount; }

    QStringList texts() const
    {
        QStringList result;
        for (const Message &message : messages)
            result.append(message.text);
        return result;
    }
};

// The model, with the drivers list left out: it is not under test here.
class TestModel : public OSTRAX
{
public:
    using OSTRAX::startLocalServer;

protected:
    void loadDriversList() override {}
};

void setSetting(const QString &key, const QVariant &value)
{
    platform::SettingsStore::instance().setValue(key, value);
}

int boundPort()
{
    return __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
}

platform::ServiceDiscovery::Address loopback(int port)
{
    return {QStringLiteral("peer.local"), QStringLiteral("127.0.0.1"), port};
}

} // namespace

class tst_Servers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void publishesTheRunningServer();
    void restartRepublishesAfterTheWithdrawal();
    void refusedSecondRunKeepsTheAnnouncement();
    void outOfRangePortIsNotServed();
    void occupiedPortIsToldInRed();
    void levelGates_data();
    void levelGates();
    void ownServiceIsIgnored_data();
    void ownServiceIsIgnored();
    void resolvingTwiceKeepsOneConnection();
    void removalWhileConnectingDisconnects();
    void withdrawnServiceIsTriedNoMore();
    void failedConnectionAtLevelZero();
    void failedConnectionAtLevelTwo();
    void foundServerListeningLateIsConnected();
    void resolutionTimesOut();
    void configuredServers();
    void configuredServerListeningLateIsConnected();
    void configuredServerForgottenIsTriedNoMore();
    void configuredServerRefusals_data();
    void configuredServerRefusals();
    void withoutBonjourDaemon();

private:
    // Starts the model with the fake installed (unless withFake is false), the log
    // level set and the server on any free port.
    void startModel(bool localServer, bool browse, int level, bool withFake = true);
    std::shared_ptr<NetService> listed(const QString &name) const;
    bool connectedTo(const QString &name) const;
    bool mirrored(const QString &server) const
    {
        const OSTRAX::DevicePtr device = m_model->devices.value("Telescope Simulator @ " + server);
        return device && device->properties.contains("CONNECTION");
    }
    bool configured(const QString &host, int port) const
    {
        return std::any_of(m_model->configuredServers.begin(), m_model->configuredServers.end(),
                           [&](ostrax_server_entry *e) { return e->port == port && host.toUtf8() == e->host; });
    }
    // The local server's announcement of its current run, or null between runs.
    std::shared_ptr<NetService> announced() const;
    void checkFailedConnection(int level);

    TestModel *m_model = nullptr;
    std::shared_ptr<FakeServiceDiscovery> m_fake;
    Journal m_journal;
};

void tst_Servers::initTestCase()
{
    dispatch::initMainQueue();
    setSetting("ostraxServiceName", "Test Rig");
    setSetting("ostraxPortNumber", -1);
}

void tst_Servers::startModel(bool localServer, bool browse, int level, bool withFake)
{
    setSetting("ostraxLogLevel", level);
    if (withFake)
        m_fake = FakeServiceDiscovery::install();
    m_model = new TestModel; // never deleted, like the application's
    m_journal.setOstrax(m_model);
    m_model->start(localServer, browse);
}

std::shared_ptr<NetService> tst_Servers::listed(const QString &name) const
{
    for (const std::shared_ptr<NetService> &service : m_model->services) {
        if (service->name() == name)
            return service;
    }
    return nullptr;
}

std::shared_ptr<NetService> tst_Servers::announced() const
{
    std::lock_guard lock(m_model->ostraxServiceMutex);
    return m_model->ostraxService;
}

bool tst_Servers::connectedTo(const QString &name) const
{
    const std::shared_ptr<NetService> service = listed(name);
    if (!service)
        return false;
    const auto found = m_model->servers.find(service);
    return found != m_model->servers.end() && found->second && found->second->connected;
}

void tst_Servers::publishesTheRunningServer()
{
    setSetting("ostraxServiceName", "Rig 100%");
    setSetting("ostraxServiceType", "_rig._tcp");
    startModel(true, true, 1);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake->publications().size()), 1, kWait);
    const auto publication = m_fake->publications().front();
    QCOMPARE(publication->service.name, QStringLiteral("Rig 100%"));
    QCOMPARE(publication->service.type, QStringLiteral("_rig._tcp"));
    QCOMPARE(publication->service.domain, QString()); // the default domains
    // The port the server bound, not the setting's "any free port".
    QVERIFY(publication->port > 0);
    QCOMPARE(publication->port, boundPort());
    QVERIFY(testsupport::isAccepting(publication->port));
    QCOMPARE(m_fake->requests().filter("browse"), (QStringList{"browse _ostrax._tcp", "browse _indi._tcp"}));
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("0 clients connected"), kWait);
    QCOMPARE(m_journal.findMessage("0 clients connected")->color, LogColor::SystemOrange);

    // Later counts publish nothing more.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(publication->port));
    QVERIFY(client.waitForConnected(kWait));
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("1 clients connected"), kWait);
    QCOMPARE(m_fake->publications().size(), size_t(1));
    std::lock_guard lock(m_model->ostraxServiceMutex);
    QCOMPARE(m_model->ostraxService->name(), QStringLiteral("Rig 100%"));
}

void tst_Servers::restartRepublishesAfterTheWithdrawal()
{
    setSetting("ostraxServiceName", "Rig A");
    startModel(false, false, 0);
    // No server runs and nothing is published: the restart serves at once.
    dispatch::runOnDedicatedThread("server", [this] { m_model->restartLocalServer(); });
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake->publications().size()), 1, kWait);
    const int firstPort = boundPort();
    QVERIFY(testsupport::isAccepting(firstPort));

    setSetting("ostraxServiceName", "Rig B");
    setSetting("ostraxServiceType", "_other._tcp");
    dispatch::runOnDedicatedThread("server", [this] { m_model->restartLocalServer(); });
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake->publications().size()), 2, kWait);
    const QStringList requests = m_fake->requests();
    QCOMPARE(requests, (QStringList{QStringLiteral("publish Rig A _ostrax._tcp %1").arg(firstPort),
                                    "withdraw Rig A",
                                    QStringLiteral("publish Rig B _other._tcp %1").arg(boundPort())}));
    QVERIFY(!m_fake->publications()[0]->live);
    QVERIFY(m_fake->publications()[1]->live);
    QVERIFY(testsupport::isAccepting(boundPort()));
    std::lock_guard lock(m_model->ostraxServiceMutex);
    QCOMPARE(m_model->ostraxService->name(), QStringLiteral("Rig B"));
}

void tst_Servers::refusedSecondRunKeepsTheAnnouncement()
{
    startModel(true, false, 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake->publications().size()), 1, kWait);
    // A second run while the first serves is refused by the framework at once; it must
    // not withdraw the first one's service on its way out.
    std::atomic<bool> returned{false};
    dispatch::runOnDedicatedThread("second", [&] {
        m_model->startLocalServer();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), kWait);
    QVERIFY(m_fake->publications().front()->live);
    QVERIFY(!m_fake->requests().contains("withdraw Test Rig"));
    std::lock_guard lock(m_model->ostraxServiceMutex);
    QVERIFY(m_model->ostraxService);
}

void tst_Servers::outOfRangePortIsNotServed()
{
    setSetting("ostraxPortNumber", qint64(1) << 32); // would be port 0 (7624) cut to 32 bits
    startModel(true, false, 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("The local server is not started: port 4294967296 is out of range"),
                             kWait);
    QCOMPARE(m_journal.findMessage("The local server is not started: port 4294967296 is out of range")->color,
             LogColor::SystemRed);
    QVERIFY(m_fake->publications().empty());
}

void tst_Servers::occupiedPortIsToldInRed()
{
    // Another program (most often a first instance) serves the port already.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    setSetting("ostraxPortNumber", int(holder.serverPort()));
    startModel(true, false, 0);
    const QString line = QStringLiteral("The local server is not started: it cannot listen on port %1, which another "
                                        "program (perhaps another OSTRAX-Dashboard) may be using")
                             .arg(holder.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage(line), kWait);
    QCOMPARE(m_journal.findMessage(line)->color, LogColor::SystemRed);
    QVERIFY(m_fake->publications().empty());
}

void tst_Servers::levelGates_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("clientCounts");
    QTest::addColumn<bool>("bonjourLines");
    QTest::newRow("0: none") << 0 << false << false;
    QTest::newRow("1: client counts") << 1 << true << false;
    QTest::newRow("2: Bonjour lines") << 2 << false << true;
    QTest::newRow("3: none") << 3 << false << false;
}

void tst_Servers::levelGates()
{
    QFETCH(int, level);
    QFETCH(bool, clientCounts);
    QFETCH(bool, bonjourLines);
    if (!m_model)
        startModel(true, true, 0);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake->publications().size()), 1, kWait);
    ostrax_set_log_level(ostrax_log_level(level));
    m_journal.messages.clear();

    // A peer found, resolved to this process's own server and connected.
    const QString peer = QStringLiteral("Peer %1").arg(level);
    m_fake->announce(FakeServiceDiscovery::service(peer, "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer(peer, loopback(boundPort())), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(connectedTo(peer), kWait);
    // One that does not resolve.
    const QString lost = QStringLiteral("Lost %1").arg(level);
    m_fake->announce(FakeServiceDiscovery::service(lost, "_ostrax._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->refuse(lost, {-12, "Fake", "no such host"}), kWait);
    // The own service's publication refused, and (told directly) announced.
    m_fake->failPublications({-8, "Fake", "name taken"});
    std::shared_ptr<NetService> own;
    {
        std::lock_guard lock(m_model->ostraxServiceMutex);
        own = m_model->ostraxService;
    }
    m_model->netServiceWillPublish(own);
    // The peer goes.
    m_fake->withdraw(FakeServiceDiscovery::service(peer, "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(!listed(peer), kWait);
    QVERIFY(m_model->servers.empty());
    if (clientCounts)
        QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("0 clients connected"), kWait);
    else
        QTest::qWait(300); // lines that must not come get their chance to come

    const QStringList expected{
        "OSTRAX Service " + peer + " was discovered",
        QStringLiteral("OSTRAX Service %1 was successfully resolved to peer.local:%2").arg(peer).arg(boundPort()),
        "OSTRAX Service " + lost + " was discovered",
        "OSTRAX Service " + lost + " could not be resolved",
        "{NetServicesErrorCode = -12; NetServicesErrorDomain = Fake; NetServicesErrorMessage = \"no such host\";}",
        "OSTRAX Service Test Rig could not be published",
        "{NetServicesErrorCode = -8; NetServicesErrorDomain = Fake; NetServicesErrorMessage = \"name taken\";}",
        "OSTRAX Service Test Rig is ready to publish",
        "OSTRAX Service " + peer + " was removed",
    };
    // The steps overlap (each is told on the main queue), so only the set of lines counts.
    QStringList bonjour = m_journal.texts().filter(QRegularExpression("^(OSTRAX Service|\\{NetServices)"));
    bonjour.sort();
    QStringList wanted = bonjourLines ? expected : QStringList();
    wanted.sort();
    QCOMPARE(bonjour, wanted);
    for (const EventJournal::Message &message : std::as_const(m_journal.messages)) {
        if (message.text.startsWith("OSTRAX Service") || message.text.startsWith("{NetServices")) {
            QCOMPARE(message.color, LogColor::ControlText);
            QCOMPARE(message.speak, false);
        }
    }
    const QStringList counts = m_journal.texts().filter(QRegularExpression("^\\d+ clients connected$"));
    QCOMPARE(counts.contains("1 clients connected") && counts.contains("0 clients connected"), clientCounts);
    QCOMPARE(counts.isEmpty(), !clientCounts);

    m_fake->withdraw(FakeServiceDiscovery::service(lost, "_ostrax._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);
    // Its line reaches the journal on the main queue: let it land in this row, not the next.
    if (bonjourLines)
        QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Service " + lost + " was removed"), kWait);
}

void tst_Servers::ownServiceIsIgnored_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("own");
    QTest::newRow("our name, our type") << "Test Rig" << "_ostrax._tcp" << false;
    QTest::newRow("our name, INDI type") << "Test Rig" << "_indi._tcp" << false;
    QTest::newRow("published by us under another name") << "Test Rig #2" << "_ostrax._tcp" << true;
}

void tst_Servers::ownServiceIsIgnored()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(bool, own);
    if (!m_model)
        startModel(false, true, 2);
    m_journal.messages.clear();
    const int changesBefore = m_journal.serversChangedCount;

    m_fake->announce(FakeServiceDiscovery::service(name, type, own));
    // Events of one backend arrive in order: once the next service is listed, the
    // first has been handled.
    m_fake->announce(FakeServiceDiscovery::service("Other", type));
    QTRY_VERIFY_WITH_TIMEOUT(listed("Other"), kWait);
    QCOMPARE(int(m_model->services.size()), 1);
    QVERIFY(m_fake->resolutionsOf(name, false).empty());
    QVERIFY(!m_journal.findMessage("OSTRAX Service " + name + " was discovered"));
    QCOMPARE(m_journal.serversChangedCount.load(), changesBefore + 1);

    // Its removal is still told.
    m_fake->withdraw(FakeServiceDiscovery::service(name, type, own));
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Service " + name + " was removed"), kWait);
    QCOMPARE(m_journal.serversChangedCount.load(), changesBefore + 2);
    QCOMPARE(int(m_model->services.size()), 1);

    m_fake->withdraw(FakeServiceDiscovery::service("Other", type));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);
}

void tst_Servers::resolvingTwiceKeepsOneConnection()
{
    startModel(true, true, 2);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake->publications().size()), 1, kWait);
    m_fake->announce(FakeServiceDiscovery::service("Peer", "_ostrax._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer("Peer", loopback(boundPort())), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(connectedTo("Peer"), kWait);
    ostrax_server_entry *const entry = m_model->servers.begin()->second;

    // A second answer runs a second loop; the framework hands it the same entry.
    const int changes = m_journal.serversChangedCount;
    listed("Peer")->resolveWithTimeout(5.0);
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer("Peer", loopback(boundPort())), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.serversChangedCount.load(), changes + 1, kWait);
    QCOMPARE(m_model->servers.size(), size_t(1));
    QCOMPARE(m_model->servers.begin()->second, entry);

    // Its removal leaves no connection behind.
    m_fake->withdraw(FakeServiceDiscovery::service("Peer", "_ostrax._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);
    QVERIFY(m_model->servers.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!entry->connected, kWait);
}

void tst_Servers::removalWhileConnectingDisconnects()
{
    startModel(false, true, 2);
    const int port = testsupport::freePort();
    m_fake->announce(FakeServiceDiscovery::service("Late", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer("Late", loopback(port)), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Failed to connect service Late - retrying..."), kWait);

    // The server comes up and the service goes at the same time: the removal is
    // queued on the main thread, which is held until the next attempt has connected,
    // so that attempt's bookkeeping finds the service gone. The connection is dropped
    // again instead of kept for a service nobody lists.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, quint16(port)));
    m_fake->withdraw(FakeServiceDiscovery::service("Late", "_indi._tcp"));
    QVERIFY(server.waitForNewConnection(kWait));
    QTcpSocket *socket = server.nextPendingConnection();
    QVERIFY(socket);
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, kWait);
    QVERIFY(m_model->servers.empty());
}

void tst_Servers::withdrawnServiceIsTriedNoMore()
{
    startModel(false, true, 2);
    m_model->setServerRetryPace(std::chrono::milliseconds(100));
    const int port = testsupport::freePort();
    m_fake->announce(FakeServiceDiscovery::service("Gone", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer("Gone", loopback(port)), kWait);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Failed to connect service Gone - retrying..."), kWait);
    m_fake->withdraw(FakeServiceDiscovery::service("Gone", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);

    // Withdrawn during the quick attempts: nothing tries the port any more, neither
    // those attempts nor the slower ones that would follow them.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, quint16(port)));
    QVERIFY(!server.waitForNewConnection(2500)); // more than two quick attempts' pauses
    QVERIFY(m_model->servers.empty());
    QVERIFY(!m_journal.findMessage("Failed to connect service Gone"));
}

void tst_Servers::checkFailedConnection(int level)
{
    startModel(false, true, level);
    m_model->setServerRetryPace(std::chrono::milliseconds(100));
    const int port = testsupport::freePort(); // nothing listens there
    m_fake->announce(FakeServiceDiscovery::service("Dead", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer("Dead", loopback(port)), kWait);
    QVERIFY(testsupport::processEventsUntil([&] { return m_journal.findMessage("Failed to connect service Dead"); }, 20000));
    const EventJournal::Message *failed = m_journal.findMessage("Failed to connect service Dead");
    QCOMPARE(failed->color, LogColor::SystemRed);
    QCOMPARE(failed->speak, false);
    const qsizetype red = m_journal.texts().indexOf("Failed to connect service Dead");
    // The red line comes after the tenth retry line.
    QCOMPARE(m_journal.texts().mid(0, red).count("Failed to connect service Dead - retrying..."), level == 2 ? 10 : 0);

    // Still announced, so still tried, at the slower pace: each attempt is a retry
    // line at level 2, and the red line is not repeated.
    if (level == 2)
        QTRY_VERIFY_WITH_TIMEOUT(m_journal.texts().count("Failed to connect service Dead - retrying...") >= 13, kWait);
    else
        QTest::qWait(500);
    QCOMPARE(m_journal.texts().count("Failed to connect service Dead"), 1);
    QVERIFY(listed("Dead"));
    QVERIFY(m_model->servers.empty());

    m_fake->withdraw(FakeServiceDiscovery::service("Dead", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);
}

void tst_Servers::failedConnectionAtLevelZero()
{
    checkFailedConnection(0);
}

void tst_Servers::failedConnectionAtLevelTwo()
{
    checkFailedConnection(2);
}

void tst_Servers::foundServerListeningLateIsConnected()
{
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed (indi-bin)");
    // A machine announces its server at boot, before the server listens.
    startModel(false, true, 0);
    m_model->setServerRetryPace(std::chrono::milliseconds(500));
    const int port = testsupport::freePort();
    m_fake->announce(FakeServiceDiscovery::service("Dome Rig", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_fake->answer("Dome Rig", loopback(port)), kWait);
    QVERIFY(testsupport::processEventsUntil([&] { return m_journal.findMessage("Failed to connect service Dome Rig"); }, 20000));

    // The server runs at last: the next slow attempt connects and its devices come.
    testsupport::IndiServer indi;
    QVERIFY(indi.start(port, {"indi_simulator_telescope"}));
    QTRY_VERIFY_WITH_TIMEOUT(mirrored("Dome Rig"), kWait);
    QVERIFY(connectedTo("Dome Rig"));
    QCOMPARE(m_journal.texts().count("Failed to connect service Dome Rig"), 1);
    ostrax_server_entry *const entry = m_model->servers.begin()->second;

    m_fake->withdraw(FakeServiceDiscovery::service("Dome Rig", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->services.empty(), kWait);
    QVERIFY(m_model->servers.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!entry->connected, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!mirrored("Dome Rig"), kWait);
}

void tst_Servers::resolutionTimesOut()
{
    startModel(false, true, 2);
    m_fake->announce(FakeServiceDiscovery::service("Silent", "_indi._tcp"));
    QTRY_VERIFY_WITH_TIMEOUT(listed("Silent"), kWait);
    const int changes = m_journal.serversChangedCount;
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Service Silent could not be resolved"), kWait);
    QVERIFY(m_journal.texts().contains("{NetServicesErrorCode = -72007; NetServicesErrorDomain = NetService; "
                                       "NetServicesErrorMessage = \"no answer within 5 s\";}"));
    QCOMPARE(m_journal.serversChangedCount.load(), changes + 1);
    // Still listed, never connected, and an answer after the time is up is ignored.
    QVERIFY(listed("Silent"));
    QVERIFY(!m_fake->answer("Silent", loopback(testsupport::freePort())));
    QVERIFY(m_model->servers.empty());
}

void tst_Servers::configuredServers()
{
    m_model = new TestModel;
    m_journal.setOstrax(m_model);
    ostrax_server_entry first{}, second{}, stranger{};
    ostrax_server_entry *cell = nullptr;
    m_model->addConfiguredServer(&cell); // an empty cell: the connection failed
    QVERIFY(m_model->configuredServers.empty());
    QCOMPARE(m_journal.serversChangedCount.load(), 0);

    cell = &first;
    m_model->addConfiguredServer(&cell);
    cell = &second;
    m_model->addConfiguredServer(&cell);
    QCOMPARE(m_model->configuredServers, (std::vector<ostrax_server_entry *>{&first, &second}));
    QCOMPARE(m_journal.serversChangedCount.load(), 2);

    m_model->removeConfiguredServer(&stranger);
    QCOMPARE(m_journal.serversChangedCount.load(), 2);
    m_model->removeConfiguredServer(&first);
    QCOMPARE(m_model->configuredServers, (std::vector<ostrax_server_entry *>{&second}));
    QCOMPARE(m_journal.serversChangedCount.load(), 3);
}

void tst_Servers::configuredServerListeningLateIsConnected()
{
    if (!testsupport::IndiServer::available())
        QSKIP("indiserver is not installed (indi-bin)");
    startModel(false, false, 0);
    m_model->setServerRetryPace(std::chrono::milliseconds(300));
    const int port = testsupport::freePort();
    const QString name = QStringLiteral("127.0.0.1:%1").arg(port);

    // Not up yet: the first attempt fails, and the server waits, configured.
    QVERIFY(m_model->connectConfiguredServer("127.0.0.1", port) != OSTRAX_OK);
    QVERIFY(m_model->configuredServers.empty());
    QCOMPARE(m_model->waitingServers(), (std::vector<std::pair<QString, qint64>>{{"127.0.0.1", port}}));
    // Configured once: a second call adds nothing.
    QCOMPARE(m_model->connectConfiguredServer("127.0.0.1", port), OSTRAX_ALREADY_EXISTS);

    const int changes = m_journal.serversChangedCount;
    testsupport::IndiServer indi;
    QVERIFY(indi.start(port, {"indi_simulator_telescope"}));
    QTRY_VERIFY_WITH_TIMEOUT(configured("127.0.0.1", port), kWait);
    QVERIFY(m_model->waitingServers().empty());
    QCOMPARE(int(m_model->configuredServers.size()), 1);
    QVERIFY(m_journal.serversChangedCount > changes);
    QTRY_VERIFY_WITH_TIMEOUT(mirrored(name), kWait);
    QCOMPARE(m_model->connectConfiguredServer("127.0.0.1", port), OSTRAX_ALREADY_EXISTS);

    // Forgotten: disconnected, unlisted, its devices gone.
    ostrax_server_entry *const entry = m_model->configuredServers.front();
    m_model->forgetConfiguredServer("127.0.0.1", port);
    QVERIFY(m_model->configuredServers.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!entry->connected, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(!mirrored(name), kWait);
}

void tst_Servers::configuredServerForgottenIsTriedNoMore()
{
    startModel(false, false, 0);
    m_model->setServerRetryPace(std::chrono::milliseconds(100));
    const int port = testsupport::freePort();
    QVERIFY(m_model->connectConfiguredServer("127.0.0.1", port) != OSTRAX_OK);
    QTest::qWait(300);
    m_model->forgetConfiguredServer("127.0.0.1", port);
    QVERIFY(m_model->waitingServers().empty());

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, quint16(port)));
    QVERIFY(!server.waitForNewConnection(1000)); // ten paces
    QVERIFY(m_model->configuredServers.empty());
}

void tst_Servers::configuredServerRefusals_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<qint64>("port");
    QTest::newRow("no host") << "" << qint64(7624);
    QTest::newRow("port 0") << "127.0.0.1" << qint64(0);
    QTest::newRow("port beyond TCP") << "127.0.0.1" << qint64(65536);
    QTest::newRow("port beyond 32 bits, 7624 when cut") << "127.0.0.1" << ((qint64(1) << 32) + 7624);
}

void tst_Servers::configuredServerRefusals()
{
    QFETCH(QString, host);
    QFETCH(qint64, port);
    if (!m_model)
        startModel(false, false, 0);
    // Such a server can never be reached: refused at once, never kept waiting.
    QCOMPARE(m_model->connectConfiguredServer(host, port), OSTRAX_INVALID_ARGUMENT);
    QVERIFY(m_model->waitingServers().empty());
    QVERIFY(m_model->configuredServers.empty());
}

void tst_Servers::withoutBonjourDaemon()
{
    // The test's environment points the system bus at a socket that does not exist.
    startModel(true, true, 0, false);
    const QString line = "Bonjour is not available (Daemon not running): servers on the network are not "
                         "discovered and this one is not announced";
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage(line), kWait);
    QCOMPARE(m_journal.findMessage(line)->color, LogColor::SystemRed);
    // A run is announced once its loop serves (its first client count); the model holds
    // the announcement even when no Bonjour daemon carries it.
    QTRY_VERIFY_WITH_TIMEOUT(announced(), kWait);
    const std::shared_ptr<NetService> first = announced();
    const int firstPort = boundPort();
    QVERIFY(testsupport::isAccepting(firstPort));

    // The server keeps serving across a restart, and the line is not repeated. The
    // restart listens on another port (the first listener holds its own, so a free one
    // differs), so nothing below can be answered by the old listener.
    const int secondPort = testsupport::freePort();
    setSetting("ostraxPortNumber", secondPort);
    dispatch::runOnDedicatedThread("server", [this] { m_model->restartLocalServer(); });
    // A new announcement comes only after the old one was withdrawn, which the old run
    // does once its listener is closed, and only once the new run's loop serves.
    QTRY_VERIFY_WITH_TIMEOUT(announced() && announced() != first, kWait);
    QCOMPARE(boundPort(), secondPort);
    QVERIFY(testsupport::isAccepting(secondPort));
    QVERIFY(!testsupport::isAccepting(firstPort));
    QTest::qWait(300); // a repeated line gets its chance to come
    QCOMPARE(m_journal.texts().count(line), 1);
}

QTEST_MAIN(tst_Servers)
#include "tst_Servers.moc"
