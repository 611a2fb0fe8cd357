// tst_Sexagesimal.cpp: angles and hours to sexagesimal text and back.
#include "Defaults.h"
#include "Sexagesimal.h"
#include "SettingsStore.h"

#include <QLocale>
#include <QtTest>

// QtTest runs each slot against every row added by the _data slot of the same name, so each
// data/check pair below forms one table-driven test.
class tst_Sexagesimal : public QObject
{
    Q_OBJECT
private slots:
    void formats_data();
    void formats();
    void parses_data();
    void parses();
    void refusesWhatDoesNotReadWhole_data();
    void refusesWhatDoesNotReadWhole();
    void formatParseRoundTrip();
    void substringBetweenCountsCharacters_data();
    void substringBetweenCountsCharacters();
};

void tst_Sexagesimal::formats_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QVariant>("highPrecision"); // invalid: never written
    QTest::addColumn<QString>("expected");

    // A default-constructed QVariant is invalid, so rows using it leave highPrecision unwritten
    // and test the formatter's default, which writes tenths of a second like the high-precision
    // rows.
    const QVariant unset;
    // 12.51 degrees gives 12 whole degrees; 0.51 × 60 = 30.6 minutes, so 30 minutes; 0.6 × 60 = 36
    // seconds.
    QTest::newRow("12.51 default precision") << 12.51 << unset << "12:30:36.0";
    QTest::newRow("12.51 high precision") << 12.51 << QVariant(true) << "12:30:36.0";
    QTest::newRow("12.51 low precision") << 12.51 << QVariant(false) << "12:30:36";
    QTest::newRow("seconds padded") << (5.0 / 3600 + 1.0) << unset << "1:00:05.0";
    // The whole-degree part of -0.5 is zero, so the minus has to come from the sign of the value
    // and not from the integer part.
    QTest::newRow("-0.5 keeps the minus") << -0.5 << unset << "-0:30:00.0";
    QTest::newRow("negative degrees") << -12.51 << QVariant(false) << "-12:30:36";
    QTest::newRow("negative zero has no minus") << -0.0 << unset << "0:00:00.0";
    QTest::newRow("zero") << 0.0 << QVariant(false) << "0:00:00";
    // 0.99999 × 3600 = 3599.964 seconds, which is 59 min 59.964 s; rounded to a tenth that is 60.0
    // s, which carries through the minutes into the degrees.
    QTest::newRow("carry into degrees") << 12.99999 << unset << "13:00:00.0";
    QTest::newRow("carry into degrees, low precision") << 12.99999 << QVariant(false)
                                                       << "13:00:00";
    // 59.99 seconds rounds to 60.0, so the 30 minutes become 31 and the seconds become zero.
    QTest::newRow("carry into minutes") << (12.5 + 59.99 / 3600) << unset << "12:31:00.0";
    // 0.999999 × 3600 = 3599.9964 seconds rounds to a whole hour, so the carry also applies when
    // the value is negative.
    QTest::newRow("negative carry") << -23.999999 << unset << "-24:00:00.0";
    // Low precision rounds 30.6 seconds to the nearest whole second rather than truncating it.
    QTest::newRow("seconds rounded to whole") << (30.6 / 3600) << QVariant(false) << "0:00:31";
    QTest::newRow("large hour angle") << 359.75 << unset << "359:45:00.0";
}

void tst_Sexagesimal::formats()
{
    QFETCH(double, value);
    QFETCH(QVariant, highPrecision);
    QFETCH(QString, expected);
    // Clearing before every row keeps a highPrecision value written by an earlier row from leaking
    // into this one.
    userDefaults().clear();
    if (highPrecision.isValid())
        userDefaults().setValue(QStringLiteral("highPrecision"), highPrecision);
    QCOMPARE(formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":")), expected);
}

