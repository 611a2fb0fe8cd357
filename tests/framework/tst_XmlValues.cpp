// tst_XmlValues.cpp: wire text of numbers, sexagesimal values, timestamps, enumerations
// and UTF-8-safe cuts of record fields.
#include "Values.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

using namespace ostrax::xml;

// Qt Test runs each private slot as a test; a slot ending in _data fills the rows that the slot of
// the same name without the suffix then reads with QFETCH, once per row.
class tst_XmlValues : public QObject
{
    Q_OBJECT
private slots:
    void parsesNumbers_data();
    void parsesNumbers();
    void numberTextRoundTrips();
    void parsesTimestamps_data();
    void parsesTimestamps();
    void timestampsMatchQt();
    void enumerationTexts();
    void cutsAtUtf8Boundary_data();
    void cutsAtUtf8Boundary();
    void parsesVersions_data();
    void parsesVersions();
};

// Rows give the input text, whether parseNumber must accept it, and the value it must yield;
// expected is ignored for rows that must be refused.
void tst_XmlValues::parsesNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("expected");
    QTest::newRow("decimal") << "12.5" << true << 12.5;
    // Newlines and spaces around the digits are accepted, and a long run of digits is read to the
    // nearest double.
    QTest::newRow("padded as the peers send it") << "\n0.10000000000000000555\n    " << true << 0.1;
    QTest::newRow("exponent") << "-1e-3" << true << -0.001;
    QTest::newRow("leading plus") << "+4" << true << 4.0;
    QTest::newRow("long min from the CCD simulator") << "0.010000000000000000208" << true << 0.01;
    // Parts are read in base 60 as 12 + 30/60 + 36/3600 = 12 + 0.5 + 0.01, and the leading minus
    // negates the whole total, giving -12.51.
    QTest::newRow("sexagesimal with seconds") << "-12:30:36" << true << -12.51;
    QTest::newRow("sexagesimal with space") << "12 30" << true << 12.5;
    QTest::newRow("hours and minutes") << "5:30" << true << 5.5;
    // With a zero leading part the sign must still reach the minutes: 0 + 30/60 = 0.5, negated to
    // -0.5.
    QTest::newRow("sign applies to the whole value") << "-0:30" << true << -0.5;
    QTest::newRow("plus sign sexagesimal") << "+5:30:00" << true << 5.5;
    QTest::newRow("fraction of seconds") << "12:30:36.5" << true << 12 + 30 / 60.0 + 36.5 / 3600;
    QTest::newRow("fraction of minutes") << "12:30.5" << true << 12 + 30.5 / 60;
    // Runs of blanks count as one separator, unlike a doubled colon, which is refused below.
    QTest::newRow("several blanks") << "12  30  36" << true << 12.51;
    // A magnitude beyond the double range is accepted and read as infinity rather than refused.
    QTest::newRow("overflow reads as infinity") << "1e400" << true << std::numeric_limits<double>::infinity();
    QTest::newRow("subnormal") << "4.9406564584124654e-324" << true << std::numeric_limits<double>::denorm_min();
    QTest::newRow("empty") << "" << false << 0.0;
    QTest::newRow("comma decimal") << "12,5" << false << 0.0;
    QTest::newRow("letters") << "abc" << false << 0.0;
    QTest::newRow("trailing garbage") << "12.5x" << false << 0.0;
    QTest::newRow("trailing separator") << "12:" << false << 0.0;
    QTest::newRow("four parts") << "1:2:3:4" << false << 0.0;
    // Only the last part may carry a fraction.
    QTest::newRow("fraction before the last part") << "1.5:30" << false << 0.0;
    QTest::newRow("sign inside") << "12:-30" << false << 0.0;
    QTest::newRow("double sign") << "+-5" << false << 0.0;
    QTest::newRow("double colon") << "10::36" << false << 0.0;
    QTest::newRow("lone dot") << "." << false << 0.0;
}

void tst_XmlValues::parsesNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(double, expected);
    const std::string bytes = text.toStdString();
    const std::optional<double> value = parseNumber(bytes);
    QCOMPARE(value.has_value(), valid);
    // Exact equality is tried first because for infinity the difference is NaN and would fail the
    // tolerance test; other values may differ by up to 1e-12 from summing the base-60 parts.
    if (valid)
        QVERIFY2(*value == expected || std::abs(*value - expected) < 1e-12,
                 formatNumber(*value).c_str());
}

