// tst_XmlStreamParser.cpp: reading INDI XML elements from a byte stream: the real
// peers' streams, chunks split anywhere, BLOB lengths, limits and hostile input.
#include "XmlTestSupport.h"

#include <QtTest>

using namespace xmltest;

class tst_XmlStreamParser : public QObject
{
    Q_OBJECT
private slots:
    void readsServerStream();
    void readsDriverPipe();
    void resumesAtEverySplitPoint_data();
    void resumesAtEverySplitPoint();
    void decodesBase64AtEveryChunkOffset_data();
    void decodesBase64AtEveryChunkOffset();
    void trustsDeclaredBlobLength_data();
    void trustsDeclaredBlobLength();
    void readsItemValues_data();
    void readsItemValues();
    void cutsFieldsAtUtf8Boundary();
    void reportsUnknownAndRejectedElements_data();
    void reportsUnknownAndRejectedElements();
    void handsOutOneElementAtATime();
    void deliversElementCompletedByShortChunk();
    void rejectsMalformedInput_data();
    void rejectsMalformedInput();
    void dropsOverLimitContent_data();
    void dropsOverLimitContent();
    void boundsMemoryOfEndlessInput_data();
    void boundsMemoryOfEndlessInput();
};

// Checks a recorded server stream read in 4096-byte chunks: all 14 elements parse with nothing
// dropped. The checks below look elements up by index, so they depend on the fixture's order.
void tst_XmlStreamParser::readsServerStream()
{
    const std::string text = readFixture("server-stream.xml");
    QVERIFY(!text.empty());
    const Parsed parsed = parseAll(text, 4096);
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(14));
    for (const Element &e : parsed.elements)
        QVERIFY2(e.dropped.empty(), qPrintable(describe(e)));

    const Element &connection = parsed.elements[0];
    QCOMPARE(connection.kind, ElementKind::DefVector);
    QCOMPARE(connection.type, OSTRAX_TYPE_SWITCH);
    QCOMPARE(connection.device, "CCD Simulator");
    QCOMPARE(connection.group, "Main Control");
    QCOMPARE(connection.rule, OSTRAX_RULE_ONE_OF_MANY);
    QCOMPARE(connection.perm, OSTRAX_PERM_RW);
    QCOMPARE(connection.timeout, std::optional<double>(60));
    QCOMPARE(connection.timestamp, "2026-12-14T15:34:19");
    QCOMPARE(connection.items.size(), size_t(2));
    QCOMPARE(connection.items[0].label, "Connect");
    QCOMPARE(connection.items[0].on, false); // "\nOff\n    " trimmed
    QCOMPARE(connection.items[1].on, true);

    const Element &exposure = parsed.elements[1];
    QCOMPARE(exposure.type, OSTRAX_TYPE_NUMBER);
    QCOMPARE(exposure.items[0].format, "%5.2f");
    QCOMPARE(exposure.items[0].min, std::optional<double>(0.01));
    QCOMPARE(exposure.items[0].max, std::optional<double>(3600));
    QCOMPARE(exposure.items[0].number, 1.0);

    const Element &info = parsed.elements[2];
    QCOMPARE(info.items[0].text, "CCD Simulator"); // inner blank kept, padding trimmed
    QCOMPARE(info.items[3].text, "22");
    QCOMPARE(info.perm, OSTRAX_PERM_RO);

    QCOMPARE(parsed.elements[3].type, OSTRAX_TYPE_BLOB);
    QCOMPARE(parsed.elements[3].items[0].label, "Image");

    const Element &weather = parsed.elements[4];
    QCOMPARE(weather.type, OSTRAX_TYPE_LIGHT);
    QCOMPARE(weather.timeout, std::optional<double>()); // lights carry no timeout
    QCOMPARE(weather.items.size(), size_t(4));
    QCOMPARE(weather.items[1].label, "Temperature (C)");

    QCOMPARE(parsed.elements[5].items[0].format, "%010.6m");
    QCOMPARE(parsed.elements[5].items[1].min, std::optional<double>(-90));

    // An update carries no limits: unlike a definition, where missing limits become 0, min stays
    // empty here.
    const Element &busy = parsed.elements[6];
    QCOMPARE(busy.kind, ElementKind::SetVector);
    QCOMPARE(busy.state, std::optional(OSTRAX_STATE_BUSY));
    QCOMPARE(busy.items[0].number, 0.1);
    QCOMPARE(busy.items[0].min, std::optional<double>());

    QCOMPARE(parsed.elements[7].items[3].light, OSTRAX_STATE_OK);
    QCOMPARE(parsed.elements[8].items[1].text, "0.00");

    const Element &message = parsed.elements[9];
    QCOMPARE(message.kind, ElementKind::Message);
    QCOMPARE(message.device, "Telescope Simulator");
    QCOMPARE(message.message, "[INFO] Telescope simulator is online.");

    const Element &fits = parsed.elements[10];
    QCOMPARE(fits.kind, ElementKind::SetVector);
    QCOMPARE(fits.items[0].format, ".fits");
    QCOMPARE(fits.items[0].blobLength, uint64_t(8640));
    QCOMPARE(fits.items[0].blobSize, uint64_t(8640));
    QVERIFY(blobOf(fits.items[0]).startsWith("SIMPLE  =                    T"));

    const Element &deleted = parsed.elements[11];
    QCOMPARE(deleted.kind, ElementKind::DelProperty);
    QCOMPARE(deleted.name, "EQUATORIAL_EOD_COORD");

    QCOMPARE(parsed.elements[12].items[0].on, true);

    // Compressed: len says 11520 but the simulator sent 8640 bytes; keep what came.
    const Element &compressed = parsed.elements[13];
    QCOMPARE(compressed.items[0].format, ".fits.fz");
    QCOMPARE(compressed.items[0].blobLength, uint64_t(8640));
    QCOMPARE(compressed.items[0].blobSize, uint64_t(8640));
}

