// Bounded TCP connects and the shared socket of a remote connection.
#include "Socket.h"

#include "Locking.h"
#include "Threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrax::remote {

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive: the default waits two hours before the first probe. A rig whose
// computer lost power would stay "connected" all night.
constexpr int kKeepIdleSeconds = 30;
// With a 30 s idle time and then 3 probes 10 s apart, a silent peer is noticed after about 30 + 3
// × 10 = 60 s.
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 3;

// Owns one getaddrinfo result. It is shared, so a list filled by a helper thread stays alive for
// whichever side still holds it.
struct AddressList
{
    addrinfo *list = nullptr;
    ~AddressList()
    {
        if (list)
            ::freeaddrinfo(list);
    }
};

// A lookup handed to a helper thread. Whoever lets go last (the caller after a
// timeout, or the helper) frees it.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;   // guarded by mutex
    int status = EAI_AGAIN;  // guarded by mutex
    std::shared_ptr<AddressList> addresses = std::make_shared<AddressList>();
};

// AI_NUMERICSERV is set because the service is always the port's decimal digits from
// std::to_string.
addrinfo hints(int flags)
{
    addrinfo hint{};
    hint.ai_family = AF_UNSPEC;
    hint.ai_socktype = SOCK_STREAM;
    hint.ai_protocol = IPPROTO_TCP;
    hint.ai_flags = AI_NUMERICSERV | flags;
    return hint;
}

// A deadline already past gives 0, so poll returns at once. The upper clamp keeps the value inside
// an int.
int millisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

// Numeric addresses (what Bonjour resolution gives) need no lookup and no thread.
// Names are looked up on a helper thread, so a resolver that hangs on an
// unreachable name server costs the caller no more than the deadline.
Connected resolve(const std::string &host, const std::string &service, Clock::time_point deadline,
                  std::shared_ptr<AddressList> &out)
{
    // A successful resolve returns this value unchanged with out set. Callers test out, not
    // result.
    Connected failure;
    addrinfo numeric = hints(AI_NUMERICHOST);
    auto addresses = std::make_shared<AddressList>();
    int status = ::getaddrinfo(host.c_str(), service.c_str(), &numeric, &addresses->list);
    if (status == 0) {
        out = addresses;
        return failure;
    }
    // EAI_NONAME only means the text is not a numeric address, so the name lookup follows. Any
    // other error fails at once as OSTRAX_NOT_FOUND.
    if (status != EAI_NONAME) {
        failure.result = OSTRAX_NOT_FOUND;
        failure.error = ::gai_strerror(status);
        return failure;
    }
    auto lookup = std::make_shared<Lookup>();
    // The lambda holds its own copies of host, service and the Lookup pointer, so a thread still
    // running after the caller timed out touches nothing in the caller's frame.
    bool started = core::startThread("ostrax-resolve", [lookup, host, service] {
        // No AI_ADDRCONFIG: with only the loopback interface up (a laptop in the field
        // with its radio off) it would make even "localhost" fail to resolve.
        addrinfo hint = hints(0);
        addrinfo *list = nullptr;
        int result = ::getaddrinfo(host.c_str(), service.c_str(), &hint, &list);
        // If the caller has already given up, the list stored here is freed by ~AddressList when
        // the thread drops the last Lookup reference.
        core::Guard guard(lookup->mutex);
        lookup->addresses->list = list;
        lookup->status = result;
        lookup->finished = true;
        lookup->done.notify_all();
    });
    if (!started) {
        failure.result = OSTRAX_NO_RESOURCES;
        failure.error = "no thread for the name lookup";
        return failure;
    }
    core::Guard guard(lookup->mutex);
    // The predicate covers both spurious wakeups and a lookup that finished before the wait began.
    if (!lookup->done.wait_until(guard.native(), deadline, [&] { return lookup->finished; })) {
        failure.result = OSTRAX_TIMEOUT;
        failure.error = "the name " + host + " did not resolve in time";
        return failure;
    }
    if (lookup->status != 0) {
        failure.result = lookup->status == EAI_MEMORY ? OSTRAX_NO_RESOURCES : OSTRAX_NOT_FOUND;
        failure.error = ::gai_strerror(lookup->status);
        return failure;
    }
    out = lookup->addresses;
    return failure;
}

void setOption(int fd, int level, int name, int value)
{
    ::setsockopt(fd, level, name, &value, sizeof value);
}

