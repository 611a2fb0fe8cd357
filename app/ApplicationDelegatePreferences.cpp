// The general part of the preferences sheet: filling it from the stored settings,
// storing and applying it on confirmation, the colour and settings resets. The
// dashboard's part and the three tables are ODAppDelegate's. Main thread.
#include "ApplicationDelegate.h"

#include "AppValues.h"
#include "ColorWell.h"
#include "Defaults.h"
#include "FieldChecks.h"
#include "ScriptEditorController.h"
#include "ServiceSettings.h"
#include "SettingsStore.h"

#include "Assert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QToolTip>

namespace {

// Stored when the type field is left empty on confirmation; it is the same text the type check's
// message gives as its example.
const QString kDefaultServiceType = QStringLiteral("_ostrax._tcp");

// The wells of the three drawing colours, their keys and their colours in use.
struct DrawingColour
{
    // A pointer to one of the delegate's well members, so the fill, confirm and reset loops reach
    // each well through this->*well without naming it.
    QPointer<ColorWell> ApplicationDelegate::*well;
    // The settings key the colour is stored under and read back from through colorDefault.
    const char *key;
    QColor (*current)();
    void (*apply)(const QColor &);
};

// Each row pairs a well with its key and the getter and setter of the same name; the marker row,
// for example, reads and writes the markerColor well under the key "markerColor".
const DrawingColour kDrawingColours[] = {
    {&ApplicationDelegate::markerColor, "markerColor", &markerColor, &setMarkerColor},
    {&ApplicationDelegate::graphColor1, "graphColor1", &graphColor1, &setGraphColor1},
    {&ApplicationDelegate::graphColor2, "graphColor2", &graphColor2, &setGraphColor2},
};

// False without a shared model, so the server fields are then disabled and are neither checked nor
// stored.
bool runsLocalServer()
{
    OSTRAX *model = OSTRAX::shared();
    return model && model->localServer;
}

// Shows the page of the sheet that holds widget.
void bringIntoView(QWidget *widget)
{
    // Walks up from the widget; a tab page's parent is the tab widget's internal stacked widget,
    // whose parent is the tab widget, so a match is found two levels above the page. indexOf
    // confirms the ancestor is one of its pages, and the innermost tab widget wins.
    for (QWidget *page = widget; page; page = page->parentWidget()) {
        auto *stack = page->parentWidget();
        auto *tabs = stack ? qobject_cast<QTabWidget *>(stack->parentWidget()) : nullptr;
        if (tabs && tabs->indexOf(page) >= 0) {
            tabs->setCurrentWidget(page);
            break;
        }
    }
}

} // namespace

// Filled before opening, so a sheet cancelled earlier shows the stored settings again, not the
// edits that were left in it.
void ApplicationDelegate::preferences(QObject *)
{
    fillGeneralPreferences();
    showPreferencePanel();
}