// Reads a recorded driver pipe in 512-byte chunks, which cuts the wrapped BLOB text across several
// parse calls.
void tst_XmlStreamParser::readsDriverPipe()
{
    const std::string text = readFixture("driver-pipe.xml");
    QVERIFY(!text.empty());
    const Parsed parsed = parseAll(text, 512);
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(6));

    const Element &snoop = parsed.elements[0];
    QCOMPARE(snoop.kind, ElementKind::GetProperties);
    QCOMPARE(snoop.version, "1.7");
    QCOMPARE(snoop.device, "Telescope Simulator");
    QCOMPARE(snoop.name, "EQUATORIAL_EOD_COORD");

    QCOMPARE(parsed.elements[1].kind, ElementKind::DefVector);
    QCOMPARE(parsed.elements[1].items[0].on, false);
    QCOMPARE(parsed.elements[1].items[1].on, true);

    const Element &frame = parsed.elements[2];
    QCOMPARE(frame.name, "CCD_FRAME");
    QCOMPARE(frame.items.size(), size_t(4));
    QCOMPARE(frame.items[0].label, "Left "); // attribute values are not trimmed
    QCOMPARE(frame.items[0].format, "%4.0f");

    QCOMPARE(parsed.elements[3].kind, ElementKind::Message);
    QVERIFY(parsed.elements[3].message.starts_with("[ERROR] Got no stars"));

    // enclen instead of len, base64 wrapped at 72 columns.
    const Element &blob = parsed.elements[4];
    QCOMPARE(blob.items.size(), size_t(1));
    QCOMPARE(blob.items[0].blobLength, uint64_t(5760));
    QCOMPARE(blob.items[0].blobSize, uint64_t(5760));
    // Builds an independent reference from the raw fixture. The first "format='.fits'>" is 15
    // characters long, so start points at the base64. simplified() folds line breaks into single
    // spaces and removing those spaces leaves plain base64 for Qt to decode.
    const size_t start = text.find("format='.fits'>") + 15;
    const size_t end = text.find("</oneBLOB>");
    const QByteArray reference = QByteArray::fromBase64(
        QByteArray::fromStdString(text.substr(start, end - start)).simplified().replace(' ', ""));
    QCOMPARE(blobOf(blob.items[0]), reference);
    QVERIFY(reference.startsWith("SIMPLE"));

    QCOMPARE(parsed.elements[5].kind, ElementKind::PingRequest);
    QCOMPARE(parsed.elements[5].uid, "SetBLOB/1");
}

void tst_XmlStreamParser::resumesAtEverySplitPoint_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("driver pipe: declarations, single quotes, wrapped BLOB")
        << QByteArray::fromStdString(readFixture("driver-pipe.xml"));
    QTest::newRow("multi-byte UTF-8 in labels and values")
        << QByteArray("<?xml version='1.0'?>\n<defTextVector device=\"Cam\xC3\xA9ra\" name=\"T\" label=\"\xE2\x82\xAC uro\" "
                      "group=\"\xF0\x9F\x94\xAD\" state=\"Ok\" perm=\"rw\" timeout=\"0\">"
                      "<defText name=\"A\" label=\"\xC2\xB0 deg\">\n \xE6\x9C\x9B\xE9\x81\xA0\xE9\x8F\xA1 &amp; &#x1F52D;\n</defText>"
                      "</defTextVector>\n<message message=\"\xC3\xA9\"/>");
    const std::string server = readFixture("server-stream.xml");
    // Keeps only the bytes before the first setBLOBVector tag. If find returned npos, substr would
    // take the whole stream.
    QTest::newRow("server stream up to its first BLOB")
        << QByteArray::fromStdString(server.substr(0, server.find("<setBLOBVector")));
}

