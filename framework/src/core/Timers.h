// The housekeeping thread: runs closures after a delay. It frees deleted records once
// their grace period is over; reconnect and restart timers of other packages can use
// it too. Closures run with no framework lock held and must be short.
#pragma once

#include <chrono>
#include <functional>

namespace ostrax::core {

// How long a record stays readable after the client was told it was deleted.
inline constexpr std::chrono::seconds kGracePeriod{60};

// Any thread. Runs task on the housekeeping thread after delay. While the framework
// shuts down the task is dropped at once (its captures are destroyed).
void runAfter(std::chrono::milliseconds delay, std::function<void()> task);

// ostrax_shutdown only. suspendTimers drops every pending task (destroying its
// captures) and stops the thread; until resumeTimers, runAfter drops its task at
// once. A runAfter after resumeTimers starts a fresh thread.
void suspendTimers();
void resumeTimers();

} // namespace ostrax::core
