// tst_MainWindowFrame: the main window's size and place. A first launch opens wide
// enough for every toolbar item on a 1280 x 800 screen (the offscreen platform is given
// one, without window frames); later launches take the frame the user left, brought back
// onto the screen when it no longer lies on one.
#include "AppComposition.h"
#include "Defaults.h"
#include "DashboardToolbar.h"
#include "FakeSpeaker.h"
#include "MainWindow.h"
#include "SettingsStore.h"
#include "ToolbarButton.h"
#include "ToolbarItem.h"

#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>

namespace {

const QString kFrameKey = QString::fromLatin1(MainWindow::kFrameKey);

// A bare main window with a toolbar that needs `toolbar` pixels.
std::unique_ptr<MainWindow> makeWindow(int toolbar = 200)
{
    auto window = std::make_unique<MainWindow>();
    auto *bar = window->addToolBar(QStringLiteral("Toolbar"));
    auto *filler = new QWidget;
    filler->setFixedWidth(toolbar);
    bar->addWidget(filler);
    window->setCentralWidget(new QWidget);
    return window;
}

QByteArray storedFrame()
{
    return userDefaults().value(kFrameKey).toByteArray();
}

// Where a user could grab the window: its top edge lies on a screen.
bool topEdgeOnScreen(const QRect &frame)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect top(frame.left(), frame.top(), frame.width(), 20);
    return top.intersected(available).width() >= 100 && top.intersected(available).height() == 20;
}

} // namespace

class tst_MainWindowFrame : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void firstLaunchShowsTheWholeToolbar_data();
    void firstLaunchShowsTheWholeToolbar();
    void keepsItsFrameAcrossLaunches();
    void storedFrameComesBackOntoTheScreen_data();
    void storedFrameComesBackOntoTheScreen();
    void keepsMaximised();
};

void tst_MainWindowFrame::init()
{
    userDefaults().remove(kFrameKey);
}

void tst_MainWindowFrame::firstLaunchShowsTheWholeToolbar_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("icons only (the first launch)") << int(widgets::ToolbarDisplayMode::IconOnly);
    QTest::newRow("icons and labels") << int(widgets::ToolbarDisplayMode::IconAndLabel);
    QTest::newRow("default") << int(widgets::ToolbarDisplayMode::Default);
}

void tst_MainWindowFrame::firstLaunchShowsTheWholeToolbar()
{
    QFETCH(int, mode);
    // The program's own window and toolbar; one composition for every row.
    static AppComposition *root = [] {
        AppSeams seams;
        seams.makeSpeaker = [] { return std::make_unique<FakeSpeaker>(); };
        return new AppComposition(seams); // never deleted, as in the program
    }();
    QToolBar *toolbar = root->mainUi.toolbar;
    widgets::setToolbarDisplayMode(toolbar, mode);
    MainWindow *window = root->mainWindow;
    window->restoreFrame();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(screen.width(), 1280);
    QVERIFY2(window->frameGeometry().width() <= screen.width(), qPrintable(QString::number(window->width())));
    QVERIFY(window->width() >= MainWindow::kDefaultWidth);
    // No item went into the overflow menu: the "»" button stays hidden.
    auto *overflow = toolbar->findChild<QToolButton *>(QStringLiteral("qt_toolbar_ext_button"));
    QVERIFY(overflow);
    QTRY_VERIFY(!overflow->isVisible());
    // The buttons at the toolbar's right end are on it, inside the window.
    const DashboardToolbar &bar = root->dashboardToolbar;
    std::vector<QWidget *> rightEnd{bar.controlPanelButton, root->enableSoundsButton};
    rightEnd.insert(rightEnd.end(), bar.colourButtons.begin(), bar.colourButtons.end());
    for (QWidget *button : rightEnd) {
        QVERIFY2(button->isVisible(), qPrintable(button->toolTip()));
        const QRect place(button->mapTo(window, QPoint(0, 0)), button->size());
        QVERIFY2(window->rect().contains(place), qPrintable(button->toolTip()));
    }
    // Where the workspace titles had to give way, which one is which still reads.
    for (int n = 1; n <= 8; ++n) {
        const QString shown = bar.workspaceButtons[size_t(n - 1)]->displayedTitle();
        QVERIFY2(shown.endsWith(QStringLiteral("#%1").arg(n)), qPrintable(shown));
    }
}

