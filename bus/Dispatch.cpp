#include "Dispatch.h"

#include "Assert.h"
#include "MainThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QThreadPool>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <thread>

namespace dispatch {

namespace {

// Shows the thread's role in gdb, top -H and /proc (the kernel keeps 15 bytes).
void nameThisThread(const std::string &name)
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// ---- main queue ---------------------------------------------------------------------

// Wakes a thread blocked in runOnMainSync; shared because either side may finish last.
struct SyncWaiter
{
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false; // guarded by mutex
    bool ran = false;      // guarded by mutex
};

// One job on its way to the main thread. Its destructor releases a waiter whose job never
// ran, which is how a call queued at teardown lets its caller go.
class CallEvent : public QEvent
{
public:
    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    explicit CallEvent(Job job, std::shared_ptr<SyncWaiter> waiter = {})
        : QEvent(eventType()), m_job(std::move(job)), m_waiter(std::move(waiter))
    {
    }
    ~CallEvent() override { finish(false); }

    // Main thread.
    void run()
    {
        Job job = std::move(m_job);
        m_job = nullptr;
        job();
        job = nullptr; // the job's captures go before its caller resumes
        finish(true);
    }

private:
    void finish(bool ran)
    {
        if (!m_waiter)
            return;
        {
            std::lock_guard lock(m_waiter->mutex);
            m_waiter->finished = true;
            m_waiter->ran = ran;
        }
        m_waiter->finishedChanged.notify_all();
        m_waiter.reset();
    }

    Job m_job;
    std::shared_ptr<SyncWaiter> m_waiter;
};

class MainQueue;

// Leaked: threads that are never stopped may hop until the process exits.
struct MainState
{
    std::mutex mutex;
    MainQueue *queue = nullptr; // guarded by mutex; lives on the main thread
    bool closed = false;        // guarded by mutex; set at aboutToQuit: sync hops refused
};

MainState &mainState()
{
    static auto *state = new MainState;
    return *state;
}

// Lives on the main thread; runs the call events posted to it.
class MainQueue : public QObject
{
public:
    ~MainQueue() override
    {
        // Unregister first, so nothing new is posted; ~QObject then destroys whatever is
        // still queued, and each destroyed call releases its waiter.
        MainState &state = mainState();
        std::lock_guard lock(state.mutex);
        if (state.queue == this) {
            state.queue = nullptr;
            state.closed = false; // a later application starts a fresh queue
        }
    }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() != CallEvent::eventType())
            return QObject::event(event);
        static_cast<CallEvent *>(event)->run();
        return true;
    }
};

// Main thread, from aboutToQuit. Calls queued so far are delivered now, while their
// callers still wait; from here on sync hops from other threads are refused, because no
// event loop may ever run them.
void closeMainQueue()
{
    MainState &state = mainState();
    MainQueue *queue = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (state.closed)
            return;
        state.closed = true;
        queue = state.queue;
    }
    if (queue)
        QCoreApplication::sendPostedEvents(queue, CallEvent::eventType());
}

// Any thread, with state.mutex held. The queue is created on first use on the main
// thread only: elsewhere the application could be half destroyed under us.
MainQueue *mainQueueLocked(MainState &state)
{
    if (state.queue || !platform::isMainThread())
        return state.queue;
    QCoreApplication *app = QCoreApplication::instance();
    auto *queue = new MainQueue;
    QObject::connect(app, &QCoreApplication::aboutToQuit, queue, &closeMainQueue);
    QObject::connect(app, &QObject::destroyed, queue, [queue] { delete queue; });
    state.queue = queue;
    state.closed = false;
    return queue;
}

// ---- background pool and timer --------------------------------------------------------

// Leaked on purpose: a pool is joined when destroyed, and its threads may still be
// blocked (on a device, a socket) when the process exits.
QThreadPool &pool()
{
    static QThreadPool *threads = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *threads;
}

struct Timer
{
    std::mutex mutex;
    std::condition_variable changed;
    // guarded by mutex; equal due times keep their order of arrival
    std::multimap<std::chrono::steady_clock::time_point, Job> due;
};

// Timer thread: sleeps until the earliest due time, then hands that job to the pool.
[[noreturn]] void runTimer(Timer *timer)
{
    nameThisThread("timer");
    std::unique_lock lock(timer->mutex);
    for (;;) {
        if (timer->due.empty()) {
            timer->changed.wait(lock);
            continue;
        }
        auto first = timer->due.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            timer->changed.wait_until(lock, first->first);
            continue;
        }
        Job job = std::move(first->second);
        timer->due.erase(first);
        lock.unlock();
        runInBackground(std::move(job));
        lock.lock();
    }
}

