// ServiceDiscovery on avahi-daemon through the native libavahi-client API. The
// client's resolver hands back the address itself, so connections never depend on
// resolving ".local" host names through the system's name service.
//
// DESIGN
// - One AvahiThreadedPoll thread runs the client, the browsers, the resolvers and the
//   entry groups. Their callbacks run there with the poll lock held: they copy what
//   they need and post it to the main thread; they never call a handler themselves.
// - Calls from other threads (starting and cancelling operations) take the poll lock.
//   Nothing outside calls in on the poll thread, so the lock is never taken twice.
// - Each operation shares a small state with the events it posts. Cancelling frees the
//   Avahi object under the lock (no callback can follow) and marks the state dead, so
//   events already posted are dropped on the main thread.
#include "ServiceDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <net/if.h>

#include <atomic>
#include <map>
#include <tuple>

namespace platform {
namespace {

using Post = std::function<void(std::function<void()>)>;
using ServiceKey = std::tuple<QString, QString, QString>; // name, type, domain

// Renames tried while our name is taken before publishing gives up.
constexpr int kMaximumRenames = 20;

QString text(const char *value)
{
    return value ? QString::fromUtf8(value) : QString();
}

ServiceDiscovery::Error avahiError(int code)
{
    return {code, QStringLiteral("Avahi"), QString::fromUtf8(avahi_strerror(code))};
}

// What an operation shares with the events it posted. self lets a callback, which only
// gets the raw pointer, hand a counted reference to its event.
template <class State>
struct SharedState
{
    std::atomic<bool> live{true};
    std::weak_ptr<State> self;
};

template <class State>
std::shared_ptr<State> makeState()
{
    auto state = std::make_shared<State>();
    state->self = state;
    return state;
}

class AvahiDiscovery : public ServiceDiscovery, public std::enable_shared_from_this<AvahiDiscovery>
{
public:
    AvahiDiscovery(Post post, std::function<void(const QString &)> unavailable)
        : m_post(std::move(post)), m_unavailable(std::move(unavailable))
    {
    }

    // Runs only when no operation is left: each holds the backend.
    ~AvahiDiscovery() override
    {
        if (m_poll)
            avahi_threaded_poll_stop(m_poll);
        if (m_client)
            avahi_client_free(m_client);
        if (m_poll)
            avahi_threaded_poll_free(m_poll);
    }

    void connect()
    {
        m_poll = avahi_threaded_poll_new();
        if (!m_poll) {
            markUnusable(QStringLiteral("cannot create its event thread"));
            return;
        }
        int error = 0;
        m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AvahiClientFlags(0), &AvahiDiscovery::clientEvent,
                                    this, &error);
        if (!m_client) {
            markUnusable(QString::fromUtf8(avahi_strerror(error)));
            return;
        }
        if (avahi_threaded_poll_start(m_poll) < 0) {
            markUnusable(QStringLiteral("cannot start its event thread"));
            return;
        }
        m_running = true;
    }

    std::unique_ptr<Operation> browse(const QString &type, const QString &domain, ServiceHandler found,
                                      ServiceHandler removed) override;
    std::unique_ptr<Operation> resolve(const Service &service, std::function<void(const Address &)> resolved,
                                       ErrorHandler failed) override;
    std::unique_ptr<Operation> publish(const Service &service, int port,
                                       std::function<void(const QString &)> willPublish,
                                       ErrorHandler failed) override;

    void post(std::function<void()> job) { m_post(std::move(job)); }
    void lock() { avahi_threaded_poll_lock(m_poll); }
    void unlock() { avahi_threaded_poll_unlock(m_poll); }
    bool usable() const { return m_running && m_usable.load(); }
    AvahiClient *client() const { return m_client; }

private:
    static void clientEvent(AvahiClient *client, AvahiClientState state, void *context)
    {
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<AvahiDiscovery *>(context)->markUnusable(
                QString::fromUtf8(avahi_strerror(avahi_client_errno(client))));
    }

    void markUnusable(const QString &reason)
    {
        bool expected = true;
        if (m_usable.compare_exchange_strong(expected, false) && m_unavailable)
            m_unavailable(reason);
    }