// Redis-style desync test: the same bytes fed in two pieces, split at every index,
// must give exactly the elements of the unsplit stream.
void tst_XmlStreamParser::resumesAtEverySplitPoint()
{
    QFETCH(QByteArray, text);
    const std::string_view stream(text.constData(), size_t(text.size()));
    const Parsed whole = parseAll(stream);
    QVERIFY2(!whole.failed, whole.error.c_str());
    QVERIFY(!whole.elements.empty());
    const QString expected = describeAll(whole.elements);
    // The split runs from 0 to size inclusive, so it also covers an empty first piece and an empty
    // second piece.
    for (size_t split = 0; split <= stream.size(); ++split) {
        const Parsed pieces = parseSplit(stream, split);
        QVERIFY2(!pieces.failed, qPrintable(QStringLiteral("split at %1: %2").arg(split).arg(pieces.error.c_str())));
        // A complete element comes out of the call that completed it, not only
        // once more bytes (or the end of the stream) arrive.
        QVERIFY2(pieces.heldBack == 0, qPrintable(QStringLiteral("split at %1: element held back").arg(split)));
        const QString actual = describeAll(pieces.elements);
        // QCOMPARE runs only on a mismatch, so the failure message shows both descriptions for the
        // first bad split.
        if (actual != expected)
            QCOMPARE(actual, expected);
    }
    // Feeding one byte at a time puts a chunk boundary inside every token at once.
    QCOMPARE(describeAll(parseAll(stream, 1).elements), expected); // one byte at a time
}

void tst_XmlStreamParser::decodesBase64AtEveryChunkOffset_data()
{
    QTest::addColumn<int>("payloadBytes");
    QTest::addColumn<int>("lineLength"); // 0: one line
    QTest::addColumn<QByteArray>("lineEnd");
    const QByteArray indent = "\n  ";
    QTest::newRow("whole quads, one line") << 300 << 0 << indent;
    QTest::newRow("one padding character") << 299 << 0 << indent;
    QTest::newRow("two padding characters") << 298 << 0 << indent;
    QTest::newRow("wrapped at 72 columns") << 5760 << 72 << indent;
    QTest::newRow("wrapped at 7 columns, inside quads") << 200 << 7 << indent;
    QTest::newRow("single byte") << 1 << 0 << indent;
    QTest::newRow("CR LF line ends") << 3000 << 64 << QByteArray("\r\n");
    QTest::newRow("line ends as character references") << 3000 << 64 << QByteArray("&#10;");
}

void tst_XmlStreamParser::decodesBase64AtEveryChunkOffset()
{
    QFETCH(int, payloadBytes);
    QFETCH(int, lineLength);
    QFETCH(QByteArray, lineEnd);
    QByteArray payload(payloadBytes, Qt::Uninitialized);
    for (int i = 0; i < payloadBytes; ++i)
        payload[i] = char((i * 131 + 7) ^ (i >> 3));
    // 300 bytes give exactly 100 quads, or 400 characters. 299 = 99·3+2 ends in one '=', and 298 =
    // 99·3+1 ends in two.
    QByteArray base64 = payload.toBase64();
    if (lineLength > 0) {
        QByteArray wrapped;
        // Every line gets lineEnd, the last one too. With 7-column lines the breaks fall inside
        // 4-character quads.
        for (int i = 0; i < base64.size(); i += lineLength)
            wrapped += base64.mid(i, lineLength) + lineEnd;
        base64 = wrapped;
    }
    // Only size is declared, with no len or enclen, so the decoded bytes alone decide the item's
    // length.
    const QByteArray text = "<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"" + QByteArray::number(payloadBytes)
                            + "\" format=\".raw\">\n" + base64 + "\n    </oneBLOB></setBLOBVector>";
    const std::string_view stream(text.constData(), size_t(text.size()));
    // Chunk sizes 1 to 9 put chunk boundaries at every offset mod 4 of the base64 text.
    for (size_t chunk = 1; chunk <= 9; ++chunk) {
        const Parsed parsed = parseAll(stream, chunk);
        QVERIFY2(!parsed.failed, parsed.error.c_str());
        QCOMPARE(parsed.elements.size(), size_t(1));
        QCOMPARE(parsed.elements[0].items.size(), size_t(1));
        QCOMPARE(blobOf(parsed.elements[0].items[0]), payload);
    }
}

