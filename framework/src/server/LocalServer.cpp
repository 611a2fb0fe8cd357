// The local server's thread: listener, joins and leaves, the stop handshake.
#include "LocalServer.h"

#include "Connection.h"
#include "Lifecycle.h"
#include "Listener.h"
#include "Locking.h"
#include "Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace ostrax::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kComponent = "Server";
// After the process ran out of descriptors, accepting pauses this long instead of
// spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Descriptors left for everything else the process holds: drivers' pipes, remote
// servers, image files, the window system.
constexpr rlim_t kReservedDescriptors = 256;
// The soft descriptor limit is raised this far at most: drivers started later inherit
// it, and some close every descriptor up to it when they start.
constexpr rlim_t kWantedDescriptors = kConnectionCap + 2 * kReservedDescriptors;
// Refusals and accept failures are logged at most once per window each.
constexpr std::chrono::seconds kLogWindow{60};

std::atomic<int64_t> silentTimeoutMs{0}; // 0: kSilentClientTimeout
std::atomic<size_t> connectionLimitOverride{0};

// Raises the soft descriptor limit towards the hard one (once is enough: it stays) and
// returns how many clients fit beside the reserve.
size_t connectionLimit()
{
    if (size_t forced = connectionLimitOverride.load())
        return forced;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 128;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kWantedDescriptors) {
        rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors
                                                        : std::min(limit.rlim_max, kWantedDescriptors);
        if (wanted > limit.rlim_cur) {
            rlimit raised{wanted, limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                limit.rlim_cur = wanted;
        }
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return kConnectionCap;
    // A tight limit still leaves the clients half of it.
    rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
                                                               : limit.rlim_cur / 2;
    return size_t(std::min<rlim_t>(usable, kConnectionCap));
}

std::chrono::milliseconds silentTimeout()
{
    int64_t forced = silentTimeoutMs.load();
    return forced > 0 ? std::chrono::milliseconds(forced) : std::chrono::milliseconds(kSilentClientTimeout);
}

enum class State { Idle, Running, Stopping };

struct Control
{
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    State state = State::Idle;
    int wakeFd = -1;           // the running server's eventfd
    std::thread::id serverThread;
    uint64_t generation = 0;   // servers that have ended
};

// Immortal, like every framework singleton.
Control &control()
{
    static Control *instance = new Control;
    return *instance;
}

void wake(int fd)
{
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Where connections report that they ended; read by the server thread.
struct Mailbox
{
    std::mutex mutex;
    int wakeFd;                                        // guarded by mutex
    std::vector<std::shared_ptr<Connection>> finished; // guarded by mutex

    explicit Mailbox(int fd) : wakeFd(fd) {}

    void post(const std::shared_ptr<Connection> &connection)
    {
        core::Guard guard(mutex);
        finished.push_back(connection);
        if (wakeFd >= 0)
            wake(wakeFd);
    }

    std::vector<std::shared_ptr<Connection>> take()
    {
        core::Guard guard(mutex);
        return std::exchange(finished, {});
    }
};

bool stopRequested()
{
    Control &c = control();
    core::Guard guard(c.mutex);
    return c.state == State::Stopping;
}

// Back to Idle: wakes whoever waits in stopServer.
void endRun(int eventFd)
{
    Control &c = control();
    core::Guard guard(c.mutex);
    ::close(eventFd);
    c.wakeFd = -1;
    c.state = State::Idle;
    c.serverThread = {};
    ++c.generation;
    c.changed.notify_all();
}

void report(ostrax_client_count_handler clientCount, size_t clients)
{
    if (!clientCount)
        return;
    core::checkCallOut("client-count handler");
    clientCount(int32_t(clients));
}

class ServerLoop
{
public:
    ServerLoop(int listenFd, int eventFd, ostrax_client_count_handler clientCount)
        : m_listenFd(listenFd), m_eventFd(eventFd), m_clientCount(clientCount),
          m_mailbox(std::make_shared<Mailbox>(eventFd)), m_maxClients(connectionLimit()),
          m_silentTimeout(silentTimeout())
    {
    }

    size_t maxClients() const { return m_maxClients; }

    void run()
    {
        if (!stopRequested())
            report(m_clientCount, 0);
        while (!m_stopping || !m_connections.empty()) {
            try {
                turn();
            } catch (const std::exception &error) {
                // Whatever failed, the port must be freed and start must return.
                core::logFormat(OSTRAX_LOG_ERROR, kComponent, "stopping after an error: %s", error.what());
                beginStop();
            }
        }
        summarizeRefusals(Clock::now(), true);
        core::Guard guard(m_mailbox->mutex);
        m_mailbox->wakeFd = -1; // every connection has reported; none writes to it again
    }

private:
    // Accepted, nothing received yet: no threads, not on the bus.
    struct Silent
    {
        int fd;
        std::string peer;
        Clock::time_point deadline;
    };

    size_t clients() const { return m_silent.size() + m_connections.size(); }

    void turn()
    {
        const Clock::time_point now = Clock::now();
        const bool paused = now < m_resumeAccepting;
        const bool listening = m_listenFd >= 0 && !paused;
        m_fds.clear();
        m_fds.push_back({m_eventFd, POLLIN, 0});
        if (listening)
            m_fds.push_back({m_listenFd, POLLIN, 0});
        const size_t firstSilent = m_fds.size();
        for (const Silent &silent : m_silent)
            m_fds.push_back({silent.fd, POLLIN, 0});

        std::optional<Clock::time_point> wakeAt;
        const auto wakeBy = [&](Clock::time_point at) { wakeAt = wakeAt ? std::min(*wakeAt, at) : at; };
        if (paused)
            wakeBy(m_resumeAccepting);
        if (!m_silent.empty())
            wakeBy(m_silent.front().deadline); // one timeout for all: the oldest is due first
        if (m_refusedSinceLine > 0)
            wakeBy(m_refusalLineAt + kLogWindow);
        int timeout = -1;
        if (wakeAt) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now);
            timeout = int(std::clamp<int64_t>(left.count(), 0, 60'000));
        }

        int ready = ::poll(m_fds.data(), nfds_t(m_fds.size()), timeout);
        if (ready < 0 && errno != EINTR) {
            core::logFormat(OSTRAX_LOG_ERROR, kComponent, "poll failed: %s", std::strerror(errno));
            beginStop();
            return;
        }
        if (ready > 0 && (m_fds[0].revents & POLLIN)) {
            uint64_t ignored;
            while (::read(m_eventFd, &ignored, sizeof ignored) < 0 && errno == EINTR) {
            }
        }
        for (const std::shared_ptr<Connection> &gone : m_mailbox->take()) {
            std::erase(m_connections, gone);
            report(m_clientCount, clients());
        }
        if (!m_stopping && stopRequested())
            beginStop();
        if (m_stopping)
            return;
        serveSilent(firstSilent, ready > 0);
        if (listening && ready > 0 && (m_fds[1].revents & POLLIN))
            acceptAll();
        summarizeRefusals(Clock::now(), false);
    }

    // Silent connections that spoke get their threads; those silent too long go.
    void serveSilent(size_t firstSilent, bool anyReady)
    {
        const Clock::time_point now = Clock::now();
        std::vector<Silent> still;
        still.reserve(m_silent.size());
        std::vector<Silent> spoke;
        std::vector<Silent> expired;
        for (size_t i = 0; i < m_silent.size(); ++i) {
            Silent &silent = m_silent[i];
            if (anyReady && m_fds[firstSilent + i].revents != 0) {
                // Input, an end or an error: the reader finds out which.
                spoke.push_back(std::move(silent));
            } else if (now >= silent.deadline) {
                expired.push_back(std::move(silent));
            } else {
                still.push_back(std::move(silent));
            }
        }
        m_silent = std::move(still);
        for (Silent &silent : spoke)
            startServing(std::move(silent));
        for (size_t left = expired.size(); left > 0; --left) {
            const Silent &silent = expired[left - 1];
            ::close(silent.fd);
            core::logFormat(OSTRAX_LOG_INFO, kComponent, "%s disconnected: sent nothing for %lld ms after connecting",
                            silent.peer.c_str(), static_cast<long long>(m_silentTimeout.count()));
            // Still counted until reported gone.
            report(m_clientCount, clients() + left - 1);
        }
    }

    void startServing(Silent silent)
    {
        std::weak_ptr<Mailbox> mailbox = m_mailbox;
        auto connection = Connection::start(silent.fd, silent.peer, [mailbox](const std::shared_ptr<Connection> &gone) {
            if (auto box = mailbox.lock())
                box->post(gone);
        });
        if (!connection) {
            refuse(silent.peer, "no threads to serve it");
            report(m_clientCount, clients());
            return;
        }
        m_connections.push_back(connection);
    }

    void beginStop()
    {
        if (m_stopping)
            return;
        m_stopping = true;
        if (m_listenFd >= 0) {
            ::close(m_listenFd);
            m_listenFd = -1;
        }
        // Each leave is reported, as when a connection with threads ends.
        while (!m_silent.empty()) {
            Silent silent = std::move(m_silent.back());
            m_silent.pop_back();
            ::close(silent.fd);
            core::logFormat(OSTRAX_LOG_INFO, kComponent, "%s disconnected: the server shut down", silent.peer.c_str());
            report(m_clientCount, clients());
        }
        for (const std::shared_ptr<Connection> &connection : m_connections)
            connection->close("the server shut down");
    }

    void acceptAll()
    {
        while (true) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                acceptFailed(errno);
                m_resumeAccepting = Clock::now() + kAcceptPause;
                return;
            }
            std::string peer = addressText(address);
            if (clients() >= m_maxClients) {
                ::close(fd);
                refuse(peer, std::to_string(clients()) + " clients are connected already");
                continue;
            }
            core::logLine(OSTRAX_LOG_INFO, kComponent, peer + " connected");
            m_silent.push_back(Silent{fd, std::move(peer), Clock::now() + m_silentTimeout});
            report(m_clientCount, clients());
        }
    }

    // A flood of connections must not become a flood of log lines: the first refusal
    // after a quiet minute says why, the others are counted.
    void refuse(const std::string &peer, const std::string &why)
    {
        const Clock::time_point now = Clock::now();
        if (m_refusalLogged && now - m_refusalLineAt < kLogWindow) {
            ++m_refusedSinceLine;
            return;
        }
        // The framework has no level between error and info, and refusals must be seen.
        core::logLine(OSTRAX_LOG_ERROR, kComponent,
                      peer + " refused: " + why + " (further refusals are counted once a minute)");
        m_refusalLogged = true;
        m_refusalLineAt = now;
    }

    void summarizeRefusals(Clock::time_point now, bool last)
    {
        if (m_refusedSinceLine == 0 || (!last && now - m_refusalLineAt < kLogWindow))
            return;
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "refused %llu connection%s in the last minute",
                        static_cast<unsigned long long>(m_refusedSinceLine), m_refusedSinceLine == 1 ? "" : "s");
        m_refusedSinceLine = 0;
        m_refusalLineAt = now;
    }

    // Out of descriptors, accepting pauses and retries ten times a second: one line a
    // minute says so.
    void acceptFailed(int error)
    {
        const Clock::time_point now = Clock::now();
        ++m_acceptFailures;
        if (m_acceptFailureLogged && now - m_acceptFailureLineAt < kLogWindow)
            return;
        std::string line = std::string("accept failed: ") + std::strerror(error);
        if (m_acceptFailures > 1)
            line += " (" + std::to_string(m_acceptFailures) + " times since the last line)";
        core::logLine(OSTRAX_LOG_ERROR, kComponent, line);
        m_acceptFailureLogged = true;
        m_acceptFailureLineAt = now;
        m_acceptFailures = 0;
    }

    int m_listenFd;
    const int m_eventFd;
    const ostrax_client_count_handler m_clientCount;
    std::shared_ptr<Mailbox> m_mailbox;
    const size_t m_maxClients;
    const std::chrono::milliseconds m_silentTimeout;
    std::vector<Silent> m_silent; // in the order accepted, so by deadline
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<pollfd> m_fds;
    bool m_stopping = false;
    Clock::time_point m_resumeAccepting{};
    bool m_refusalLogged = false;
    Clock::time_point m_refusalLineAt{};
    uint64_t m_refusedSinceLine = 0;
    bool m_acceptFailureLogged = false;
    Clock::time_point m_acceptFailureLineAt{};
    uint64_t m_acceptFailures = 0;
};

} // namespace

