// The logging category of the image code: every refused file logs its reason here.
//
// Reasons are logged through warn(), which also hands them to the ProblemCollector of
// the logging thread, if one is open: that is how an Image learns, from decoders that
// know nothing of it, why it has no picture, and tells its user (the preview shows the
// reason, the message log gets it in red) instead of only standard error.
#pragma once

#include <QLoggingCategory>
#include <QStringList>

namespace images {
Q_DECLARE_LOGGING_CATEGORY(lcImages)

// Any thread: logs a printf-style reason as a warning of lcImages and collects it.
void warn(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);

// Collects what warn() logs on this thread while it exists. Collectors nest: the
// innermost one collects. Made and destroyed on one thread, in stack order.
class ProblemCollector
{
public:
    ProblemCollector();
    ~ProblemCollector();
    ProblemCollector(const ProblemCollector &) = delete;
    ProblemCollector &operator=(const ProblemCollector &) = delete;

    const QStringList &problems() const { return m_problems; }

private:
    friend void warn(const char *format, ...);
    ProblemCollector *m_outer;
    QStringList m_problems;
};

} // namespace images
