// AppComposition: the only place that knows every object of the application. It makes
// the model, the application delegate and every controller, builds the windows from
// their .ui files, sets the outlets, connects the actions, registers the controllers
// as the model's delegates in one fixed order and wakes them. Nothing it makes is ever
// deleted: the model and the controllers serve the framework's threads until the
// process ends. Main thread.
//
// Order of construction, the order a nib loads in:
//   1. the model, then the controllers and the application delegate;
//   2. the windows (uic) and the toolbar's items;
//   3. outlets, then actions;
//   4. the controllers become the model's delegates, in the order of controllers();
//   5. awakeFromNib on every controller, in the same order.
#pragma once

#include "ControlPanelWindow.h"
#include "DashboardToolbar.h"
#include "ScriptEditorWindow.h"
#include "ui_MainWindow.h"
#include "ui_MessageLog.h"
#include "ui_PreferencesDialog.h"

#include <QDockWidget>

#include <functional>
#include <memory>
#include <vector>

class CtrlPanelController;
class DashboardController;
class DashboardView;
class DriversController;
class MainWindow;
class MessagesController;
class ODAppDelegate;
class OSTRAX;
class OSTRAXController;
class PortsController;
class ServicesController;
class QAction;
class ScriptEditorController;
class ToolbarButton;

namespace platform {
class Speaker;
}

// Stand-ins a test may give for the platform's services.
struct AppSeams
{
    // The model; default a new OSTRAX.
    std::function<OSTRAX *()> makeModel;
    // The message log's speaker; default the flite speaker.
    std::function<std::unique_ptr<platform::Speaker>()> makeSpeaker;
};

class AppComposition
{
public:
    // Main thread, after the QApplication exists. Also connects the delegate's
    // termination to aboutToQuit: create the composition before
    // dispatch::initMainQueue(), so termination runs while main-thread hops are still
    // accepted.
    explicit AppComposition(const AppSeams &seams = {});
    AppComposition(const AppComposition &) = delete;
    AppComposition &operator=(const AppComposition &) = delete;

    // Launching as the platform runs it: will-finish, the main window shown, and
    // did-finish in the first turn of the event loop. Returns at once.
    void launch();

    // The controllers in the order they were registered as the model's delegates.
    const std::vector<OSTRAXController *> &controllers() const { return m_controllers; }

    // ---- the objects, borrowed by whoever needs them -------------------------------------
    OSTRAX *model = nullptr;
    ODAppDelegate *appDelegate = nullptr;
    MessagesController *messagesController = nullptr;

    MainWindow *mainWindow = nullptr;
    Ui::MainWindow mainUi;
    QDockWidget *messageLog = nullptr;
    Ui::MessageLog messageLogUi;
    ToolbarButton *enableSoundsButton = nullptr;

    // The dashboard and the control panel.
    DashboardController *dashboardController = nullptr;
    CtrlPanelController *ctrlPanelController = nullptr;
    DashboardView *dashboardView = nullptr;
    DashboardToolbar dashboardToolbar;
    ControlPanelWindow controlPanel;

    // The preferences sheet and its tables.
    QDialog *preferencesDialog = nullptr;
    Ui::PreferencesDialog preferencesUi;
    ServicesController *servicesController = nullptr;
    DriversController *driversController = nullptr;
    PortsController *portsController = nullptr;
    // The script editor panel, its toolbar button and its View menu command.
    ScriptEditorController *scriptEditorController = nullptr;
    ScriptEditorWindow scriptEditor;
    ToolbarButton *scriptEditorButton = nullptr;
    QAction *scriptEditorAction = nullptr;

private:
    void buildWindows();
    void buildToolbar();
    void assignOutlets();
    void wireActions();
    void buildViews();
    void assignViewOutlets();
    void wireViewActions();
    void buildPreferences();
    void assignPreferenceOutlets();
    void wirePreferenceActions();
    void buildScriptEditor();
    void assignScriptEditorOutlets();
    void wireScriptEditorActions();
    void registerDelegates();
    void awake();

    std::vector<OSTRAXController *> m_controllers;
};
