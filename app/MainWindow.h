// The main window's frame: a QMainWindow that never closes on its own, and that keeps
// its size and place from one launch to the next. A click on its close button (or a
// close() call) asks the application delegate instead, which quits through its
// confirmation, since closing the last window quits the application. It does not
// choose what it shows: the composition root fills it. Lives on the main thread.
#pragma once

#include <QMainWindow>
#include <QTimer>

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // Where the frame is kept: Qt's geometry record (place, size, maximised or full
    // screen, and the screen it was on).
    static constexpr const char *kFrameKey = "mainWindowFrame";
    // The size of a first launch when the toolbar needs less.
    static constexpr int kDefaultWidth = 1240;
    static constexpr int kDefaultHeight = 760;

    explicit MainWindow(QWidget *parent = nullptr);

    // Before the window is first shown, once its toolbar is filled. With a stored frame:
    // that frame, brought back onto a screen when the screens changed since (a frame
    // off every screen comes back onto the primary one, one larger than its screen is
    // made to fit). Without one, or with a record that does not read: wide enough for
    // every toolbar item (never wider than the screen), placed by the window manager.
    void restoreFrame();
    // Stores the frame now. Also done by itself half a second after the user last moved
    // or resized the window, and when the application quits.
    void saveFrame();
    // The width that shows every item of the window's toolbars.
    int toolbarWidth() const;

signals:
    // The user asked to close the window; it stays open.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // A frame larger than its screen is made to fit it; one that cannot be grabbed on
    // any screen is moved onto the nearest edge of the primary one.
    void bringOntoScreen();
    void frameChanged();

    QTimer m_saveTimer;
    // Only a frame the window had on screen after its restore is worth keeping: the
    // sizes it goes through while it is built are not the user's.
    bool m_restored = false;
};
