// Log level and line delivery.
#include "Log.h"

#include "Locking.h"
#include "Text.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace ostrax::core {

namespace {
// Trivially destructible, so it is safe to read from threads still running at exit.
std::atomic<ostrax_log_level> g_level{OSTRAX_LOG_ERROR};

void deliver(const std::string &line)
{
    // The application sets the handler once, before starting the framework; the
    // atomic read keeps a test that swaps it between cases well defined.
    ostrax_log_handler handler = __atomic_load_n(&ostrax_log_message_handler, __ATOMIC_ACQUIRE);
    if (handler)
        handler(line.c_str());
    else
        std::fprintf(stderr, "%s\n", line.c_str()); // one call, so lines stay whole
}
} // namespace

void setLogLevel(ostrax_log_level level)
{
    g_level.store(level, std::memory_order_relaxed);
}

ostrax_log_level logLevel()
{
    return g_level.load(std::memory_order_relaxed);
}

bool logEnabled(ostrax_log_level severity)
{
    // Severities stop at OSTRAX_LOG_TRAFFIC, so any level above it lets everything
    // through, exactly as OSTRAX_LOG_TRAFFIC does.
    return severity <= logLevel();
}

void logLine(ostrax_log_level severity, std::string_view component, std::string_view text)
{
    if (!logEnabled(severity))
        return;
    checkCallOut("log handler");
    std::string line;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        line.assign(component);
        line += ": ";
        line += piece;
        deliver(line);
        if (end == std::string_view::npos || end + 1 == text.size())
            break;
        start = end + 1;
    }
}

void logFormat(ostrax_log_level severity, std::string_view component, const char *format, ...)
{
    if (!logEnabled(severity) || !format)
        return;
    va_list args;
    va_start(args, format);
    std::string text = formatText(format, args);
    va_end(args);
    logLine(severity, component, text);
}

} // namespace ostrax::core
