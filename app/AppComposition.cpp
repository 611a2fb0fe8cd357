#include "AppComposition.h"

#include "AppValues.h"
#include "CtrlPanelController.h"
#include "DashboardController.h"
#include "DriversController.h"
#include "PropertiesView.h"
#include "MainWindow.h"
#include "MessagesController.h"
#include "ODAppDelegate.h"
#include "OSTRAX.h"
#include "PortsController.h"
#include "QtSpeaker.h"
#include "ScriptEditorController.h"
#include "ServicesController.h"
#include "PanelCacheStyle.h"
#include "ToolTipDelayStyle.h"
#include "ToolbarButton.h"
#include "ToolbarItem.h"

#include "Assert.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>
#include <QTreeView>
#include <QToolBar>

AppComposition::AppComposition(const AppSeams &seams)
{
    SOFT_ASSERT(QCoreApplication::instance(), return);
    // Before any of the threads made below (speech, the launch's look-ups): they read the
    // environment.
    OSTRAX::prepareEnvironment();
    // The tool-tip delay is a setting the launch writes; the style reads it.
    QApplication::setStyle(new ToolTipDelayStyle(new widgets::PanelCacheStyle));

    // 1. Objects that are not windows.
    model = seams.makeModel ? seams.makeModel() : new OSTRAX;
    messagesController = new MessagesController(seams.makeSpeaker ? seams.makeSpeaker()
                                                                   : std::make_unique<platform::QtSpeaker>());
    appDelegate = new ODAppDelegate;
    dashboardController = new DashboardController;
    ctrlPanelController = new CtrlPanelController;
    servicesController = new ServicesController;
    driversController = new DriversController;
    portsController = new PortsController;
    scriptEditorController = new ScriptEditorController;

    // 2. Windows.
    buildWindows();
    buildViews();
    buildPreferences();
    buildToolbar();
    buildScriptEditor();
    // 3. Outlets and actions.
    assignOutlets();
    wireActions();
    // 4. Delegates, 5. awakening.
    registerDelegates();
    awake();

    QObject::connect(qApp, &QCoreApplication::aboutToQuit, appDelegate,
                     [delegate = appDelegate] { delegate->applicationWillTerminate(); });
}

void AppComposition::buildWindows()
{
    mainWindow = new MainWindow;
    mainUi.setupUi(mainWindow);
    mainWindow->setWindowTitle(productName());

    messageLog = new QDockWidget(mainWindow);
    messageLogUi.setupUi(messageLog);
    mainWindow->addDockWidget(Qt::BottomDockWidgetArea, messageLog);
    mainWindow->resizeDocks({messageLog}, {240}, Qt::Vertical);
    mainUi.viewMenu->addAction(messageLog->toggleViewAction());
}

void AppComposition::buildToolbar()
{
    // The toolbar's items, left to right. The dashboard's items (workspaces, layout
    // buttons, panels) go in front of the spacer; the sound toggle stays at the right.
    QToolBar *toolbar = mainUi.toolbar;
    dashboardToolbar = DashboardToolbar::build(toolbar);
    scriptEditorButton = new ToolbarButton;
    auto *scripts = new widgets::ToolbarItem(QStringLiteral("Scripts"), toolbar);
    scripts->setView(scriptEditorButton);
    toolbar->addWidget(scripts);
    auto *spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);

    auto *sound = new widgets::ToolbarItem(QStringLiteral("Sound"), toolbar);
    enableSoundsButton = new ToolbarButton;
    enableSoundsButton->setObjectName(QStringLiteral("enableSoundsButton"));
    enableSoundsButton->setCheckable(true);
    enableSoundsButton->setTag(1); // a toggle: its on state shows in the accent colour
    enableSoundsButton->setToolTip(QStringLiteral("Speak messages"));
    enableSoundsButton->setFlat(true);
    enableSoundsButton->setIconSize(QSize(24, 24));
    sound->setView(enableSoundsButton);
    toolbar->addWidget(sound);
}

void AppComposition::assignOutlets()
{
    appDelegate->window = mainWindow;
    appDelegate->ostrax = model;
    appDelegate->enableSoundsButton = enableSoundsButton;
    messagesController->logText = messageLogUi.logText;

    SOFT_ASSERT(appDelegate->window && appDelegate->enableSoundsButton, return);
    SOFT_ASSERT(messagesController->logText, return);
    assignViewOutlets();
    assignPreferenceOutlets();
    assignScriptEditorOutlets();
}

void AppComposition::wireActions()
{
    // One line per action. Buttons send on clicked, which follows the user's toggle;
    // a programmatic setChecked sends nothing.
    ODAppDelegate *d = appDelegate;
    QAction *quit = mainUi.quitAction;
    QObject::connect(quit, &QAction::triggered, d, [d, quit] { d->terminate(quit); });
    QAction *preferences = mainUi.preferencesAction;
    QObject::connect(preferences, &QAction::triggered, d, [d, preferences] { d->preferences(preferences); });
    QAction *title = mainUi.toggleTitleAction;
    QObject::connect(title, &QAction::triggered, d, [d, title] { d->toggleTitle(title); });
    QAction *help = mainUi.showHelpAction;
    QObject::connect(help, &QAction::triggered, d, [d, help] { d->showHelp(help); });
    ToolbarButton *sound = enableSoundsButton;
    QObject::connect(sound, &QAbstractButton::clicked, d, [d, sound] { d->soundAction(sound); });
    QObject::connect(mainWindow, &MainWindow::closeRequested, d, [d] { d->lastWindowClosed(); });
#if QT_CONFIG(sessionmanager)
    // Logging out of the desktop asks the same question when the user can answer it.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, d, [d](QSessionManager &manager) {
        if (manager.allowsInteraction() && !d->sessionMayEnd())
            manager.cancel();
    });
#endif

    MessagesController *m = messagesController;
    QPushButton *clear = messageLogUi.clearButton;
    QObject::connect(clear, &QAbstractButton::clicked, m, [m, clear] { m->clearLog(clear); });
    QPushButton *save = messageLogUi.saveButton;
    QObject::connect(save, &QAbstractButton::clicked, m, [m, save] { m->saveLog(save); });
    wireViewActions();
    wirePreferenceActions();
    wireScriptEditorActions();
}

void AppComposition::registerDelegates()
{
    // The order in which the controllers hear every event of the model. Frozen: a test
    // asserts it. The script editor takes its place after the message log when it lands.
    m_controllers = {
        messagesController,
        dashboardController,
        ctrlPanelController,
        scriptEditorController,
        servicesController,
        driversController,
        portsController,
    };
    for (OSTRAXController *controller : m_controllers)
        controller->setOstrax(model);
}

void AppComposition::awake()
{
    dashboardView->awakeFromNib(); // views first, then the controllers
    for (OSTRAXController *controller : m_controllers)
        controller->awakeFromNib(); // the dashboard controller's builds the toolbar's menu forms
}

void AppComposition::launch()
{
    // Closing the main window asks the delegate rather than ending the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    appDelegate->applicationWillFinishLaunching();
    mainWindow->restoreFrame(); // once the toolbar is filled: a first launch fits it
    mainWindow->show();
    QTimer::singleShot(0, appDelegate, [delegate = appDelegate] { delegate->applicationDidFinishLaunching(); });
}