void tst_XmlStreamParser::trustsDeclaredBlobLength_data()
{
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<int>("payloadBytes");
    QTest::addColumn<int>("expectedBytes");
    // For each row, the expected length is min(len, decoded bytes) when len is given. size and
    // enclen never cut: 100 bytes encode to 136 characters, and enclen 8 still yields all 100.
    QTest::newRow("len equals payload") << QByteArray("size=\"100\" len=\"100\"") << 100 << 100;
    QTest::newRow("zero padding after len is cut (.fits.fz)") << QByteArray("size=\"400\" len=\"60\"") << 100 << 60;
    QTest::newRow("BLOB length larger than payload keeps the payload") << QByteArray("size=\"100\" len=\"150\"") << 100 << 100;
    QTest::newRow("enclen from a driver pipe") << QByteArray("size=\"100\" enclen=\"136\"") << 100 << 100;
    QTest::newRow("enclen smaller than the text") << QByteArray("size=\"100\" enclen=\"8\"") << 100 << 100;
    QTest::newRow("size alone") << QByteArray("size=\"100\"") << 100 << 100;
    // 70000 bytes encode to 93336 base64 characters, so the value spans many 1000-byte chunks.
    QTest::newRow("no length at all") << QByteArray() << 70000 << 70000;
    // len 0 discards all 10 decoded bytes, while the last row has no base64 text at all.
    QTest::newRow("len zero") << QByteArray("size=\"0\" len=\"0\"") << 10 << 0;
    QTest::newRow("empty value") << QByteArray("size=\"0\" len=\"0\"") << 0 << 0;
}

void tst_XmlStreamParser::trustsDeclaredBlobLength()
{
    QFETCH(QByteArray, attributes);
    QFETCH(int, payloadBytes);
    QFETCH(int, expectedBytes);
    QByteArray payload(payloadBytes, 'x');
    // Overwrites the 'x' fill with i·7 so the expected bytes can be told apart from a constant
    // fill.
    for (int i = 0; i < payloadBytes; ++i)
        payload[i] = char(i * 7);
    const QByteArray text = "<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" format=\".fits\" " + attributes
                            + ">" + payload.toBase64() + "</oneBLOB></setBLOBVector>";
    const Parsed parsed = parseAll(std::string_view(text.constData(), size_t(text.size())), 1000);
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(1));
    QCOMPARE(parsed.elements[0].items.size(), size_t(1));
    const Item &item = parsed.elements[0].items[0];
    QCOMPARE(item.blobLength, uint64_t(expectedBytes));
    QCOMPARE(blobOf(item), payload.left(expectedBytes));
    // The BLOB pointer is null exactly when no bytes are kept, which happens only in the two
    // len-zero rows.
    QCOMPARE(item.blob == nullptr, expectedBytes == 0);
}

