/*
 * Adapts the ServiceDiscovery backend to NetService and NetServiceBrowser objects that tell a
 * delegate what happens. Backend handlers capture weak pointers, so events that arrive after an
 * object is gone are dropped. NetService keeps its changing state under one mutex, calls its
 * delegate only after releasing that mutex, and destroys finished operations outside it, because
 * cancelling waits for the backend. Each resolution carries a number, so answers, failures and
 * timeouts that belong to a replaced resolution are ignored. NetServiceBrowser keys found services
 * by name, type and domain, and gives the delegate the same object on finding and on removal.
 */
#include "NetService.h"

#include "MainThread.h"

#include "Assert.h"

#include <QTimer>

#include <cmath>

namespace {

// The code a resolution without an answer reports, as the platform's own.
constexpr int kTimeoutCode = -72007;

NetServiceError fromDiscovery(const platform::ServiceDiscovery::Error &error)
{
    return {error.code, error.domain, error.message};
}

// Identity is name, type and domain only, compared in that order; port, own, interfaceIndex and
// protocol play no part. Each getter locks separately.
std::tuple<QString, QString, QString> identity(const NetService &service)
{
    return {service.name(), service.type(), service.domain()};
}

} // namespace

QString NetServiceError::description() const
{
    QString quoted = message;
    // Escapes double quotes so the message stays inside its quoted value: hi "x" becomes hi \"x\".
    quoted.replace(u'"', QStringLiteral("\\\""));
    return QStringLiteral("{NetServicesErrorCode = %1; NetServicesErrorDomain = %2; NetServicesErrorMessage = \"%3\";}")
        .arg(code)
        .arg(domain, quoted);
}

// ---- NetService -----------------------------------------------------------------------

NetService::NetService(const platform::ServiceDiscovery::Service &service, int port) : m_service(service), m_port(port)
{
}

std::shared_ptr<NetService> NetService::create(const QString &domain, const QString &type, const QString &name,
                                               int port)
{
    platform::ServiceDiscovery::Service service;
    service.name = name;
    service.type = type;
    service.domain = domain;
    // The constructor is private, so every service is owned by a shared_ptr, which weak_from_this
    // in publish and resolveWithTimeout needs.
    return std::shared_ptr<NetService>(new NetService(service, port));
}

QString NetService::name() const
{
    std::lock_guard lock(m_mutex);
    return m_service.name;
}

QString NetService::type() const
{
    std::lock_guard lock(m_mutex);
    return m_service.type;
}

QString NetService::domain() const
{
    std::lock_guard lock(m_mutex);
    return m_service.domain;
}

QString NetService::hostName() const
{
    std::lock_guard lock(m_mutex);
    return m_hostName;
}

QString NetService::address() const
{
    std::lock_guard lock(m_mutex);
    return m_address;
}

int NetService::port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

bool NetService::isOwn() const
{
    std::lock_guard lock(m_mutex);
    return m_service.own;
}

bool NetService::isEqual(const NetService &other) const
{
    return identity(*this) == identity(other);
}

bool NetService::Less::operator()(const std::shared_ptr<NetService> &a, const std::shared_ptr<NetService> &b) const
{
    // Null sorts before non-null, and two nulls compare equal.
    if (!a || !b)
        return !a && b;
    return identity(*a) < identity(*b);
}

void NetService::setDelegate(NetServiceDelegate *delegate)
{
    // Atomic, so the delegate may be changed from any thread while callbacks read it.
    m_delegate.store(delegate);
}

void NetService::publish()
{
    const std::shared_ptr<platform::ServiceDiscovery> discovery = platform::serviceDiscovery();
    // Without a backend nothing happens and the delegate hears nothing.
    if (!discovery)
        return;
    const std::weak_ptr<NetService> weak = weak_from_this();
    std::lock_guard lock(m_mutex);
    // A second publish keeps the running publication rather than replacing it.
    if (m_publication)
        return;
    // The backend calls nothing back before it returns, so holding the lock is safe.
    m_publication = discovery->publish(
        m_service, m_port,
        [weak](const QString &name) {
            if (const std::shared_ptr<NetService> self = weak.lock())
                self->published(name);
        },
        [weak](const platform::ServiceDiscovery::Error &error) {
            if (const std::shared_ptr<NetService> self = weak.lock())
                self->notPublished(fromDiscovery(error));
        });
}

void NetService::published(const QString &name)
{
    {
        std::lock_guard lock(m_mutex);
        // Takes the name the backend chose, which may differ from the one asked for.
        m_service.name = name;
    }
    // Called after the lock is released, so the delegate may call name() and the other getters
    // without deadlock.
    if (NetServiceDelegate *delegate = m_delegate.load())
        delegate->netServiceWillPublish(shared_from_this());
}

void NetService::notPublished(const NetServiceError &error)
{
    if (NetServiceDelegate *delegate = m_delegate.load())
        delegate->netServiceDidNotPublish(shared_from_this(), error);
}

