// ServiceDiscovery: DNS-SD browsing, resolution and publishing as the bus sees it,
// behind an interface so unit tests can put a fake in place of the system's daemon.
// It knows nothing of the bus; NetService and NetServiceBrowser build on it.
//
// Every event reaches its handler on the main thread, in the order the backend saw
// them, and never before the call that started the operation has returned. Operations may be started and cancelled from any thread; a cancelled
// operation's events are dropped, except one whose delivery has already begun on the
// main thread while another thread cancelled.
#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace platform {

class ServiceDiscovery
{
public:
    // One service instance as DNS-SD names it. interfaceIndex and protocol say where it
    // was seen first (-1: anywhere), so a resolution asks there.
    struct Service
    {
        QString name;
        QString type;
        QString domain;
        bool own = false; // published by this very process
        int interfaceIndex = -1;
        int protocol = -1;
    };

    // Where a resolved service listens. address is numeric (IPv6 link-local addresses
    // carry their interface as "%name"), so nothing else needs to resolve hostName.
    struct Address
    {
        QString hostName;
        QString address;
        int port = 0;
    };

    struct Error
    {
        int code = 0;
        QString domain;  // who reported it
        QString message;
    };

    // A running browse, resolution or publication; destroying it cancels it.
    class Operation
    {
    public:
        virtual ~Operation() = default;
    };

    using ServiceHandler = std::function<void(const Service &service)>;
    using ErrorHandler = std::function<void(const Error &error)>;

    virtual ~ServiceDiscovery() = default;

    // Reports each service of type in domain once when its first instance appears and
    // once when its last instance goes, on whichever interfaces and protocols. Null
    // when browsing cannot start.
    virtual std::unique_ptr<Operation> browse(const QString &type, const QString &domain,
                                              ServiceHandler found, ServiceHandler removed) = 0;

    // One answer: resolved or failed, never both; a resolution that cannot start fails.
    virtual std::unique_ptr<Operation> resolve(const Service &service,
                                               std::function<void(const Address &)> resolved,
                                               ErrorHandler failed) = 0;

    // Announces service (its domain may be empty: the default ones) on port. A name
    // taken already is replaced by an alternative, and willPublish tells which one.
    // failed may follow willPublish when the network later refuses the name for good; a
    // publication that cannot start fails.
    virtual std::unique_ptr<Operation> publish(const Service &service, int port,
                                               std::function<void(const QString &name)> willPublish,
                                               ErrorHandler failed) = 0;
};

// Any thread. The backend NetService and NetServiceBrowser use; null until installed,
// and then every operation through them does nothing.
std::shared_ptr<ServiceDiscovery> serviceDiscovery();
// Any thread. Installs backend unless one is installed already; returns the one in use.
std::shared_ptr<ServiceDiscovery> installServiceDiscovery(std::shared_ptr<ServiceDiscovery> backend);

// The system's DNS-SD daemon (avahi-daemon) through its client library. Every event is
// handed to postToMain, which must run it later on the main thread. When the daemon
// cannot be reached, or the connection to it fails later, unavailable is called once
// with the reason, on the calling thread or the client's own; the backend then does
// nothing, for good.
std::shared_ptr<ServiceDiscovery>
createAvahiServiceDiscovery(std::function<void(std::function<void()>)> postToMain,
                            std::function<void(const QString &reason)> unavailable);

} // namespace platform