void ApplicationDelegate::fillGeneralPreferences()
{
    // The main window's palette is the background well's fallback colour.
    SOFT_ASSERT(window, return);
    for (const DrawingColour &colour : kDrawingColours) {
        // A stored colour wins; without one the well shows the colour in use, converted to RGB.
        if (ColorWell *well = this->*colour.well)
            well->setColor(colorDefault(QString::fromLatin1(colour.key), colour.current()).toRgb());
    }
    if (backgroundColor)
        backgroundColor->setColor(
            colorDefault(QStringLiteral("backgroundColor"), window->palette().color(QPalette::Window)));

    // The server fields mean something only while this program runs a local server.
    const bool local = runsLocalServer();
    for (QLineEdit *field :
         {ostraxPortNumberField.data(), ostraxServiceNameField.data(), ostraxServiceTypeField.data()}) {
        if (field)
            field->setEnabled(local);
    }
    // The texts are filled only when all three fields exist, and each is checked at once, so a
    // stored value that fails its check is marked as soon as the sheet opens.
    if (local && ostraxPortNumberField && ostraxServiceNameField && ostraxServiceTypeField) {
        ostraxPortNumberField->setText(QString::number(integerDefault(QStringLiteral("ostraxPortNumber"), 0)));
        // The placeholder shows the name that an empty field stores on confirmation.
        ostraxServiceNameField->setPlaceholderText(productName());
        ostraxServiceNameField->setText(serviceNameSetting());
        ostraxServiceTypeField->setText(serviceTypeSetting());
        app::checkField(ostraxPortNumberField, app::localPortProblem);
        app::checkField(ostraxServiceNameField, app::serviceNameProblem);
        app::checkField(ostraxServiceTypeField, app::serviceTypeProblem);
    }

    if (logLevelPopup)
        logLevelPopup->setCurrentIndex(int(integerDefault(QStringLiteral("ostraxLogLevel"), 0)));
    if (profilePopup)
        profilePopup->setCurrentIndex(int(integerDefault(QStringLiteral("ostraxProfile"), 0)));
    if (accessTokenField) {
        // 0 is no token: the field stays empty and its placeholder says so.
        const quint64 token = ostrax_get_master_token();
        accessTokenField->setText(token ? QString::number(token) : QString());
        // Clears a mark left by an earlier opening that was cancelled; the token is checked again
        // only on confirmation.
        app::markField(accessTokenField, {});
    }
    if (hidePanelsButton)
        hidePanelsButton->setChecked(hidePanelsSetting());
}

void ApplicationDelegate::showPreferencePanel()
{
    SOFT_ASSERT(preferencePanel && window, return);
    // open() returns at once; raise and activateWindow bring the sheet forward when it is already
    // open.
    preferencePanel->setWindowModality(Qt::WindowModal);
    preferencePanel->open();
    preferencePanel->raise();
    preferencePanel->activateWindow();
}

QWidget *ApplicationDelegate::firstInvalidField()
{
    QWidget *first = nullptr;
    // checkField runs before first is tested, so every enabled field is checked and marked even
    // after an invalid one is found; only the first in the order port, name, type, token is
    // returned.
    const auto check = [&first](QLineEdit *field, QString (*problem)(const QString &)) {
        if (field && field->isEnabled() && !app::checkField(field, problem) && !first)
            first = field;
    };
    // Checked only while a local server runs, the same condition under which these fields are
    // enabled and stored.
    if (runsLocalServer()) {
        check(ostraxPortNumberField, app::localPortProblem);
        check(ostraxServiceNameField, app::serviceNameProblem);
        check(ostraxServiceTypeField, app::serviceTypeProblem);
    }
    check(accessTokenField, app::tokenProblem);
    return first;
}

void ApplicationDelegate::preferencesOK(QObject *)
{
    acceptPreferences();
}

