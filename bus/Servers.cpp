// Other bus servers: those found over Bonjour (browsed, resolved and connected through
// the framework) and those the user connects by host and port. The lists change on the
// main thread only; connection attempts wait on a background queue.
//
// A server is never given up while it is announced or configured: machines on the
// network announce their server at boot, often before it listens. After the first
// quick attempts a server is tried at a slower pace (serverRetryPace), each attempt a
// timer job of its own, so a waiting server holds no thread. Each service's loop and
// each configured server carry a stop flag, set on the main thread when the service
// is withdrawn or the server forgotten; an attempt that connects after that drops
// its connection at once.
#include "OSTRAX.h"

#include "MainThread.h"
#include "OSTRAXDelegate.h"
#include "ServiceSettings.h"

#include "Assert.h"

#include <algorithm>
#include <thread>

namespace {

// Connection attempts per resolved service, and the pause after each failed one.
constexpr int kConnectAttempts = 10;
constexpr std::chrono::seconds kConnectPause{1};
constexpr double kResolveTimeout = 5.0; // seconds

QString serviceLine(const std::shared_ptr<NetService> &service, const QString &what)
{
    return QStringLiteral("OSTRAX Service ") + service->name() + u' ' + what;
}

} // namespace

struct OSTRAX::WaitingServer
{
    WaitingServer(const QString &serverHost, qint64 serverPort) : host(serverHost), port(serverPort) {}
    const QString host;
    const qint64 port;
    ConnectLoop loop;
    // Written by the framework during an attempt; attempts of one server never overlap.
    ostrax_server_entry *cell = nullptr;
};

void OSTRAX::logAtLevel(ostrax_log_level level, const QString &text)
{
    if (ostrax_get_log_level() == level)
        log(text, LogColor::ControlText, false);
}

void OSTRAX::sendServersChanged()
{
    fanOut([](OSTRAXDelegate *delegate) { delegate->serversChanged(); });
}

void OSTRAX::startBrowsing()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    setUpBonjour();
    ostraxBrowser->setDelegate(this);
    ostraxBrowser->searchForServicesOfType(QStringLiteral("_ostrax._tcp"), QStringLiteral("local."));
    indiBrowser->setDelegate(this);
    indiBrowser->searchForServicesOfType(QStringLiteral("_indi._tcp"), QStringLiteral("local."));
}

// ---- the published service ------------------------------------------------------------

void OSTRAX::netServiceWillPublish(const std::shared_ptr<NetService> &service)
{
    logAtLevel(2, serviceLine(service, QStringLiteral("is ready to publish")));
}

void OSTRAX::netServiceDidNotPublish(const std::shared_ptr<NetService> &service, const NetServiceError &error)
{
    logAtLevel(2, serviceLine(service, QStringLiteral("could not be published")));
    logAtLevel(2, error.description());
}

// ---- services found ---------------------------------------------------------------------

void OSTRAX::netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &service, bool)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // Our own server, found by name (also when another machine uses it) or because this
    // process published it under a name changed after a collision.
    if (service->name() == serviceNameSetting() || service->isOwn())
        return;
    logAtLevel(2, serviceLine(service, QStringLiteral("was discovered")));
    services.push_back(service);
    service->setDelegate(this);
    sendServersChanged();
    service->resolveWithTimeout(kResolveTimeout);
}

void OSTRAX::netServiceBrowserDidRemoveService(NetServiceBrowser *, const std::shared_ptr<NetService> &service, bool)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    logAtLevel(2, serviceLine(service, QStringLiteral("was removed")));
    if (const auto loop = m_connectLoops.find(service); loop != m_connectLoops.end()) {
        loop->second->stopped = true;
        m_connectLoops.erase(loop);
    }
    runOnMainSync([&] { disconnectService(service); });
    service->stop(); // a resolution under way has nothing left to find
    const auto listed = std::find_if(services.begin(), services.end(),
                                     [&](const std::shared_ptr<NetService> &s) { return s->isEqual(*service); });
    if (listed != services.end())
        services.erase(listed);
    sendServersChanged();
}

