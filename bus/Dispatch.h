// Dispatch: how work moves between the main thread and background threads. A FIFO main
// queue, a private background pool, one timer thread, dedicated threads for jobs that
// block for life, an asynchronous semaphore and serial queues. It schedules closures;
// it never cancels one and never stops a thread.
//
// DESIGN
// - Main queue: one MainQueue object on the main thread receives posted call events.
//   Posted events for one receiver are delivered in the global order of the posts, so
//   runOnMainAsync and runOnMainSync share one FIFO (queued signals and zero timers
//   are posted events too and interleave with it in posting order).
// - Pool: a private QThreadPool of 64 threads named "pool", never joined. Its size is
//   the room that jobs blocked on I/O or on the network get before others queue.
// - Timer: one thread named "timer" holds the due jobs ordered by due time and hands
//   each to the pool when due. It needs no event loop anywhere.
// - Shutdown: when the application is about to quit, call events already queued are
//   delivered, then runOnMainSync refuses new hops from other threads (returns false).
//   A queued call destroyed without having run (its receiver or the application torn
//   down) releases its waiter with false. No thread is ever stopped: main() ends in
//   std::_Exit, so nothing is torn down under threads that still call in.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace dispatch {

using Job = std::function<void()>;

// Main thread, after the QCoreApplication exists and before anything posts. Creates
// the main queue and connects its close step to aboutToQuit, so aboutToQuit handlers
// connected before this call run while hops are still accepted. Calling it again is
// harmless. A helper called first on the main thread creates the queue too; called
// first on another thread, it finds no queue (runOnMainAsync drops the job with a
// warning, runOnMainSync returns false).
void initMainQueue();

// Any thread. Queues the job on the main queue and returns at once. The job runs in a
// later turn of the main event loop, after every job posted before it. Posted after
// the main loop has ended, it stays queued and runs only if an event loop runs again.
void runOnMainAsync(Job job);

// Any thread. Queues the job on the background pool and returns at once.
void runInBackground(Job job);

// Any thread. Runs the job on the background pool `seconds` from now (negative or not
// a number: now) and returns at once. Independent of the main event loop.
void runAfter(double seconds, Job job);

// Any thread. Runs the job inline on the calling thread and returns when it has
// finished, which is what a synchronous run on a concurrent queue amounts to. Running
// inline means a pool thread never waits for a pool job that cannot start, and the
// main thread reaching runOnMainSync through it runs that inline too.
void runInBackgroundSync(Job job);

// Any thread. On the main thread the job runs at once, ahead of queued jobs, and the
// result is true. Elsewhere the job is queued on the main queue and the caller blocks
// until it has run (true) or until it can no longer run (false): the application is
// quitting or has quit, no application exists, or the queued call was destroyed unrun.
// When false, the job has not run and never will.
bool runOnMainSync(Job job);

// Any thread. Starts a thread named `name` (cut to 15 bytes) that runs the job and then
// ends. For jobs that block for the life of what they serve (a listening server), so
// they never pin a pool thread.
void runOnDedicatedThread(const char *name, Job job);

// A counting semaphore whose waiters are continuations, not blocked threads, so any
// number of them costs no pool thread. Units go to waiters in the order their acquire
// calls took the lock (FIFO). Any thread.
class AsyncSemaphore
{
public:
    explicit AsyncSemaphore(int count = 1);
    AsyncSemaphore(const AsyncSemaphore &) = delete;
    AsyncSemaphore &operator=(const AsyncSemaphore &) = delete;

    // Takes a unit for onAcquired. When one is free and nobody waits, onAcquired runs
    // inline before acquire returns; otherwise it is queued and runs later on the
    // thread that hands the unit on (see release). onAcquired owns the unit until it,
    // or something it schedules, calls release.
    void acquire(Job onAcquired);
    // Returns a unit. When continuations wait, the unit goes to the first one, which
    // runs on this thread before release returns; a release made while this thread is
    // already handing units on is picked up by that loop, so continuations that release
    // at once never nest. Keep continuations short: post real work elsewhere.
    void release();
    // Blocks the calling thread until it holds a unit. Never on the main thread when
    // units are released there.
    void wait();

private:
    std::mutex m_mutex;
    int m_count;                // guarded by m_mutex; free units
    std::deque<Job> m_waiters;  // guarded by m_mutex; invariant: empty when m_count > 0
                                // and nobody is handing units on
    bool m_handingOn = false;   // guarded by m_mutex
};

// One thread named `name` that runs its jobs one at a time in the order they were
// queued. Destroying the queue lets the thread finish what was queued, then end; it is
// never joined, so the destructor may run anywhere, even in one of its own jobs.
class SerialQueue
{
public:
    explicit SerialQueue(const char *name);
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    // Any thread. Queues the job and returns at once.
    void async(Job job);

private:
    struct State;
    std::shared_ptr<State> m_state; // shared with the worker thread
};

} // namespace dispatch

// The five helpers are called bare throughout the application.
using dispatch::runAfter;
using dispatch::runInBackground;
using dispatch::runInBackgroundSync;
using dispatch::runOnMainAsync;
using dispatch::runOnMainSync;
