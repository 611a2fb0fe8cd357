// Per-device serial executor.
#include "SerialExecutor.h"

#include "Locking.h"
#include "Log.h"
#include "Threads.h"

namespace ostrax::core {

namespace {
// Records which executor, if any, is running on this thread. isCurrentThread compares against it.
thread_local const SerialExecutor *t_current = nullptr;
}

std::shared_ptr<SerialExecutor> SerialExecutor::start(std::string threadName)
{
    // The constructor is private, so make_shared cannot be used here. The thread's lambda holds a
    // shared_ptr, which keeps the executor alive until run returns.
    std::shared_ptr<SerialExecutor> executor(new SerialExecutor);
    if (!startThread(std::move(threadName), [executor] { executor->run(); }))
        return nullptr;
    return executor;
}

bool SerialExecutor::post(std::function<void()> task)
{
    Guard guard(m_mutex);
    if (m_stopping)
        return false;
    m_tasks.push_back(std::move(task));
    m_wake.notify_one();
    return true;
}

void SerialExecutor::stop()
{
    Guard guard(m_mutex);
    m_stopping = true;
    m_wake.notify_one();
}

bool SerialExecutor::isCurrentThread() const
{
    return t_current == this;
}

void SerialExecutor::run()
{
    t_current = this;
    while (true) {
        std::function<void()> task;
        {
            Guard guard(m_mutex);
            // The predicate guards against spurious wakeups. Queued tasks still run after stop(),
            // and the loop exits only once the queue is empty.
            m_wake.wait(guard.native(), [this] { return m_stopping || !m_tasks.empty(); });
            if (m_tasks.empty())
                break; // stopping and drained
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // The task runs outside the lock, so it may post further tasks. An exception is logged and
        // the loop goes on with the next task.
        try {
            task();
        } catch (const std::exception &error) {
            logFormat(OSTRAX_LOG_ERROR, "Framework", "device task failed: %s", error.what());
        } catch (...) {
            logLine(OSTRAX_LOG_ERROR, "Framework", "device task failed");
        }
    }
    t_current = nullptr;
}

} // namespace ostrax::core
