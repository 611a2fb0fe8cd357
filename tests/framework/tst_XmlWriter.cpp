// tst_XmlWriter.cpp: writing INDI XML: every element reads back the same, texts are
// escaped into valid XML, numbers ignore LC_NUMERIC, BLOBs come in bounded pieces.
#include "Base64.h"
#include "XmlTestSupport.h"

#include <QtTest>

#include <clocale>
#include <cstdlib>

using namespace xmltest;

// Registers Element with Qt's meta-type system so it can serve as a QTest data column and be read
// back with QFETCH.
Q_DECLARE_METATYPE(ostrax::xml::Element)

namespace {

// Returns size pseudo-random bytes fixed by seed, so each row's BLOB is the same on every run; the
// buffer comes from malloc and is handed to BlobBytes together with std::free to release it.
BlobBytes makeBlob(size_t size, uint64_t seed)
{
    // At least one byte is allocated so a size of 0 still yields a real buffer rather than
    // whatever malloc(0) returns.
    auto *bytes = static_cast<unsigned char *>(std::malloc(std::max<size_t>(size, 1)));
    uint64_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        // One step of a 64-bit linear congruential generator; unsigned overflow wraps modulo 2^64
        // by definition.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The top byte is taken because the low bits of such a generator repeat with short
        // periods.
        bytes[i] = static_cast<unsigned char>(x >> 56);
    }
    return BlobBytes(bytes, std::free);
}

// Builds a vector of the given kind already holding what that kind carries on the wire, so rows
// only add items and overrides: definitions get label, group, state, perm, rule and timeout, set
// vectors a state and timeout, and every kind but new vectors a message.
Element vector(ElementKind kind, ostrax_property_type type)
{
    Element e;
    e.kind = kind;
    e.type = type;
    e.device = "CCD Simulator";
    e.name = "PROP";
    if (kind == ElementKind::DefVector) {
        // Quotes, an ampersand and angle brackets in an attribute exercise escaping on the way out
        // and unescaping on the way back.
        e.label = "Label \"quoted\" & <angled>";
        e.group = "Main Control";
        e.state = OSTRAX_STATE_BUSY;
        // Lights are read-only; every other definition built here is write-only.
        e.perm = type == OSTRAX_TYPE_LIGHT ? OSTRAX_PERM_RO : OSTRAX_PERM_WO;
        e.rule = type == OSTRAX_TYPE_SWITCH ? OSTRAX_RULE_AT_MOST_ONE : OSTRAX_RULE_NONE;
        // Lights carry no timeout, matching the compact defLightVector row below.
        if (type != OSTRAX_TYPE_LIGHT)
            e.timeout = 60;
    } else if (kind == ElementKind::SetVector) {
        e.state = OSTRAX_STATE_ALERT;
        // A fractional timeout checks that timeouts are written as numbers and not cut to whole
        // seconds.
        e.timeout = 0.5;
    }
    e.timestamp = "2026-12-14T14:04:45";
    if (kind != ElementKind::NewVector)
        e.message = "[WARNING] it's \"odd\"\nsecond line\twith tab";
    return e;
}

Item item(const char *name, const char *label = "")
{
    Item i;
    i.name = name;
    i.label = label;
    return i;
}

} // namespace

class tst_XmlWriter : public QObject
{
    Q_OBJECT
private slots:
    void roundTrips_data();
    void roundTrips();
    void writesCompactText_data();
    void writesCompactText();
    void makesTextValidXml_data();
    void makesTextValidXml();
    void numbersIgnoreCommaLocale();
    void writesBlobInBoundedPieces_data();
    void writesBlobInBoundedPieces();
    void base64MatchesReference();
};

