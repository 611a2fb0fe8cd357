#include "ApplicationDelegate.h"

#include "AppValues.h"
#include "Defaults.h"
#include "HelpPages.h"
#include "Image.h"
#include "ImageDecoders.h"
#include "SettingsStore.h"
#include "SoundImages.h"
#include "StartBanner.h"
#include "ToolbarItem.h"

#include "Assert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QToolBar>

namespace {

constexpr double kFirstRunPreferencesDelay = 1.0; // seconds after the help page

QString helpBaseAddress()
{
    const QVariant stored = userDefaults().value(QStringLiteral("helpBaseAddress"));
    return stored.typeId() == QMetaType::QString ? stored.toString() : defaultHelpBaseAddress();
}

} // namespace

ApplicationDelegate::ApplicationDelegate(QObject *parent)
    : QObject(parent), soundOn(soundImage(SoundImage::SoundOn)), soundOff(soundImage(SoundImage::SoundOff))
{
}

void ApplicationDelegate::registerImageDecoders()
{
    // RAW, FITS and XISF, in that order, so that images decoded anywhere in the
    // application recognise the bus's data. Registering twice changes nothing.
    images::registerImageRepresentations();
    // Building the GPU stretch program takes seconds on some machines: begun now in the
    // background, the first image never waits for it.
    Image::prepareStretchInBackground();
}

void ApplicationDelegate::applicationWillFinishLaunching()
{
    registerImageDecoders();
}

void ApplicationDelegate::applicationDidFinishLaunching()
{
    runSharedLaunchSteps();
}

void ApplicationDelegate::runSharedLaunchSteps()
{
    SOFT_ASSERT(window && ostrax && enableSoundsButton, return);
    // No process activity is begun: Linux does not slow down applications in the
    // background, so there is nothing to opt out of.

    // The GPU look-up sets up the OpenCL platforms, which can take seconds: the banner
    // is made in the background and logged when it is ready.
    makeStartBanner([model = ostrax](const QString &banner) { model->log(banner, LogColor::SystemBlue, false); });
    // The settings file was read before the log existed: a file moved aside then is
    // told now, and later troubles (a write that fails) as they happen.
    userDefaults().setProblemReporter([model = ostrax](const QString &text, platform::SettingsStore::NoticeKind kind) {
        const bool failure = kind == platform::SettingsStore::NoticeKind::Failure;
        model->log(text, failure ? LogColor::SystemRed : LogColor::SystemGreen, false);
    });
    userDefaults().setValue(QStringLiteral("NSInitialToolTipDelay"), qint64(300));

    const QString firstRunKey = QStringLiteral("initialized_") + appVersion();
    if (!boolDefault(firstRunKey, false)) {
        userDefaults().setValue(firstRunKey, true);
        userDefaults().sync();
        showHelp(this);
        runAfter(kFirstRunPreferencesDelay, [self = QPointer<ApplicationDelegate>(this)] {
            runOnMainSync([self] {
                if (self)
                    self->preferences(self);
            });
        });
    }

    setMarkerColor(colorDefault(QStringLiteral("markerColor"), ::markerColor()));
    setGraphColor1(colorDefault(QStringLiteral("graphColor1"), ::graphColor1()));
    setGraphColor2(colorDefault(QStringLiteral("graphColor2"), ::graphColor2()));

    showSoundState(boolDefault(QStringLiteral("enableSounds"), true));

    const QColor background = colorDefault(QStringLiteral("backgroundColor"),
                                           QApplication::palette().color(QPalette::Window));
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, background);
    window->setPalette(palette);

    if (QToolBar *bar = toolbar()) {
        // A stored mode outside 0 to 3 (negative, say) is not applied.
        widgets::setToolbarDisplayMode(bar, integerDefault(QStringLiteral("ToolbarMode"), 2));
    }
}

void ApplicationDelegate::showSoundState(bool on)
{
    SOFT_ASSERT(enableSoundsButton, return);
    enableSoundsButton->setIcon(on ? soundOn : soundOff);
    enableSoundsButton->setChecked(on);
}

