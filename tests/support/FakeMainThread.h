// FakeMainThread.h: a thread standing in for the application's main thread in the
// framework tests. Callbacks hop to it synchronously (as the application's do with
// runOnMainSync), and it runs its own idle work between the hops. Plain C++.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

// Runs closures handed over synchronously from other threads, between rounds of its
// own idle work, like the application's main thread with runOnMainSync.
class FakeMainThread
{
public:
    explicit FakeMainThread(std::function<void()> idle = {}) : m_idle(std::move(idle))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeMainThread() { stop(); }

    // From any thread: runs work on the main thread and waits for it; inline when
    // already there or once stopped (so nothing waits on a thread that is gone).
    void runSync(const std::function<void()> &work)
    {
        if (isCurrent()) {
            work();
            return;
        }
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            work();
            return;
        }
        bool done = false;
        m_queue.push_back([&] {
            work();
            std::lock_guard inner(m_mutex);
            done = true;
            m_done.notify_all();
        });
        m_wake.notify_one();
        m_done.wait(lock, [&] { return done; });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
            m_wake.notify_all();
        }
        m_thread.join();
    }

    bool isCurrent() const { return std::this_thread::get_id() == m_id.load(); }

private:
    void run()
    {
        m_id.store(std::this_thread::get_id());
        while (true) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                if (m_idle) {
                    m_wake.wait_for(lock, 100us, [&] { return m_stopping || !m_queue.empty(); });
                } else {
                    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                }
                if (!m_queue.empty()) {
                    work = std::move(m_queue.front());
                    m_queue.pop_front();
                } else if (m_stopping) {
                    return;
                }
            }
            if (work)
                work();
            else if (m_idle)
                m_idle();
        }
    }

    std::function<void()> m_idle;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::atomic<std::thread::id> m_id{};
    std::thread m_thread;
};

} // namespace testsupport