    Post m_post;
    std::function<void(const QString &)> m_unavailable;
    AvahiThreadedPoll *m_poll = nullptr;
    AvahiClient *m_client = nullptr;
    bool m_running = false;           // set by connect, before any operation starts
    std::atomic<bool> m_usable{true}; // false once the daemon is out of reach, for good
};

// The Avahi object of an operation, freed under the poll lock when it is cancelled.
template <class State, class Object, void (*Free)(Object *)>
class AvahiOperation : public ServiceDiscovery::Operation
{
public:
    AvahiOperation(std::shared_ptr<AvahiDiscovery> discovery, std::shared_ptr<State> state)
        : m_discovery(std::move(discovery)), m_state(std::move(state))
    {
    }
    ~AvahiOperation() override
    {
        if (m_object) {
            m_discovery->lock();
            Free(m_object);
            m_discovery->unlock();
        }
        m_state->live = false;
    }
    Object *m_object = nullptr; // written under the poll lock

private:
    std::shared_ptr<AvahiDiscovery> m_discovery;
    std::shared_ptr<State> m_state;
};

// Avahi's free functions return int; the operation template wants void.
void freeBrowser(AvahiServiceBrowser *browser) { avahi_service_browser_free(browser); }
void freeResolver(AvahiServiceResolver *resolver) { avahi_service_resolver_free(resolver); }
void freeGroup(AvahiEntryGroup *group) { avahi_entry_group_free(group); }

// An operation that never started: it reports its error (as an event, like any other)
// and owns nothing.
struct FailedState : SharedState<FailedState>
{
};
class FailedOperation : public ServiceDiscovery::Operation
{
public:
    FailedOperation(AvahiDiscovery &discovery, ServiceDiscovery::ErrorHandler failed,
                    const ServiceDiscovery::Error &error)
        : m_state(makeState<FailedState>())
    {
        discovery.post([state = m_state, failed = std::move(failed), error] {
            if (state->live && failed)
                failed(error);
        });
    }
    ~FailedOperation() override { m_state->live = false; }

private:
    std::shared_ptr<FailedState> m_state;
};

ServiceDiscovery::Error unavailableError()
{
    return avahiError(AVAHI_ERR_NO_DAEMON);
}

// ---- browsing -------------------------------------------------------------------------

struct BrowseState : SharedState<BrowseState>
{
    AvahiDiscovery *discovery = nullptr;
    ServiceDiscovery::ServiceHandler found;
    ServiceDiscovery::ServiceHandler removed;
    // Poll thread only: how many instances of each service are up (one per interface
    // and protocol it shows on), so each service is reported once.
    struct Instances
    {
        int count = 0;
        ServiceDiscovery::Service service;
    };
    std::map<ServiceKey, Instances> instances;
};

void browseEvent(AvahiServiceBrowser *, AvahiIfIndex interfaceIndex, AvahiProtocol protocol, AvahiBrowserEvent event,
                 const char *name, const char *type, const char *domain, AvahiLookupResultFlags flags, void *context)
{
    // A failed browser is not reported: the client's own failure says it all.
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
        return;
    auto *raw = static_cast<BrowseState *>(context);
    const std::shared_ptr<BrowseState> state = raw->self.lock();
    if (!state)
        return;
    const ServiceKey key{text(name), text(type), text(domain)};
    if (event == AVAHI_BROWSER_NEW) {
        BrowseState::Instances &seen = state->instances[key];
        seen.service.own = seen.service.own || (flags & AVAHI_LOOKUP_RESULT_OUR_OWN);
        if (seen.count++ > 0)
            return;
        seen.service.name = std::get<0>(key);
        seen.service.type = std::get<1>(key);
        seen.service.domain = std::get<2>(key);
        seen.service.interfaceIndex = interfaceIndex;
        seen.service.protocol = protocol;
        state->discovery->post([state, service = seen.service] {
            if (state->live && state->found)
                state->found(service);
        });
        return;
    }
    const auto seen = state->instances.find(key);
    if (seen == state->instances.end() || --seen->second.count > 0)
        return;
    const ServiceDiscovery::Service service = seen->second.service;
    state->instances.erase(seen);
    state->discovery->post([state, service] {
        if (state->live && state->removed)
            state->removed(service);
    });
}

std::unique_ptr<ServiceDiscovery::Operation> AvahiDiscovery::browse(const QString &type, const QString &domain,
                                                                    ServiceHandler found, ServiceHandler removed)
{
    if (!usable())
        return nullptr;
    auto state = makeState<BrowseState>();
    state->discovery = this;
    state->found = std::move(found);
    state->removed = std::move(removed);
    using Browse = AvahiOperation<BrowseState, AvahiServiceBrowser, freeBrowser>;
    auto operation = std::make_unique<Browse>(shared_from_this(), state);
    const QByteArray typeText = type.toUtf8();
    const QByteArray domainText = domain.toUtf8();
    lock();
    operation->m_object = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, typeText.constData(),
                                                    domain.isEmpty() ? nullptr : domainText.constData(),
                                                    AvahiLookupFlags(0), browseEvent, state.get());
    unlock();
    if (!operation->m_object)
        return nullptr;
    return operation;
}

