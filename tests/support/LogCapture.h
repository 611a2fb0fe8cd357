// LogCapture.h: the framework's log lines, kept for the test. The handler is
// process-wide: install once per process; the lines are read and waited for from any
// thread. Header-only; needs only the C header.
#pragma once

#include <ostrax/ostrax.h>

#include "Polling.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class LogCapture
{
public:
    // Installs the handler (the framework may log from any thread from now on).
    static void install() { __atomic_store_n(&ostrax_log_message_handler, &LogCapture::handler, __ATOMIC_RELEASE); }

    static void clear()
    {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
    }
    static std::vector<std::string> lines()
    {
        std::lock_guard lock(state().mutex);
        return state().lines;
    }
    // Every line, each ending in a line break (for a failing check's message).
    static std::string text()
    {
        std::string all;
        for (const std::string &line : lines())
            all += line + "\n";
        return all;
    }
    // Lines containing needle.
    static size_t count(std::string_view needle)
    {
        std::lock_guard lock(state().mutex);
        size_t n = 0;
        for (const std::string &line : state().lines)
            n += line.find(needle) != std::string::npos;
        return n;
    }
    static bool contains(std::string_view needle) { return count(needle) > 0; }

    // Waits up to timeout for a line that matches.
    static bool waitFor(const std::function<bool(const std::string &)> &match,
                        Timeout timeout = 10000ms)
    {
        std::unique_lock lock(state().mutex);
        return state().changed.wait_for(lock, timeout.value(), [&] {
            for (const std::string &line : state().lines) {
                if (match(line))
                    return true;
            }
            return false;
        });
    }
    // Waits up to timeout for a line containing needle.
    static bool waitFor(std::string_view needle, Timeout timeout = 10000ms)
    {
        return waitFor([&](const std::string &line) { return line.find(needle) != std::string::npos; }, timeout);
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines; // guarded by mutex
    };
    // Never destroyed: the framework may still log while the process exits.
    static State &state()
    {
        static State *kept = new State;
        return *kept;
    }
    static void handler(const char *line)
    {
        if (!line)
            return;
        std::lock_guard lock(state().mutex);
        // A bound, so a test that floods the log cannot exhaust memory.
        if (state().lines.size() < 100000)
            state().lines.emplace_back(line);
        state().changed.notify_all();
    }
};

} // namespace testsupport
