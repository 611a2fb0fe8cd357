// tst_Defaults.cpp: typed settings reads with fallbacks, and values keeping their type
// across a restart of the settings store.
#include "Defaults.h"
#include "SettingsStore.h"

#include <QSettings>
#include <QtTest>

class tst_Defaults : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls init() before every test function, so clearing the shared store here keeps
    // keys written by one test from leaking into the next.
    void init() { userDefaults().clear(); }

    void readsEachKindOfStoredValue_data();
    void readsEachKindOfStoredValue();
    void absentKeyGivesFallback();
    void valuesKeepTheirTypeAfterRestart();
    void colourRoundTrip();
    void nonColourUnderColourKeyGivesFallback_data();
    void nonColourUnderColourKeyGivesFallback();
    void arrayReadsOnlyArrays();
};

void tst_Defaults::readsEachKindOfStoredValue_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("asBool");
    QTest::addColumn<qint64>("asInteger");
    QTest::addColumn<double>("asDouble");

    // Each row gives a stored value and what the bool, integer and double readers must return for
    // it; text rows show that numeric reads take the leading number after spaces and a sign, so "
    // 12.5abc" gives 12 and 12.5.
    QTest::newRow("bool false") << QVariant(false) << false << qint64(0) << 0.0;
    QTest::newRow("bool true") << QVariant(true) << true << qint64(1) << 1.0;
    QTest::newRow("integer") << QVariant(qlonglong(42)) << true << qint64(42) << 42.0;
    QTest::newRow("zero") << QVariant(qlonglong(0)) << false << qint64(0) << 0.0;
    QTest::newRow("2.7 cut toward zero") << QVariant(2.7) << true << qint64(2) << 2.7;
    QTest::newRow("-2.7 cut toward zero") << QVariant(-2.7) << true << qint64(-2) << -2.7;
    QTest::newRow("0.2 is a true number") << QVariant(0.2) << true << qint64(0) << 0.2;
    // Text with no leading number reads as 0 for both numbers, yet "YES" and "true" still read as
    // true and "no" as false.
    QTest::newRow("text YES") << QVariant("YES") << true << qint64(0) << 0.0;
    QTest::newRow("text true") << QVariant("true") << true << qint64(0) << 0.0;
    QTest::newRow("text no") << QVariant("no") << false << qint64(0) << 0.0;
    QTest::newRow("text leading number") << QVariant(" 12.5abc") << true << qint64(12) << 12.5;
    QTest::newRow("text zeros then digit") << QVariant(" +007") << true << qint64(7) << 7.0;
    QTest::newRow("text zero") << QVariant("000") << false << qint64(0) << 0.0;
    // The integer read stops at 'e' and gives -3, while the double read takes the exponent and
    // gives -3 × 10² = -300.
    QTest::newRow("text negative") << QVariant("-3e2x") << true << qint64(-3) << -300.0;
    // Twenty nines exceed qint64, so the integer read is expected to clamp to its maximum while
    // the double read gives 1e20.
    QTest::newRow("text huge integer saturates")
        << QVariant("99999999999999999999") << true << qint64(std::numeric_limits<qint64>::max())
        << 1e20;
}

void tst_Defaults::readsEachKindOfStoredValue()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, asBool);
    QFETCH(qint64, asInteger);
    QFETCH(double, asDouble);
    userDefaults().setValue(QStringLiteral("key"), stored);
    // The fallback is the opposite of the expected bool, and -99 matches no expected number, so a
    // read that wrongly fell back fails the comparison.
    QCOMPARE(boolDefault(QStringLiteral("key"), !asBool), asBool);
    QCOMPARE(integerDefault(QStringLiteral("key"), -99), asInteger);
    QCOMPARE(doubleDefault(QStringLiteral("key"), -99.0), asDouble);
}

void tst_Defaults::absentKeyGivesFallback()
{
    // Both fallbacks are tried for the same absent key, so the result must come from the fallback
    // and not from a fixed value.
    QCOMPARE(boolDefault(QStringLiteral("useGPU"), true), true);
    QCOMPARE(boolDefault(QStringLiteral("useGPU"), false), false);
    QCOMPARE(integerDefault(QStringLiteral("missing"), 7), qint64(7));
    QCOMPARE(doubleDefault(QStringLiteral("missing"), 2.5), 2.5);
    userDefaults().setValue(QStringLiteral("useGPU"), false);
    // Once a value is stored, it wins over the fallback even when it is false.
    QCOMPARE(boolDefault(QStringLiteral("useGPU"), true), false);
}

