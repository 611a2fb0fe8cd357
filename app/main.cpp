// Program entry: the application, its main window, the event loop.
#include "AppValues.h"
#include "SettingsStore.h"

#include "ui_MainWindow.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdlib>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("OSTRAX"));
    QCoreApplication::setApplicationName(productName());
    QCoreApplication::setApplicationVersion(appVersion());

    QMainWindow mainWindow;
    Ui::MainWindow mainUi;
    mainUi.setupUi(&mainWindow);
    mainWindow.setWindowTitle(productName());
    mainWindow.show();

    const int rc = app.exec();
    platform::SettingsStore::instance().sync();
    // Framework threads are never stopped, so nothing may be torn down under them.
    std::_Exit(rc);
}
