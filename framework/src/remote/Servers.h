// The table of connections to remote bus servers behind ostrax_connect_server and
// ostrax_disconnect_server.
//
// DESIGN
// - Entries are reference counted: connecting to a server that a live entry already
//   serves (same host text and port, or the same server name) returns that entry
//   with its count raised; disconnecting lowers it, and at 0 the mirror stops.
// - Entries and their mirrors are never freed and never handed out again once their
//   count reached 0: the application compares entry pointers after disconnecting.
// - Connect blocks its caller (possibly the application's main thread) only for the
//   TCP connect, 3 s at most; definitions arrive later through the bus. Disconnect
//   never waits.
#pragma once

#include <ostrax/ostrax.h>

#include <string>

namespace ostrax::remote {

// 0 with *entry set once connected. 2: no host, an empty host, a port outside
// 1..65535 or no entry cell; otherwise the result of the connect (Socket.h).
ostrax_result connectServer(const char *name, const char *host, int32_t port, ostrax_server_entry **entry);

// 0; 2: NULL; 3: not an entry of ours, or already disconnected.
ostrax_result disconnectServer(ostrax_server_entry *entry);

// The server part of mirrored device names: name when given, else host when the port
// is the default 7624, else "host:port".
std::string serverName(const char *name, const char *host, int32_t port);

} // namespace ostrax::remote
