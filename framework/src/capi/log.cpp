// Log level and property traces.
#include "Guarded.h"
#include "Log.h"
#include "Trace.h"

using namespace ostrax;

extern "C" {

OSTRAX_API void ostrax_set_log_level(ostrax_log_level level)
{
    core::setLogLevel(level);
}

OSTRAX_API ostrax_log_level ostrax_get_log_level(void)
{
    return core::logLevel();
}

OSTRAX_API void ostrax_trace_property(const char *message, const ostrax_property *property, bool definition,
                                      bool items)
{
    // The trace runs inside capi::guarded under the API name; the lambda returns OSTRAX_OK because
    // guarded expects a result, which this void entry point drops.
    capi::guarded("ostrax_trace_property", [&] {
        core::traceProperty(message, property, definition, items);
        return OSTRAX_OK;
    });
}
}
