#include "MainWindow.h"

#include <QCloseEvent>

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Ignored: the window goes only with the whole application, after the delegate
    // has agreed, and then without a close event.
    event->ignore();
    emit closeRequested();
}
