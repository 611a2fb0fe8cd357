// tst_IsolatedServices.cpp: proves each service of the isolated test environment answers
// the way later tests rely on: mDNS on loopback, the INDI telescope simulator, audio
// through the null sink, a real X display; and that tests/test_env.sh itself returns its
// command's exit code and leaves no process behind. Runs inside tests/test_env.sh.
#include "Loudness.h"
#include "ProcessStop.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QWidget>
#include <QtTest>

#include <cmath>
#include <cstdio>

namespace {

const char *const windowTitle = "ostrax-xvfb-probe";

// Starts program; empty when it runs, otherwise a line naming the program and the reason
// (a package not installed shows as "xwininfo did not start: ... No such file or directory").
QString start(QProcess &process, const QString &program, const QStringList &args)
{
    process.start(program, args);
    if (process.waitForStarted(5000))
        return {};
    return QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
}

// Runs program to its end (bounded) and returns what it printed. A program that did not
// start, did not end in time or crashed gives exit code -1 and a line that says which.
QByteArray run(const QString &program, const QStringList &args, int *exitCode = nullptr,
               int timeoutMs = 20000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    int code = -1;
    QByteArray out;
    if (const QString failed = start(process, program, args); !failed.isEmpty()) {
        out = failed.toLocal8Bit();
    } else if (!process.waitForFinished(timeoutMs)) {
        testsupport::stopProcess(process);
        out = process.readAll()
              + QStringLiteral("\n%1 did not end within %2 ms").arg(program).arg(timeoutMs).toLocal8Bit();
    } else if (process.exitStatus() != QProcess::NormalExit) {
        out = process.readAll() + QStringLiteral("\n%1 crashed").arg(program).toLocal8Bit();
    } else {
        code = process.exitCode();
        out = process.readAll();
    }
    if (exitCode)
        *exitCode = code;
    return out;
}

// Child mode, started with QT_QPA_PLATFORM removed: a red window on the X display.
// Prints the platform and the colour the X server holds at the window's centre, then
// stays up until its standard input closes, so the parent can look at it from outside.
int showWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QString::fromLatin1(windowTitle));
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::red);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.setGeometry(40, 40, 200, 120);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
        std::printf("not exposed\n");
        return 2;
    }
    // Painting follows exposure: read the pixel back from the server until it is there.
    const QPoint centreOnScreen = window.mapToGlobal(QPoint(100, 60));
    QColor centre;
    QDeadlineTimer deadline(10000);
    do {
        QTest::qWait(20);
        centre = window.screen()->grabWindow(0).toImage().pixelColor(centreOnScreen);
    } while (centre != Qt::red && !deadline.hasExpired());
    std::printf("platform=%s centre=%s\n", qPrintable(QGuiApplication::platformName()),
                qPrintable(centre.name()));
    std::fflush(stdout);
    QFile in;
    in.open(stdin, QIODevice::ReadOnly);
    in.readAll(); // returns when the parent closes our standard input
    return 0;
}

// The process exists and is not a zombie (a killed driver waits there for its reaper).
bool isRunning(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype afterName = line.lastIndexOf(") ");
    return afterName > 0 && line.mid(afterName + 2, 1) != "Z";
}

} // namespace

class tst_IsolatedServices : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void mdnsBrowseSeesPublishedService();
    void indiGetpropReadsTelescopeSimulator();
    void audioPlaysIntoNullSinkAndIsCaptured();
    void qtWindowOpensOnXvfb();
    void environmentReturnsExitCodeAndStopsItsProcesses_data();
    void environmentReturnsExitCodeAndStopsItsProcesses();
};

void tst_IsolatedServices::initTestCase()
{
    for (const char *name : {"DISPLAY", "PULSE_SERVER", "INDI_PORT"})
        QVERIFY2(qEnvironmentVariableIsSet(name),
                 qPrintable(QStringLiteral("%1 unset: not inside tests/test_env.sh").arg(name)));
}

