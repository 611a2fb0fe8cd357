// tst_Sexagesimal.cpp: angles and hours to sexagesimal text and back.
#include "Defaults.h"
#include "Sexagesimal.h"
#include "SettingsStore.h"

#include <QtTest>

class tst_Sexagesimal : public QObject
{
    Q_OBJECT
private slots:
    void formats_data();
    void formats();
    void parses_data();
    void parses();
    void formatParseRoundTrip();
    void substringBetweenCountsCharacters_data();
    void substringBetweenCountsCharacters();
};

void tst_Sexagesimal::formats_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QVariant>("highPrecision"); // invalid: never written
    QTest::addColumn<QString>("expected");

    const QVariant unset;
    QTest::newRow("12.51 default precision") << 12.51 << unset << "12:30:36.0";
    QTest::newRow("12.51 high precision") << 12.51 << QVariant(true) << "12:30:36.0";
    QTest::newRow("12.51 low precision") << 12.51 << QVariant(false) << "12:30:36";
    QTest::newRow("seconds padded") << (5.0 / 3600 + 1.0) << unset << "1:00:05.0";
    QTest::newRow("-0.5 keeps the minus") << -0.5 << unset << "-0:30:00.0";
    QTest::newRow("negative degrees") << -12.51 << QVariant(false) << "-12:30:36";
    QTest::newRow("negative zero has no minus") << -0.0 << unset << "0:00:00.0";
    QTest::newRow("zero") << 0.0 << QVariant(false) << "0:00:00";
    QTest::newRow("carry into degrees") << 12.99999 << unset << "13:00:00.0";
    QTest::newRow("carry into degrees, low precision") << 12.99999 << QVariant(false)
                                                       << "13:00:00";
    QTest::newRow("carry into minutes") << (12.5 + 59.99 / 3600) << unset << "12:31:00.0";
    QTest::newRow("negative carry") << -23.999999 << unset << "-24:00:00.0";
    QTest::newRow("seconds rounded to whole") << (30.6 / 3600) << QVariant(false) << "0:00:31";
    QTest::newRow("large hour angle") << 359.75 << unset << "359:45:00.0";
}

void tst_Sexagesimal::formats()
{
    QFETCH(double, value);
    QFETCH(QVariant, highPrecision);
    QFETCH(QString, expected);
    userDefaults().clear();
    if (highPrecision.isValid())
        userDefaults().setValue(QStringLiteral("highPrecision"), highPrecision);
    QCOMPARE(formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":")), expected);
}

void tst_Sexagesimal::parses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");

    QTest::newRow("negative with seconds") << "-12:30:36" << -12.51;
    QTest::newRow("space separated") << "12 30" << 12.5;
    QTest::newRow("asterisk and apostrophe") << "12*30'00" << 12.5;
    QTest::newRow("empty") << "" << 0.0;
    QTest::newRow("letters") << "abc" << 0.0;
    QTest::newRow("negative minutes part") << "12:-30" << 11.5;
    QTest::newRow("leading space: not negated") << " -12:30" << (-12.0 / 60 + 30.0 / 3600);
    QTest::newRow("degree sign ignored") << "12°" << 12.0;
    QTest::newRow("decimal degrees") << "5.5" << 5.5;
    QTest::newRow("extra parts ignored") << "1:2:3:4" << (1 + 2.0 / 60 + 3.0 / 3600);
    QTest::newRow("double separator") << "10::36" << (10 + 36.0 / 3600);
    QTest::newRow("minus zero degrees") << "-0:30:00" << -0.5;
}

void tst_Sexagesimal::parses()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QVERIFY2(qAbs(parseSexagesimal(text) - expected) < 1e-12,
             qPrintable(QString::number(parseSexagesimal(text), 'g', 17)));
}

void tst_Sexagesimal::formatParseRoundTrip()
{
    userDefaults().clear();
    for (double value : {0.0, 1.0 / 3600, 5.5, -20.5, 89.999, 23.9997, -0.01}) {
        const QString text = formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":"));
        QVERIFY2(qAbs(parseSexagesimal(text) - value) <= 0.05 / 3600 + 1e-12, qPrintable(text));
    }
}

void tst_Sexagesimal::substringBetweenCountsCharacters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("expected");

    QTest::newRow("middle") << "abcdef" << 2 << 4 << "cd";
    QTest::newRow("end past the text") << "abc" << 1 << 10 << "bc";
    QTest::newRow("whole") << "abc" << 0 << 3 << "abc";
    QTest::newRow("empty range") << "abc" << 2 << 2 << "";
    // "e" + combining acute is one user-perceived character.
    QTest::newRow("combining mark") << QStringLiteral("ae\u0301bc") << 1 << 3
                                    << QStringLiteral("e\u0301b");
    QTest::newRow("surrogate pair") << QStringLiteral("x\U0001F52DM31") << 1 << 3
                                    << QStringLiteral("\U0001F52DM");
}

void tst_Sexagesimal::substringBetweenCountsCharacters()
{
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, expected);
    QCOMPARE(substringBetween(text, start, end), expected);
}

QTEST_GUILESS_MAIN(tst_Sexagesimal)
#include "tst_Sexagesimal.moc"
