// tst_Speech: spoken messages with the real flite engine, played into the PulseAudio
// null sink of the isolated test environment and heard back through its monitor. Two
// flagged log messages are spoken one after the other, each to its end (not cut off by
// the watchdog), sound comes out, and the main thread keeps running meanwhile.
// Runs inside tests/test_env.sh.
#include "MessagesController.h"

#include "Defaults.h"
#include "Loudness.h"
#include "ProcessStop.h"
#include "QtSpeaker.h"
#include "SettingsStore.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest>

#include <cmath>

class tst_Speech : public QObject
{
    Q_OBJECT
private slots:
    void fliteSpeaksLogMessagesIntoTheNullSink();
};

void tst_Speech::fliteSpeaksLogMessagesIntoTheNullSink()
{
    QVERIFY2(!qgetenv("PULSE_SERVER").isEmpty(), "run inside tests/test_env.sh");
    userDefaults().clear();

    auto real = std::make_unique<platform::QtSpeaker>();
    platform::QtSpeaker *speaker = real.get();
    QVERIFY2(speaker->hasEngine(), "the flite engine (qt6-speech-flite-plugin) is missing");
    QCOMPARE(speaker->engineName(), QStringLiteral("flite"));

    QProcess capture;
    capture.start(QStringLiteral("parec"),
                  {QStringLiteral("-d"), QStringLiteral("nullsink.monitor"), QStringLiteral("--latency-msec=20"),
                   QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=16000"),
                   QStringLiteral("--channels=1")});
    QVERIFY(capture.waitForStarted(5000));
    auto stopCapture = qScopeGuard([&] { testsupport::stopProcess(capture); });
    QByteArray captured;
    // The monitor streams silence once recording runs; speak only then.
    QTRY_VERIFY_WITH_TIMEOUT(!(captured += capture.readAllStandardOutput()).isEmpty(), 10000);

    QPlainTextEdit view;
    MessagesController log(std::move(real));
    log.logText = &view;
    log.awakeFromNib();

    QList<qint64> endings;
    QElapsedTimer clock;
    clock.start();
    connect(speaker, &platform::Speaker::finished, this, [&] { endings.append(clock.elapsed()); });
    // The main thread must stay free while speech plays.
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    ticker.start(20);

    log.messageReceived(QStringLiteral("Telescope Simulator: slewing to the target"), LogColor::SystemGreen, true);
    log.messageReceived(QStringLiteral("CCD Simulator: exposure done"), LogColor::SystemGreen, true);
    QTRY_COMPARE_WITH_TIMEOUT(endings.size(), 2, 30000);
    captured += capture.readAllStandardOutput();

    // Each text ended by the engine itself: well before the watchdog's 5 s, and the
    // second after the first had been given its time.
    QVERIFY2(endings[0] < 5000, qPrintable(QString::number(endings[0])));
    QVERIFY2(endings[1] - endings[0] > 300 && endings[1] - endings[0] < 5000,
             qPrintable(QStringLiteral("%1 %2").arg(endings[0]).arg(endings[1])));
    QVERIFY2(longestGap < 500, qPrintable(QString::number(longestGap)));
    QTRY_VERIFY2_WITH_TIMEOUT(testsupport::loudestRms(captured += capture.readAllStandardOutput(), 16000) > 0.01,
                              qPrintable(QString::number(testsupport::loudestRms(captured, 16000))), 5000);
}

QTEST_MAIN(tst_Speech)
#include "tst_Speech.moc"
