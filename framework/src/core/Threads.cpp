// Detached, counted framework threads.
#include "Threads.h"

#include "Locking.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>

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

} // namespace

bool startThread(std::string name, std::function<void()> body)
{
    ThreadCount &count = counter();
    {
        Guard guard(count.mutex);
        ++count.live;
    }
    try {
        std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            body();
            body = nullptr; // captured state goes before the thread counts as finished
            finished();
        });
        thread.detach();
        return true;
    } catch (...) {
        finished();
        return false;
    }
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