// attempt opened the socket non-blocking only to bound the connect. The reader and writer need
// blocking calls, so the flag is cleared here.
void configure(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
    setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
    setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes);
}

enum class Attempt { Connected, Failed, TimedOut, Woken };

// One non-blocking connect, waited for with poll until the deadline.
Attempt attempt(const addrinfo &address, Clock::time_point deadline, int wakeFd, int &fdOut, int &errorOut)
{
    // With SOCK_NONBLOCK, connect returns EINPROGRESS instead of blocking past the deadline.
    int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol);
    if (fd < 0) {
        errorOut = errno;
        return Attempt::Failed;
    }
    if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) {
        fdOut = fd;
        return Attempt::Connected;
    }
    if (errno != EINPROGRESS) {
        errorOut = errno;
        ::close(fd);
        return Attempt::Failed;
    }
    for (;;) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        // When there is no wakeFd, only fds[0] is polled. Each pass recomputes the time left, so
        // an EINTR retry never extends the deadline.
        int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            errorOut = errno;
            ::close(fd);
            return Attempt::Failed;
        }
        // The wake is checked before the connect result, so a stop wins even when the connect
        // completed in the same poll.
        if (wakeFd >= 0 && fds[1].revents) {
            ::close(fd);
            return Attempt::Woken;
        }
        if (ready == 0) {
            ::close(fd);
            return Attempt::TimedOut;
        }
        // POLLOUT is reported whether the connect succeeded or failed. SO_ERROR tells the two
        // apart, for example giving ECONNREFUSED.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            errorOut = error;
            ::close(fd);
            return Attempt::Failed;
        }
        fdOut = fd;
        return Attempt::Connected;
    }
}

} // namespace

// Runs only when the last shared owner lets go, so the descriptor number stays valid for both
// threads until then.
Socket::~Socket()
{
    ::close(m_fd);
}

// Uses shutdown, not close, so the descriptor remains open while another thread is still blocked
// on it.
void Socket::shutdown()
{
    ::shutdown(m_fd, SHUT_RDWR);
}

bool Socket::sendAll(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a reset connection into an error return instead of a
        // SIGPIPE.
        ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A partial send only advances the view, and the loop sends the remainder.
        bytes.remove_prefix(size_t(sent));
    }
    return true;
}

Connected connectTcp(const std::string &host, int port, std::chrono::milliseconds timeout, int wakeFd)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    std::shared_ptr<AddressList> addresses;
    Connected outcome = resolve(host, std::to_string(port), deadline, addresses);
    if (!addresses)
        return outcome;
    // Stays ECONNREFUSED if the list has no usable entry. Each failed attempt overwrites it, so
    // the log reports the last address's error.
    int lastError = ECONNREFUSED;
    bool timedOut = false;
    for (const addrinfo *address = addresses->list; address; address = address->ai_next) {
        int fd = -1;
        switch (attempt(*address, deadline, wakeFd, fd, lastError)) {
        case Attempt::Connected:
            configure(fd);
            outcome.socket = std::make_shared<Socket>(fd);
            outcome.result = OSTRAX_OK;
            outcome.error.clear();
            return outcome;
        case Attempt::Woken:
            outcome.result = OSTRAX_FAILED;
            outcome.error = "stopped";
            return outcome;
        case Attempt::TimedOut:
            timedOut = true;
            break;
        case Attempt::Failed:
            break;
        }
        if (timedOut)
            break; // the deadline covers all addresses together
    }
    if (timedOut) {
        outcome.result = OSTRAX_TIMEOUT;
        char text[64];
        // For example, a timeout of 3000 ms gives "no answer within 3.0 s".
        std::snprintf(text, sizeof text, "no answer within %.1f s", double(timeout.count()) / 1000.0);
        outcome.error = text;
    } else {
        // Running out of descriptors, buffers or memory maps to OSTRAX_NO_RESOURCES. Any other
        // errno, such as refused or unreachable, maps to OSTRAX_IO_ERROR.
        outcome.result = lastError == EMFILE || lastError == ENFILE || lastError == ENOBUFS || lastError == ENOMEM
                             ? OSTRAX_NO_RESOURCES
                             : OSTRAX_IO_ERROR;
        outcome.error = std::strerror(lastError);
    }
    return outcome;
}

} // namespace ostrax::remote
