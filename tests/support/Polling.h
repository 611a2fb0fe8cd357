// Plain C++ helpers shared by the framework tests, the test support headers and the
// benchmarks: a bounded poll of a predicate, a free loopback port and a probe of one.
// No Qt, no event loop, safe on any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

// A bound on a wait, given as a duration or as a number of milliseconds.
class Timeout
{
public:
    Timeout(int milliseconds) : m_value(milliseconds) {}
    template <class Rep, class Period>
    Timeout(std::chrono::duration<Rep, Period> duration)
        : m_value(std::chrono::duration_cast<std::chrono::milliseconds>(duration))
    {
    }
    std::chrono::milliseconds value() const { return m_value; }

private:
    std::chrono::milliseconds m_value;
};

// Polls predicate every interval until it holds or timeout passes. True when it held.
template <class Predicate>
bool waitUntil(Predicate predicate, Timeout timeout = 10000ms, std::chrono::milliseconds interval = 2ms)
{
    auto deadline = std::chrono::steady_clock::now() + timeout.value();
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// A loopback port nobody listens on right now (taken from the kernel, then released).
inline int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether something accepts TCP connections on 127.0.0.1:port. A loopback connect is
// answered at once, so this never waits.
inline bool isAccepting(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace testsupport
