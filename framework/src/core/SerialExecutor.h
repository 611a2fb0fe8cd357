// One thread running one in-process device's callbacks in order (attach, enumerate,
// change, enable_blob, detach). A device callback may take seconds (spawning a
// driver, dlopen, killing a process); it holds up only its own device.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ostrax::core {

class SerialExecutor : public std::enable_shared_from_this<SerialExecutor>
{
public:
    // Starts the thread; NULL when it cannot be created.
    static std::shared_ptr<SerialExecutor> start(std::string threadName);

    // Any thread. Queues a task; false once stop() was called (the task is dropped).
    // Tasks run with no framework lock held.
    bool post(std::function<void()> task);

    // Any thread. Refuses further tasks; the thread runs what is queued, then exits.
    // Never waits.
    void stop();

    // True on this executor's own thread.
    bool isCurrentThread() const;

private:
    SerialExecutor() = default;
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks; // guarded by m_mutex
    bool m_stopping = false;                   // guarded by m_mutex
};

} // namespace ostrax::core