void tst_XmlStreamParser::readsItemValues_data()
{
    QTest::addColumn<QByteArray>("text");
    // The expected string only has to appear somewhere in describe()'s output.
    QTest::addColumn<QString>("expected"); // describe() of the single item, or the dropped reason
    QTest::newRow("sexagesimal number from indi_setprop")
        << QByteArray("<newNumberVector device=\"D\" name=\"N\"><oneNumber name=\"RA\">\n12:30:00\n  </oneNumber></newNumberVector>")
        << "number=12.5 min=-";
    QTest::newRow("negative sexagesimal declination")
        << QByteArray("<newNumberVector device=\"D\" name=\"N\"><oneNumber name=\"DEC\">-20:30:00</oneNumber></newNumberVector>")
        << "number=-20.5";
    QTest::newRow("space-separated sexagesimal")
        << QByteArray("<newNumberVector device=\"D\" name=\"N\"><oneNumber name=\"X\">12 30</oneNumber></newNumberVector>")
        << "number=12.5";
    QTest::newRow("update carrying limits")
        << QByteArray("<setNumberVector device=\"D\" name=\"N\"><oneNumber name=\"X\" min=\"-5\" max=\"5:30\" step=\"0.5\">1e-3</oneNumber></setNumberVector>")
        << "number=0.001 min=-5 max=5.5 step=0.5";
    QTest::newRow("number that is no number is dropped")
        << QByteArray("<setNumberVector device=\"D\" name=\"N\"><oneNumber name=\"X\">12,5</oneNumber></setNumberVector>")
        << "dropped: item X: \"12,5\" is not a number";
    QTest::newRow("switch text other than On or Off is dropped")
        << QByteArray("<newSwitchVector device=\"D\" name=\"S\"><oneSwitch name=\"A\">on</oneSwitch></newSwitchVector>")
        << "dropped: item A: \"on\" is not On or Off";
    QTest::newRow("text keeps inner white space and entities")
        << QByteArray("<newTextVector device=\"D\" name=\"T\"><oneText name=\"A\">\n  a &lt;b&gt;\n\tc &amp; &apos;d&apos;  \n</oneText></newTextVector>")
        << "text=a <b>\n\tc & 'd' number";
    QTest::newRow("CDATA text") << QByteArray("<newTextVector device=\"D\" name=\"T\"><oneText name=\"A\"><![CDATA[<x>]]></oneText></newTextVector>")
                                << "text=<x> number";
    QTest::newRow("definition defaults: label from name, limits 0")
        << QByteArray("<defNumberVector device=\"D\" name=\"N\"><defNumber name=\"X\">7</defNumber></defNumberVector>")
        << "item name=X label=X format= text= number=7 min=0 max=0 step=0";
    QTest::newRow("BLOB that is not base64 is dropped")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"3\" format=\".x\">QU*J</oneBLOB></setBLOBVector>")
        << "dropped: item I: BLOB text is not base64";
    QTest::newRow("BLOB text ending inside a quad is dropped")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"3\" format=\".x\">QUJ</oneBLOB></setBLOBVector>")
        << "dropped: item I: BLOB text ends inside a base64 quad";
    QTest::newRow("item without a name is dropped")
        << QByteArray("<setLightVector device=\"D\" name=\"L\"><oneLight>Ok</oneLight></setLightVector>")
        << "dropped: oneLight without a name";
}

void tst_XmlStreamParser::readsItemValues()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    const Parsed parsed = parseAll(std::string_view(text.constData(), size_t(text.size())));
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(1));
    const QString description = describe(parsed.elements[0]);
    // Exactly one element is required even when its item was dropped, so dropping never removes
    // the element.
    QVERIFY2(description.contains(expected), qPrintable(description));
}

void tst_XmlStreamParser::cutsFieldsAtUtf8Boundary()
{
    // 126 ASCII bytes then a 2-byte character straddling the 127-byte field limit.
    const std::string longName = std::string(126, 'n') + "\xC3\xA9" + "tail";
    const std::string label = std::string(125, 'l') + "\xF0\x9F\x94\xAD"; // 4-byte sequence at 125..128
    const std::string text = "<defSwitchVector device=\"" + longName + "\" name=\"S\" label=\"" + label
                             + "\" rule=\"OneOfMany\"><defSwitch name=\"" + longName + "\">On</defSwitch></defSwitchVector>";
    const Parsed parsed = parseAll(text);
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    const Element &e = parsed.elements.at(0);
    QCOMPARE(e.device, std::string(126, 'n'));
    QCOMPARE(e.label, std::string(125, 'l'));
    QCOMPARE(e.items.at(0).name, std::string(126, 'n'));
    QVERIFY(e.device.size() < OSTRAX_NAME_SIZE);
}

void tst_XmlStreamParser::reportsUnknownAndRejectedElements_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("tag");
    // Unknown covers tags the codec does not model, and Rejected covers known tags missing
    // required data. Each row gives the tag the element must report.
    QTest::newRow("unknown element with children")
        << QByteArray("<newExtension a=\"1\"><child>x</child></newExtension>") << int(ElementKind::Unknown) << "newExtension";
    QTest::newRow("vector of an unknown type") << QByteArray("<defColorVector device=\"D\" name=\"C\"/>")
                                               << int(ElementKind::Unknown) << "defColorVector";
    QTest::newRow("vector without device") << QByteArray("<setNumberVector name=\"N\"><oneNumber name=\"X\">1</oneNumber></setNumberVector>")
                                           << int(ElementKind::Rejected) << "setNumberVector";
    QTest::newRow("enableBLOB with an unknown mode") << QByteArray("<enableBLOB device=\"D\">Sometimes</enableBLOB>")
                                                     << int(ElementKind::Rejected) << "enableBLOB";
    QTest::newRow("authenticate without a number") << QByteArray("<authenticate token=\"12ab\"/>")
                                                   << int(ElementKind::Rejected) << "authenticate";
    QTest::newRow("delProperty without device") << QByteArray("<delProperty name=\"X\"/>") << int(ElementKind::Rejected)
                                                << "delProperty";
}

