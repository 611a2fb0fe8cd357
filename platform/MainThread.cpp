/*
 * Compares the current thread with the thread that owns the QCoreApplication instance, if one
 * exists.
 */
#include "MainThread.h"

#include <QCoreApplication>
#include <QThread>

namespace platform {

bool isMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace platform
