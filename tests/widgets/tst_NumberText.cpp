// tst_NumberText.cpp: number items as text: the plain decimal form and its reading back,
// in the C locale and in one with a decimal comma, and the sexagesimal form.
#include "NumberText.h"

#include "SettingsStore.h"

#include <QLineEdit>
#include <QtTest>

#include <limits>

using namespace widgets;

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

void tst_NumberText::init()
{
    QLocale::setDefault(QLocale::c());
}

void tst_NumberText::cleanup()
{
    QLocale::setDefault(QLocale::c());
}

void tst_NumberText::formatsPlainNumbers_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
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
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(formatNumber(value), text);
}

void tst_NumberText::readsNumbersBack_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("plain") << "C" << "12.5" << 12.5;
    QTest::newRow("blanks around") << "C" << " 7 " << 7.0;
    QTest::newRow("the number it begins with") << "C" << "12.5 mm" << 12.5;
    QTest::newRow("no number: 0") << "C" << "abc" << 0.0;
    QTest::newRow("decimal comma") << "de_DE" << "1234,5" << 1234.5;
}

void tst_NumberText::readsNumbersBack()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(double, value);
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(parseNumber(text), value);
}

void tst_NumberText::fieldsFollowTheFormat()
{
    platform::SettingsStore::instance().setValue("highPrecision", true);
    QLineEdit field;
    setNumberText(&field, 12.5, QStringLiteral("%010.6m"));
    QCOMPARE(field.text(), QStringLiteral("12:30:00.0"));
    QVERIFY(!hasNumberFormatter(&field));
    setNumberText(&field, 12.5, QStringLiteral("%.3f"));
    QCOMPARE(field.text(), QStringLiteral("12.5"));
    QVERIFY(hasNumberFormatter(&field));
    QCOMPARE(numberValueOf(&field), 12.5);
    setNumberText(&field, std::numeric_limits<double>::quiet_NaN(), QStringLiteral("%g"));
    QVERIFY(!field.text().isEmpty());
}

QTEST_MAIN(tst_NumberText)
#include "tst_NumberText.moc"
