// tst_AppOnXvfb: the program on a real X display (the isolated environment's Xvfb),
// pictured by tools/xshot.sh. The picture is kept as screenshots/main-window.png in the
// build folder for a person to look at; the test checks that the main window came up
// and that the message log shows the blue start lines. Runs inside tests/test_env.sh.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QtTest>

class tst_AppOnXvfb : public QObject
{
    Q_OBJECT
private slots:
    void mainWindowWithTheMessageLog();
};

void tst_AppOnXvfb::mainWindowWithTheMessageLog()
{
    QVERIFY2(!qgetenv("DISPLAY").isEmpty(), "run inside tests/test_env.sh");
    const QString folder = QStringLiteral(OSTRAX_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(folder));
    const QString picture = folder + QStringLiteral("/main-window.png");
    QFile::remove(picture);

    QProcess shot;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The start lines follow the window within a moment; a loaded machine may take
    // long to show the window itself, so the delay counts from there.
    environment.insert(QStringLiteral("SHOT_WINDOW"), QStringLiteral("OSTRAX-Dashboard"));
    environment.insert(QStringLiteral("SHOT_TIMEOUT"), QStringLiteral("90"));
    environment.insert(QStringLiteral("SHOT_DELAY"), QStringLiteral("3"));
    shot.setProcessEnvironment(environment);
    shot.setProcessChannelMode(QProcess::MergedChannels);
    shot.start(QStringLiteral(OSTRAX_SOURCE_DIR "/tools/xshot.sh"),
               {picture, QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE)});
    QVERIFY(shot.waitForFinished(150000));
    QVERIFY2(shot.exitCode() == 0, shot.readAll().constData());

    const QImage image(picture);
    QVERIFY(!image.isNull());
    // The window sits at the top left (Xvfb runs no window manager); the log fills its
    // lower part. Count pixels of the start lines' blue there.
    int blue = 0;
    int distinct = 0;
    QColor previous;
    for (int y = image.height() / 2; y < std::min(image.height(), 760); ++y) {
        for (int x = 0; x < std::min(image.width(), 1240); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.blue() > 180 && c.red() < 90 && c.green() > 80 && c.green() < 170)
                ++blue;
            if (c != previous)
                ++distinct;
            previous = c;
        }
    }
    QVERIFY2(distinct > 1000, "the screen looks empty");
    QVERIFY2(blue > 50, qPrintable(QStringLiteral("%1 blue pixels in the log").arg(blue)));
}

QTEST_GUILESS_MAIN(tst_AppOnXvfb)
#include "tst_AppOnXvfb.moc"
