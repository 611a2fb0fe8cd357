// Bounded waits on the main thread of a Qt test or benchmark: the event loop runs
// while the wait lasts, so queued hops and timers are served. Main thread only.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace testsupport {

// How the main thread spends a wait.
enum class EventWait {
    // Sleeps in the event loop and wakes at once for every posted event (QTRY_* sleeps
    // between its rounds, which would set the pace of a stream of main-thread hops);
    // done is checked every 5 ms.
    Sleeping,
    // Keeps processing events without sleeping, as a busy application's main thread
    // does; the benchmarks that measure against such a thread use it.
    Spinning,
};

// Runs the event loop until done() holds or timeoutMs passes. True when done() held.
inline bool processEventsUntil(const std::function<bool()> &done, int timeoutMs,
                               EventWait how = EventWait::Sleeping)
{
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    if (how == EventWait::Spinning) {
        while (!done()) {
            if (clock.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }
    QEventLoop loop;
    QTimer check;
    bool held = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        held = done();
        if (held || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    check.start(5);
    loop.exec();
    return held;
}

} // namespace testsupport
