// The framework's lock discipline (rule R1 of ThreadRules.h): build the output,
// release every lock, then call out. Every framework mutex is taken through Guard,
// which counts the locks the calling thread holds, so each call-out point can check
// that it holds none.
#pragma once

#include "ThreadRules.h"

#include <condition_variable>
#include <mutex>

namespace ostrax::core {

// Number of framework locks the calling thread holds right now.
int locksHeld();

// Takes a std::mutex for a scope and counts it for this thread. Use native() for
// condition-variable waits; the count stays raised while the thread waits, which is
// harmless because a waiting thread calls nothing.
class Guard
{
public:
    explicit Guard(std::mutex &mutex);
    ~Guard();
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

    void unlock();
    void lock();
    std::unique_lock<std::mutex> &native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

// R1 check before calling a client or device callback, the log handler, or anything
// else outside the framework. A violation is a latent deadlock: debug builds abort,
// release builds report it on stderr and carry on.
void checkCallOut(const char *what);

} // namespace ostrax::core
