// The client side of a TCP connection to a remote bus server: a bounded connect
// (name resolution included) and a socket shared by a connection's reader and writer.
#pragma once

#include <ostrax/ostrax.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace ostrax::remote {

// A connected socket. The reader and the writer each hold it; the descriptor is
// closed when the last of them lets go, so neither can ever use a number the kernel
// has meanwhile given to another file.
class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd() const { return m_fd; }

    // Ends both directions: a recv or send blocked on another thread returns at once.
    // Any thread, any number of times.
    void shutdown();

    // Sends every byte, blocking while the peer's window is full. False once the
    // connection has failed or was shut down.
    bool sendAll(std::string_view bytes);

private:
    const int m_fd;
};

struct Connected
{
    std::shared_ptr<Socket> socket; // NULL when the connection could not be made
    // OSTRAX_OK; OSTRAX_NOT_FOUND: the host name does not resolve; OSTRAX_IO_ERROR:
    // refused or unreachable; OSTRAX_TIMEOUT: no answer in time; OSTRAX_NO_RESOURCES;
    // OSTRAX_FAILED: woken through wakeFd.
    ostrax_result result = OSTRAX_OK;
    std::string error; // for the log: "Connection refused", "no answer within 3 s"
};

// Resolves host and connects to port, trying each address in turn; resolution and
// every attempt together take at most timeout. A slow resolver cannot hold the
// caller longer: the lookup runs on a helper thread that is left to finish alone.
// wakeFd (or -1): when it becomes readable the attempt is abandoned.
// The socket comes back blocking, close-on-exec, with TCP_NODELAY and keep-alive
// probes that notice a vanished peer within about a minute.
Connected connectTcp(const std::string &host, int port, std::chrono::milliseconds timeout, int wakeFd = -1);

} // namespace ostrax::remote