void tst_XmlStreamParser::reportsUnknownAndRejectedElements()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QFETCH(QString, tag);
    // Followed by a good element: an unknown or rejected one never costs the stream.
    const QByteArray stream = text + "<message device=\"D\" message=\"after\"/>";
    const Parsed parsed = parseAll(std::string_view(stream.constData(), size_t(stream.size())));
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(2));
    QCOMPARE(int(parsed.elements[0].kind), kind);
    QCOMPARE(QString::fromStdString(parsed.elements[0].tag), tag);
    // Only Rejected elements carry a dropped reason; Unknown ones carry none.
    QCOMPARE(parsed.elements[0].kind == ElementKind::Rejected, !parsed.elements[0].dropped.empty());
    QCOMPARE(parsed.elements[1].message, "after");
}

void tst_XmlStreamParser::handsOutOneElementAtATime()
{
    // Each parse call hands out at most one element and advances input past it. The cut "<mess" is
    // held inside the parser, which is why input ends empty.
    StreamParser parser;
    std::string_view input = "<message message=\"1\"/>\n<message message=\"2\"/><message message=\"3\"/>  <mess";
    Element element;
    for (const char *expected : {"1", "2", "3"}) {
        QCOMPARE(parser.parse(input, element), ParseStep::Element);
        QCOMPARE(element.message, expected);
    }
    QCOMPARE(parser.parse(input, element), ParseStep::NeedMore);
    QVERIFY(input.empty());
    std::string_view rest = "age message=\"4\"/>";
    QCOMPARE(parser.parse(rest, element), ParseStep::Element);
    QCOMPARE(element.message, "4");
    QCOMPARE(parser.parse(rest, element), ParseStep::NeedMore);
    // finish reports NeedMore when the stream ends between elements, with nothing half-read.
    QCOMPARE(parser.finish(element), ParseStep::NeedMore);
}

// Expat waits to re-read a token cut by a chunk boundary until the buffered input
// has doubled; the element must still come out as soon as its last byte arrives.
void tst_XmlStreamParser::deliversElementCompletedByShortChunk()
{
    StreamParser parser;
    Element element;
    // A tag of more than 300 bytes, followed by one-byte pieces that complete it. The final ">"
    // must yield the element on that same call.
    const std::string head = "<message device=\"D\" message=\"" + std::string(300, 'm') + "\"";
    for (std::string_view piece : {std::string_view(head), std::string_view(" "), std::string_view("/")}) {
        QCOMPARE(parser.parse(piece, element), ParseStep::NeedMore);
    }
    std::string_view last = ">";
    QCOMPARE(parser.parse(last, element), ParseStep::Element);
    QCOMPARE(element.message, std::string(300, 'm'));
}

void tst_XmlStreamParser::rejectsMalformedInput_data()
{
    // The reason is matched as a substring; an empty reason matches any error, so the DOCTYPE rows
    // only require that parsing fails.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");
    QTest::newRow("garbage") << QByteArray("<<<>>>") << "not well-formed";
    QTest::newRow("mismatched tags") << QByteArray("<message></messages>") << "mismatched tag";
    QTest::newRow("unquoted attribute") << QByteArray("<message device=D/>") << "not well-formed";
    QTest::newRow("DOCTYPE entity bomb")
        << QByteArray("<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;\">]>"
                      "<message message=\"&lol2;\"/>")
        << "";
    QTest::newRow("DOCTYPE after a declaration") << QByteArray("<?xml version='1.0'?><!DOCTYPE x><x/>") << "";
    QTest::newRow("undefined entity") << QByteArray("<message message=\"&lol;\"/>") << "undefined entity";
    // Nesting beyond vector and item fails the whole stream, unlike the over-limit cases, which
    // only drop content.
    QTest::newRow("depth bomb") << QByteArray("<a><b><c><d><e><f>") << "deeper than three levels";
    QTest::newRow("element inside an item")
        << QByteArray("<defTextVector device=\"D\" name=\"T\"><defText name=\"A\"><x/></defText></defTextVector>")
        << "deeper than three levels";
    QTest::newRow("invalid UTF-8") << QByteArray("<message message=\"\xC3\x28\"/>") << "not well-formed";
    QTest::newRow("control character") << QByteArray("<message message=\"\x01\"/>") << "not well-formed";
    QTest::newRow("closing the stream root") << QByteArray("</stream><message/>") << "junk after document element";
    QTest::newRow("unterminated BLOB at end of stream")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"30\" format=\".x\">QUJD")
        << "stream ended inside <setBLOBVector>";
    QTest::newRow("cut inside a tag at end of stream") << QByteArray("<message message=\"x\"/><mes") << "stream ended inside";
    QTest::newRow("cut inside a declaration") << QByteArray("<?xml version='1.0'") << "stream ended inside a tag";
    // The explicit length of 13 keeps the three NUL bytes after the 10-byte tag, which a plain C
    // string would cut off.
    QTest::newRow("NUL bytes") << QByteArray("<message/>\0\0\0", 13) << "not well-formed";
    // BLOB text bypasses expat where it is plain base64; anything else still meets it.
    QTest::newRow("control character in BLOB text")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"6\" format=\".x\">QUJD\x01REVG"
                      "</oneBLOB></setBLOBVector>")
        << "not well-formed";
    QTest::newRow("invalid UTF-8 in BLOB text")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"6\" format=\".x\">QUJD\xC3\x28REVG"
                      "</oneBLOB></setBLOBVector>")
        << "not well-formed";
}

