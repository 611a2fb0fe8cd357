#include "SystemLog.h"

#include <memory>
#include <mutex>

#include <syslog.h>

namespace platform {

namespace {

std::mutex sinkMutex;
std::shared_ptr<const SystemLogSink> currentSink; // guarded by sinkMutex; null: syslog

} // namespace

void writeSystemLog(const QString &line)
{
    std::shared_ptr<const SystemLogSink> sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink;
    }
    if (sink) {
        (*sink)(line);
        return;
    }
    // The text goes in as an argument, never as the format, so "%" reaches the log as is.
    syslog(LOG_USER | LOG_NOTICE, "%s", line.toUtf8().constData());
}

void setSystemLogSink(SystemLogSink sink)
{
    auto replacement = sink ? std::make_shared<const SystemLogSink>(std::move(sink)) : nullptr;
    std::lock_guard lock(sinkMutex);
    currentSink = std::move(replacement);
}

} // namespace platform
