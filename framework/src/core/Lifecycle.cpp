// Framework start and test shutdown.
#include "Lifecycle.h"

#include "Bus.h"
#include "Locking.h"
#include "Log.h"
#include "Token.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <vector>

namespace ostrax::core {

namespace {

// How long ostrax_shutdown waits for callbacks still running.
constexpr std::chrono::seconds kShutdownWait{10};

struct LifecycleState
{
    std::mutex mutex;
    std::vector<std::function<void()>> hooks; // guarded by mutex
};

LifecycleState &state()
{
    // Allocated on first use and never deleted, so no destructor runs at process exit while a
    // thread might still register a hook.
    static LifecycleState *instance = new LifecycleState;
    return *instance;
}

std::atomic<bool> g_started{false};

void ignoreSigpipe()
{
    struct sigaction current{};
    // A null new action only reads the current disposition; if even that fails, the disposition is
    // left untouched.
    if (::sigaction(SIGPIPE, nullptr, &current) != 0)
        return;
    // An application that chose its own handler keeps it.
    if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO))
        return;
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace

ostrax_result start()
{
    // The exchange lets only the first caller ignore SIGPIPE and load the token; every later call
    // returns OK at once.
    if (g_started.exchange(true))
        return OSTRAX_OK;
    ignoreSigpipe();
    loadMasterToken();
    logFormat(OSTRAX_LOG_DEBUG, "Framework", "started, version %d.%d-%d", OSTRAX_VERSION_MAJOR,
              OSTRAX_VERSION_MINOR, OSTRAX_BUILD);
    return OSTRAX_OK;
}

bool isStarted()
{
    return g_started.load();
}

void addShutdownHook(std::function<void()> hook)
{
    LifecycleState &lifecycle = state();
    Guard guard(lifecycle.mutex);
    lifecycle.hooks.push_back(std::move(hook));
}

void shutdown()
{
    std::vector<std::function<void()>> hooks;
    {
        LifecycleState &lifecycle = state();
        Guard guard(lifecycle.mutex);
        // The hooks are copied and run after the lock is released, so a hook may call out or
        // register another hook without deadlocking.
        hooks = lifecycle.hooks;
    }
    for (auto hook = hooks.rbegin(); hook != hooks.rend(); ++hook)
        (*hook)();
    Bus::instance().shutdown(kShutdownWait);
    forgetMasterToken();
    // Cleared last, so a following start() passes the exchange again and reloads the token that
    // forgetMasterToken dropped.
    g_started = false;
}

} // namespace ostrax::core
