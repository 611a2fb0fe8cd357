// The local server: ostrax_server_start runs it on the caller's thread until
// ostrax_server_shutdown. It serves the bus's local devices (in-process and
// subprocess drivers, never mirrors of remote servers) to INDI clients over TCP.
//
// DESIGN
// - One server at a time. States Idle -> Running -> Stopping -> Idle, under a mutex
//   and condition variable: a second start while one runs returns 8 at once;
//   shutdown moves Running to Stopping, wakes the server thread through an eventfd,
//   and waits until the thread is back to Idle, i.e. the listener is closed and every
//   connection has ended (closed, both threads done). Only then does start return 0,
//   so the port is free for the next start the moment shutdown returns.
// - The server thread polls the listener and the eventfd. Joins happen on it
//   (accept); connections report their end through the eventfd. So the client-count
//   handler runs only on the server thread: with 0 as soon as it listens (so that the
//   service can be announced before any client comes), then after every join and
//   every leave, including the leaves of a shutdown.
// - The handler runs with no framework lock held. shutdown called from inside it
//   (on the server thread) only asks for the stop; waiting there would wait forever.
//
// DESIGN, many clients (a flood of idle connections must not lock real clients out):
// - A connection costs no thread until it sends its first byte: until then it is one
//   more descriptor in the server thread's poll. Only then does it get its reader and
//   writer (with small stacks) and join the bus.
// - One that has sent nothing at all kSilentClientTimeout after connecting is closed.
//   A client that spoke once and then stays quiet is an ordinary client: never closed
//   for that.
// - How many are served comes from the descriptors the process may hold: the soft
//   limit is raised towards the hard one at start, some are kept for everything else,
//   and at most kConnectionCap are served. Beyond that each connection is closed at
//   once; the first refusal of a quiet spell is logged with its reason, the rest are
//   summed up at most once a minute ("refused N connections in the last minute") and
//   once more when the server stops.
#pragma once

#include <ostrax/ostrax.h>

#include <chrono>
#include <cstddef>

namespace ostrax::server {

constexpr std::chrono::seconds kSilentClientTimeout{10};
constexpr size_t kConnectionCap = 4096;

// Tests: the silent-client timeout and the connection limit of the servers started
// from now on. Zero puts back the default (the limit derived from the descriptors).
void setSilentClientTimeout(std::chrono::milliseconds timeout);
void setConnectionLimit(size_t clients);

// 0 after a shutdown; 8 while another server runs; 2 for a port beyond 65535;
// 5 when the port cannot be bound (logged at level 0).
ostrax_result runServer(ostrax_client_count_handler clientCount);

// Returns once the running server (if any) has stopped and freed its port.
void stopServer();

} // namespace ostrax::server
