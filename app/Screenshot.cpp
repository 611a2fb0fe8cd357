#include "Screenshot.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace app {

void saveScreenshotWhenShown(QWidget *window, const QString &file, double delaySeconds)
{
    // Polled rather than event-driven: a widget sees no Expose event, and the poll also
    // covers a window that never appears.
    auto *poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(20);
    const QDeadlineTimer deadline(10000);
    QPointer<QWidget> target(window);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, deadline, target, file, delaySeconds] {
        const bool exposed = target && target->windowHandle() && target->windowHandle()->isExposed();
        if (!exposed && !deadline.hasExpired())
            return;
        poll->stop();
        poll->deleteLater();
        if (!exposed) {
            std::fprintf(stderr, "screenshot: the window was never shown\n");
            QCoreApplication::exit(1);
            return;
        }
        // At least one more turn, so the first paint after exposure is done.
        QTimer::singleShot(int(delaySeconds * 1000), target, [target, file] {
            const bool saved = target->grab().save(file);
            if (!saved)
                std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(file));
            QCoreApplication::exit(saved ? 0 : 1);
        });
    });
    poll->start();
}

} // namespace app