// ---- resolution -----------------------------------------------------------------------

struct ResolveState : SharedState<ResolveState>
{
    AvahiDiscovery *discovery = nullptr;
    std::function<void(const ServiceDiscovery::Address &)> resolved;
    ServiceDiscovery::ErrorHandler failed;
    bool answered = false; // poll thread only: the resolver keeps watching; one answer is wanted
};

QString addressText(const AvahiAddress *address, AvahiIfIndex interfaceIndex)
{
    if (!address)
        return {};
    char buffer[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(buffer, sizeof buffer, address);
    QString result = QString::fromLatin1(buffer);
    // A link-local IPv6 address means nothing without the interface it was seen on.
    const bool linkLocal = address->proto == AVAHI_PROTO_INET6 && address->data.ipv6.address[0] == 0xfe
                           && (address->data.ipv6.address[1] & 0xc0) == 0x80;
    char interfaceName[IF_NAMESIZE] = {};
    if (linkLocal && interfaceIndex >= 0 && if_indextoname(unsigned(interfaceIndex), interfaceName))
        result += u'%' + QString::fromLatin1(interfaceName);
    return result;
}

void resolveEvent(AvahiServiceResolver *resolver, AvahiIfIndex interfaceIndex, AvahiProtocol, AvahiResolverEvent event,
                  const char *, const char *, const char *, const char *hostName, const AvahiAddress *address,
                  uint16_t port, AvahiStringList *, AvahiLookupResultFlags, void *context)
{
    auto *raw = static_cast<ResolveState *>(context);
    const std::shared_ptr<ResolveState> state = raw->self.lock();
    if (!state || state->answered)
        return;
    state->answered = true;
    if (event == AVAHI_RESOLVER_FOUND) {
        const ServiceDiscovery::Address found{text(hostName), addressText(address, interfaceIndex), int(port)};
        state->discovery->post([state, found] {
            if (state->live && state->resolved)
                state->resolved(found);
        });
        return;
    }
    const ServiceDiscovery::Error error = avahiError(avahi_client_errno(avahi_service_resolver_get_client(resolver)));
    state->discovery->post([state, error] {
        if (state->live && state->failed)
            state->failed(error);
    });
}

std::unique_ptr<ServiceDiscovery::Operation> AvahiDiscovery::resolve(const Service &service,
                                                                     std::function<void(const Address &)> resolved,
                                                                     ErrorHandler failed)
{
    if (!usable())
        return std::make_unique<FailedOperation>(*this, std::move(failed), unavailableError());
    auto state = makeState<ResolveState>();
    state->discovery = this;
    state->resolved = std::move(resolved);
    state->failed = std::move(failed);
    using Resolve = AvahiOperation<ResolveState, AvahiServiceResolver, freeResolver>;
    auto operation = std::make_unique<Resolve>(shared_from_this(), state);
    const QByteArray name = service.name.toUtf8();
    const QByteArray type = service.type.toUtf8();
    const QByteArray domain = service.domain.toUtf8();
    lock();
    // The address is asked for in the protocol the service was seen on.
    operation->m_object = avahi_service_resolver_new(
        m_client, service.interfaceIndex, service.protocol, name.constData(), type.constData(),
        service.domain.isEmpty() ? nullptr : domain.constData(), service.protocol, AvahiLookupFlags(0), resolveEvent,
        state.get());
    const int error = operation->m_object ? AVAHI_OK : avahi_client_errno(m_client);
    unlock();
    if (error != AVAHI_OK)
        return std::make_unique<FailedOperation>(*this, std::move(state->failed), avahiError(error));
    return operation;
}

// ---- publishing -----------------------------------------------------------------------

struct PublishState : SharedState<PublishState>
{
    AvahiDiscovery *discovery = nullptr;
    std::function<void(const QString &)> willPublish;
    ServiceDiscovery::ErrorHandler failed;
    // Under the poll lock: what is announced, and how often the name was changed.
    QByteArray name, type, domain;
    int port = 0;
    int renames = 0;
};

void postFailure(const std::shared_ptr<PublishState> &state, const ServiceDiscovery::Error &error)
{
    state->discovery->post([state, error] {
        if (state->live && state->failed)
            state->failed(error);
    });
}

bool renameAfterCollision(PublishState &state)
{
    if (++state.renames > kMaximumRenames)
        return false;
    char *alternative = avahi_alternative_service_name(state.name.constData());
    if (!alternative)
        return false;
    state.name = alternative;
    avahi_free(alternative);
    return true;
}

// Under the poll lock. Adds the service and commits the group, under another name
// while the name is taken (that collision is reported at once, not through the
// group's state). Errors are posted to the failure handler.
void addAndCommit(AvahiEntryGroup *group, const std::shared_ptr<PublishState> &state)
{
    int error = AVAHI_ERR_COLLISION;
    while (error == AVAHI_ERR_COLLISION) {
        error = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              state->name.constData(), state->type.constData(),
                                              state->domain.isEmpty() ? nullptr : state->domain.constData(), nullptr,
                                              uint16_t(state->port), static_cast<const char *>(nullptr));
        if (error == AVAHI_ERR_COLLISION && !renameAfterCollision(*state))
            break;
    }
    if (error == AVAHI_OK)
        error = avahi_entry_group_commit(group);
    if (error != AVAHI_OK) {
        postFailure(state, avahiError(error));
        return;
    }
    state->discovery->post([state, name = QString::fromUtf8(state->name)] {
        if (state->live && state->willPublish)
            state->willPublish(name);
    });
}