void OSTRAX::netServiceDidResolveAddress(const std::shared_ptr<NetService> &service)
{
    const QString where = service->hostName().isEmpty() ? service->address() : service->hostName();
    logAtLevel(2, serviceLine(service, QStringLiteral("was successfully resolved to %1:%2").arg(where).arg(service->port())));
    // Every answer runs a loop of its own. The cell outlives it: the framework may
    // still be writing it when the loop ends, and entries are never freed.
    auto **cell = new ostrax_server_entry *(nullptr);
    // A loop still trying from an earlier answer stops: the new one has the address now.
    auto loop = std::make_shared<ConnectLoop>();
    if (const auto earlier = m_connectLoops.find(service); earlier != m_connectLoops.end())
        earlier->second->stopped = true;
    m_connectLoops[service] = loop;
    runInBackground([this, service, cell, loop] { connectService(service, cell, loop); });
}

void OSTRAX::netServiceDidNotResolve(const std::shared_ptr<NetService> &service, const NetServiceError &error)
{
    logAtLevel(2, serviceLine(service, QStringLiteral("could not be resolved")));
    logAtLevel(2, error.description());
    sendServersChanged();
}

// ---- connections --------------------------------------------------------------------------

bool OSTRAX::connectServiceOnce(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell)
{
    // The resolved address, not the host's ".local" name, which the system's name
    // service may not know.
    const QByteArray nameText = service->name().toUtf8();
    const QByteArray host = service->address().toUtf8();
    const ostrax_result result =
        ostrax_connect_server(nameText.constData(), host.isEmpty() ? nullptr : host.constData(), service->port(), cell);
    if (result != OSTRAX_OK)
        return false;
    runOnMainSync([&] {
        ostrax_server_entry *entry = *cell;
        const bool listed = std::any_of(services.begin(), services.end(),
                                        [&](const std::shared_ptr<NetService> &s) { return s->isEqual(*service); });
        const auto known = servers.find(service);
        // The reference taken by an earlier connection of the same service (it
        // resolved twice) would keep the server connected after its removal.
        if (known != servers.end() && known->second)
            ostrax_disconnect_server(known->second);
        if (entry && listed) {
            servers[service] = entry;
        } else {
            if (known != servers.end())
                servers.erase(known);
            // Removed while this attempt ran: nothing would ever disconnect it.
            if (entry)
                ostrax_disconnect_server(entry);
        }
        sendServersChanged();
    });
    return true;
}

void OSTRAX::connectService(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell,
                            const std::shared_ptr<ConnectLoop> &loop)
{
    const QString name = service->name();
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (loop->stopped)
            return;
        if (connectServiceOnce(service, cell))
            return;
        logAtLevel(2, QStringLiteral("Failed to connect service ") + name + QStringLiteral(" - retrying..."));
        std::this_thread::sleep_for(kConnectPause);
    }
    if (loop->stopped)
        return;
    log(QStringLiteral("Failed to connect service ") + name, LogColor::SystemRed, false);
    retryServiceLater(service, cell, loop);
}

void OSTRAX::retryServiceLater(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell,
                               const std::shared_ptr<ConnectLoop> &loop)
{
    const double pause = double(serverRetryPace().count()) / 1000.0;
    runAfter(pause, [this, service, cell, loop] {
        if (loop->stopped || connectServiceOnce(service, cell))
            return;
        logAtLevel(2, QStringLiteral("Failed to connect service ") + service->name() + QStringLiteral(" - retrying..."));
        retryServiceLater(service, cell, loop);
    });
}

void OSTRAX::disconnectService(const std::shared_ptr<NetService> &service)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const auto known = servers.find(service);
    if (known == servers.end())
        return;
    ostrax_server_entry *entry = known->second;
    servers.erase(known);
    if (entry)
        ostrax_disconnect_server(entry);
}

void OSTRAX::addConfiguredServer(ostrax_server_entry **cell)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (!cell || !*cell)
        return;
    configuredServers.push_back(*cell);
    sendServersChanged();
}

