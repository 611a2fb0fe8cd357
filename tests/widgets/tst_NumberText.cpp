// tst_NumberText.cpp: number items as text: the plain decimal form and its reading back,
// in the C locale and in one with a decimal comma, and the sexagesimal form.
#include "NumberText.h"

#include "SettingsStore.h"

#include <QLineEdit>
#include <QtTest>

#include <limits>

using namespace widgets;

// Qt Test runs each private slot as one test function. A slot named X_data fills the rows for X,
// and init and cleanup run around every function and every data row.
class tst_NumberText : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void formatsPlainNumbers_data();
    void formatsPlainNumbers();
    void readsNumbersBack_data();
    void readsNumbersBack();
    void fieldsFollowTheFormat();
};

// QLocale::setDefault changes the locale for the whole process, and the formatting and reading
// below follow it, as the de_DE rows show. Resetting to C before each row keeps the C rows free of
// whatever locale an earlier row left behind.
void tst_NumberText::init()
{
    QLocale::setDefault(QLocale::c());
}

// Reset again afterwards. A failed QCOMPARE returns early from the row, so this still leaves the C
// locale for the slots that follow.
void tst_NumberText::cleanup()
{
    QLocale::setDefault(QLocale::c());
}

void tst_NumberText::formatsPlainNumbers_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    // Each row gives a locale name, a value and the exact expected text. 0.1234567 keeps six
    // digits after the point, rounded up to 0.123457. 1234567 keeps all seven digits and gets no
    // grouping separator.
    QTest::newRow("whole") << "C" << 42.0 << "42";
    QTest::newRow("fraction") << "C" << 12.5 << "12.5";
    QTest::newRow("six digits at most, rounded") << "C" << 0.1234567 << "0.123457";
    QTest::newRow("leading integer digit") << "C" << 0.25 << "0.25";
    QTest::newRow("no grouping") << "C" << 1234567.0 << "1234567";
    QTest::newRow("negative") << "C" << -3.75 << "-3.75";
    QTest::newRow("a tiny negative is zero, not -0") << "C" << -1e-9 << "0";
    QTest::newRow("decimal comma") << "de_DE" << 1234.5 << "1234,5";
    QTest::newRow("decimal comma, whole") << "de_DE" << 2000.0 << "2000";
}

void tst_NumberText::formatsPlainNumbers()
{
    QFETCH(QString, locale);
    QFETCH(double, value);
    QFETCH(QString, text);
    // QLocale(locale) parses names such as "de_DE". The default must be set before formatNumber
    // runs, because its decimal separator comes from that default: 1234.5 becomes "1234,5" under
    // de_DE.
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(formatNumber(value), text);
}

void tst_NumberText::readsNumbersBack_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QVariant>("value"); // invalid: refused

    // A default-constructed QVariant is invalid and marks a row whose text must be refused. Valid
    // rows carry the double that the text must read as.
    const QVariant refused;
    // "%.2f" selects plain decimal reading. The "%...m" formats in the last rows select
    // sexagesimal reading, where "5:30:00" is 5 + 30/60 = 5.5.
    const QString plain = QStringLiteral("%.2f");
    QTest::newRow("plain") << "C" << "12.5" << plain << QVariant(12.5);
    QTest::newRow("blanks around") << "C" << " 7 " << plain << QVariant(7.0);
    QTest::newRow("negative") << "C" << "-3.75" << plain << QVariant(-3.75);
    QTest::newRow("exponent") << "C" << "1e3" << plain << QVariant(1000.0);
    QTest::newRow("decimal comma") << "de_DE" << "1234,5" << plain << QVariant(1234.5);
    // A decimal point is still read under de_DE, so "2024.5" gives 2024.5. Group separators are
    // refused rather than skipped: "1,5" in en_US and "1.000,5" in de_DE both fail.
    QTest::newRow("decimal point in a comma locale") << "de_DE" << "2024.5" << plain << QVariant(2024.5);
    QTest::newRow("text after the number") << "C" << "12.5 mm" << plain << refused;
    QTest::newRow("no number") << "C" << "abc" << plain << refused;
    QTest::newRow("empty") << "C" << "" << plain << refused;
    QTest::newRow("grouping in English") << "en_US" << "1,5" << plain << refused;
    QTest::newRow("grouping in German") << "de_DE" << "1.000,5" << plain << refused;
    // Only finite numbers count as read, so the spellings "nan" and "inf" are refused.
    QTest::newRow("not a number") << "C" << "nan" << plain << refused;
    QTest::newRow("infinity") << "C" << "inf" << plain << refused;
    QTest::newRow("sexagesimal format") << "C" << " 5:30:00" << "%010.6m" << QVariant(5.5);
    // U+2212 MINUS SIGN is accepted as the sign of a sexagesimal value: "−5:30" reads as −(5 +
    // 30/60) = −5.5.
    QTest::newRow("sexagesimal format, unicode minus") << "C" << QStringLiteral("\u22125:30") << "%9.6m"
                                                       << QVariant(-5.5);
    QTest::newRow("sexagesimal format, trailing text") << "C" << "5:30:00x" << "%010.6m" << refused;
}