void tst_IsolatedServices::mdnsBrowseSeesPublishedService()
{
    QProcess publish;
    QString failed = start(publish, QStringLiteral("avahi-publish"),
                           {QStringLiteral("-s"), QStringLiteral("ostrax probe"), QStringLiteral("_ostrax._tcp"),
                            QStringLiteral("7625"), QStringLiteral("app=probe")});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto stopPublish = qScopeGuard([&] { testsupport::stopProcess(publish); });

    // A live browser resolves the service once the publisher has established it.
    QProcess browse;
    failed = start(browse, QStringLiteral("avahi-browse"), {QStringLiteral("-rp"), QStringLiteral("_ostrax._tcp")});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto stopBrowse = qScopeGuard([&] { testsupport::stopProcess(browse); });
    QByteArray seen;
    const QByteArray resolved = "=;lo;IPv4;ostrax\\032probe;_ostrax._tcp;local;";
    QTRY_VERIFY2_WITH_TIMEOUT((seen += browse.readAllStandardOutput()).contains(resolved),
                              seen.constData(), 20000);
    const QByteArray line = seen.mid(seen.indexOf(resolved)).split('\n').first();
    QVERIFY2(line.contains(";127.0.0.1;7625;\"app=probe\""), line.constData());
}

void tst_IsolatedServices::indiGetpropReadsTelescopeSimulator()
{
    const QString port = qEnvironmentVariable("INDI_PORT");
    int rc = 0;
    const QByteArray out = run(QStringLiteral("indi_getprop"),
                               {QStringLiteral("-p"), port, QStringLiteral("-t"), QStringLiteral("5"),
                                QStringLiteral("Telescope Simulator.CONNECTION.CONNECT"),
                                QStringLiteral("Telescope Simulator.DRIVER_INFO.DRIVER_EXEC")},
                               &rc);
    QVERIFY2(rc == 0, out.constData());
    QVERIFY2(out.contains("Telescope Simulator.CONNECTION.CONNECT=Off"), out.constData());
    QVERIFY2(out.contains("Telescope Simulator.DRIVER_INFO.DRIVER_EXEC=indi_simulator_telescope"),
             out.constData());
}

// A 440 Hz tone played into the null sink comes back through its monitor source: the
// path speech tests use to hear what was said.
void tst_IsolatedServices::audioPlaysIntoNullSinkAndIsCaptured()
{
    int rc = 0;
    const QByteArray info = run(QStringLiteral("pactl"), {QStringLiteral("info")}, &rc);
    QVERIFY2(rc == 0, info.constData());
    QVERIFY2(info.contains("Default Sink: nullsink"), info.constData());

    const QStringList format = {QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                                QStringLiteral("--rate=44100"), QStringLiteral("--channels=1")};
    QProcess capture;
    QString failed = start(capture, QStringLiteral("parec"),
                           QStringList{QStringLiteral("-d"), QStringLiteral("nullsink.monitor"),
                                       QStringLiteral("--latency-msec=20")}
                               + format);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto stopCapture = qScopeGuard([&] { testsupport::stopProcess(capture); });

    // The monitor streams silence once the recording stream runs; play only then, or the
    // tone may pass before anyone listens.
    QByteArray captured;
    QTRY_VERIFY_WITH_TIMEOUT(!(captured += capture.readAllStandardOutput()).isEmpty(), 10000);

    QByteArray tone(44100 * 2 / 2, Qt::Uninitialized); // 0.5 s
    auto *samples = reinterpret_cast<qint16 *>(tone.data());
    for (int i = 0; i < tone.size() / 2; ++i)
        samples[i] = qint16(16000 * std::sin(2 * M_PI * 440 * i / 44100.0));
    QProcess play;
    failed = start(play, QStringLiteral("pacat"),
                   QStringList{QStringLiteral("-d"), QStringLiteral("nullsink")} + format);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    play.write(tone);
    play.closeWriteChannel();
    QVERIFY(play.waitForFinished(10000));
    QCOMPARE(play.exitCode(), 0);

    // The tone is at most a latency behind: read until a loud stretch has arrived.
    auto rms = [&] {
        captured += capture.readAllStandardOutput();
        return testsupport::loudestRms(captured, 44100);
    };
    QTRY_VERIFY2_WITH_TIMEOUT(rms() > 0.2, qPrintable(QString::number(rms())), 10000);
}