void tst_XmlWriter::roundTrips_data()
{
    QTest::addColumn<Element>("element");

    {
        Element e = vector(ElementKind::DefVector, OSTRAX_TYPE_TEXT);
        // The label holds a non-ASCII UTF-8 sequence, which must pass through unchanged.
        e.items = {item("A", "First \xC2\xB0"), item("B", "B")};
        e.items[0].text = "value with <xml> & 'quotes' and \"more\"";
        // A bare CR would be turned into LF by XML line-end normalisation on reading, so this
        // value only survives if the writer escapes CR.
        e.items[1].text = "line one\nline two\twith tab\r\nand CRLF";
        QTest::newRow("defTextVector") << e;
    }
    {
        Element e = vector(ElementKind::DefVector, OSTRAX_TYPE_NUMBER);
        e.items = {item("RA", "RA (hh:mm:ss)"), item("EXP", "Duration (s)")};
        e.items[0].format = "%010.6m";
        e.items[0].min = 0;
        e.items[0].max = 24;
        e.items[0].step = 0;
        // A value with 16 significant digits checks that numbers are written with full precision.
        e.items[0].number = 5.508333333333334;
        e.items[1].format = "%5.2f";
        e.items[1].min = 0.01;
        e.items[1].max = 3600;
        e.items[1].step = 1e-7;
        // A negative value near the bottom of the normal range checks both sign and exponent
        // handling.
        e.items[1].number = -1.2345678901234567e-300;
        QTest::newRow("defNumberVector") << e;
    }
    {
        Element e = vector(ElementKind::DefVector, OSTRAX_TYPE_SWITCH);
        e.items = {item("ON", "On"), item("OFF", "Off")};
        e.items[0].on = true;
        QTest::newRow("defSwitchVector") << e;
    }
    {
        Element e = vector(ElementKind::DefVector, OSTRAX_TYPE_LIGHT);
        e.items = {item("L1", "One"), item("L2", "Two"), item("L3", "Three"), item("L4", "Four")};
        e.items[1].light = OSTRAX_STATE_OK;
        e.items[2].light = OSTRAX_STATE_BUSY;
        e.items[3].light = OSTRAX_STATE_ALERT;
        QTest::newRow("defLightVector") << e;
    }
    {
        Element e = vector(ElementKind::DefVector, OSTRAX_TYPE_BLOB);
        e.items = {item("CCD1", "Image")};
        QTest::newRow("defBLOBVector") << e;
    }
    {
        Element e = vector(ElementKind::SetVector, OSTRAX_TYPE_TEXT);
        e.items = {item("UTC")};
        e.items[0].text = "2026-12-14T14:04:45";
        QTest::newRow("setTextVector") << e;
    }
    {
        Element e = vector(ElementKind::SetVector, OSTRAX_TYPE_NUMBER);
        e.items = {item("X"), item("Y")};
        e.items[0].number = 0.1;
        e.items[1].number = 1e300;
        // Only Y carries limits in this set vector, so they must come back on Y alone.
        e.items[1].min = -5;
        e.items[1].max = 5;
        e.items[1].step = 0.25;
        QTest::newRow("setNumberVector, limits on one item") << e;
    }
    {
        Element e = vector(ElementKind::SetVector, OSTRAX_TYPE_SWITCH);
        // Clearing the optional fields checks that an absent state or timeout is omitted and read
        // back as absent, not as a default.
        e.state.reset();
        e.timeout.reset();
        e.message.clear();
        e.items = {item("CONNECT")};
        e.items[0].on = true;
        QTest::newRow("setSwitchVector without state or timeout") << e;
    }
    {
        Element e = vector(ElementKind::SetVector, OSTRAX_TYPE_LIGHT);
        e.items = {item("W")};
        e.items[0].light = OSTRAX_STATE_ALERT;
        QTest::newRow("setLightVector") << e;
    }
    {
        Element e = vector(ElementKind::SetVector, OSTRAX_TYPE_BLOB);
        e.items = {item("CCD1"), item("CCD2"), item("EMPTY")};
        e.items[0].format = ".fits.fz";
        // 100001 bytes is not a multiple of 3, so the base64 ends in padding, and with 4096-byte
        // pieces the text spans many pieces.
        e.items[0].blob = makeBlob(100001, 1);
        e.items[0].blobLength = 100001;
        // size differs from len here, so the two must travel as separate attributes and not be
        // derived from each other.
        e.items[0].blobSize = 2629440;
        e.items[1].format = ".fits";
        e.items[1].blob = makeBlob(2, 2);
        e.items[1].blobLength = 2;
        e.items[1].blobSize = 2;
        // An item with a format but no data checks an empty BLOB.
        e.items[2].format = ".raw";
        QTest::newRow("setBLOBVector") << e;
    }
    {
        Element e = vector(ElementKind::NewVector, OSTRAX_TYPE_TEXT);
        e.items = {item("PORT")};
        e.items[0].text = "/dev/ttyUSB0";
        QTest::newRow("newTextVector") << e;
    }
    {
        Element e = vector(ElementKind::NewVector, OSTRAX_TYPE_NUMBER);
        // A new vector without a timestamp checks that the attribute is optional.
        e.timestamp.clear();
        e.items = {item("RA"), item("DEC")};
        e.items[0].number = 5.5;
        e.items[1].number = -20.5;
        QTest::newRow("newNumberVector") << e;
    }
    {
        Element e = vector(ElementKind::NewVector, OSTRAX_TYPE_SWITCH);
        e.items = {item("A"), item("B")};
        e.items[1].on = true;
        QTest::newRow("newSwitchVector") << e;
    }
    {
        Element e = vector(ElementKind::NewVector, OSTRAX_TYPE_BLOB);
        e.items = {item("UPLOAD")};
        e.items[0].format = ".xisf";
        e.items[0].blob = makeBlob(4097, 3);
        e.items[0].blobLength = 4097;
        e.items[0].blobSize = 4097;
        QTest::newRow("newBLOBVector") << e;
    }
    {
        Element e;
        e.kind = ElementKind::DelProperty;
        e.device = "Telescope Simulator";
        e.name = "EQUATORIAL_EOD_COORD";
        e.timestamp = "2026-12-14T14:04:45";
        e.message = "gone";
        QTest::newRow("delProperty") << e;
        e.name.clear();
        e.timestamp.clear();
        e.message.clear();
        QTest::newRow("delProperty of a whole device") << e;
    }
    {
        Element e;
        e.kind = ElementKind::Message;
        e.device = "CCD Simulator";
        e.timestamp = "2026-12-14T14:04:45";
        e.message = "[ERROR] Got no stars, is gsc installed with appropriate environment variables set ??";
        QTest::newRow("message") << e;
        e.device.clear();
        e.timestamp.clear();
        QTest::newRow("message without a device") << e;
    }
    {
        Element e;
        e.kind = ElementKind::GetProperties;
        e.version = "1.7";
        QTest::newRow("getProperties") << e;
        e.device = "GPS Simulator";
        e.name = "GEOGRAPHIC_COORD";
        QTest::newRow("getProperties of one property") << e;
    }
    for (ostrax_blob_mode mode : {OSTRAX_BLOB_NEVER, OSTRAX_BLOB_ALSO, OSTRAX_BLOB_ONLY}) {
        Element e;
        e.kind = ElementKind::EnableBlob;
        e.device = "CCD Simulator";
        // Only mode names one BLOB; the other modes apply to the whole device.
        e.name = mode == OSTRAX_BLOB_ONLY ? "CCD1" : "";
        e.blobMode = mode;
        QTest::addRow("enableBLOB %s", std::string(blobModeText(mode)).c_str()) << e;
    }
    {
        Element e;
        e.kind = ElementKind::Authenticate;
        // 2^64 is 18446744073709551616, so this token is 2^64 - 59; a double keeps only 53 bits of
        // mantissa, so any pass through double would change it.
        e.token = 18446744073709551557ull; // beyond double precision
        QTest::newRow("authenticate") << e;
    }
    {
        Element e;
        e.kind = ElementKind::PingRequest;
        e.uid = "SetBLOB/1";
        QTest::newRow("pingRequest") << e;
        // The reply reuses the request's uid, so one Element tests both tags.
        e.kind = ElementKind::PingReply;
        QTest::newRow("pingReply") << e;
    }
}

