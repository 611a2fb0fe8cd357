// Property traces: a readable dump of one record into the log at level 3 and above,
// written synchronously so the lines are out before the caller changes the level back.
#pragma once

#include <ostrax/ostrax.h>

namespace ostrax::core {

// Calling thread; no lock may be held. Nothing below OSTRAX_LOG_TRACE.
void traceProperty(const char *message, const ostrax_property *property, bool definition, bool items);

} // namespace ostrax::core
