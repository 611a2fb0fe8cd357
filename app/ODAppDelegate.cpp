#include "ODAppDelegate.h"

#include "Assert.h"

void ODAppDelegate::applicationWillFinishLaunching()
{
    registerImageDecoders();
}

void ODAppDelegate::applicationDidFinishLaunching()
{
    SOFT_ASSERT(ostrax, return);
    // Every device's traffic reaches the model, not only the agents'.
    ostrax->ignoreNonAgentTrafffic = false;
    ostrax->start(true, true);
    runSharedLaunchSteps();
}