void tst_NumberText::readsNumbersBack()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(QString, format);
    QFETCH(QVariant, value);
    QLocale::setDefault(QLocale(locale));
    // why receives the reason when reading fails. A refused row must leave it non-empty. An
    // accepted row prints it as the failure message if the read fails after all.
    QString why;
    const std::optional<double> read = readNumberText(text, format, &why);
    // Restored straight after the read and before any check that could return early, so the
    // failure messages below are formatted in the C locale.
    QLocale::setDefault(QLocale::c());
    if (!value.isValid()) {
        // value_or(0) only feeds the failure message, showing what was read when nothing should
        // have been.
        QVERIFY2(!read, qPrintable(QString::number(read.value_or(0))));
        QVERIFY(!why.isEmpty());
        return;
    }
    QVERIFY2(read, qPrintable(why));
    QCOMPARE(*read, value.toDouble());
}

void tst_NumberText::fieldsFollowTheFormat()
{
    // The setting is switched on before any field is made. With it on, 12.5 in "%010.6m" shows as
    // "12:30:00.0", with a tenth of a second.
    platform::SettingsStore::instance().setValue("highPrecision", true);
    NumberField field;
    // A sexagesimal format leaves the field without a number formatter, and a plain format such as
    // "%.3f" installs one. Under "%.3f", 12.5 still shows as "12.5", without trailing zeros.
    setNumberText(&field, 12.5, QStringLiteral("%010.6m"));
    QCOMPARE(field.text(), QStringLiteral("12:30:00.0"));
    QVERIFY(!hasNumberFormatter(&field));
    setNumberText(&field, 12.5, QStringLiteral("%.3f"));
    QCOMPARE(field.text(), QStringLiteral("12.5"));
    QVERIFY(hasNumberFormatter(&field));
    // numberValueOf reads the shown number back from the field.
    QCOMPARE(numberValueOf(&field), std::optional(12.5));

    // The same number again changes nothing; a text typed over it, another format or
    // another number is shown again.
    int changes = 0;
    // Counts textChanged emissions. Setting the number already shown, in the same format, must not
    // touch the text at all.
    QObject::connect(&field, &QLineEdit::textChanged, &field, [&changes] { ++changes; });
    setNumberText(&field, 12.5, QStringLiteral("%.3f"));
    QCOMPARE(changes, 0);
    // "%g" and "%.3f" are both plain formats, so 12.5 counts as shown under "%g". Another value,
    // or a sexagesimal format, does not count.
    QVERIFY(showsNumber(&field, 12.5, QStringLiteral("%g")));
    QVERIFY(!showsNumber(&field, 12.25, QStringLiteral("%g")));
    QVERIFY(!showsNumber(&field, 12.5, QStringLiteral("%010.6m")));
    // Once other text replaces the number, showsNumber is false again, and the next setNumberText
    // writes the number back.
    field.setText(QStringLiteral("7"));
    QVERIFY(!showsNumber(&field, 12.5, QStringLiteral("%g")));
    setNumberText(&field, 12.5, QStringLiteral("%.3f"));
    QCOMPARE(field.text(), QStringLiteral("12.5"));
    setNumberText(&field, 12.5, QStringLiteral("%010.6m"));
    QCOMPARE(field.text(), QStringLiteral("12:30:00.0"));
    setNumberText(&field, 12.5, QStringLiteral("%g"));
    QCOMPARE(field.text(), QStringLiteral("12.5"));
    setNumberText(&field, -3, QStringLiteral("%g"));
    QCOMPARE(field.text(), QStringLiteral("-3"));

    // The text shown for NaN is only required to be non-empty. Setting NaN a second time must
    // leave that same text in place.
    setNumberText(&field, std::numeric_limits<double>::quiet_NaN(), QStringLiteral("%g"));
    const QString nan = field.text();
    QVERIFY(!nan.isEmpty());
    setNumberText(&field, std::numeric_limits<double>::quiet_NaN(), QStringLiteral("%g"));
    QCOMPARE(field.text(), nan);

    // A plain QLineEdit shows the number, without the mark.
    QLineEdit plain;
    // setNumberText also accepts a plain QLineEdit. It gets the text but no number formatter.
    setNumberText(&plain, 12.5, QStringLiteral("%g"));
    QCOMPARE(plain.text(), QStringLiteral("12.5"));
    QVERIFY(!hasNumberFormatter(&plain));
}

QTEST_MAIN(tst_NumberText)
#include "tst_NumberText.moc"