bool ApplicationDelegate::acceptPreferences()
{
    SOFT_ASSERT(window && preferencePanel, return false);
    // On refusal nothing is stored and the sheet stays open with its invalid fields marked.
    if (QWidget *invalid = firstInvalidField()) {
        bringIntoView(invalid);
        invalid->setFocus();
        // The mark's reason, under the field, so the user sees why OK did nothing.
        QToolTip::showText(invalid->mapToGlobal(QPoint(0, invalid->height())), invalid->toolTip(), invalid);
        return false;
    }
    // Reached only after every field passed; the sheet closes before anything is stored.
    preferencePanel->done(QDialog::Accepted);

    for (const DrawingColour &colour : kDrawingColours) {
        if (ColorWell *well = this->*colour.well) {
            // Each colour is applied to the drawing at once, then stored archived under its key.
            colour.apply(well->color());
            userDefaults().setValue(QString::fromLatin1(colour.key), archiveColor(well->color()));
        }
    }
    if (backgroundColor) {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, backgroundColor->color());
        window->setPalette(palette);
        // The stored value is read back from the window's palette after it was set.
        userDefaults().setValue(QStringLiteral("backgroundColor"),
                                archiveColor(window->palette().color(QPalette::Window)));
    }

    if (runsLocalServer() && ostraxPortNumberField && ostraxServiceNameField && ostraxServiceTypeField) {
        // These take effect when the local server restarts.
        const QString port = ostraxPortNumberField->text().trimmed();
        // An empty field falls back to the placeholder; text that is not a whole number, an empty
        // placeholder included, stores 0, which the port check describes as the standard port.
        userDefaults().setValue(QStringLiteral("ostraxPortNumber"),
                                app::portNumber(port.isEmpty() ? ostraxPortNumberField->placeholderText() : port));
        const QString name = ostraxServiceNameField->text();
        // An empty name stores the product name, the same name the fill shows as the placeholder.
        userDefaults().setValue(QStringLiteral("ostraxServiceName"), name.isEmpty() ? productName() : name);
        const QString type = ostraxServiceTypeField->text();
        // An empty type passes the type check and stores the default type instead.
        userDefaults().setValue(QStringLiteral("ostraxServiceType"), type.isEmpty() ? kDefaultServiceType : type);
    }

    if (logLevelPopup) {
        // No selected level stores and sets the lowest.
        const int level = std::max(logLevelPopup->currentIndex(), 0);
        userDefaults().setValue(QStringLiteral("ostraxLogLevel"), qint64(level));
        // The popup's index is the framework's log level: index 2 sets ostrax_log_level(2).
        ostrax_set_log_level(ostrax_log_level(level));
    }
    if (profilePopup)
        userDefaults().setValue(QStringLiteral("ostraxProfile"), qint64(std::max(profilePopup->currentIndex(), 0)));
    if (accessTokenField) {
        // A secret: it goes to the framework and to the private settings file, never to
        // a log.
        ostrax_set_master_token(app::tokenNumber(accessTokenField->text()));
        // The stored value is read back from the framework after it was set; an empty field sets
        // 0, no token.
        userDefaults().setValue(QStringLiteral("ostraxAccessaToken"), quint64(ostrax_get_master_token()));
    }
    if (hidePanelsButton)
        userDefaults().setValue(QStringLiteral("hidePanels"), hidePanelsButton->isChecked());
    if (scriptEditorController)
        scriptEditorController->reloadOutline();
    return true;
}

void ApplicationDelegate::preferencesCancel(QObject *)
{
    // Only a visible sheet is closed, so a second cancel does nothing.
    if (preferencePanel && preferencePanel->isVisible())
        preferencePanel->done(QDialog::Rejected);
}

void ApplicationDelegate::resetColors(QObject *)
{
    for (const DrawingColour &colour : kDrawingColours) {
        if (ColorWell *well = this->*colour.well)
            well->setColor(colour.current().toRgb());
    }
    if (backgroundColor)
        backgroundColor->setColor(QApplication::palette().color(QPalette::Window));
}

void ApplicationDelegate::resetPrefs(QObject *)
{
    if (m_resetAlert)
        return; // already asking
    // On the sheet when it is open: the main window is blocked by it.
    QWidget *parent = window;
    if (preferencePanel && preferencePanel->isVisible())
        parent = preferencePanel;
    // Window-modal on its parent and deleted when closed; m_resetAlert then becomes null, so a
    // later request can ask again.
    auto *alert = new QMessageBox(parent);
    alert->setIcon(QMessageBox::Warning);
    alert->setText(QStringLiteral("Reset preferences?"));
    alert->setInformativeText(QStringLiteral("Are you sure you would like to reset preferences?"));
    QPushButton *reset = alert->addButton(QStringLiteral("Reset"), QMessageBox::AcceptRole);
    QPushButton *cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(reset);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this, alert, reset] {
        // Any answer but Reset, Escape included, leaves the settings alone.
        if (alert->clickedButton() != reset)
            return;
        platform::SettingsStore &store = userDefaults();
        store.clear();
        // sync writes the emptied store out at once.
        store.sync();
        // An open sheet shows what is stored now, so confirming it does not bring
        // back what was just removed.
        if (preferencePanel && preferencePanel->isVisible())
            preferences(this);
    });
    m_resetAlert = alert;
    alert->open();
}
