// The composition root's part for the preferences sheet: the dialog from its .ui file,
// the outlets of the delegate and of the three table controllers, and the sheet's
// actions. Main thread.
#include "AppComposition.h"

#include "DashboardController.h"
#include "DriversController.h"
#include "FieldChecks.h"
#include "MainWindow.h"
#include "ODAppDelegate.h"
#include "PortsController.h"
#include "ServicesController.h"

#include <QPushButton>

// Runs from the constructor after buildWindows, because the dialog is parented to mainWindow and
// so is owned and deleted with it.
void AppComposition::buildPreferences()
{
    // A window-modal dialog on the main window stands in for the sheet.
    preferencesDialog = new QDialog(mainWindow);
    // setupUi fills the pointers in preferencesUi; assignPreferenceOutlets and
    // wirePreferenceActions read those pointers, so this has to come before both.
    preferencesUi.setupUi(preferencesDialog);
    // Window modality blocks input only to the main window, and only while the dialog is shown.
    preferencesDialog->setWindowModality(Qt::WindowModal);
}

// Hands out borrowed pointers: the widgets stay owned by the dialog, and the delegate and the
// table controllers only keep references to them.
void AppComposition::assignPreferenceOutlets()
{
    Ui::PreferencesDialog &ui = preferencesUi;
    ODAppDelegate *d = appDelegate;
    d->preferencePanel = preferencesDialog;
    d->markerColor = ui.markerColor;
    d->graphColor1 = ui.graphColor1;
    d->graphColor2 = ui.graphColor2;
    d->backgroundColor = ui.backgroundColor;
    d->ostraxPortNumberField = ui.ostraxPortNumberField;
    d->ostraxServiceNameField = ui.ostraxServiceNameField;
    d->ostraxServiceTypeField = ui.ostraxServiceTypeField;
    d->hidePanelsButton = ui.hidePanelsButton;
    d->logLevelPopup = ui.logLevelPopup;
    d->accessTokenField = ui.accessTokenField;
    d->profilePopup = ui.profilePopup;
    d->enableBLOBTransferButton = ui.enableBLOBTransferButton;
    // The position in this list is the workspace number minus one: index 0 holds the field of
    // workspace 1, and index 7 holds the field of workspace 8.
    d->workspaceNameFields = {ui.workspace1NameField, ui.workspace2NameField, ui.workspace3NameField,
                              ui.workspace4NameField, ui.workspace5NameField, ui.workspace6NameField,
                              ui.workspace7NameField, ui.workspace8NameField};
    d->dashboardController = dashboardController;
    d->servicesController = servicesController;
    d->driversController = driversController;
    d->portsController = portsController;

    // Each table controller gets its own view and buttons, separately from the delegate, which
    // receives only the controllers.
    servicesController->servicesTableView = ui.servicesTableView;
    servicesController->addButton = ui.addButton;
    servicesController->removeButton = ui.removeButton;
    driversController->driversTableView = ui.driversTableView;
    portsController->portsTableView = ui.portsTableView;
    portsController->refreshButton = ui.refreshButton;
}

void AppComposition::wirePreferenceActions()
{
    Ui::PreferencesDialog &ui = preferencesUi;
    ODAppDelegate *d = appDelegate;
    QPushButton *ok = ui.okButton;
    // The clicked button is passed on as the sender, in the same way the main window's actions are
    // wired.
    QObject::connect(ok, &QAbstractButton::clicked, d, [d, ok] { d->preferencesOK(ok); });
    QPushButton *cancel = ui.cancelButton;
    QObject::connect(cancel, &QAbstractButton::clicked, d, [d, cancel] { d->preferencesCancel(cancel); });
    // Escape and the window's close button end the sheet as Cancel does.
    QDialog *dialog = preferencesDialog;
    // rejected is emitted when the dialog is rejected, for example by Escape or by its close
    // button, so those ways out reach preferencesCancel too.
    QObject::connect(dialog, &QDialog::rejected, d, [d, dialog] { d->preferencesCancel(dialog); });
    QPushButton *resetColors = ui.resetColorsButton;
    QObject::connect(resetColors, &QAbstractButton::clicked, d, [d, resetColors] { d->resetColors(resetColors); });
    QPushButton *resetPrefs = ui.resetPrefsButton;
    QObject::connect(resetPrefs, &QAbstractButton::clicked, d, [d, resetPrefs] { d->resetPrefs(resetPrefs); });

    // Text that cannot work is marked while it is typed.
    const auto checkWhileTyping = [](QLineEdit *field, QString (*check)(const QString &)) {
        // textEdited fires only on the user's edits, so text the delegate puts into a field is not
        // checked here. The field is also the connection's context, so the connection ends with
        // the field.
        QObject::connect(field, &QLineEdit::textEdited, field, [field, check] { app::checkField(field, check); });
    };
    // Each field is paired with its own check function, which takes the text and returns a
    // QString.
    checkWhileTyping(ui.ostraxPortNumberField, app::localPortProblem);
    checkWhileTyping(ui.ostraxServiceNameField, app::serviceNameProblem);
    checkWhileTyping(ui.ostraxServiceTypeField, app::serviceTypeProblem);
    checkWhileTyping(ui.accessTokenField, app::tokenProblem);

    ServicesController *s = servicesController;
    // These buttons are also the services controller's outlets; here they are only routed to its
    // add and remove actions.
    QObject::connect(ui.addButton, &QAbstractButton::clicked, s, [s] { s->addAction(); });
    QObject::connect(ui.removeButton, &QAbstractButton::clicked, s, [s] { s->removeAction(); });
    PortsController *p = portsController;
    QObject::connect(ui.refreshButton, &QAbstractButton::clicked, p, [p] { p->refreshAction(); });
}