void groupEvent(AvahiEntryGroup *group, AvahiEntryGroupState groupState, void *context)
{
    auto *raw = static_cast<PublishState *>(context);
    const std::shared_ptr<PublishState> state = raw->self.lock();
    if (!state)
        return;
    if (groupState == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another host announced the name meanwhile: announce again under another one.
        if (!renameAfterCollision(*state)) {
            postFailure(state, avahiError(AVAHI_ERR_COLLISION));
            return;
        }
        avahi_entry_group_reset(group);
        addAndCommit(group, state);
    } else if (groupState == AVAHI_ENTRY_GROUP_FAILURE) {
        postFailure(state, avahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
}

std::unique_ptr<ServiceDiscovery::Operation> AvahiDiscovery::publish(const Service &service, int port,
                                                                     std::function<void(const QString &)> willPublish,
                                                                     ErrorHandler failed)
{
    if (!usable())
        return std::make_unique<FailedOperation>(*this, std::move(failed), unavailableError());
    if (port < 0 || port > 65535)
        return std::make_unique<FailedOperation>(*this, std::move(failed), avahiError(AVAHI_ERR_INVALID_PORT));
    auto state = makeState<PublishState>();
    state->discovery = this;
    state->willPublish = std::move(willPublish);
    state->failed = std::move(failed);
    state->name = service.name.toUtf8();
    state->type = service.type.toUtf8();
    state->domain = service.domain.toUtf8();
    state->port = port;
    using Publish = AvahiOperation<PublishState, AvahiEntryGroup, freeGroup>;
    auto operation = std::make_unique<Publish>(shared_from_this(), state);
    lock();
    operation->m_object = avahi_entry_group_new(m_client, groupEvent, state.get());
    if (operation->m_object)
        addAndCommit(operation->m_object, state);
    else
        postFailure(state, avahiError(avahi_client_errno(m_client)));
    unlock();
    return operation;
}

} // namespace

std::shared_ptr<ServiceDiscovery>
createAvahiServiceDiscovery(std::function<void(std::function<void()>)> postToMain,
                            std::function<void(const QString &reason)> unavailable)
{
    auto discovery = std::make_shared<AvahiDiscovery>(std::move(postToMain), std::move(unavailable));
    discovery->connect();
    return discovery;
}

} // namespace platform