void ApplicationDelegate::soundAction(QObject *)
{
    SOFT_ASSERT(enableSoundsButton, return);
    const bool on = enableSoundsButton->isChecked();
    showSoundState(on);
    userDefaults().setValue(QStringLiteral("enableSounds"), on);
}

void ApplicationDelegate::showHelp(QObject *sender)
{
    const QString anchor = sender == this ? QStringLiteral("whats_new") : QStringLiteral("overview");
    const QUrl address = helpPageAddress(helpBaseAddress(), appVersion(), productName(), anchor);
    if (address.isValid())
        QDesktopServices::openUrl(address);
}

void ApplicationDelegate::toggleTitle(QObject *)
{
    SOFT_ASSERT(window, return);
    // Window managers draw the title bar whatever the application asks; hiding the
    // title takes its text away.
    if (m_titleVisible) {
        m_title = window->windowTitle();
        window->setWindowTitle(QString());
    } else {
        window->setWindowTitle(m_title);
    }
    m_titleVisible = !m_titleVisible;
    userDefaults().setValue(QStringLiteral("titleVisible"), m_titleVisible);
}

bool ApplicationDelegate::applicationShouldTerminateAfterLastWindowClosed()
{
    return true;
}

ApplicationDelegate::TerminateReply ApplicationDelegate::applicationShouldTerminate()
{
    if (doTerminate)
        return TerminateReply::TerminateNow;
    SOFT_ASSERT(ostrax, return TerminateReply::TerminateNow);
    for (const OSTRAX::DevicePtr &device : std::as_const(ostrax->devices)) {
        if (device && device->connected) {
            showQuitAlert(device->name);
            return TerminateReply::TerminateCancel;
        }
    }
    return TerminateReply::TerminateNow;
}

void ApplicationDelegate::showQuitAlert(const QString &deviceName)
{
    if (m_quitAlert)
        return; // already asking
    auto *alert = new QMessageBox(window);
    alert->setIcon(QMessageBox::Critical);
    alert->setText(QStringLiteral("Are you sure to want to quit ") + productName());
    alert->setInformativeText(deviceName + QStringLiteral(" is in opened!"));
    QPushButton *quit = alert->addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    QPushButton *cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    alert->setDefaultButton(quit);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this, alert, quit] {
        if (alert->clickedButton() != quit)
            return;
        doTerminate = true;
        terminate(this);
    });
    m_quitAlert = alert;
    alert->open();
}

void ApplicationDelegate::terminate(QObject *)
{
    if (applicationShouldTerminate() != TerminateReply::TerminateNow)
        return;
    if (m_quitHandler)
        m_quitHandler();
    else
        QCoreApplication::exit(0);
}

void ApplicationDelegate::lastWindowClosed()
{
    if (applicationShouldTerminateAfterLastWindowClosed())
        terminate(window);
}

bool ApplicationDelegate::sessionMayEnd()
{
    return applicationShouldTerminate() == TerminateReply::TerminateNow;
}

QToolBar *ApplicationDelegate::toolbar() const
{
    return window ? window->findChild<QToolBar *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void ApplicationDelegate::applicationWillTerminate()
{
    if (QToolBar *bar = toolbar()) {
        userDefaults().setValue(QStringLiteral("ToolbarMode"),
                                qint64(widgets::toolbarDisplayMode(bar)));
    }
    killDriverSubprocesses();
    // A banner still gathering its facts may be loading the OpenCL platforms.
    if (!waitForStartBanners(std::chrono::seconds(10)))
        qWarning("termination: the start banner is still looking for a GPU");
}

void ApplicationDelegate::killDriverSubprocesses()
{
    // Each kill closes the driver's input, then signals its process group, and
    // returns once it is gone, so no driver outlives the application.
    for (ostrax_subprocess_entry &entry : ostrax_available_subprocesses) {
        if (!ostrax_subprocess_started(&entry))
            continue;
        const ostrax_result result = ostrax_kill_subprocess(&entry);
        if (result != OSTRAX_OK)
            qWarning("termination: the driver %s (process %d) did not end: %d", entry.path, int(entry.pid),
                     int(result));
    }
}