void tst_Sexagesimal::parses_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");

    const QString c = QStringLiteral("C");
    QTest::newRow("negative with seconds") << c << "-12:30:36" << -12.51;
    QTest::newRow("what the formatter writes") << c << "12:30:36.0" << 12.51;
    QTest::newRow("space separated") << c << "12 30" << 12.5;
    // The asterisk and the apostrophe act as plain separators here, just like the colon.
    QTest::newRow("asterisk and apostrophe") << c << "12*30'00" << 12.5;
    QTest::newRow("blanks around separators") << c << "12 : 30 : 36" << 12.51;
    QTest::newRow("leading blank") << c << " 12:30:00" << 12.5;
    QTest::newRow("trailing blank") << c << "12:30:00 " << 12.5;
    QTest::newRow("tab and no-break space around") << c << QStringLiteral("\t12:30\u00A0") << 12.5;
    QTest::newRow("leading blank before the minus") << c << " -12:30" << -12.5;
    QTest::newRow("blank after the sign") << c << "- 12 30" << -12.5;
    // Several dash and minus code points all count as a negative sign, not only the ASCII
    // hyphen-minus.
    QTest::newRow("unicode minus") << c << QStringLiteral("\u221212:30:00") << -12.5;
    QTest::newRow("en dash") << c << QStringLiteral("\u201312:30") << -12.5;
    QTest::newRow("em dash") << c << QStringLiteral("\u20145") << -5.0;
    QTest::newRow("hyphen") << c << QStringLiteral("\u20105") << -5.0;
    QTest::newRow("fullwidth hyphen-minus") << c << QStringLiteral("\uFF0D5") << -5.0;
    // "-0" as a whole number has no sign, so the parser must carry the minus over to the minutes
    // as well: -0:30 is -0.5.
    QTest::newRow("minus zero degrees") << c << "-0:30" << -0.5;
    QTest::newRow("minus zero degrees with seconds") << c << "-0:30:00" << -0.5;
    QTest::newRow("plus") << c << "+5" << 5.0;
    QTest::newRow("decimal degrees") << c << "5.5" << 5.5;
    QTest::newRow("fraction without integer digits") << c << ".5" << 0.5;
    QTest::newRow("zero") << c << "0" << 0.0;
    QTest::newRow("degrees and minutes marks") << c << "12°30'" << 12.5;
    QTest::newRow("degree, prime, double prime") << c << QStringLiteral("12°30\u203215\u2033")
                                                 << (12.5 + 15.0 / 3600);
    QTest::newRow("ASCII seconds mark") << c << "12°30'15\"" << (12.5 + 15.0 / 3600);
    // Two apostrophes together stand for a seconds mark, like the double prime.
    QTest::newRow("two apostrophes as seconds") << c << "12°30'15''" << (12.5 + 15.0 / 3600);
    QTest::newRow("curled apostrophe, ordinal as degree") << c << QStringLiteral("12\u00BA30\u2019") << 12.5;
    QTest::newRow("degree sign alone") << c << "12°" << 12.0;
    QTest::newRow("decimal degrees with degree sign") << c << "12.5°" << 12.5;
    QTest::newRow("hours and minutes") << c << "12h30m" << 12.5;
    QTest::newRow("hours, minutes, seconds with blanks") << c << "12h 30m 15.5s" << (12.5 + 15.5 / 3600);
    QTest::newRow("blanks before the marks") << c << "12 h 30 m" << 12.5;
    QTest::newRow("upper-case marks") << c << "12H30M15S" << (12.5 + 15.0 / 3600);
    QTest::newRow("d for degrees") << c << "-12d30m" << -12.5;
    QTest::newRow("hours alone") << c << "12h" << 12.0;
    // Only the last part may carry a fraction: 30.5 minutes gives 12 + 30.5/60 ≈ 12.508333.
    QTest::newRow("fraction of minutes") << c << "12:30.5" << (12 + 30.5 / 60);
    QTest::newRow("just below 60 seconds") << c << "12:59:59.9" << (12 + 59.0 / 60 + 59.9 / 3600);
    // Under de_DE the comma is read as the decimal mark.
    QTest::newRow("decimal comma where the locale writes one") << "de_DE" << "12:30:15,5" << (12.5 + 15.5 / 3600);
    QTest::newRow("unicode minus and comma") << "de_DE" << QStringLiteral("\u22120,5") << -0.5;
    // A decimal point is still accepted when the locale writes a comma.
    QTest::newRow("decimal point in a comma locale") << "de_DE" << "12.5" << 12.5;
}