ostrax_result runServer(ostrax_client_count_handler clientCount)
{
    static std::once_flag hookAdded;
    std::call_once(hookAdded, [] { core::addShutdownHook(stopServer); });

    int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) {
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "cannot start: eventfd: %s", std::strerror(errno));
        return OSTRAX_IO_ERROR;
    }
    Control &c = control();
    {
        core::Guard guard(c.mutex);
        if (c.state != State::Idle) {
            guard.unlock();
            ::close(eventFd);
            return OSTRAX_NOT_READY;
        }
        c.state = State::Running;
        c.wakeFd = eventFd;
        c.serverThread = std::this_thread::get_id();
    }

    int32_t requested = __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
    int port = requested == 0 ? OSTRAX_DEFAULT_TCP_PORT : requested < 0 ? 0 : requested;
    if (port > 65535) {
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "cannot listen on port %d: not a TCP port", port);
        endRun(eventFd);
        return OSTRAX_INVALID_ARGUMENT;
    }
    ListenResult listener = openListener(port);
    if (listener.fd < 0) {
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "cannot listen on port %d: %s", port, listener.error.c_str());
        endRun(eventFd);
        return OSTRAX_IO_ERROR;
    }
    // The application announces the service with the port held here.
    __atomic_store_n(&ostrax_server_tcp_port, int32_t(listener.port), __ATOMIC_RELEASE);
    ServerLoop loop(listener.fd, eventFd, clientCount);
    core::logFormat(OSTRAX_LOG_INFO, kComponent, "listening on port %d (up to %zu clients)", listener.port,
                    loop.maxClients());

    loop.run();

    core::logFormat(OSTRAX_LOG_INFO, kComponent, "stopped listening on port %d", listener.port);
    endRun(eventFd);
    return OSTRAX_OK;
}

void setSilentClientTimeout(std::chrono::milliseconds timeout)
{
    silentTimeoutMs = timeout.count();
}

void setConnectionLimit(size_t clients)
{
    connectionLimitOverride = clients;
}

void stopServer()
{
    Control &c = control();
    core::Guard guard(c.mutex);
    if (c.state == State::Idle)
        return;
    if (c.state == State::Running) {
        c.state = State::Stopping;
        wake(c.wakeFd);
    }
    if (c.serverThread == std::this_thread::get_id())
        return; // asked from the count handler: run() stops once it returns
    uint64_t generation = c.generation;
    c.changed.wait(guard.native(), [&] { return c.generation != generation; });
}

} // namespace ostrax::server
