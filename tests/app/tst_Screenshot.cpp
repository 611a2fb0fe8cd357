// tst_Screenshot.cpp: the program's --screenshot switch, which scripts use to look at the
// interface: it saves the shown main window and ends with a code that tells success.
// Ending that way runs the program's termination, whose settings must reach the disk
// before the process exits.
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class tst_Screenshot : public QObject
{
    Q_OBJECT
private slots:
    void savesShownMainWindowAndQuits_data();
    void savesShownMainWindowAndQuits();
    void settingsWrittenAtLaunchAndTerminationReachTheDisk();
};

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

QTEST_GUILESS_MAIN(tst_Screenshot)
#include "tst_Screenshot.moc"
