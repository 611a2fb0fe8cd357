// The framework's log: a level, and lines "<component>: <text>" handed to the
// application's handler (or stderr). Lines reach the handler on the calling thread,
// before the call returns, and never while a framework lock is held (R1).
#pragma once

#include <ostrax/ostrax.h>

#include <string_view>

namespace ostrax::core {

// Any thread. Levels above OSTRAX_LOG_TRAFFIC behave like it; logLevel() returns
// exactly what was set, because the application compares it for equality.
void setLogLevel(ostrax_log_level level);
ostrax_log_level logLevel();

// True when a line of this severity reaches the handler now. Test it before building
// an expensive line.
bool logEnabled(ostrax_log_level severity);

// Passes "<component>: <text>" to the handler when severity <= level. A text with
// line feeds becomes one handler call per line, each with the component prefix.
// Must be called with no framework lock held.
void logLine(ostrax_log_level severity, std::string_view component, std::string_view text);

// printf-style form of logLine. Numbers in log text are for people, so the C locale
// does not matter here; wire text never goes through this.
void logFormat(ostrax_log_level severity, std::string_view component, const char *format, ...)
    OSTRAX_PRINTF(3, 4);

} // namespace ostrax::core
