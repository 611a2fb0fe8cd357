#include "MainWindow.h"

#include "Defaults.h"
#include "SettingsStore.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QToolBar>

#include <algorithm>

namespace {

// A frame counts as on a screen when this much of its top edge (where the title bar
// is grabbed) lies in a screen's available area.
constexpr int kGrabWidth = 100;
constexpr int kGrabHeight = 20;

bool isReachable(const QRect &frame)
{
    const QRect top(frame.left(), frame.top(), frame.width(), kGrabHeight);
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect shown = top.intersected(screen->availableGeometry());
        if (shown.width() >= std::min(kGrabWidth, frame.width()) && shown.height() >= kGrabHeight)
            return true;
    }
    return false;
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    m_saveTimer.setSingleShot(true);
    m_saveTimer.setInterval(500);
    connect(&m_saveTimer, &QTimer::timeout, this, &MainWindow::saveFrame);
    // A move just before quitting is kept too.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        if (m_saveTimer.isActive())
            saveFrame();
    });
}

int MainWindow::toolbarWidth() const
{
    int width = 0;
    for (const QToolBar *toolbar : findChildren<QToolBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (toolBarArea(toolbar) == Qt::TopToolBarArea || toolBarArea(toolbar) == Qt::BottomToolBarArea)
            width = std::max(width, toolbar->sizeHint().width());
    }
    const QMargins margins = contentsMargins();
    return width + margins.left() + margins.right();
}

void MainWindow::restoreFrame()
{
    m_restored = true;
    const QByteArray stored = userDefaults().value(QString::fromLatin1(kFrameKey)).toByteArray();
    if (!stored.isEmpty() && restoreGeometry(stored)) {
        bringOntoScreen();
        return;
    }
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QSize available = screen->availableGeometry().size();
    const int width = std::max(kDefaultWidth, toolbarWidth());
    resize(std::min(width, available.width()), std::min(kDefaultHeight, available.height()));
}

void MainWindow::bringOntoScreen()
{
    // Qt's restore already moves a frame whose screen is gone towards one, but keeps
    // a frame larger than the screen it lands on, and one it judges near enough.
    if (isMaximized() || isFullScreen())
        return;
    const QRect frame = frameGeometry();
    const QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen->availableGeometry();
    const bool tooLarge = frame.width() > available.width() || frame.height() > available.height();
    if (!tooLarge && isReachable(frame))
        return;
    const QSize decoration = frame.size() - size();
    const QSize fitted = frame.size().boundedTo(available.size());
    resize(fitted - decoration);
    move(std::clamp(frame.x(), available.left(), available.right() + 1 - fitted.width()),
         std::clamp(frame.y(), available.top(), available.bottom() + 1 - fitted.height()));
}

void MainWindow::saveFrame()
{
    m_saveTimer.stop();
    userDefaults().setValue(QString::fromLatin1(kFrameKey), saveGeometry());
}

void MainWindow::frameChanged()
{
    if (m_restored && isVisible())
        m_saveTimer.start();
}

void MainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    frameChanged();
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    frameChanged();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        frameChanged();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Ignored: the window goes only with the whole application, after the delegate
    // has agreed, and then without a close event.
    event->ignore();
    emit closeRequested();
}
