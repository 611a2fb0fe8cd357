// ApplicationDelegate: what the whole application needs (the main window, the sound
// button, the bus model, the general part of the preferences sheet) and its life cycle:
// launching, the start banner, the first run of a version, help pages, the sound and
// title toggles, the preferences, the quit confirmation and termination. ODAppDelegate
// adds the steps that concern the bus and the dashboard. Lives on the main thread, from
// the composition root to the end of the process.
//
// Quitting: every way to quit (the Quit command, closing the main window) goes through
// terminate(), which asks applicationShouldTerminate(). When a device is connected the
// answer is "cancel" and a window-modal alert asks the user; confirming it calls
// terminate() again, which then goes through. The event loop then ends, and
// applicationWillTerminate() runs from QCoreApplication::aboutToQuit.
#pragma once

#include "OSTRAX.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <functional>

class ColorWell;
class QToolBar;
class ScriptEditorController;

class ApplicationDelegate : public QObject
{
    Q_OBJECT
public:
    enum class TerminateReply { TerminateCancel, TerminateNow };

    explicit ApplicationDelegate(QObject *parent = nullptr);

    // ---- outlets, set by the composition root ------------------------------------------
    QPointer<QMainWindow> window;        // the main (dashboard) window; required
    QPointer<QDialog> preferencePanel;   // the preferences sheet, once it exists
    OSTRAX *ostrax = nullptr;            // the bus model; required
    QPointer<QAbstractButton> enableSoundsButton; // spoken messages on or off; required
    // The preferences sheet's general controls. The wells and the profile may be absent;
    // their steps are then skipped.
    QPointer<ColorWell> markerColor;
    QPointer<ColorWell> graphColor1;
    QPointer<ColorWell> graphColor2;
    QPointer<ColorWell> backgroundColor;
    QPointer<QLineEdit> ostraxPortNumberField;
    QPointer<QLineEdit> ostraxServiceNameField;
    QPointer<QLineEdit> ostraxServiceTypeField;
    QPointer<QAbstractButton> hidePanelsButton;
    QPointer<QComboBox> logLevelPopup;
    QPointer<QLineEdit> accessTokenField; // a password field: the token is a secret
    QPointer<QComboBox> profilePopup;
    // Its outline is reloaded after the preferences are applied: server aliases name
    // the agents. May be absent.
    QPointer<ScriptEditorController> scriptEditorController;
    const QIcon soundOn;
    const QIcon soundOff;
    bool doTerminate = false; // the user has confirmed quitting; never reset

    // ---- actions (the sender is the control, or the delegate itself) ------------------
    virtual void soundAction(QObject *sender);
    // Fills the preferences sheet from the stored settings and opens it, window-modal on
    // the main window; returns at once.
    virtual void preferences(QObject *sender);
    // Stores and applies the sheet and closes it. While a field holds text that cannot
    // work, nothing is stored: the sheet stays open on that field, marked.
    virtual void preferencesOK(QObject *sender);
    // Closes the sheet; nothing is stored. Closing a closed sheet does nothing.
    virtual void preferencesCancel(QObject *sender);
    // The wells show the colours in use and the standard window background again.
    // Nothing is stored until the sheet is confirmed.
    virtual void resetColors(QObject *sender);
    // Asks, then removes every stored setting.
    virtual void resetPrefs(QObject *sender);
    virtual void showHelp(QObject *sender);
    virtual void toggleTitle(QObject *sender);

    // ---- life cycle, main thread ---------------------------------------------------------
    virtual bool applicationShouldTerminateAfterLastWindowClosed();
    // Before the main window is shown: registers the image decoders and starts building
    // the GPU stretch in the background.
    virtual void applicationWillFinishLaunching();
    // Once the event loop runs: the shared launch steps.
    virtual void applicationDidFinishLaunching();
    // While quitting: stores the toolbar mode and ends the driver subprocesses.
    virtual void applicationWillTerminate();
    // TerminateNow when confirmed before or when no device is connected; otherwise
    // shows the quit alert (once) and answers TerminateCancel.
    virtual TerminateReply applicationShouldTerminate();

    // ---- the platform's part ---------------------------------------------------------------
    // Quits when applicationShouldTerminate() allows it: calls the quit handler, which
    // ends the event loop (QCoreApplication::exit(0)) unless replaced.
    void terminate(QObject *sender);
    // The main window asked to close: quits through the same confirmation.
    void lastWindowClosed();
    // The desktop session is ending: true when it may, false after the quit alert was
    // shown (the session manager is then told to cancel the logout).
    bool sessionMayEnd();
    // Replaces what terminate() does once allowed; tests record it instead.
    void setQuitHandler(std::function<void()> handler) { m_quitHandler = std::move(handler); }

    // The quit alert while it is shown, else null.
    QMessageBox *quitAlert() const { return m_quitAlert; }
    // The reset question while it is shown, else null.
    QMessageBox *resetAlert() const { return m_resetAlert; }
    // The main window's toolbar, or null.
    QToolBar *toolbar() const;

protected:
    // The launch steps every delegate runs, in order: banner, tool-tip delay, first
    // run of this version, colours, sound button, window background, toolbar mode.
    void runSharedLaunchSteps();
    // Ends every driver subprocess the framework reports as started. Drivers loaded as
    // libraries stay; the framework is not shut down and the client not detached.
    void killDriverSubprocesses();
    // Shows the sound button as on or off.
    void showSoundState(bool on);
    static void registerImageDecoders();

    // The first field of the sheet whose text cannot work (marking every such field),
    // or null.
    virtual QWidget *firstInvalidField();
    // The general part of the confirmation: refuses (false, the sheet stays open on the
    // first invalid field) or closes the sheet, stores and applies the general settings.
    bool acceptPreferences();
    // Opens the sheet, filled, on the main window.
    void showPreferencePanel();

private:
    void showQuitAlert(const QString &deviceName);
    void fillGeneralPreferences();

    std::function<void()> m_quitHandler;
    QPointer<QMessageBox> m_quitAlert;
    QPointer<QMessageBox> m_resetAlert;
    QString m_title;            // the window title while it is hidden
    bool m_titleVisible = true;
};
