// Other bus servers: those found over Bonjour (browsed, resolved and connected through
// the framework) and those the user connects by host and port. The lists change on the
// main thread only; connection attempts wait on a background queue.
#include "OSTRAX.h"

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
    SOFT_ASSERT(dispatch::isMainThread(), return);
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
    SOFT_ASSERT(dispatch::isMainThread(), return);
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
    SOFT_ASSERT(dispatch::isMainThread(), return);
    logAtLevel(2, serviceLine(service, QStringLiteral("was removed")));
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
    runInBackground([this, service, cell] { connectService(service, cell); });
}

void OSTRAX::netServiceDidNotResolve(const std::shared_ptr<NetService> &service, const NetServiceError &error)
{
    logAtLevel(2, serviceLine(service, QStringLiteral("could not be resolved")));
    logAtLevel(2, error.description());
    sendServersChanged();
}

// ---- connections --------------------------------------------------------------------------

void OSTRAX::connectService(const std::shared_ptr<NetService> &service, ostrax_server_entry **cell)
{
    const QString name = service->name();
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        // The resolved address, not the host's ".local" name, which the system's name
        // service may not know.
        const QByteArray nameText = name.toUtf8();
        const QByteArray host = service->address().toUtf8();
        const ostrax_result result = ostrax_connect_server(nameText.constData(), host.isEmpty() ? nullptr : host.constData(),
                                                           service->port(), cell);
        if (result == OSTRAX_OK) {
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
                    // Removed while this loop ran: nothing would ever disconnect it.
                    if (entry)
                        ostrax_disconnect_server(entry);
                }
                sendServersChanged();
            });
            return;
        }
        logAtLevel(2, QStringLiteral("Failed to connect service ") + name + QStringLiteral(" - retrying..."));
        std::this_thread::sleep_for(kConnectPause);
    }
    log(QStringLiteral("Failed to connect service ") + name, LogColor::SystemRed, false);
}

void OSTRAX::disconnectService(const std::shared_ptr<NetService> &service)
{
    SOFT_ASSERT(dispatch::isMainThread(), return);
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
    SOFT_ASSERT(dispatch::isMainThread(), return);
    if (!cell || !*cell)
        return;
    configuredServers.push_back(*cell);
    sendServersChanged();
}

void OSTRAX::removeConfiguredServer(ostrax_server_entry *entry)
{
    SOFT_ASSERT(dispatch::isMainThread(), return);
    const auto listed = std::find(configuredServers.begin(), configuredServers.end(), entry);
    if (listed == configuredServers.end())
        return;
    configuredServers.erase(listed);
    sendServersChanged();
}
