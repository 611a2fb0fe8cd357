// Detached, counted framework threads.
#include "Threads.h"

#include "Locking.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>

namespace ostrax::core {

namespace {

struct ThreadCount
{
    std::mutex mutex;
    std::condition_variable changed;
    int live = 0; // guarded by mutex
};

// Immortal: detached threads may still finish while static destructors run at exit.
ThreadCount &counter()
{
    static ThreadCount *count = new ThreadCount;
    return *count;
}

void finished()
{
    ThreadCount &count = counter();
    Guard guard(count.mutex);
    --count.live;
    count.changed.notify_all();
}

struct ThreadStart
{
    std::string name;
    std::function<void()> body;
};

void *runThread(void *argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart *>(argument));
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    start.reset(); // captured state goes before the thread counts as finished
    finished();
    return nullptr;
}

} // namespace

// pthreads rather than std::thread: only they take a stack size.
bool startThread(std::string name, std::function<void()> body, size_t stackBytes)
{
    ThreadCount &count = counter();
    {
        Guard guard(count.mutex);
        ++count.live;
    }
    std::unique_ptr<ThreadStart> start;
    try {
        start.reset(new ThreadStart{std::move(name), std::move(body)});
    } catch (...) {
        finished();
        return false;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        finished();
        return false;
    }
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackBytes > 0)
        ::pthread_attr_setstacksize(&attributes, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
    pthread_t thread;
    int error = ::pthread_create(&thread, &attributes, runThread, start.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        finished();
        return false;
    }
    start.release(); // the thread owns it now
    return true;
}

bool waitForThreads(std::chrono::milliseconds timeout)
{
    ThreadCount &count = counter();
    Guard guard(count.mutex);
    return count.changed.wait_for(guard.native(), timeout, [&] { return count.live == 0; });
}

int liveThreads()
{
    ThreadCount &count = counter();
    Guard guard(count.mutex);
    return count.live;
}

} // namespace ostrax::core