// Writes each row's element, parses it back and compares descriptions, then repeats with the len
// attribute replaced by enclen.
void tst_XmlWriter::roundTrips()
{
    QFETCH(Element, element);
    WriteOptions options;
    // 4096-byte pieces split the larger BLOB rows into many pieces.
    options.pieceBytes = 4096;
    const std::string text = elementText(element, options);
    // Each element ends with a closing bracket and a newline, one element per line.
    QVERIFY(text.ends_with(">\n"));
    // Fed in odd chunks, so BLOB text crosses chunk boundaries at every offset.
    const Parsed parsed = parseAll(text, 997);
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(1));
    QCOMPARE(describe(parsed.elements[0]), describe(element));
    // A driver's stdin gets enclen instead of len; it reads back the same.
    options.blobLength = BlobLengthAttribute::Enclen;
    // A larger chunk size here; only the BLOB length attribute differs from the first pass.
    const Parsed piped = parseAll(elementText(element, options), 4096);
    QVERIFY2(!piped.failed, piped.error.c_str());
    QCOMPARE(describe(piped.elements.at(0)), describe(element));
}

// Rows pair an element with the exact text elementText must produce, pinning attribute order,
// omissions and defaults.
void tst_XmlWriter::writesCompactText_data()
{
    QTest::addColumn<Element>("element");
    QTest::addColumn<QString>("expected");
    {
        Element e;
        e.kind = ElementKind::NewVector;
        e.type = OSTRAX_TYPE_NUMBER;
        e.device = "CCD Simulator";
        e.name = "CCD_EXPOSURE";
        e.items = {item("CCD_EXPOSURE_VALUE")};
        e.items[0].number = 0.5;
        // Unset optional attributes are left out entirely and no whitespace separates the tags;
        // only the final newline follows.
        QTest::newRow("newNumberVector") << e
            << "<newNumberVector device=\"CCD Simulator\" name=\"CCD_EXPOSURE\"><oneNumber name=\"CCD_EXPOSURE_VALUE\">0.5</oneNumber></newNumberVector>\n";
    }
    {
        Element e;
        e.kind = ElementKind::DefVector;
        e.type = OSTRAX_TYPE_LIGHT;
        e.device = "W";
        e.name = "S";
        e.label = "S";
        e.items = {item("F", "F")};
        // group is written even when empty, state defaults to Idle, and each light defaults to
        // Idle as well.
        QTest::newRow("defLightVector has no perm and no timeout") << e
            << "<defLightVector device=\"W\" name=\"S\" label=\"S\" group=\"\" state=\"Idle\"><defLight name=\"F\" label=\"F\">Idle</defLight></defLightVector>\n";
    }
    {
        Element e;
        e.kind = ElementKind::SetVector;
        e.type = OSTRAX_TYPE_BLOB;
        e.device = "CCD";
        e.name = "CCD1";
        e.items = {item("CCD1")};
        e.items[0].format = ".fits";
        e.items[0].blob = makeBlob(0, 0);
        static const unsigned char simple[] = "SIMPLE";
        // Six bytes are a multiple of 3, so the base64 is 8 characters with no padding; with
        // blobSize left unset, size is written as 6, the value of len, which leaves out the
        // array's terminating NUL.
        e.items[0].blob = BlobBytes(BlobBytes(), simple);
        e.items[0].blobLength = 6;
        QTest::newRow("setBLOBVector with len") << e
            << "<setBLOBVector device=\"CCD\" name=\"CCD1\"><oneBLOB name=\"CCD1\" size=\"6\" format=\".fits\" len=\"6\">U0lNUExF</oneBLOB></setBLOBVector>\n";
    }
    {
        Element e;
        e.kind = ElementKind::EnableBlob;
        e.device = "CCD Simulator";
        e.blobMode = OSTRAX_BLOB_URL; // values are served inline: Also on the wire
        QTest::newRow("enableBLOB for URL mode") << e << "<enableBLOB device=\"CCD Simulator\">Also</enableBLOB>\n";
    }
    {
        Element e;
        e.kind = ElementKind::GetProperties;
        // A getProperties without a version is written with 1.7 and self-closed.
        QTest::newRow("getProperties without version") << e << "<getProperties version=\"1.7\"/>\n";
    }
    {
        Element e;
        e.kind = ElementKind::Unknown;
        e.tag = "pingFoo";
        // An element of unknown kind produces no text at all, not even a newline.
        QTest::newRow("unknown element writes nothing") << e << "";
    }
}

