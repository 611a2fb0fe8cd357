// tst_Screenshot.cpp: the program's --screenshot switch, which scripts use to look at the
// interface: it saves the shown main window and ends with a code that tells success.
// Ending that way runs the program's termination, whose settings must reach the disk
// before the process exits. Termination signals end the program through the same
// termination. Two instances side by side each keep their own message log, and the
// second says in its log that it serves nobody.
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "Polling.h"

#include <csignal>

class tst_Screenshot : public QObject
{
    Q_OBJECT
private slots:
    void savesShownMainWindowAndQuits_data();
    void savesShownMainWindowAndQuits();
    void settingsWrittenAtLaunchAndTerminationReachTheDisk();
    void terminationSignalsQuitThroughTermination_data();
    void terminationSignalsQuitThroughTermination();
    void twoInstancesSideBySide();
};

namespace {

QString storedInteger(const QString &settingsFile, const QString &key)
{
    QFile file(settingsFile);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    return stored.value(key).toObject().value(QStringLiteral("$int")).toString();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A TCP client of 127.0.0.1:port, connected or -1.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

void tst_Screenshot::savesShownMainWindowAndQuits_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("png in a writable folder") << QStringLiteral("window.png") << 0;
    QTest::newRow("folder missing") << QStringLiteral("missing/window.png") << 1;
}

void tst_Screenshot::savesShownMainWindowAndQuits()
{
    QFETCH(QString, fileName);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    const QString file = dir.filePath(fileName);
    QProcess program;
    program.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE), {QStringLiteral("--screenshot"), file});
    QVERIFY2(program.waitForFinished(60000), "the program did not quit after the screenshot");
    const QByteArray err = program.readAllStandardError();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exitCode, err.constData());
    const QImage picture(file);
    QCOMPARE(picture.isNull(), exitCode != 0);
    if (exitCode == 0)
        QVERIFY2(picture.width() >= 400 && picture.height() >= 300,
                 qPrintable(QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height())));
}

void tst_Screenshot::settingsWrittenAtLaunchAndTerminationReachTheDisk()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), settings);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE),
                  {QStringLiteral("--screenshot"), dir.filePath(QStringLiteral("window.png"))});
    QVERIFY2(program.waitForFinished(60000), "the program did not quit after the screenshot");
    QCOMPARE(program.exitCode(), 0);

    QFile file(settings);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject stored = QJsonDocument::fromJson(file.readAll()).object();
    // The launch: the tool-tip delay and the first run of this version.
    QCOMPARE(stored.value(QStringLiteral("NSInitialToolTipDelay")).toObject().value(QStringLiteral("$int")).toString(),
             QStringLiteral("300"));
    QCOMPARE(stored.value(QStringLiteral("initialized_") + QStringLiteral(OSTRAX_APP_VERSION)).toBool(), true);
    // Termination: the toolbar's display mode (icons only unless the user chose).
    QCOMPARE(stored.value(QStringLiteral("ToolbarMode")).toObject().value(QStringLiteral("$int")).toString(),
             QStringLiteral("2"));
}

void tst_Screenshot::terminationSignalsQuitThroughTermination_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void tst_Screenshot::terminationSignalsQuitThroughTermination()
{
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), settings);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE));
    QVERIFY(program.waitForStarted());

    // Launched once the start banner is in the message log's mirror file.
    const QString mirror = QDir(runtime).filePath(QStringLiteral("OSTRAX-Dashboard-%1").arg(program.processId()));
    const auto launched = [&] {
        QFile file(mirror);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(" HW ");
    };
    QTRY_VERIFY_WITH_TIMEOUT(launched(), 30000);
    QVERIFY(storedInteger(settings, QStringLiteral("ToolbarMode")).isEmpty());

    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY2(program.waitForFinished(30000), "the program did not end on the signal");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, program.readAllStandardError().constData());
    // Termination ran: it stored the toolbar's display mode, and the settings reached
    // the disk; the quit took the mirror file away.
    QCOMPARE(storedInteger(settings, QStringLiteral("ToolbarMode")), QStringLiteral("2"));
    QVERIFY(!QFileInfo::exists(mirror));
}

void tst_Screenshot::twoInstancesSideBySide()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), settings);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    const auto mirrorOf = [&](const QProcess &program) {
        return QDir(runtime).filePath(QStringLiteral("OSTRAX-Dashboard-%1").arg(program.processId()));
    };

    // The port is free when chosen, but a socket of a test running beside this one may
    // take it before the first instance listens: the instance says so, and the test
    // tries another port.
    QProcess first;
    QString firstMirror;
    int port = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = testsupport::freePort();
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({"ostraxPortNumber": {"$int": "%1"}, "ostraxLogLevel": {"$int": "1"}})")
                       .arg(port)
                       .toUtf8());
        file.close();
        first.setProcessEnvironment(environment);
        first.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE));
        QVERIFY(first.waitForStarted());
        firstMirror = mirrorOf(first);
        const QByteArray taken = QStringLiteral("cannot listen on port %1").arg(port).toUtf8();
        // Serving: the client count is logged at this level once the server listens.
        QTRY_VERIFY2_WITH_TIMEOUT(readAll(firstMirror).contains("0 clients connected")
                                      || readAll(firstMirror).contains(taken),
                                  readAll(firstMirror).constData(), 60000);
        if (!readAll(firstMirror).contains(taken))
            break;
        QCOMPARE(::kill(pid_t(first.processId()), SIGTERM), 0);
        QVERIFY(first.waitForFinished(30000));
    }
    QVERIFY2(readAll(firstMirror).contains("0 clients connected"), readAll(firstMirror).constData());

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE));
    QVERIFY(second.waitForStarted());
    const QString secondMirror = mirrorOf(second);
    const QByteArray refused = QStringLiteral("The local server is not started: it cannot listen on port %1").arg(port).toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT(readAll(secondMirror).contains(refused), 30000);
    // The start banner is logged once the graphics look-up in the background is done.
    QTRY_VERIFY_WITH_TIMEOUT(readAll(secondMirror).contains(" HW "), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(readAll(firstMirror).contains(" HW "), 30000);

    // The first still logs into its own file, which the second's start left alone.
    const int client = connectTo(port);
    QVERIFY(client >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(readAll(firstMirror).contains("1 clients connected"), 30000);
    ::close(client);
    const QByteArray firstLog = readAll(firstMirror);
    QVERIFY(firstLog.contains(" HW "));
    QVERIFY(!firstLog.contains(refused));
    QVERIFY(!readAll(secondMirror).contains("1 clients connected"));

    // Each quit takes its own file away.
    QCOMPARE(::kill(pid_t(second.processId()), SIGTERM), 0);
    QVERIFY2(second.waitForFinished(30000), "the second instance did not end on SIGTERM");
    QVERIFY(!QFileInfo::exists(secondMirror));
    QVERIFY(QFileInfo::exists(firstMirror));
    QCOMPARE(::kill(pid_t(first.processId()), SIGTERM), 0);
    QVERIFY2(first.waitForFinished(30000), "the first instance did not end on SIGTERM");
    QVERIFY(!QFileInfo::exists(firstMirror));
}

QTEST_GUILESS_MAIN(tst_Screenshot)
#include "tst_Screenshot.moc"
