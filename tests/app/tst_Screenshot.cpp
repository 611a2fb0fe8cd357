// tst_Screenshot.cpp: the program's --screenshot switch, which scripts use to look at the
// interface: it saves the shown main window and ends with a code that tells success.
// Ending that way runs the program's termination, whose settings must reach the disk
// before the process exits. Termination signals end the program through the same
// termination.
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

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
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("tmp"))));
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), settings);
    environment.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE));
    QVERIFY(program.waitForStarted());

    // Launched once the start banner is in the message log's mirror file.
    const auto launched = [mirror = dir.filePath(QStringLiteral("tmp/OSTRAX-Dashboard"))] {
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
    // the disk.
    QCOMPARE(storedInteger(settings, QStringLiteral("ToolbarMode")), QStringLiteral("2"));
}

QTEST_GUILESS_MAIN(tst_Screenshot)
#include "tst_Screenshot.moc"
