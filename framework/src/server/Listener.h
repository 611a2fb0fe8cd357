// The server's listening socket. Dual-stack IPv6 on every address, falling back to
// IPv4 where IPv6 is missing; bound to OSTRAX_SERVER_ADDRESS instead when that is set
// (tests and CI use "127.0.0.1"). Close-on-exec, so that a spawned driver never
// inherits the port, and SO_REUSEADDR, so that a restart binds it again at once.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace ostrax::server {

struct ListenResult
{
    int fd = -1;        // non-blocking listening socket; -1 on failure
    int port = 0;       // the port bound
    std::string error;  // why it failed, for the log
};

// port 0 asks the kernel for any free port.
ListenResult openListener(int port);

// "127.0.0.1:51234" or "[::1]:51234"; IPv4-mapped IPv6 addresses read as IPv4.
std::string addressText(const sockaddr_storage &address);

} // namespace ostrax::server