// Shortest round-trip text: every double reads back bit for bit.
void tst_XmlValues::numberTextRoundTrips()
{
    // The fixed seed keeps the sampled doubles the same on every run, so a failure can be
    // reproduced.
    QRandomGenerator random(12345);
    std::vector<double> values = {0.0, -0.0, 0.1, 1.0 / 3, 1e300, -1e-300, 5e-324,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    for (int i = 0; i < 10000; ++i) {
        const uint64_t bits = random.generate64();
        double value;
        // Random bit patterns cover subnormals, huge exponents and both signs evenly; NaN patterns
        // are skipped because only NaN-ness is checked for them, below.
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isnan(value))
            values.push_back(value);
    }
    for (double value : values) {
        const std::string text = formatNumber(value);
        const std::optional<double> back = parseNumber(text);
        // memcmp rather than == so that -0.0 must come back as -0.0, which == would accept as 0.0.
        QVERIFY2(back && std::memcmp(&*back, &value, sizeof value) == 0, text.c_str());
    }
    QVERIFY(std::isnan(*parseNumber(formatNumber(std::nan("")))));
}

void tst_XmlValues::parsesTimestamps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected"); // -1: invalid
    QTest::newRow("peer form") << "2026-12-14T14:04:45" << qint64(1797257085);
    QTest::newRow("epoch") << "1970-01-01T00:00:00" << qint64(0);
    // Fractional seconds are accepted and dropped, and a trailing Z is the only zone designator
    // allowed.
    QTest::newRow("fraction and zone") << "2000-01-01T12:00:00.250Z" << qint64(946728000);
    QTest::newRow("leap day") << "2024-02-29T23:59:59" << qint64(1709251199);
    QTest::newRow("not a leap year") << "2023-02-29T00:00:00" << qint64(-1);
    // 2100 is divisible by 100 but not by 400, so it has no February 29.
    QTest::newRow("century not leap") << "2100-02-29T00:00:00" << qint64(-1);
    QTest::newRow("month 13") << "2026-13-01T00:00:00" << qint64(-1);
    QTest::newRow("hour 24") << "2026-01-01T24:00:00" << qint64(-1);
    QTest::newRow("space instead of T") << "2026-01-01 00:00:00" << qint64(-1);
    // Numeric offsets are refused even though ISO 8601 allows them.
    QTest::newRow("offset zone") << "2026-01-01T00:00:00+01:00" << qint64(-1);
    QTest::newRow("cut") << "2026-01-01T00:00" << qint64(-1);
}

void tst_XmlValues::parsesTimestamps()
{
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    const std::optional<std::time_t> value = parseTimestamp(text.toStdString());
    // Mapping an empty result to -1 lets one QCOMPARE cover both accepted and refused rows.
    QCOMPARE(value ? qint64(*value) : qint64(-1), expected);
}

// Against Qt's own calendar, in both directions, over two centuries.
void tst_XmlValues::timestampsMatchQt()
{
    QRandomGenerator random(99);
    for (int i = 0; i < 2000; ++i) {
        const qint64 seconds = qint64(random.bounded(7258118400.0)) - 2208988800; // 1900..2200
        // Qt writes a UTC time with a trailing Z; chopped(1) removes it because formatTimestamp
        // writes no zone, so the two texts must match character for character.
        const QString reference = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate).chopped(1);
        QCOMPARE(QString::fromStdString(formatTimestamp(std::time_t(seconds))), reference);
        // Reverse direction: Qt's text must parse back to the exact second.
        QCOMPARE(qint64(*parseTimestamp(reference.toStdString())), seconds);
    }
}

void tst_XmlValues::enumerationTexts()
{
    // Each enumerator must survive conversion to text and back; the fixed spellings below then pin
    // the wire text itself.
    for (auto state : {OSTRAX_STATE_IDLE, OSTRAX_STATE_OK, OSTRAX_STATE_BUSY, OSTRAX_STATE_ALERT})
        QCOMPARE(parseState(stateText(state)), std::optional(state));
    for (auto perm : {OSTRAX_PERM_RO, OSTRAX_PERM_RW, OSTRAX_PERM_WO})
        QCOMPARE(parsePerm(permText(perm)), std::optional(perm));
    for (auto rule : {OSTRAX_RULE_ONE_OF_MANY, OSTRAX_RULE_AT_MOST_ONE, OSTRAX_RULE_ANY_OF_MANY})
        QCOMPARE(parseRule(ruleText(rule)), std::optional(rule));
    for (auto type : {OSTRAX_TYPE_TEXT, OSTRAX_TYPE_NUMBER, OSTRAX_TYPE_SWITCH, OSTRAX_TYPE_LIGHT, OSTRAX_TYPE_BLOB})
        QCOMPARE(parseType(typeText(type)), std::optional(type));
    for (auto mode : {OSTRAX_BLOB_NEVER, OSTRAX_BLOB_ALSO, OSTRAX_BLOB_ONLY})
        QCOMPARE(parseBlobMode(blobModeText(mode)), std::optional(mode));
    QCOMPARE(stateText(OSTRAX_STATE_ALERT), "Alert");
    QCOMPARE(permText(OSTRAX_PERM_WO), "wo");
    QCOMPARE(ruleText(OSTRAX_RULE_AT_MOST_ONE), "AtMostOne");
    QCOMPARE(typeText(OSTRAX_TYPE_BLOB), "BLOB");
    // URL mode has no text of its own and is written as Also.
    QCOMPARE(blobModeText(OSTRAX_BLOB_URL), "Also");
    QCOMPARE(parseSwitch("On"), std::optional(true));
    QCOMPARE(parseSwitch("Off"), std::optional(false));
    // The peers' spelling is exact: anything else is not guessed at.
    QCOMPARE(parseState("ok"), std::optional<ostrax_property_state>());
    QCOMPARE(parsePerm("RW"), std::optional<ostrax_property_perm>());
    QCOMPARE(parseSwitch("ON"), std::optional<bool>());
    QCOMPARE(parseBlobMode("Url"), std::optional<ostrax_blob_mode>());
}

