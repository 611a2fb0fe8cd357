// Per-thread lock counting for the call-out rule.
#include "Locking.h"

#include <cstdio>
#include <cstdlib>

namespace ostrax::core {

namespace {
thread_local int t_locksHeld = 0;
}

int locksHeld()
{
    return t_locksHeld;
}

Guard::Guard(std::mutex &mutex) : m_lock(mutex)
{
    ++t_locksHeld;
}

Guard::~Guard()
{
    if (m_lock.owns_lock())
        --t_locksHeld;
}

void Guard::unlock()
{
    m_lock.unlock();
    --t_locksHeld;
}

void Guard::lock()
{
    m_lock.lock();
    ++t_locksHeld;
}

void checkCallOut(const char *what)
{
    if (t_locksHeld == 0)
        return;
    // Not through the log handler: that would be a call-out with a lock held as well.
    std::fprintf(stderr, "libostrax: internal error: %s called with %d framework lock(s) held\n",
                 what, t_locksHeld);
#ifndef NDEBUG
    std::abort();
#endif
}

} // namespace ostrax::core
