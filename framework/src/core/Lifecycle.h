// Starting and stopping the framework. The application starts it once and never
// stops it; tests stop it with ostrax_shutdown to begin afresh in the same process.
#pragma once

#include <ostrax/ostrax.h>

#include <functional>

namespace ostrax::core {

// ostrax_start: SIGPIPE ignored when it has its default disposition (R5: a peer
// closing a socket or pipe must not kill the process), the persisted token read.
// Idempotent.
ostrax_result start();
bool isStarted();

// Packages that own threads (server, remote connections, subprocess drivers)
// register how to stop them, once, the first time they start one. ostrax_shutdown
// runs the hooks newest first, before it empties the bus. A hook must stop its
// threads and return; it may call into the Bus.
void addShutdownHook(std::function<void()> hook);

// ostrax_shutdown. Call it from a thread the framework did not start.
void shutdown();

} // namespace ostrax::core
