// Ending a helper program a test started (avahi-publish, parec, xwininfo, ...): asked
// first, killed when it does not go, and reaped; every step bounded.
#pragma once

#include <QProcess>

namespace testsupport {

// SIGTERM, then SIGKILL when the program is still there after graceMs; returns once it
// was reaped or the second wait ran out. Does nothing when it is not running.
inline void stopProcess(QProcess &process, int graceMs = 3000)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs)) {
        process.kill();
        process.waitForFinished(graceMs);
    }
}

} // namespace testsupport