void tst_Sexagesimal::parses()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(double, expected);
    // Parsing follows the default QLocale. It is set only around the call and put back before the
    // checks, because a failing QVERIFY returns at once and would otherwise leave the locale set
    // for later rows.
    QLocale::setDefault(QLocale(locale));
    QString why;
    const std::optional<double> value = parseSexagesimal(text, &why);
    QLocale::setDefault(QLocale::c());
    QVERIFY2(value, qPrintable(why));
    // With 17 significant digits, any two different doubles print differently, so the message
    // shows exactly how far off the value is.
    QVERIFY2(qAbs(*value - expected) < 1e-12, qPrintable(QString::number(*value, 'g', 17)));
}

void tst_Sexagesimal::refusesWhatDoesNotReadWhole_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("why");

    const QString c = QStringLiteral("C");
    QTest::newRow("empty") << c << "" << "empty";
    // Text that holds only blanks is reported as empty, not as an unexpected character.
    QTest::newRow("blanks only") << c << "   " << "empty";
    QTest::newRow("letters") << c << "abc" << "unexpected \"a\"";
    QTest::newRow("text after the number") << c << "12:30:00x" << "unexpected \"x\"";
    // Exponent notation is not accepted, so parsing stops at the "e".
    QTest::newRow("exponent") << c << "1e3" << "unexpected \"e\"";
    QTest::newRow("not a number") << c << "nan" << "unexpected \"n\"";
    QTest::newRow("infinity") << c << "inf" << "unexpected \"i\"";
    QTest::newRow("sign alone") << c << "-" << "no number";
    QTest::newRow("two signs") << c << "--5" << "unexpected \"-\"";
    QTest::newRow("sign inside") << c << "12:-30" << "unexpected \"-\"";
    // An out-of-range part is refused rather than carried into the next one.
    QTest::newRow("60 minutes") << c << "12:60" << "minutes must be below 60";
    QTest::newRow("75 minutes") << c << "12:75:00" << "minutes must be below 60";
    QTest::newRow("60 seconds") << c << "12:30:60" << "seconds must be below 60";
    // The middle part may not have a fraction, even when the last part is whole.
    QTest::newRow("59.99 minutes and more") << c << "12:59.999:10" << "only the last part may have a fraction";
    QTest::newRow("fraction before another part") << c << "12.5:30" << "only the last part may have a fraction";
    QTest::newRow("four parts") << c << "1:2:3:4" << "more than three parts";
    QTest::newRow("empty part") << c << "10::36" << "unexpected \":\"";
    QTest::newRow("trailing colon") << c << "12:30:" << "ends with a separator";
    // A lone apostrophe after the first part counts as a separator that nothing follows.
    QTest::newRow("apostrophe after the first part ends nothing") << c << "12'" << "ends with a separator";
    QTest::newRow("minutes mark on the first part") << c << "30m" << "\"m\" out of place";
    QTest::newRow("hours mark twice") << c << "12h30h" << "\"h\" out of place";
    QTest::newRow("minutes mark on the seconds") << c << "12:30:15m" << "\"m\" out of place";
    QTest::newRow("seconds mark on the minutes") << c << "12°30\"" << "\"\"\" out of place";
    QTest::newRow("decimal comma where the locale has none") << c << "12,5" << "unexpected \",\"";
    // In de_DE the comma belongs to the number, so it cannot also separate parts.
    QTest::newRow("comma as a separator in a comma locale") << "de_DE" << "12,30,00" << "unexpected \",\"";
    // Only ASCII digits are read, so other scripts' digits fail at the first one.
    QTest::newRow("arabic-indic digits") << c << QStringLiteral("\u0661\u0662") << QStringLiteral("unexpected \"\u0661\"");
    // Four hundred nines is about 10^400, which is beyond the largest finite double (about 1.8 ×
    // 10^308).
    QTest::newRow("too many digits") << c << QString(400, u'9') << "number too large";
    QTest::newRow("two numbers glued by a point") << c << "12.5.3" << "unexpected \".\"";
}