void tst_XmlWriter::writesCompactText()
{
    QFETCH(Element, element);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(elementText(element)), expected);
}

// Rows give a raw value, whether it goes into an attribute, and the exact text appendEscaped must
// produce.
void tst_XmlWriter::makesTextValidXml_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("attribute");
    QTest::addColumn<QByteArray>("escaped");
    // All five XML specials are escaped in element text too, quotes included, so one routine
    // serves both positions.
    QTest::newRow("five specials in text") << QByteArray("a&b<c>d\"e'f") << false << QByteArray("a&amp;b&lt;c&gt;d&quot;e&apos;f");
    QTest::newRow("line breaks kept in text") << QByteArray("a\nb\tc") << false << QByteArray("a\nb\tc");
    // Inside attributes a literal newline or tab would become a space under XML attribute-value
    // normalisation, so both are written as character references; in text they are kept.
    QTest::newRow("line breaks escaped in attributes") << QByteArray("a\nb\tc") << true << QByteArray("a&#10;b&#9;c");
    // CR is escaped in text as well because line-end normalisation would otherwise merge CR LF
    // into one LF.
    QTest::newRow("CR escaped everywhere") << QByteArray("a\r\nb") << false << QByteArray("a&#13;\nb");
    // XML 1.0 allows no control characters besides tab, newline and CR, so the byte becomes the
    // same three-byte replacement used by every invalid row below.
    QTest::newRow("control character replaced") << QByteArray("a\x01" "b") << false << QByteArray("a\xEF\xBF\xBD" "b");
    QTest::newRow("valid UTF-8 kept") << QByteArray("\xC2\xB0 \xE2\x82\xAC \xF0\x9F\x94\xAD") << true
                                      << QByteArray("\xC2\xB0 \xE2\x82\xAC \xF0\x9F\x94\xAD");
    // A byte above 0x7F that starts no valid sequence is replaced on its own.
    QTest::newRow("Latin-1 byte replaced") << QByteArray("25\xB0") << true << QByteArray("25\xEF\xBF\xBD");
    // Each byte of an incomplete sequence is replaced separately: two bytes, two replacements.
    QTest::newRow("cut sequence replaced") << QByteArray("x\xE2\x82") << false << QByteArray("x\xEF\xBF\xBD\xEF\xBF\xBD");
    // An overlong two-byte form is refused byte by byte, again two replacements.
    QTest::newRow("overlong encoding replaced") << QByteArray("\xC0\xAF") << false << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD");
    // Surrogate code points are not valid in UTF-8, and each of the three bytes is replaced.
    QTest::newRow("surrogate replaced") << QByteArray("\xED\xA0\x80") << false
                                        << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // XML 1.0 excludes U+FFFE, so its encoding is replaced too, one replacement per byte.
    QTest::newRow("U+FFFE replaced") << QByteArray("\xEF\xBF\xBE") << false
                                     << QByteArray("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Whatever a record holds, the writer's output must stay well-formed: a peer's XML
// parser drops the whole connection on one bad byte.
void tst_XmlWriter::makesTextValidXml()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, attribute);
    QFETCH(QByteArray, escaped);
    std::string out;
    appendEscaped(out, std::string_view(value.constData(), size_t(value.size())), attribute);
    QCOMPARE(QByteArray::fromStdString(out), escaped);

    Element e;
    e.kind = ElementKind::SetVector;
    e.type = OSTRAX_TYPE_TEXT;
    e.device = "D";
    e.name = "T";
    // The same value goes into an attribute and into element text, so both escaping modes are
    // checked by a real parse of the whole element.
    e.message = value.toStdString();
    e.items = {item("I")};
    e.items[0].text = value.toStdString();
    const Parsed parsed = parseAll(elementText(e));
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(1));
}