void tst_XmlStreamParser::rejectsMalformedInput()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    const std::string_view stream(text.constData(), size_t(text.size()));
    // The same error must appear with 1-byte chunks, 5-byte chunks and the whole stream at once.
    for (size_t chunk : {size_t(1), size_t(5), stream.size()}) {
        const Parsed parsed = parseAll(stream, chunk);
        QVERIFY2(parsed.failed, qPrintable(describeAll(parsed.elements)));
        QVERIFY2(QString::fromStdString(parsed.error).contains(reason), parsed.error.c_str());
    }
    // An error is final: nothing more comes out of that stream.
    StreamParser parser;
    std::string_view input = stream;
    Element element;
    // Drains any elements that come before the error. finish then reports errors that only show
    // once the input ends, such as cut tags.
    while (parser.parse(input, element) == ParseStep::Element) {
    }
    parser.finish(element);
    std::string_view good = "<message message=\"x\"/>";
    QCOMPARE(parser.parse(good, element), ParseStep::Error);
    QVERIFY(!parser.error().empty());
}

void tst_XmlStreamParser::dropsOverLimitContent_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("itemsKept");
    QTest::addColumn<QString>("dropped");

    QTest::newRow("BLOB declaring size 2^36")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"68719476736\" format=\".fits\">"
                      "AAAA</oneBLOB><oneBLOB name=\"J\" size=\"3\" format=\".fits\">AAAA</oneBLOB></setBLOBVector>")
        << 1 << "item I: BLOB of 68719476736 bytes exceeds the 536870912-byte limit";
    // len is checked against the limit even when size is small, so no item is left.
    QTest::newRow("BLOB declaring len 2^36 and a small size")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"3\" len=\"68719476736\" format=\".fits\">"
                      "AAAA</oneBLOB></setBLOBVector>")
        << 0 << "BLOB of 68719476736 bytes exceeds";
    QTest::newRow("BLOB declaring enclen 2^40")
        << QByteArray("<newBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"3\" enclen=\"1099511627776\" format=\".fits\">"
                      "AAAA</oneBLOB></newBLOBVector>")
        << 0 << "exceeds the 536870912-byte limit";
    // For a size too large for 64 bits, the test expects the item kept with no drop recorded.
    QTest::newRow("BLOB size beyond 64 bits")
        << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" size=\"99999999999999999999999\" format=\".fits\">"
                      "AAAA</oneBLOB></setBLOBVector>")
        << 1 << QString();
    {
        QByteArray many = "<defSwitchVector device=\"D\" name=\"S\" rule=\"AnyOfMany\">";
        for (int i = 0; i < 100000; ++i)
            many += "<defSwitch name=\"S" + QByteArray::number(i) + "\">Off</defSwitch>";
        many += "</defSwitchVector>";
        // 100000 − 4096 = 95904 items are dropped, and 4096 are kept.
        QTest::newRow("100000 items in one vector") << many << 4096 << "95904 items beyond the limit of 4096";
    }
    {
        QByteArray longText = "<setTextVector device=\"D\" name=\"T\"><oneText name=\"BIG\">";
        longText += QByteArray((1 << 20) + 1, 'x');
        longText += "</oneText><oneText name=\"SMALL\">ok</oneText></setTextVector>";
        // (1 << 20) + 1 = 1048577 bytes is one over the 1048576-byte limit. Only SMALL, which
        // comes after it, is kept.
        QTest::newRow("text value over 1 MiB") << longText << 1 << "item BIG: value longer than the 1048576-byte limit";
    }
    {
        QByteArray texts = "<setTextVector device=\"D\" name=\"T\">";
        for (int i = 0; i < 20; ++i)
            texts += "<oneText name=\"T" + QByteArray::number(i) + "\">" + QByteArray(1000 * 1000, 'y') + "</oneText>";
        texts += "</setTextVector>";
        // Each value of 1,000,000 bytes is under 1 MiB on its own. Sixteen of them total
        // 16,000,000, within 16,777,216, while T16 would reach 17,000,000, so T0 to T15 are kept.
        QTest::newRow("texts of one element over 16 MiB together") << texts << 16 << "item T16: value longer";
    }
}

