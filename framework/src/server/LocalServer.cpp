// The local server's thread: listener, joins and leaves, the stop handshake.
#include "LocalServer.h"

#include "Connection.h"
#include "Lifecycle.h"
#include "Listener.h"
#include "Locking.h"
#include "Log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

namespace ostrax::server {

namespace {

constexpr std::string_view kComponent = "Server";
// Each client costs two threads; a flood of connections stops here.
constexpr size_t kMaxConnections = 128;
// After the process ran out of descriptors, accepting pauses this long instead of
// spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{100};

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
          m_mailbox(std::make_shared<Mailbox>(eventFd))
    {
    }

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
        core::Guard guard(m_mailbox->mutex);
        m_mailbox->wakeFd = -1; // every connection has reported; none writes to it again
    }

private:
    void turn()
    {
        pollfd fds[2] = {{m_eventFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        bool paused = std::chrono::steady_clock::now() < m_resumeAccepting;
        nfds_t count = m_listenFd >= 0 && !paused ? 2 : 1;
        int ready = ::poll(fds, count, paused ? int(kAcceptPause.count()) : -1);
        if (ready < 0 && errno != EINTR) {
            core::logFormat(OSTRAX_LOG_ERROR, kComponent, "poll failed: %s", std::strerror(errno));
            beginStop();
            return;
        }
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t ignored;
            while (::read(m_eventFd, &ignored, sizeof ignored) < 0 && errno == EINTR) {
            }
        }
        for (const std::shared_ptr<Connection> &gone : m_mailbox->take()) {
            std::erase(m_connections, gone);
            report(m_clientCount, m_connections.size());
        }
        if (!m_stopping && stopRequested())
            beginStop();
        if (!m_stopping && ready > 0 && count == 2 && (fds[1].revents & POLLIN))
            acceptAll();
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
                core::logFormat(OSTRAX_LOG_ERROR, kComponent, "accept failed: %s", std::strerror(errno));
                m_resumeAccepting = std::chrono::steady_clock::now() + kAcceptPause;
                return;
            }
            std::string peer = addressText(address);
            if (m_connections.size() >= kMaxConnections) {
                ::close(fd);
                core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s refused: %zu clients are connected already",
                                peer.c_str(), m_connections.size());
                continue;
            }
            std::weak_ptr<Mailbox> mailbox = m_mailbox;
            auto connection = Connection::start(fd, peer, [mailbox](const std::shared_ptr<Connection> &gone) {
                if (auto box = mailbox.lock())
                    box->post(gone);
            });
            if (!connection) {
                core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s refused: no threads to serve it", peer.c_str());
                continue;
            }
            m_connections.push_back(connection);
            report(m_clientCount, m_connections.size());
        }
    }

    int m_listenFd;
    const int m_eventFd;
    const ostrax_client_count_handler m_clientCount;
    std::shared_ptr<Mailbox> m_mailbox;
    std::vector<std::shared_ptr<Connection>> m_connections;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_resumeAccepting{};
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
    core::logFormat(OSTRAX_LOG_INFO, kComponent, "listening on port %d", listener.port);

    ServerLoop(listener.fd, eventFd, clientCount).run();

    core::logFormat(OSTRAX_LOG_INFO, kComponent, "stopped listening on port %d", listener.port);
    endRun(eventFd);
    return OSTRAX_OK;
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