void tst_XmlWriter::numbersIgnoreCommaLocale()
{
    // setlocale returns a pointer that a later call may overwrite, so the old name is copied into
    // a string first.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        QSKIP("de_DE.UTF-8 is not installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)");
    char probe[32];
    // snprintf shows whether the C library now really writes a comma; the result is checked only
    // after the locale is restored.
    std::snprintf(probe, sizeof probe, "%.1f", 12.5);
    const bool commaLocale = std::string(probe) == "12,5";

    Element e;
    e.kind = ElementKind::DefVector;
    e.type = OSTRAX_TYPE_NUMBER;
    e.device = "D";
    e.name = "N";
    e.label = "N";
    e.state = OSTRAX_STATE_IDLE;
    e.timeout = 0.5;
    e.items = {item("X", "X")};
    e.items[0].format = "%.2f";
    e.items[0].min = -0.25;
    e.items[0].max = 1e-7;
    e.items[0].step = 0.1;
    e.items[0].number = 12.5;
    // Writing and parsing all happen while the comma locale is active.
    const std::string text = elementText(e);
    const std::optional<double> parsed = parseNumber("12.5");
    const std::optional<double> sexagesimal = parseNumber("-12:30:36.5");
    const Parsed back = parseAll(text);
    // Restored before any check, since a failing QVERIFY returns from the slot and would leave the
    // comma locale set for later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());

    QVERIFY2(commaLocale, probe); // the locale really writes commas
    QVERIFY2(text.find(',') == std::string::npos, text.c_str());
    QVERIFY2(text.find("timeout=\"0.5\"") != std::string::npos, text.c_str());
    // A max of 1e-7 comes out as 1e-07 and every value uses a dot, whatever LC_NUMERIC says.
    QVERIFY2(text.find("min=\"-0.25\" max=\"1e-07\" step=\"0.1\">12.5<") != std::string::npos, text.c_str());
    QCOMPARE(parsed, std::optional<double>(12.5));
    QCOMPARE(sexagesimal, std::optional<double>(-(12 + 30 / 60.0 + 36.5 / 3600)));
    // The parser ignores the locale too, so the element reads back unchanged.
    QCOMPARE(describe(back.elements.at(0)), describe(e));
}

