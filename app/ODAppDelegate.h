// ODAppDelegate: the application delegate of the dashboard. Before the shared launch
// steps it starts the bus client, with a local server and Bonjour browsing. It holds
// the dashboard's part of the preferences sheet (BLOB delivery, the workspace titles)
// and the sheet's three tables, and adds their steps to opening and confirming the
// sheet. Lives on the main thread.
#pragma once

#include "ApplicationDelegate.h"
#include "PinnedWorkspace.h"

#include <array>

class DashboardController;
class DriversController;
class PortsController;
class ServicesController;

class ODAppDelegate : public ApplicationDelegate
{
    Q_OBJECT
public:
    using ApplicationDelegate::ApplicationDelegate;

    // ---- outlets, set by the composition root ------------------------------------------
    QPointer<DashboardController> dashboardController;
    QPointer<ServicesController> servicesController;
    QPointer<DriversController> driversController;
    QPointer<PortsController> portsController;
    QPointer<QAbstractButton> enableBLOBTransferButton;
    std::array<QPointer<QLineEdit>, kWorkspaceCount> workspaceNameFields; // workspace1NameField ... workspace8NameField

    void applicationWillFinishLaunching() override;
    // Starts the bus client (it returns once attached; the local server and the
    // drivers list go on in the background), then the shared launch steps.
    void applicationDidFinishLaunching() override;

    // The tables fill their parts (servers, drivers, ports), then the dashboard's
    // controls, then the general part; the sheet opens.
    void preferences(QObject *sender) override;
    // The general part first (which closes the sheet), then in this order: BLOB
    // delivery (one request per BLOB property whose delivery changes), the workspace
    // titles (the dashboard's buttons take them at once), the servers, the drivers (on
    // a background queue), the ports, the restart of the local server (on a thread of
    // its own) and the settings written to disk.
    void preferencesOK(QObject *sender) override;

protected:
    QWidget *firstInvalidField() override;
};
