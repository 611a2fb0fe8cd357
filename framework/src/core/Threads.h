// Framework threads: every one is detached, named and counted. No std::thread object
// outlives startThread, so nothing joinable sits in static storage at exit, and
// ostrax_shutdown can still wait for all of them through the count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace ostrax::core {

// Starts body on a new detached thread named name (cut to 15 bytes, as the OS
// allows), with a stack of stackBytes (0: the system's default). Returns false when
// the thread cannot be created; body is then dropped.
bool startThread(std::string name, std::function<void()> body, size_t stackBytes = 0);

// Waits until every thread started by startThread has returned, at most timeout.
// True when none is left. Used only by ostrax_shutdown (never on the main thread of
// a running application: rule R3).
bool waitForThreads(std::chrono::milliseconds timeout);

// Number of framework threads alive now.
int liveThreads();

} // namespace ostrax::core
