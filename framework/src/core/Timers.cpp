// Housekeeping thread with a time-ordered task list.
#include "Timers.h"

#include "Locking.h"
#include "Log.h"
#include "Threads.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace ostrax::core {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by every caller through state(). Keying the multimap by due time keeps the earliest task
// at begin(), and tasks with equal due times run in the order they were added. running is false
// both before the first thread starts and after it has left its loop.
struct TimerState
{
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<Clock::time_point, std::function<void()>> tasks; // guarded by mutex
    bool running = false;  // guarded by mutex: the thread exists
    bool stopping = false; // guarded by mutex
};

TimerState &state()
{
    static TimerState *instance = new TimerState; // immortal, like every singleton here
    return *instance;
}

// The whole loop runs under the mutex except while a task runs. A wait ends when runAfter adds a
// task (which may now be the earliest) or when suspendTimers sets stopping, and the loop then
// looks again at the front task.
void run()
{
    TimerState &timers = state();
    Guard guard(timers.mutex);
    while (!timers.stopping) {
        if (timers.tasks.empty()) {
            timers.wake.wait(guard.native());
            continue;
        }
        auto first = timers.tasks.begin();
        if (first->first > Clock::now()) {
            timers.wake.wait_until(guard.native(), first->first);
            continue;
        }
        // The task is moved out and erased before unlocking, so runAfter can add tasks while it
        // runs. Setting it to nullptr afterwards destroys its captures before the lock is taken
        // again.
        std::function<void()> task = std::move(first->second);
        timers.tasks.erase(first);
        guard.unlock();
        try {
            task();
        } catch (...) {
            logLine(OSTRAX_LOG_ERROR, "Framework", "housekeeping task failed");
        }
        task = nullptr;
        guard.lock();
    }
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    dropped.swap(timers.tasks);
    // Clearing running and notifying releases suspendTimers, which waits on the same condition
    // variable for this.
    timers.running = false;
    timers.wake.notify_all();
    guard.unlock();
    dropped.clear(); // captured records are freed here, outside the lock
}

} // namespace

void runAfter(std::chrono::milliseconds delay, std::function<void()> task)
{
    TimerState &timers = state();
    Guard guard(timers.mutex);
    if (timers.stopping) {
        guard.unlock();
        task = nullptr;
        return;
    }
    // For example, a 5000 ms delay at time t is due at t+5s. The notify_one below wakes run, which
    // works out its wait again in case this task is now first.
    timers.tasks.emplace(Clock::now() + delay, std::move(task));
    if (!timers.running) {
        // If the thread cannot start, running stays false, so the next runAfter tries again.
        timers.running = startThread("ostrax-timers", run);
        if (!timers.running)
            timers.tasks.clear(); // no thread: nothing would ever run them
    }
    timers.wake.notify_one();
}

void suspendTimers()
{
    TimerState &timers = state();
    Guard guard(timers.mutex);
    timers.stopping = true;
    timers.wake.notify_all();
    // This also waits for a task that is running to return. With no thread, running is already
    // false and the wait ends at once.
    timers.wake.wait(guard.native(), [&] { return !timers.running; });
    std::multimap<Clock::time_point, std::function<void()>> dropped;
    dropped.swap(timers.tasks);
    guard.unlock();
}

void resumeTimers()
{
    TimerState &timers = state();
    Guard guard(timers.mutex);
    // This only clears the flag. Because running is false after a suspend, the next runAfter
    // starts the thread again.
    timers.stopping = false;
}

} // namespace ostrax::core