// Leaked with its thread, which is never stopped.
Timer &timer()
{
    static Timer *instance = [] {
        auto *t = new Timer;
        std::thread(runTimer, t).detach();
        return t;
    }();
    return *instance;
}

} // namespace

void initMainQueue()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    MainState &state = mainState();
    std::lock_guard lock(state.mutex);
    mainQueueLocked(state);
}

void runOnMainAsync(Job job)
{
    SOFT_ASSERT(job, return);
    MainState &state = mainState();
    std::lock_guard lock(state.mutex);
    MainQueue *queue = mainQueueLocked(state);
    if (!queue) {
        qWarning("runOnMainAsync: no application, job dropped");
        return;
    }
    QCoreApplication::postEvent(queue, new CallEvent(std::move(job)));
}

void runInBackground(Job job)
{
    SOFT_ASSERT(job, return);
    pool().start([job = std::move(job)] {
        thread_local bool named = false;
        if (!named) {
            nameThisThread("pool");
            named = true;
        }
        job();
    });
}

void runAfter(double seconds, Job job)
{
    SOFT_ASSERT(job, return);
    // NaN fails the first test; a century is "never" for any caller and cannot overflow.
    if (!(seconds > 0))
        seconds = 0;
    seconds = std::min(seconds, 100.0 * 365 * 24 * 3600);
    const auto due = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    Timer &t = timer();
    {
        std::lock_guard lock(t.mutex);
        t.due.emplace(due, std::move(job));
    }
    t.changed.notify_one();
}

void runInBackgroundSync(Job job)
{
    SOFT_ASSERT(job, return);
    job();
}

bool runOnMainSync(Job job)
{
    SOFT_ASSERT(job, return false);
    if (platform::isMainThread()) {
        job();
        return true;
    }
    auto waiter = std::make_shared<SyncWaiter>();
    {
        MainState &state = mainState();
        std::lock_guard lock(state.mutex);
        if (state.closed)
            return false;
        MainQueue *queue = mainQueueLocked(state);
        if (!queue)
            return false;
        // Posted under the lock, so closeMainQueue either sees this call queued and
        // delivers it, or this caller sees the queue closed.
        QCoreApplication::postEvent(queue, new CallEvent(std::move(job), waiter));
    }
    std::unique_lock lock(waiter->mutex);
    waiter->finishedChanged.wait(lock, [&] { return waiter->finished; });
    return waiter->ran;
}

void runOnDedicatedThread(const char *name, Job job)
{
    SOFT_ASSERT(job, return);
    std::thread([name = std::string(name ? name : "dedicated"), job = std::move(job)] {
        nameThisThread(name);
        job();
    }).detach();
}

// ---- AsyncSemaphore -------------------------------------------------------------------

AsyncSemaphore::AsyncSemaphore(int count) : m_count(std::max(0, count)) {}

void AsyncSemaphore::acquire(Job onAcquired)
{
    SOFT_ASSERT(onAcquired, return);
    std::unique_lock lock(m_mutex);
    if (m_count > 0 && m_waiters.empty()) {
        --m_count;
        lock.unlock();
        onAcquired();
        return;
    }
    m_waiters.push_back(std::move(onAcquired));
}

void AsyncSemaphore::release()
{
    std::unique_lock lock(m_mutex);
    ++m_count;
    if (m_handingOn)
        return; // the loop below, further up this or another thread's stack, hands it on
    m_handingOn = true;
    while (m_count > 0 && !m_waiters.empty()) {
        --m_count;
        Job next = std::move(m_waiters.front());
        m_waiters.pop_front();
        lock.unlock();
        next();
        next = nullptr; // captures go outside the lock
        lock.lock();
    }
    m_handingOn = false;
}

void AsyncSemaphore::wait()
{
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false; // guarded by mutex
    };
    // Shared: the continuation may still be inside notify when this thread returns.
    auto gate = std::make_shared<Gate>();
    acquire([gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
        }
        gate->opened.notify_one();
    });
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [&] { return gate->open; });
}

// ---- SerialQueue ----------------------------------------------------------------------

struct SerialQueue::State
{
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs; // guarded by mutex
    bool closed = false;  // guarded by mutex; the worker ends once jobs is empty
};

SerialQueue::SerialQueue(const char *name) : m_state(std::make_shared<State>())
{
    std::thread([state = m_state, name = std::string(name ? name : "serial")] {
        nameThisThread(name);
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->changed.wait(lock, [&] { return !state->jobs.empty() || state->closed; });
            if (state->jobs.empty())
                return;
            Job job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }).detach();
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    m_state->changed.notify_all();
}

void SerialQueue::async(Job job)
{
    SOFT_ASSERT(job, return);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->jobs.push_back(std::move(job));
    }
    m_state->changed.notify_one();
}

} // namespace dispatch