void tst_Sexagesimal::refusesWhatDoesNotReadWhole()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(QString, why);
    QLocale::setDefault(QLocale(locale));
    QString reason;
    const std::optional<double> value = parseSexagesimal(text, &reason);
    QLocale::setDefault(QLocale::c());
    QVERIFY2(!value, qPrintable(QString::number(value.value_or(0), 'g', 17)));
    QCOMPARE(reason, why);
    // This call passes no reason pointer and still has to refuse the text. It runs under the C
    // locale, because the default locale was already put back.
    QVERIFY(!parseSexagesimal(text)); // the reason is optional
}

void tst_Sexagesimal::formatParseRoundTrip()
{
    userDefaults().clear();
    // Each pass overwrites the highPrecision key, so clearing once before the loop is enough.
    for (bool highPrecision : {true, false}) {
        userDefaults().setValue(QStringLiteral("highPrecision"), highPrecision);
        // 359.9999 is 359° plus 3599.64 seconds. Low precision rounds it up to 360:00:00, which is
        // 0.36 s away and within the half-second tolerance.
        for (double value : {0.0, 1.0 / 3600, 5.5, -20.5, 89.999, 23.9997, -0.01, 359.9999}) {
            const QString text = formatSexagesimal(value, QStringLiteral(":"), QStringLiteral(":"));
            const std::optional<double> back = parseSexagesimal(text);
            QVERIFY2(back, qPrintable(text));
            // High precision writes tenths of a second, so rounding is off by at most 0.05 s.
            // Whole seconds are off by at most 0.5 s. Dividing by 3600 turns these into degrees,
            // and the 1e-12 allows for floating-point error.
            const double tolerance = (highPrecision ? 0.05 : 0.5) / 3600 + 1e-12;
            QVERIFY2(qAbs(*back - value) <= tolerance, qPrintable(text));
        }
    }
}

void tst_Sexagesimal::substringBetweenCountsCharacters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("expected");

    QTest::newRow("middle") << "abcdef" << 2 << 4 << "cd";
    // An end past the text is clamped to its length rather than refused.
    QTest::newRow("end past the text") << "abc" << 1 << 10 << "bc";
    QTest::newRow("whole") << "abc" << 0 << 3 << "abc";
    // When start equals end, the result is empty.
    QTest::newRow("empty range") << "abc" << 2 << 2 << "";
    // "e" + combining acute is one user-perceived character.
    QTest::newRow("combining mark") << QStringLiteral("ae\u0301bc") << 1 << 3
                                    << QStringLiteral("e\u0301b");
    // The code point outside the Basic Multilingual Plane takes two UTF-16 units but counts as one
    // character.
    QTest::newRow("surrogate pair") << QStringLiteral("x\U0001F52DM31") << 1 << 3
                                    << QStringLiteral("\U0001F52DM");
}

void tst_Sexagesimal::substringBetweenCountsCharacters()
{
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, expected);
    // Start and end count user-perceived characters, not QChar units, as the combining-mark and
    // surrogate-pair rows show.
    QCOMPARE(substringBetween(text, start, end), expected);
}

// Runs the tests with a non-GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(tst_Sexagesimal)
#include "tst_Sexagesimal.moc"