// Rows give a BLOB size and a piece size; sizes just above or below whole MiB leave the final
// piece partial.
void tst_XmlWriter::writesBlobInBoundedPieces_data()
{
    QTest::addColumn<int>("blobBytes");
    QTest::addColumn<int>("pieceBytes");
    QTest::newRow("1 MiB + 1 in 64 KiB pieces") << (1 << 20) + 1 << 64 * 1024;
    QTest::newRow("3 MiB - 1 in 64 KiB pieces") << 3 * (1 << 20) - 1 << 64 * 1024;
    // 1001 rounds down to 1000, the largest multiple of 4 not above it, so no base64 quad is split
    // between pieces.
    QTest::newRow("odd piece size rounds to a quad") << 10000 << 1001;
}

void tst_XmlWriter::writesBlobInBoundedPieces()
{
    QFETCH(int, blobBytes);
    QFETCH(int, pieceBytes);
    Element e;
    e.kind = ElementKind::SetVector;
    e.type = OSTRAX_TYPE_BLOB;
    e.device = "CCD Simulator";
    e.name = "CCD1";
    e.items = {item("CCD1")};
    e.items[0].format = ".fits";
    e.items[0].blob = makeBlob(size_t(blobBytes), 7);
    e.items[0].blobLength = uint64_t(blobBytes);
    e.items[0].blobSize = uint64_t(blobBytes);
    WriteOptions options;
    options.pieceBytes = size_t(pieceBytes);
    std::vector<std::string> pieces;
    // writeElement hands each piece to the callback as it is produced instead of returning one
    // string.
    writeElement(e, [&](std::string &&piece) { pieces.push_back(std::move(piece)); }, options);

    // Integer division then multiplication rounds down to a multiple of 4: 65536 stays 65536 and
    // 1001 becomes 1000.
    const size_t quadPiece = size_t(pieceBytes) / 4 * 4;
    QVERIFY(pieces.size() > 2);
    size_t total = 0;
    for (const std::string &piece : pieces) {
        // Every piece, tag pieces included, stays within the rounded size.
        QVERIFY2(piece.size() <= quadPiece, qPrintable(QString::number(piece.size())));
        total += piece.size();
    }
    // base64Length gives 4 × ceil(n / 3) characters, for 10000 bytes 13336; the total is larger
    // because tags and attributes add bytes.
    QVERIFY(total > base64Length(uint64_t(blobBytes)));
    // Fed to the parser piece by piece, as a socket writer would send them.
    StreamParser parser;
    Element back;
    int elements = 0;
    for (const std::string &piece : pieces) {
        std::string_view input(piece);
        // An element spans many pieces, so the parser must hold partial text between calls; the
        // inner loop drains every element this piece completes before moving on.
        while (parser.parse(input, back) == ParseStep::Element)
            ++elements;
    }
    // Exactly one element must come out of all the pieces together.
    QCOMPARE(elements, 1);
    QCOMPARE(describe(back), describe(e));
}

// Independent reference: Qt's own base64, at every length mod 3 and every offset.
void tst_XmlWriter::base64MatchesReference()
{
    // Sizes 0 through 40 hit every length mod 3 many times, so every padding case is covered.
    for (int size = 0; size <= 40; ++size) {
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = char(0xF7 * i + size);
        std::string encoded;
        appendBase64(encoded, reinterpret_cast<const unsigned char *>(data.constData()), size_t(size));
        QCOMPARE(QByteArray::fromStdString(encoded), data.toBase64());
        // base64Length must match the real encoded size at every length.
        QCOMPARE(encoded.size(), base64Length(uint64_t(size)));
        // Decoded in two pieces split at every offset.
        for (size_t split = 0; split <= encoded.size(); ++split) {
            Base64Decoder decoder;
            unsigned char out[64];
            // Both calls pass the start of out; the decoder keeps its own write position, and
            // storedBytes counts what both calls wrote.
            QVERIFY(decoder.decode(encoded.data(), split, out, sizeof out));
            QVERIFY(decoder.decode(encoded.data() + split, encoded.size() - split, out, sizeof out));
            QVERIFY(decoder.isComplete());
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), qsizetype(decoder.storedBytes())), data);
        }
    }
}

QTEST_APPLESS_MAIN(tst_XmlWriter)
#include "tst_XmlWriter.moc"