void OSTRAX::removeConfiguredServer(ostrax_server_entry *entry)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const auto listed = std::find(configuredServers.begin(), configuredServers.end(), entry);
    if (listed == configuredServers.end())
        return;
    configuredServers.erase(listed);
    sendServersChanged();
}

// ---- configured servers -------------------------------------------------------------------

std::chrono::milliseconds OSTRAX::serverRetryPace() const
{
    return std::chrono::milliseconds(m_serverRetryPaceMs.load());
}

void OSTRAX::setServerRetryPace(std::chrono::milliseconds pace)
{
    m_serverRetryPaceMs = std::max<int64_t>(pace.count(), 1);
}

ostrax_result OSTRAX::connectConfiguredServer(const QString &host, qint64 port)
{
    // Such a server could never be reached: it is not kept waiting.
    if (host.isEmpty() || port < 1 || port > 65535)
        return OSTRAX_INVALID_ARGUMENT;
    std::shared_ptr<WaitingServer> waiting;
    runOnMainSync([&] {
        const QByteArray hostText = host.toUtf8();
        const bool listed = std::any_of(configuredServers.begin(), configuredServers.end(), [&](ostrax_server_entry *e) {
            return e && e->port == port && hostText == e->host;
        });
        const bool pending = std::any_of(m_waitingServers.begin(), m_waitingServers.end(),
                                         [&](const auto &w) { return w->host == host && w->port == port; });
        if (listed || pending)
            return;
        // Listed as waiting before the first attempt, so it is configured while that runs.
        waiting = std::make_shared<WaitingServer>(host, port);
        m_waitingServers.push_back(waiting);
    });
    if (!waiting)
        return OSTRAX_ALREADY_EXISTS;
    const ostrax_result result = connectWaitingServer(waiting);
    if (result != OSTRAX_OK)
        retryWaitingServerLater(waiting);
    return result;
}

ostrax_result OSTRAX::connectWaitingServer(const std::shared_ptr<WaitingServer> &waiting)
{
    const QByteArray host = waiting->host.toUtf8();
    const ostrax_result result = ostrax_connect_server(nullptr, host.constData(), int32_t(waiting->port), &waiting->cell);
    if (result != OSTRAX_OK)
        return result;
    runOnMainSync([&] {
        const auto listed = std::find(m_waitingServers.begin(), m_waitingServers.end(), waiting);
        if (waiting->loop.stopped || listed == m_waitingServers.end()) {
            // Forgotten while this attempt ran: nothing would ever disconnect it.
            if (waiting->cell)
                ostrax_disconnect_server(waiting->cell);
            return;
        }
        m_waitingServers.erase(listed);
        addConfiguredServer(&waiting->cell);
    });
    return OSTRAX_OK;
}

void OSTRAX::retryWaitingServerLater(const std::shared_ptr<WaitingServer> &waiting)
{
    const double pause = double(serverRetryPace().count()) / 1000.0;
    runAfter(pause, [this, waiting] {
        if (waiting->loop.stopped || connectWaitingServer(waiting) == OSTRAX_OK)
            return;
        retryWaitingServerLater(waiting);
    });
}

void OSTRAX::forgetConfiguredServer(const QString &host, qint64 port)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    std::erase_if(m_waitingServers, [&](const std::shared_ptr<WaitingServer> &waiting) {
        const bool same = waiting->host == host && waiting->port == port;
        if (same)
            waiting->loop.stopped = true;
        return same;
    });
    const QByteArray hostText = host.toUtf8();
    const auto listed = std::find_if(configuredServers.begin(), configuredServers.end(), [&](ostrax_server_entry *e) {
        return e && e->port == port && hostText == e->host;
    });
    if (listed == configuredServers.end())
        return;
    ostrax_server_entry *entry = *listed;
    ostrax_disconnect_server(entry);
    removeConfiguredServer(entry);
}

std::vector<std::pair<QString, qint64>> OSTRAX::waitingServers() const
{
    std::vector<std::pair<QString, qint64>> result;
    for (const std::shared_ptr<WaitingServer> &waiting : m_waitingServers)
        result.emplace_back(waiting->host, waiting->port);
    return result;
}
