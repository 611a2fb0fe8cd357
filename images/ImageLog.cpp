/*
 * Formats each warning once, logs it and appends it to the current thread's innermost collector;
 * each collector remembers the one it replaced and restores it when destroyed.
 */
#include "ImageLog.h"

#include <cstdarg>

namespace images {
Q_LOGGING_CATEGORY(lcImages, "ostrax.images")

namespace {
thread_local ProblemCollector *t_collector = nullptr;
} // namespace

ProblemCollector::ProblemCollector() : m_outer(t_collector)
{
    t_collector = this;
}

ProblemCollector::~ProblemCollector()
{
    t_collector = m_outer;
}

void warn(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const QString text = QString::vasprintf(format, arguments);
    va_end(arguments);
    qCWarning(lcImages, "%s", qUtf8Printable(text));
    if (t_collector)
        t_collector->m_problems.append(text);
}

} // namespace images
