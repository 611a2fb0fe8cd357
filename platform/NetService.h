// NetService and NetServiceBrowser: a DNS-SD service (one found by a browser, or one
// this process publishes) and a browser for one service type, each telling a delegate
// what happens to it. They run on the process's ServiceDiscovery backend; without one
// they do nothing and tell nothing.
//
// Every delegate call happens on the main thread.
#pragma once

#include "ServiceDiscovery.h"

#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

class NetService;
class NetServiceBrowser;

struct NetServiceError
{
    int code = 0;
    QString domain;
    QString message;

    // The error as one line of text, the way a dictionary prints itself.
    QString description() const;
};

class NetServiceDelegate
{
public:
    virtual ~NetServiceDelegate() = default;
    // Publishing has begun under service->name() (which may differ from the name asked
    // for when that one was taken).
    virtual void netServiceWillPublish(const std::shared_ptr<NetService> &service) { Q_UNUSED(service); }
    virtual void netServiceDidNotPublish(const std::shared_ptr<NetService> &service, const NetServiceError &error)
    {
        Q_UNUSED(service);
        Q_UNUSED(error);
    }
    // hostName(), address() and port() now hold the answer.
    virtual void netServiceDidResolveAddress(const std::shared_ptr<NetService> &service) { Q_UNUSED(service); }
    virtual void netServiceDidNotResolve(const std::shared_ptr<NetService> &service, const NetServiceError &error)
    {
        Q_UNUSED(service);
        Q_UNUSED(error);
    }
};

class NetServiceBrowserDelegate
{
public:
    virtual ~NetServiceBrowserDelegate() = default;
    // A browser reports one object per service from when it appears until it is gone,
    // and the removal carries the object the finding carried.
    virtual void netServiceBrowserDidFindService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                                 bool moreComing) = 0;
    virtual void netServiceBrowserDidRemoveService(NetServiceBrowser *browser,
                                                   const std::shared_ptr<NetService> &service, bool moreComing) = 0;
};

// Any thread, unless noted.
class NetService : public std::enable_shared_from_this<NetService>
{
public:
    // A service to publish. An empty domain means the default domains.
    static std::shared_ptr<NetService> create(const QString &domain, const QString &type, const QString &name,
                                              int port);

    QString name() const;
    QString type() const;
    QString domain() const;
    // After a resolution: the host's own name and its numeric address; empty before.
    QString hostName() const;
    QString address() const;
    // Published services: the port given. Found ones: -1 until resolved.
    int port() const;
    // Found by a browser of this very process, which also published it.
    bool isOwn() const;
    // Same name, type and domain: the same service, whichever object tells of it.
    bool isEqual(const NetService &other) const;
    struct Less
    {
        bool operator()(const std::shared_ptr<NetService> &a, const std::shared_ptr<NetService> &b) const;
    };

    // Borrowed; the delegate must outlive the service's events.
    void setDelegate(NetServiceDelegate *delegate);
    // Starts announcing the service; nothing when it is announced already.
    void publish();
    // Main thread. Asks for the service's address; the delegate hears of the answer, or
    // of its failure when none came within seconds. A resolution under way is replaced.
    void resolveWithTimeout(double seconds);
    // Withdraws the announcement and drops a resolution under way, without telling.
    void stop();

private:
    friend class NetServiceBrowser;
    NetService(const platform::ServiceDiscovery::Service &service, int port);

    void resolved(quint64 resolution, const platform::ServiceDiscovery::Address &address);
    void notResolved(quint64 resolution, const NetServiceError &error);
    void published(const QString &name);
    void notPublished(const NetServiceError &error);

    mutable std::mutex m_mutex;
    platform::ServiceDiscovery::Service m_service; // guarded by m_mutex (publishing may rename)
    QString m_hostName;                            // guarded by m_mutex
    QString m_address;                             // guarded by m_mutex
    int m_port;                                    // guarded by m_mutex
    std::unique_ptr<platform::ServiceDiscovery::Operation> m_publication; // guarded by m_mutex
    std::unique_ptr<platform::ServiceDiscovery::Operation> m_resolution;  // guarded by m_mutex
    quint64 m_resolutionNumber = 0;                // guarded by m_mutex; which resolution is current
    std::atomic<NetServiceDelegate *> m_delegate{nullptr};
};

// Main thread.
class NetServiceBrowser : public std::enable_shared_from_this<NetServiceBrowser>
{
public:
    static std::shared_ptr<NetServiceBrowser> create();

    // Borrowed; the delegate must outlive the browser's events.
    void setDelegate(NetServiceBrowserDelegate *delegate);
    // Starts browsing for type in domain ("local."), replacing an earlier search.
    void searchForServicesOfType(const QString &type, const QString &domain);
    void stop();

private:
    NetServiceBrowser() = default;
    void found(const platform::ServiceDiscovery::Service &service);
    void removed(const platform::ServiceDiscovery::Service &service);

    using Key = std::tuple<QString, QString, QString>;
    NetServiceBrowserDelegate *m_delegate = nullptr;
    std::unique_ptr<platform::ServiceDiscovery::Operation> m_browse;
    std::map<Key, std::shared_ptr<NetService>> m_services; // found and not yet removed
};