void tst_Defaults::valuesKeepTheirTypeAfterRestart()
{
    platform::SettingsStore &store = userDefaults();
    const QVariantMap aliases{{QStringLiteral("127.0.0.1:7625"), QStringLiteral("rig")}};
    const QVariantList colours{qlonglong(1), qlonglong(0), qlonglong(4)};
    store.setValue(QStringLiteral("enableSounds"), false);
    store.setValue(QStringLiteral("ostraxPortNumber"), qlonglong(7625));
    store.setValue(QStringLiteral("zoom"), 12.5);
    store.setValue(QStringLiteral("workspace1Name"), QStringLiteral("Guiding \"night\" ü"));
    store.setValue(QStringLiteral("workspace_colours_1"), colours);
    store.setValue(QStringLiteral("aliases"), aliases);
    store.setValue(QStringLiteral("markerColor"), archiveColor(Qt::red));
    // The values must be written to the file before the second QSettings below opens it.
    store.sync();

    // A second, independent view of the same file stands in for the next launch.
    QSettings restarted(store.fileName(), platform::SettingsStore::jsonFormat());
    // Checking typeId, not just the converted value, catches a value that comes back as a
    // different type; for example 7625 must return as LongLong, not Double or text.
    const auto typeOf = [&](const char *key) { return restarted.value(key).typeId(); };
    QCOMPARE(typeOf("enableSounds"), int(QMetaType::Bool));
    QCOMPARE(restarted.value("enableSounds").toBool(), false);
    QCOMPARE(typeOf("ostraxPortNumber"), int(QMetaType::LongLong));
    QCOMPARE(restarted.value("ostraxPortNumber").toLongLong(), 7625);
    QCOMPARE(typeOf("zoom"), int(QMetaType::Double));
    QCOMPARE(restarted.value("zoom").toDouble(), 12.5);
    QCOMPARE(restarted.value("workspace1Name").toString(), QStringLiteral("Guiding \"night\" ü"));
    QCOMPARE(typeOf("workspace_colours_1"), int(QMetaType::QVariantList));
    const QVariantList readColours = restarted.value("workspace_colours_1").toList();
    QCOMPARE(readColours.size(), 3);
    // Elements inside a list must keep their integer type too, not only top-level values.
    QCOMPARE(readColours.at(2).typeId(), int(QMetaType::LongLong));
    QCOMPARE(restarted.value("aliases").toMap(), aliases);
    // A colour is stored as the byte array from archiveColor, and unarchiveColor must turn it back
    // into the same colour.
    QCOMPARE(typeOf("markerColor"), int(QMetaType::QByteArray));
    QCOMPARE(unarchiveColor(restarted.value("markerColor").toByteArray()), QColor(Qt::red));
}

void tst_Defaults::colourRoundTrip()
{
    const QColor colour = QColor::fromRgbF(0.25f, 0.5f, 0.75f, 0.5f);
    userDefaults().setValue(QStringLiteral("graphColor1"), archiveColor(colour));
    // colorDefault decodes the archived bytes; the black fallback would fail the component
    // comparisons below.
    const QColor read = colorDefault(QStringLiteral("graphColor1"), Qt::black);
    QCOMPARE(read.redF(), colour.redF());
    QCOMPARE(read.blueF(), colour.blueF());
    QCOMPARE(read.alphaF(), colour.alphaF());
}

void tst_Defaults::nonColourUnderColourKeyGivesFallback_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::newRow("number") << QVariant(qlonglong(5));
    QTest::newRow("text") << QVariant(QStringLiteral("red"));
    QTest::newRow("other data") << QVariant(QByteArray("not a colour"));
    QTest::newRow("empty data") << QVariant(QByteArray());
    // The first 20 bytes of a real archive, so a cut-off archive must fall back just like
    // unrelated data.
    QTest::newRow("truncated archive") << QVariant(archiveColor(Qt::blue).left(20));
}

void tst_Defaults::nonColourUnderColourKeyGivesFallback()
{
    QFETCH(QVariant, stored);
    userDefaults().setValue(QStringLiteral("markerColor"), stored);
    // Whatever non-colour value is stored, the green fallback must come back unchanged.
    QCOMPARE(colorDefault(QStringLiteral("markerColor"), Qt::green), QColor(Qt::green));
}

void tst_Defaults::arrayReadsOnlyArrays()
{
    const QVariantList fallback{QStringLiteral("fallback")};
    // A number stored under a list key is not a list, so the fallback list is expected.
    userDefaults().setValue(QStringLiteral("servers"), qlonglong(3));
    QCOMPARE(arrayDefault(QStringLiteral("servers"), fallback), fallback);
    const QVariantList names{QStringLiteral("CONNECTION @ Mount"), QStringLiteral("CCD1 @ Cam")};
    userDefaults().setValue(QStringLiteral("workspace_1"), names);
    // A stored list is returned whole, element by element.
    QCOMPARE(arrayDefault(QStringLiteral("workspace_1"), fallback), names);
    QCOMPARE(arrayDefault(QStringLiteral("missing"), fallback), fallback);
}

// This builds a main() with a QCoreApplication and no GUI, then runs every private slot as a test.
QTEST_GUILESS_MAIN(tst_Defaults)
#include "tst_Defaults.moc"