// Rows give input bytes, the byte limit and the expected prefix, which must end on a UTF-8
// character boundary.
void tst_XmlValues::cutsAtUtf8Boundary_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("fits") << QByteArray("abc") << 3 << QByteArray("abc");
    QTest::newRow("ASCII cut") << QByteArray("abcdef") << 4 << QByteArray("abcd");
    // Limit 3 falls between the two bytes of the sequence, so the whole sequence is dropped and
    // only ab remains.
    QTest::newRow("2-byte sequence straddling") << QByteArray("ab\xC3\xA9") << 3 << QByteArray("ab");
    QTest::newRow("2-byte sequence fits") << QByteArray("ab\xC3\xA9" "c") << 4 << QByteArray("ab\xC3\xA9");
    // keep = 0 stops exactly before the 4-byte sequence and keep = 1..3 stop inside it; each case
    // must drop the whole sequence and leave only x.
    for (int keep = 0; keep < 4; ++keep)
        QTest::addRow("4-byte sequence cut after %d of its bytes", keep)
            << QByteArray("x\xF0\x9F\x94\xAD") << 1 + keep << QByteArray("x");
    // Limit 5 keeps the first 3-byte sequence plus 2 bytes of the second, and those 2 bytes are
    // dropped.
    QTest::newRow("3-byte sequence cut after 2") << QByteArray("\xE2\x82\xAC\xE2\x82\xAC") << 5 << QByteArray("\xE2\x82\xAC");
    QTest::newRow("zero room") << QByteArray("\xC3\xA9") << 0 << QByteArray();
}

void tst_XmlValues::cutsAtUtf8Boundary()
{
    QFETCH(QByteArray, text);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, expected);
    const std::string_view cut = cutUtf8(std::string_view(text.constData(), size_t(text.size())), size_t(maxBytes));
    QCOMPARE(QByteArray(cut.data(), qsizetype(cut.size())), expected);
    // Whatever the cut, the result must itself be valid UTF-8.
    QVERIFY(QUtf8StringView(cut.data(), qsizetype(cut.size())).isValidUtf8());

    char field[8];
    // Prefilling with z means a field left without a terminator inside its 8 bytes would fail the
    // strlen check.
    std::memset(field, 'z', sizeof field);
    // Eight y bytes appended make the input longer than the field in every row, so copyToField
    // always has to cut.
    const QByteArray longer = text + QByteArray(8, 'y');
    copyToField(field, std::string_view(longer.constData(), size_t(longer.size())));
    QVERIFY(std::strlen(field) < sizeof field);
    QVERIFY(QUtf8StringView(field).isValidUtf8());
}

// Versions pack the major number into the high byte and the minor into the low byte: 1.7 gives
// 0x107 and 2.0 gives 0x200; -1 means refused.
void tst_XmlValues::parsesVersions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: invalid
    QTest::newRow("INDI") << "1.7" << 0x107;
    QTest::newRow("ours") << "2.0" << 0x200;
    QTest::newRow("padded") << " 1.7 " << 0x107;
    QTest::newRow("no minor") << "1" << -1;
    // Minor 300 does not fit in the low byte, so the text is refused.
    QTest::newRow("minor too big") << "1.300" << -1;
    QTest::newRow("letters") << "v1.7" << -1;
}

void tst_XmlValues::parsesVersions()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    const std::optional<uint32_t> version = parseVersion(text.toStdString());
    QCOMPARE(version ? int(*version) : -1, expected);
}

QTEST_APPLESS_MAIN(tst_XmlValues)
#include "tst_XmlValues.moc"