void NetService::resolveWithTimeout(double seconds)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const std::shared_ptr<platform::ServiceDiscovery> discovery = platform::serviceDiscovery();
    if (!discovery)
        return;
    const std::weak_ptr<NetService> weak = weak_from_this();
    std::unique_ptr<platform::ServiceDiscovery::Operation> replaced;
    quint64 number = 0;
    {
        std::lock_guard lock(m_mutex);
        // Handlers and the timer capture this number, so a late event from an earlier resolution
        // no longer matches m_resolutionNumber.
        number = ++m_resolutionNumber;
        // The old operation is moved out so it is cancelled after the lock is released.
        replaced = std::move(m_resolution);
        m_resolution = discovery->resolve(
            m_service,
            [weak, number](const platform::ServiceDiscovery::Address &address) {
                if (const std::shared_ptr<NetService> self = weak.lock())
                    self->resolved(number, address);
            },
            [weak, number](const platform::ServiceDiscovery::Error &error) {
                if (const std::shared_ptr<NetService> self = weak.lock())
                    self->notResolved(number, fromDiscovery(error));
            });
    }
    replaced.reset(); // outside the lock: cancelling waits for the backend's own lock
    // Non-finite or non-positive values give 0 ms, so the timeout fires on the next event-loop
    // pass unless an answer comes first. The cap of one day keeps the milliseconds within int
    // (86,400,000); 2.5 s gives 2500.
    const int milliseconds = std::isfinite(seconds) && seconds > 0 ? int(std::min(seconds, 86400.0) * 1000) : 0;
    // The timer is never cancelled; once the resolution has ended, its number or the empty
    // m_resolution makes notResolved ignore it.
    QTimer::singleShot(milliseconds, [weak, number, seconds] {
        if (const std::shared_ptr<NetService> self = weak.lock())
            self->notResolved(number, {kTimeoutCode, QStringLiteral("NetService"),
                                       QStringLiteral("no answer within %1 s").arg(seconds)});
    });
}

void NetService::resolved(quint64 resolution, const platform::ServiceDiscovery::Address &address)
{
    std::unique_ptr<platform::ServiceDiscovery::Operation> finished;
    {
        std::lock_guard lock(m_mutex);
        // An empty m_resolution also covers a resolution already answered, so the delegate hears
        // at most one outcome per resolution.
        if (resolution != m_resolutionNumber || !m_resolution)
            return; // replaced, stopped or timed out
        finished = std::move(m_resolution);
        m_hostName = address.hostName;
        m_address = address.address;
        // The resolved port replaces the -1 given to found services.
        m_port = address.port;
    }
    finished.reset();
    if (NetServiceDelegate *delegate = m_delegate.load())
        delegate->netServiceDidResolveAddress(shared_from_this());
}

void NetService::notResolved(quint64 resolution, const NetServiceError &error)
{
    std::unique_ptr<platform::ServiceDiscovery::Operation> finished;
    {
        std::lock_guard lock(m_mutex);
        if (resolution != m_resolutionNumber || !m_resolution)
            return;
        // Backend failures and the timeout end here alike.
        finished = std::move(m_resolution);
    }
    finished.reset();
    if (NetServiceDelegate *delegate = m_delegate.load())
        delegate->netServiceDidNotResolve(shared_from_this(), error);
}

void NetService::stop()
{
    std::unique_ptr<platform::ServiceDiscovery::Operation> publication;
    std::unique_ptr<platform::ServiceDiscovery::Operation> resolution;
    {
        std::lock_guard lock(m_mutex);
        publication = std::move(m_publication);
        // The locals destroy both operations when the function returns, after the lock is
        // released; with m_resolution empty, pending answers and the timer are ignored.
        resolution = std::move(m_resolution);
    }
}

// ---- NetServiceBrowser ----------------------------------------------------------------

std::shared_ptr<NetServiceBrowser> NetServiceBrowser::create()
{
    return std::shared_ptr<NetServiceBrowser>(new NetServiceBrowser);
}

void NetServiceBrowser::setDelegate(NetServiceBrowserDelegate *delegate)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    m_delegate = delegate;
}

void NetServiceBrowser::searchForServicesOfType(const QString &type, const QString &domain)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    // The earlier search's services are dropped without removal events to the delegate.
    stop();
    const std::shared_ptr<platform::ServiceDiscovery> discovery = platform::serviceDiscovery();
    if (!discovery)
        return;
    const std::weak_ptr<NetServiceBrowser> weak = weak_from_this();
    // The backend may return null when browsing cannot start; then nothing is ever found.
    m_browse = discovery->browse(
        type, domain,
        [weak](const platform::ServiceDiscovery::Service &service) {
            if (const std::shared_ptr<NetServiceBrowser> self = weak.lock())
                self->found(service);
        },
        [weak](const platform::ServiceDiscovery::Service &service) {
            if (const std::shared_ptr<NetServiceBrowser> self = weak.lock())
                self->removed(service);
        });
}

void NetServiceBrowser::stop()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    m_browse.reset();
    m_services.clear();
}

void NetServiceBrowser::found(const platform::ServiceDiscovery::Service &service)
{
    const Key key{service.name, service.type, service.domain};
    // operator[] inserts an empty slot for a new key, which the next lines fill.
    std::shared_ptr<NetService> &slot = m_services[key];
    if (slot)
        return; // the backend reports each service once; be sure anyway
    // Port -1 until resolved; the backend's own, interfaceIndex and protocol are kept for
    // resolution.
    slot.reset(new NetService(service, -1));
    // The local copy keeps the object alive even if the delegate calls stop(), which clears the
    // map.
    const std::shared_ptr<NetService> object = slot;
    if (m_delegate)
        m_delegate->netServiceBrowserDidFindService(this, object, false);
}

void NetServiceBrowser::removed(const platform::ServiceDiscovery::Service &service)
{
    const auto found = m_services.find(Key{service.name, service.type, service.domain});
    if (found == m_services.end())
        return;
    const std::shared_ptr<NetService> object = found->second;
    // Erased before the delegate call, so the map no longer holds the service when the delegate
    // hears of the removal.
    m_services.erase(found);
    if (m_delegate)
        m_delegate->netServiceBrowserDidRemoveService(this, object, false);
}