void tst_XmlStreamParser::dropsOverLimitContent()
{
    QFETCH(QByteArray, text);
    QFETCH(int, itemsKept);
    QFETCH(QString, dropped);
    const QByteArray stream = text + "<message message=\"next\"/>";
    // The message appended to every row must come out second, which shows the stream goes on past
    // the dropped content.
    const Parsed parsed = parseAll(std::string_view(stream.constData(), size_t(stream.size())), 65536);
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(2));
    const Element &e = parsed.elements[0];
    QCOMPARE(int(e.items.size()), itemsKept);
    const QString description = describe(e);
    if (dropped.isEmpty())
        QVERIFY2(e.dropped.empty(), qPrintable(description));
    else
        QVERIFY2(description.contains(dropped), qPrintable(description));
    QCOMPARE(parsed.elements[1].message, "next");
}

// Input that never ends must break the stream (or be skipped) long before memory
// grows with it: the parser stops at its limit, not at the end of the input.
void tst_XmlStreamParser::boundsMemoryOfEndlessInput_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("filler");
    QTest::addColumn<bool>("skipped"); // true: dropped and the stream goes on
    QTest::newRow("endless attribute value") << QByteArray("<message message=\"") << QByteArray("a") << false;
    QTest::newRow("endless tag of attributes") << QByteArray("<message ") << QByteArray(" a0=\"1\"") << false;
    QTest::newRow("endless comment") << QByteArray("<!--") << QByteArray("-") << false;
    QTest::newRow("endless processing instruction") << QByteArray("<?foo ") << QByteArray("x") << false;
    QTest::newRow("endless XML declaration") << QByteArray("<?xml ") << QByteArray("x") << false;
    QTest::newRow("endless BLOB without len") << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" format=\".x\">")
                                              << QByteArray("QUJD") << true;
    QTest::newRow("endless BLOB with len") << QByteArray("<setBLOBVector device=\"D\" name=\"B\"><oneBLOB name=\"I\" len=\"12\" format=\".x\">")
                                           << QByteArray("QUJD\n") << true;
    QTest::newRow("endless text value") << QByteArray("<setTextVector device=\"D\" name=\"T\"><oneText name=\"I\">")
                                        << QByteArray("t") << true;
}

void tst_XmlStreamParser::boundsMemoryOfEndlessInput()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, filler);
    QFETCH(bool, skipped);
    // Limits are lowered so that 32 MiB of filler exceeds each of them many times over.
    Limits limits;
    limits.maxTagBytes = 256 * 1024;
    limits.maxBlobBytes = 1 << 20;
    limits.maxTextBytes = 64 * 1024;
    StreamParser parser(limits);
    // The filler is repeated to fill about 64 KiB. The 7-byte attribute filler, for example, gives
    // 9362 copies, or 65534 bytes.
    const QByteArray block = filler.repeated(64 * 1024 / filler.size());
    std::string_view first(head.constData(), size_t(head.size()));
    Element element;
    QCOMPARE(parser.parse(first, element), ParseStep::NeedMore);
    // 32 MiB of filler: 32 times the BLOB limit, 128 times the tag limit.
    ParseStep step = ParseStep::NeedMore;
    // Up to 512 blocks of about 64 KiB each; the loop stops at the first step that is not
    // NeedMore.
    for (int i = 0; i < 512 && step == ParseStep::NeedMore; ++i) {
        std::string_view piece(block.constData(), size_t(block.size()));
        step = parser.parse(piece, element);
    }
    if (skipped) {
        // Skipped content keeps being taken and discarded with NeedMore. Only finish reports that
        // the element never ended.
        QCOMPARE(step, ParseStep::NeedMore);
        QCOMPARE(parser.finish(element), ParseStep::Error); // it never ended
        QVERIFY2(parser.error().find("stream ended inside") != std::string::npos, parser.error().c_str());
    } else {
        QCOMPARE(step, ParseStep::Error);
        // The error must come within 128 KiB past the 256 KiB tag limit, that is before 384 KiB
        // were taken, not after 32 MiB.
        QVERIFY2(parser.bytesTaken() < limits.maxTagBytes + 128 * 1024, qPrintable(QString::number(parser.bytesTaken())));
    }
}

QTEST_APPLESS_MAIN(tst_XmlStreamParser)
#include "tst_XmlStreamParser.moc"
