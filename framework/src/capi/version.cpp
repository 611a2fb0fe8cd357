// Log level and handler: the framework's only state that exists before ostrax_start.
#include <ostrax/ostrax.h>

#include <atomic>

namespace {
std::atomic<ostrax_log_level> g_logLevel{OSTRAX_LOG_ERROR};
}

extern "C" {
OSTRAX_API ostrax_log_handler ostrax_log_message_handler = nullptr;
OSTRAX_API bool ostrax_is_sandboxed = false;

OSTRAX_API void ostrax_set_log_level(ostrax_log_level level)
{
    g_logLevel.store(level, std::memory_order_relaxed);
}

OSTRAX_API ostrax_log_level ostrax_get_log_level(void)
{
    return g_logLevel.load(std::memory_order_relaxed);
}
}