void tst_MainWindowFrame::keepsItsFrameAcrossLaunches()
{
    // The first launch: placed and sized by the user.
    auto first = makeWindow();
    first->restoreFrame();
    first->show();
    QVERIFY(QTest::qWaitForWindowExposed(first.get()));
    first->move(60, 40);
    first->resize(1000, 640);
    // Kept shortly after, without a quit.
    QTRY_VERIFY(!storedFrame().isEmpty());
    const QRect left = first->geometry();
    QCOMPARE(left.size(), QSize(1000, 640));

    // A later launch opens where the first one was left.
    auto second = makeWindow();
    second->restoreFrame();
    second->show();
    QVERIFY(QTest::qWaitForWindowExposed(second.get()));
    QCOMPARE(second->geometry(), left);

    // Sizes the window goes through while it is built are not the user's.
    userDefaults().remove(kFrameKey);
    auto building = makeWindow();
    building->show();
    building->resize(300, 200);
    QTest::qWait(700);
    QVERIFY(storedFrame().isEmpty());
}

void tst_MainWindowFrame::storedFrameComesBackOntoTheScreen_data()
{
    QTest::addColumn<QRect>("left");
    QTest::addColumn<QSize>("expectedSize");
    QTest::newRow("on the screen") << QRect(100, 50, 900, 600) << QSize(900, 600);
    QTest::newRow("on a screen to the right, now gone") << QRect(1400, 100, 900, 600) << QSize(900, 600);
    QTest::newRow("far off") << QRect(9000, 7000, 900, 600) << QSize(900, 600);
    QTest::newRow("above the screen") << QRect(100, -3000, 900, 600) << QSize(900, 600);
    QTest::newRow("to the left") << QRect(-2000, 100, 900, 600) << QSize(900, 600);
    QTest::newRow("larger than the screen") << QRect(0, 0, 2600, 1800) << QSize();
}

void tst_MainWindowFrame::storedFrameComesBackOntoTheScreen()
{
    QFETCH(QRect, left);
    QFETCH(QSize, expectedSize);
    {
        // What an earlier launch stored, on screens that were there then.
        auto earlier = makeWindow();
        earlier->setGeometry(left);
        userDefaults().setValue(kFrameKey, earlier->saveGeometry());
    }
    auto window = makeWindow();
    window->restoreFrame();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QRect frame = window->frameGeometry();
    QVERIFY2(topEdgeOnScreen(frame), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y())
                                                    .arg(frame.width()).arg(frame.height())));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY(available.contains(frame));
    if (expectedSize.isValid())
        QCOMPARE(window->size(), expectedSize);
}

void tst_MainWindowFrame::keepsMaximised()
{
    auto first = makeWindow();
    first->restoreFrame();
    first->resize(900, 600);
    first->showMaximized();
    QVERIFY(QTest::qWaitForWindowExposed(first.get()));
    QTRY_VERIFY(first->isMaximized());
    first->saveFrame();

    auto second = makeWindow();
    second->restoreFrame();
    second->show();
    QVERIFY(QTest::qWaitForWindowExposed(second.get()));
    QTRY_VERIFY(second->isMaximized());
    // Unmaximised, it goes back to the size it had before.
    second->showNormal();
    QTRY_COMPARE(second->size(), QSize(900, 600));

    // A record that does not read gives the first launch's size.
    userDefaults().setValue(kFrameKey, QByteArray("not a frame"));
    auto third = makeWindow(1500);
    third->restoreFrame();
    QCOMPARE(third->size(), QSize(1280, MainWindow::kDefaultHeight));
}

int main(int argc, char **argv)
{
    // One 1280 x 800 screen, without window frames, so that sizes are the window's own.
    QTemporaryDir folder;
    QFile config(folder.filePath(QStringLiteral("screens.json")));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write(R"({"windowFrameMargins": false,
                     "screens": [{"name": "narrow", "x": 0, "y": 0, "width": 1280, "height": 800,
                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toLocal8Bit());
    QApplication app(argc, argv);
    tst_MainWindowFrame test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_MainWindowFrame.moc"
