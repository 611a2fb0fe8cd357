// ODAppDelegate: the application delegate of the dashboard. Before the shared launch
// steps it starts the bus client, with a local server and Bonjour browsing. The
// dashboard's outlets (its controller, the server, driver and port tables, the
// preferences controls of the dashboard) join as that work lands. Lives on the main
// thread.
#pragma once

#include "ApplicationDelegate.h"

class ODAppDelegate : public ApplicationDelegate
{
    Q_OBJECT
public:
    using ApplicationDelegate::ApplicationDelegate;

    void applicationWillFinishLaunching() override;
    // Starts the bus client (it returns once attached; the local server and the
    // drivers list go on in the background), then the shared launch steps.
    void applicationDidFinishLaunching() override;
};
