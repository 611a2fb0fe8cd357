// Program entry: the application, its composition root, the event loop.
// --screenshot FILE saves a picture of the main window once it is shown (after
// --screenshot-delay SECONDS more, default 0), then quits.
#include "AppComposition.h"
#include "AppValues.h"
#include "Dispatch.h"
#include "MainWindow.h"
#include "ODAppDelegate.h"
#include "QuitSignals.h"
#include "Screenshot.h"
#include "SettingsStore.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

int main(int argc, char *argv[])
{
    // The script editor's browser engine refuses to run as root inside its sandbox;
    // only then is the sandbox switched off, and before the engine can start.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    // Before the application exists, so web views made later share the GL context.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Read by hand: a parser that rejects unknown options would also reject the options
    // Qt and its web engine take from the command line.
    const QStringList arguments = QCoreApplication::arguments();
    const qsizetype screenshotAt = arguments.indexOf(QStringLiteral("--screenshot"));
    if (screenshotAt >= 0 && screenshotAt + 1 >= arguments.size()) {
        std::fprintf(stderr, "--screenshot needs a file name\n");
        return 2;
    }
    double screenshotDelay = 0;
    const qsizetype delayAt = arguments.indexOf(QStringLiteral("--screenshot-delay"));
    if (delayAt >= 0) {
        bool ok = false;
        screenshotDelay = delayAt + 1 < arguments.size() ? arguments.at(delayAt + 1).toDouble(&ok) : 0;
        if (!ok || screenshotDelay < 0 || screenshotDelay > 600) {
            std::fprintf(stderr, "--screenshot-delay needs a number of seconds (0 to 600)\n");
            return 2;
        }
    }
    QCoreApplication::setOrganizationName(QStringLiteral("OSTRAX"));
    QCoreApplication::setApplicationName(productName());
    QCoreApplication::setApplicationVersion(appVersion());

    // The composition connects termination to aboutToQuit before the main queue
    // connects its closing step, so termination still has main-thread hops.
    auto *root = new AppComposition; // never deleted, like everything it makes
    dispatch::initMainQueue();
    root->launch();
    // A request from the system or the terminal: nobody is there to confirm it.
    app::quitOnTerminationSignals([delegate = root->appDelegate] {
        delegate->doTerminate = true;
        delegate->terminate(delegate);
    });
    if (screenshotAt >= 0)
        app::saveScreenshotWhenShown(root->mainWindow, arguments.at(screenshotAt + 1), screenshotDelay);

    const int rc = app.exec();
    platform::SettingsStore::instance().sync();
    // Framework threads are never stopped, so nothing may be torn down under them.
    std::_Exit(rc);
}
