// The main window's frame: a QMainWindow that never closes on its own. A click on its
// close button (or a close() call) asks the application delegate instead, which quits
// through its confirmation, since closing the last window quits the application.
// Lives on the main thread.
#pragma once

#include <QMainWindow>

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    using QMainWindow::QMainWindow;

signals:
    // The user asked to close the window; it stays open.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
};
