// The system log: syslog(3), one literal line per call. Tests replace the sink to see
// the lines. Any thread; lines from one thread keep their order.
#pragma once

#include <QString>

#include <functional>

namespace platform {

// Writes line as it stands (percent signs included) at priority notice. A line feed
// inside line is the caller's business: callers split first.
void writeSystemLog(const QString &line);

// Replaces where writeSystemLog sends its lines; an empty sink restores syslog. The
// sink is called on the writing thread, with no lock of the log held.
using SystemLogSink = std::function<void(const QString &line)>;
void setSystemLogSink(SystemLogSink sink);

} // namespace platform
