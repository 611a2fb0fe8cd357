// Program entry: the application, its main window, the event loop.
// --screenshot FILE saves a picture of the main window once it is shown, then quits.
#include "AppValues.h"
#include "Dispatch.h"
#include "Screenshot.h"
#include "SettingsStore.h"

#include "ui_MainWindow.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    dispatch::initMainQueue();
    // Read by hand: a parser that rejects unknown options would also reject the options
    // Qt and its web engine take from the command line.
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype screenshotAt = arguments.indexOf(QStringLiteral("--screenshot"));
    if (screenshotAt >= 0 && screenshotAt + 1 >= arguments.size()) {
        std::fprintf(stderr, "--screenshot needs a file name\n");
        return 2;
    }
    QCoreApplication::setOrganizationName(QStringLiteral("OSTRAX"));
    QCoreApplication::setApplicationName(productName());
    QCoreApplication::setApplicationVersion(appVersion());

    QMainWindow mainWindow;
    Ui::MainWindow mainUi;
    mainUi.setupUi(&mainWindow);
    mainWindow.setWindowTitle(productName());
    mainWindow.show();
    if (screenshotAt >= 0)
        app::saveScreenshotWhenShown(&mainWindow, arguments.at(screenshotAt + 1));

    const int rc = app.exec();
    platform::SettingsStore::instance().sync();
    // Framework threads are never stopped, so nothing may be torn down under them.
    std::_Exit(rc);
}
