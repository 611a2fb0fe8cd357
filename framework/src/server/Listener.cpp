// Opening the listening socket.
#include "Listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace ostrax::server {

namespace {

std::string systemError(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// Binds and listens on one address; the socket is returned open, or -1 with error set.
int bindAndListen(const sockaddr *address, socklen_t length, bool dualStack, std::string &error,
                  int &savedErrno)
{
    // Close-on-exec and non-blocking are set as the socket is created, with no separate later step
    // in which a spawned driver could inherit it.
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        // errno is saved before close() can change it; openListener reads it to tell a system
        // without IPv6 from a port in use.
        savedErrno = errno;
        error = systemError("socket", savedErrno);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address->sa_family == AF_INET6) {
        // With dualStack, clearing IPV6_V6ONLY lets one wildcard IPv6 socket also take IPv4
        // clients as v4-mapped addresses; configured addresses always pass false.
        int v6only = dualStack ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, address, length) != 0) {
        savedErrno = errno;
        error = systemError("bind", savedErrno);
        ::close(fd);
        return -1;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        savedErrno = errno;
        error = systemError("listen", savedErrno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A failed getsockname reports port 0 rather than an error, since the socket itself is already
    // listening.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

ListenResult onConfiguredAddress(const char *host, int port)
{
    ListenResult result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV fits because the service is always the decimal port, e.g. 7624 becomes
    // "7624", so no service-name lookup happens.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    std::string service = std::to_string(port);
    int status = ::getaddrinfo(host, service.c_str(), &hints, &list);
    if (status != 0) {
        result.error = std::string("address \"") + host + "\": " + ::gai_strerror(status);
        return result;
    }
    int savedErrno = 0;
    // Resolved addresses are tried in order and the first that binds wins; each failure overwrites
    // result.error, so only the last one is reported.
    for (addrinfo *entry = list; entry; entry = entry->ai_next) {
        result.fd = bindAndListen(entry->ai_addr, entry->ai_addrlen, false, result.error, savedErrno);
        if (result.fd >= 0)
            break;
    }
    ::freeaddrinfo(list);
    if (result.fd >= 0) {
        result.port = boundPort(result.fd);
        // Earlier entries may have left an error text behind even though a later one bound.
        result.error.clear();
    } else {
        result.error = std::string("address \"") + host + "\": " + result.error;
    }
    return result;
}

} // namespace

ListenResult openListener(int port)
{
    // An empty variable counts as unset and the wildcard path is taken.
    const char *configured = std::getenv("OSTRAX_SERVER_ADDRESS");
    if (configured && *configured)
        return onConfiguredAddress(configured, port);

    ListenResult result;
    int savedErrno = 0;
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(uint16_t(port));
    result.fd = bindAndListen(reinterpret_cast<sockaddr *>(&any6), sizeof any6, true, result.error, savedErrno);
    // Only a system without IPv6 falls back; a port in use stays an error, or IPv4
    // alone would be served while another program holds the port for IPv6.
    bool noIpv6 = savedErrno == EAFNOSUPPORT || savedErrno == EPROTONOSUPPORT || savedErrno == EADDRNOTAVAIL;
    if (result.fd < 0 && noIpv6) {
        sockaddr_in any4{};
        any4.sin_family = AF_INET;
        any4.sin_addr.s_addr = htonl(INADDR_ANY);
        any4.sin_port = htons(uint16_t(port));
        result.fd = bindAndListen(reinterpret_cast<sockaddr *>(&any4), sizeof any4, false, result.error, savedErrno);
    }
    if (result.fd >= 0) {
        // The port is read back from the socket, so a request for port 0 reports the port the
        // kernel chose.
        result.port = boundPort(result.fd);
        result.error.clear();
    }
    return result;
}

std::string addressText(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, sizeof v4);
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return std::string(text) + ":" + std::to_string(ntohs(in6.sin6_port));
        }
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        // Brackets separate the address's own colons from the port's, e.g. "[::1]:51234".
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    // Any other family yields a fixed text with no port.
    return "unknown peer";
}

} // namespace ostrax::server