void tst_IsolatedServices::qtWindowOpensOnXvfb()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM")); // the real xcb platform, not offscreen
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QString failed = start(child, QCoreApplication::applicationFilePath(), {QStringLiteral("--show-window")});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    auto stopChild = qScopeGuard([&] { testsupport::stopProcess(child); });

    // A child that ends early (no xcb platform plugin, no display) has said why.
    QByteArray out;
    QTRY_VERIFY2_WITH_TIMEOUT((out += child.readAll()).contains("centre=") || child.state() == QProcess::NotRunning,
                              out.constData(), 20000);
    out += child.readAll();
    if (child.state() == QProcess::NotRunning)
        out += QStringLiteral("\nthe window process ended early (exit code %1)").arg(child.exitCode()).toLocal8Bit();
    QVERIFY2(out.contains("platform=xcb centre=#ff0000"), out.constData());

    // The X server itself lists the window.
    int rc = 0;
    const QByteArray tree = run(QStringLiteral("xwininfo"),
                                {QStringLiteral("-root"), QStringLiteral("-tree")}, &rc);
    QVERIFY2(rc == 0, tree.constData());
    QVERIFY2(tree.contains(windowTitle), tree.constData());

    child.closeWriteChannel();
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(child.exitCode(), 0);
}

void tst_IsolatedServices::environmentReturnsExitCodeAndStopsItsProcesses_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::newRow("failing command") << 7;
    QTest::newRow("passing command") << 0;
}

// A second environment in a fresh network namespace (its own loopback, so its indiserver
// does not meet ours). Its command lists every descendant of the script but itself:
// everything the script started, indiserver's drivers included. All of them must be gone
// once the script has returned.
void tst_IsolatedServices::environmentReturnsExitCodeAndStopsItsProcesses()
{
    QFETCH(int, exitCode);
    const QString script = QStringLiteral(OSTRAX_SOURCE_DIR "/tests/test_env.sh");
    const QString listProcesses = QStringLiteral(
        "list() { for c in $(pgrep -P $1); do [ $c = $$ ] && continue; "
        "echo \"pid $c $(cat /proc/$c/comm)\"; list $c; done; }; list $PPID; exit %1")
                                      .arg(exitCode);

    QProcess env;
    QProcessEnvironment vars = QProcessEnvironment::systemEnvironment();
    vars.insert(QStringLiteral("INDI_DRIVERS"), QStringLiteral("indi_simulator_telescope"));
    env.setProcessEnvironment(vars);
    const QString failed = start(env, QStringLiteral("unshare"),
                                 {QStringLiteral("--net"), QStringLiteral("--mount"), QStringLiteral("--fork"), script,
                                  QStringLiteral("bash"), QStringLiteral("-c"), listProcesses});
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    QVERIFY(env.waitForFinished(60000));
    const QByteArray out = env.readAllStandardOutput();
    const QByteArray err = env.readAllStandardError();
    QCOMPARE(env.exitStatus(), QProcess::NormalExit);
    QVERIFY2(env.exitCode() == exitCode, err.constData());
    QCOMPARE(err.contains("logs kept in"), exitCode != 0);

    QStringList started;
    QList<pid_t> pids;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 3 || fields[0] != "pid")
            continue;
        pids << pid_t(fields[1].toInt());
        started << QString::fromLatin1(fields[2]);
    }
    for (const char *service : {"dbus-daemon", "avahi-daemon", "pulseaudio", "Xvfb", "indiserver",
                                "indi_simulator_"})
        QVERIFY2(started.filter(QLatin1String(service)).size() == 1,
                 qPrintable(started.join(QLatin1Char(' '))));
    for (int i = 0; i < pids.size(); ++i) {
        QVERIFY2(!isRunning(pids[i]), qPrintable(QStringLiteral("%1 (%2) still running").arg(started[i]).arg(pids[i])));
    }
}

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--show-window") == 0)
        return showWindow(argc, argv);
    QCoreApplication app(argc, argv);
    tst_IsolatedServices test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_IsolatedServices.moc"
