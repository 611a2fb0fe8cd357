/*
 * The dashboard's application delegate. It registers image decoders before launch, and it starts
 * the model with every device's traffic before the shared launch steps run. It also extends the
 * preferences sheet. Opening the sheet has each table load its part and fills the BLOB switch and
 * the workspace title fields from the settings. Confirming it, once the general part is accepted,
 * pushes the BLOB choice to the BLOB properties, stores the titles, saves the tables, restarts the
 * local server and writes the settings.
 */
#include "ODAppDelegate.h"

#include "DashboardController.h"
#include "Defaults.h"
#include "DriversController.h"
#include "Field.h"
#include "PortsController.h"
#include "ServicesController.h"
#include "SettingsStore.h"

#include "Assert.h"

namespace {

// Settings key for a zero-based field index: index 0 gives "workspace1Name", index 7 gives
// "workspace8Name".
QString workspaceNameKey(size_t index)
{
    return QStringLiteral("workspace%1Name").arg(index + 1);
}

} // namespace

void ODAppDelegate::applicationWillFinishLaunching()
{
    registerImageDecoders();
}

void ODAppDelegate::applicationDidFinishLaunching()
{
    // Without the model nothing starts, and the shared launch steps are skipped too.
    SOFT_ASSERT(ostrax, return);
    // Every device's traffic reaches the model, not only the agents'.
    ostrax->ignoreNonAgentTrafffic = false;
    ostrax->start(true, true);
    // The shared launch steps run only after start has returned.
    runSharedLaunchSteps();
}

void ODAppDelegate::preferences(QObject *sender)
{
    SOFT_ASSERT(servicesController && driversController && portsController && enableBLOBTransferButton, return);
    servicesController->loadPreferences();
    driversController->loadPreferences();
    portsController->loadPreferences();
    enableBLOBTransferButton->setChecked(enableBLOBTransferSetting());
    for (size_t i = 0; i < workspaceNameFields.size(); ++i) {
        if (!workspaceNameFields[i])
            continue;
        // A stored value that is not a string, whether absent or of another type, gives the
        // workspace's default title, numbered from 1.
        const QVariant stored = userDefaults().value(workspaceNameKey(i));
        workspaceNameFields[i]->setText(stored.typeId() == QMetaType::QString
                                            ? stored.toString()
                                            : DashboardController::defaultWorkspaceTitle(int(i) + 1));
    }
    ApplicationDelegate::preferences(sender);
}

QWidget *ODAppDelegate::firstInvalidField()
{
    // Both parts are asked, and a field of the general part wins over one of the server table.
    QWidget *general = ApplicationDelegate::firstInvalidField();
    QWidget *server = servicesController ? servicesController->firstInvalidField() : nullptr;
    return general ? general : server;
}

void ODAppDelegate::preferencesOK(QObject *)
{
    SOFT_ASSERT(ostrax && enableBLOBTransferButton, return);
    // When the general part rejects the sheet, nothing below is stored or sent.
    if (!acceptPreferences())
        return;

    const bool on = enableBLOBTransferButton->isChecked();
    userDefaults().setValue(QStringLiteral("enableBLOBTransfer"), on);
    OSTRAX *model = ostrax;
    for (const OSTRAX::DevicePtr &device : std::as_const(model->devices)) {
        for (const OSTRAX::PropertyPtr &property : std::as_const(device->properties)) {
            // Only BLOB properties whose current flag differs from the choice get a request.
            if (property->type() != OSTRAX_TYPE_BLOB || property->blobEnabled == on)
                continue;
            // The flag is set on the main thread before the request goes out, so a later
            // confirmation with the same choice sends nothing for this property.
            property->blobEnabled = on;
            runInBackground([model, property, on] { model->enableBLOB(property, on); });
        }
    }

    for (size_t i = 0; i < workspaceNameFields.size(); ++i) {
        if (workspaceNameFields[i])
            userDefaults().setValue(workspaceNameKey(i), workspaceNameFields[i]->text());
    }
    if (dashboardController)
        dashboardController->setWorkspaceTitles();

    if (servicesController)
        servicesController->savePreferences();
    if (driversController)
        driversController->savePreferences();
    if (portsController)
        portsController->savePreferences();
    // Every confirmation restarts the local server, also when nothing of it changed.
    if (model->localServer)
        dispatch::runOnDedicatedThread("server", [model] { model->restartLocalServer(); });
    // Runs last, so the BLOB choice, the titles and the tables' settings all reach the disk
    // together.
    userDefaults().sync();
}
