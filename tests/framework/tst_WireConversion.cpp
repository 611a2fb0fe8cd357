// tst_WireConversion.cpp: the one conversion between wire elements and bus snapshots,
// and where the peers' policies must differ: number limits in updates and requests,
// and whether BLOB bytes are shared with the decoder or copied.
#include "Conversion.h"
#include "Text.h"
#include "XmlTestSupport.h"

#include <QtTest>

#include <cstdlib>

using namespace xmltest;
namespace core = ostrax::core;
namespace wire = ostrax::wire;

namespace {

// Maps a data-row policy name to a wire policy. Any name other than "client" or "driver",
// including "remote", falls back to the remote server policy, so a misspelled row name quietly
// tests the remote policy.
const wire::Policy &policyNamed(const QString &name)
{
    if (name == "client")
        return wire::kClientPolicy;
    if (name == "driver")
        return wire::kDriverPolicy;
    return wire::kRemoteServerPolicy;
}

// Expects the fixture to parse into exactly one element. Any other result aborts the whole run
// through qFatal instead of failing one row, because every test here builds on its fixtures.
Element parsedOne(const std::string &text)
{
    const Parsed parsed = parseAll(text);
    if (parsed.failed || parsed.elements.size() != 1)
        qFatal("fixture does not parse: %s", text.c_str());
    return parsed.elements.front();
}

// Builds the stored definition that partial updates are completed from, with min 1, max 10, step 1
// and value 2. It is always converted with the driver policy, whatever the row's policy.
std::shared_ptr<core::Snapshot> numberDefinition()
{
    const Element element = parsedOne(R"(<defNumberVector device="Mount" name="RATE" perm="rw">)"
                                      R"(<defNumber name="R" format="%g" min="1" max="10" step="1">2</defNumber>)"
                                      R"(</defNumberVector>)");
    return wire::definitionFromElement(element, "Mount", wire::kDriverPolicy);
}

// The bus's partial snapshot for an incoming element, as the policy's peer would send it.
std::shared_ptr<core::Snapshot> incoming(const QString &policy, const Element &element,
                                         const core::Snapshot *definition)
{
    // A new-vector element is a request and is converted without a definition. Every other element
    // is converted as an update against the definition, under the element's own device name and
    // with a null last argument.
    if (element.kind == ElementKind::NewVector)
        return wire::requestFromElement(element, policyNamed(policy));
    return wire::updateFromElement(element, element.device, definition, policyNamed(policy), nullptr);
}

} // namespace

// Qt runs each private slot as a test, and each _data slot feeds its rows to the slot of the same
// name without that suffix.
class tst_WireConversion : public QObject
{
    Q_OBJECT

private slots:
    void incomingNumberLimits_data();
    void incomingNumberLimits();
    void outgoingUpdateLimits_data();
    void outgoingUpdateLimits();
    void incomingBlobBytes_data();
    void incomingBlobBytes();
    void requestsWithEmptyBlobs_data();
    void requestsWithEmptyBlobs();
    void writesPropertyRecord();
};

// Each row gives the peer policy, the tag prefix (set or new), the limit attributes written on
// oneNumber and the expected limits. A driver update needs all three attributes, a remote update
// fills in missing ones from the definition, and a client request keeps values only.
void tst_WireConversion::incomingNumberLimits_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("limits");
    QTest::addColumn<bool>("hasLimits");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("step");

    const QString all = R"(min="0" max="20" step="2")";
    QTest::newRow("driver update, all three") << "driver" << "set" << all << true << 0.0 << 20.0 << 2.0;
    // With only min sent, the driver row expects hasLimits false and zero in all three limit
    // fields.
    QTest::newRow("driver update, min alone is ignored") << "driver" << "set" << R"(min="0")" << false << 0.0
                                                          << 0.0 << 0.0;
    QTest::newRow("driver update, none") << "driver" << "set" << "" << false << 0.0 << 0.0 << 0.0;
    QTest::newRow("remote update, all three") << "remote" << "set" << all << true << 0.0 << 20.0 << 2.0;
    // Here min 0 comes from the element, while max 10 and step 1 come from numberDefinition.
    QTest::newRow("remote update, min alone completed from the definition")
        << "remote" << "set" << R"(min="0")" << true << 0.0 << 10.0 << 1.0;
    QTest::newRow("remote update, none") << "remote" << "set" << "" << false << 0.0 << 0.0 << 0.0;
    QTest::newRow("driver request keeps all three") << "driver" << "new" << all << true << 0.0 << 20.0 << 2.0;
    QTest::newRow("client request takes values only") << "client" << "new" << all << false << 0.0 << 0.0 << 0.0;
}

void tst_WireConversion::incomingNumberLimits()
{
    QFETCH(QString, policy);
    QFETCH(QString, tag);
    QFETCH(QString, limits);
    QFETCH(bool, hasLimits);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, step);

    // %1 becomes set or new and %2 the row's limit attributes. The value 4 and timeout 5 are
    // fixed, so every row checks them too.
    const std::string text = QString(R"(<%1NumberVector device="Mount" name="RATE" timeout="5">)"
                                     R"(<oneNumber name="R" %2>4</oneNumber></%1NumberVector>)")
                                 .arg(tag, limits)
                                 .toStdString();
    const auto definition = numberDefinition();
    const auto snapshot = incoming(policy, parsedOne(text), definition.get());
    QVERIFY(snapshot);
    QCOMPARE(snapshot->items.size(), size_t(1));
    const core::Item &item = snapshot->items.front();
    // The value is taken under every policy, whatever happens to the limits.
    QCOMPARE(item.record.number.value, 4.0);
    QCOMPARE(item.hasLimits, hasLimits);
    QCOMPARE(item.record.number.min, min);
    QCOMPARE(item.record.number.max, max);
    QCOMPARE(item.record.number.step, step);
    // A client's timeout is not its to set; the peers' timeouts are taken when sent.
    QCOMPARE(snapshot->timeout, policy == "client" ? 0.0 : 5.0);
}

// Checks whether an outgoing number update writes the definition's max="10", which depends only on
// the receiving peer's policy.
void tst_WireConversion::outgoingUpdateLimits_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<bool>("limitsWritten");

    QTest::newRow("a client learns changed limits") << "client" << true;
    QTest::newRow("a driver gets values only") << "driver" << false;
}

void tst_WireConversion::outgoingUpdateLimits()
{
    QFETCH(QString, policy);
    QFETCH(bool, limitsWritten);

    // The event carries the whole definition snapshot as its property. The limits are therefore
    // available, and only the policy decides whether an update writes them.
    core::Event event;
    event.kind = core::EventKind::Update;
    event.device = "Mount";
    event.property = numberDefinition();
    Element element;
    QVERIFY(wire::elementFromEvent(event, element, policyNamed(policy)));
    const std::string text = elementText(element);
    QVERIFY2(text.find("<setNumberVector") != std::string::npos, text.c_str());
    QCOMPARE(text.find(R"(max="10")") != std::string::npos, limitsWritten);

    // Definitions carry the limits to every peer.
    event.kind = core::EventKind::Define;
    QVERIFY(wire::elementFromEvent(event, element, policyNamed(policy)));
    QVERIFY(elementText(element).find(R"(max="10")") != std::string::npos);
}

// The rows cover updates and requests from each side. Shared means the snapshot's buffer is the
// very buffer the parser decoded into.
void tst_WireConversion::incomingBlobBytes_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("shared");

    QTest::newRow("a driver's frame is shared with the decoder") << "driver" << "set" << true;
    QTest::newRow("a remote server's frame is copied") << "remote" << "set" << false;
    QTest::newRow("a driver's request is shared") << "driver" << "new" << true;
    QTest::newRow("a client's request is copied") << "client" << "new" << false;
}

void tst_WireConversion::incomingBlobBytes()
{
    QFETCH(QString, policy);
    QFETCH(QString, tag);
    QFETCH(bool, shared);

    const std::string text = QString(R"(<%1BLOBVector device="Camera" name="CCD1">)"
                                     R"(<oneBLOB name="FRAME" size="5" format=".raw" len="5">aGVsbG8=</oneBLOB>)"
                                     R"(</%1BLOBVector>)")
                                 .arg(tag)
                                 .toStdString();
    const Element element = parsedOne(text);
    // The parser must already hold the decoded payload in a buffer, since the identity check at
    // the end compares against that buffer's address.
    QVERIFY(element.items.front().blob);
    // No definition is passed, so BLOB conversion here works from the element alone.
    const auto snapshot = incoming(policy, element, nullptr);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->items.size(), size_t(1));
    const core::Item &item = snapshot->items.front();
    QVERIFY(item.blob);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(item.blob->data()), qsizetype(item.blob->size())),
             QByteArray("hello"));
    QCOMPARE(item.record.blob.size, uint64_t(5));
    QCOMPARE(core::fieldText(item.record.blob.format), std::string_view(".raw"));
    // Only pointer identity tells sharing from copying. Equal addresses mean the decoder's buffer
    // was adopted, and different ones mean a copy, which the content comparison above cannot show.
    QCOMPARE(item.blob->data() == element.items.front().blob.get(), shared);
}

// Rows compare how a request holding one item with bytes and one without is written: the driver
// row expects only the item with bytes, the remote row both.
void tst_WireConversion::requestsWithEmptyBlobs_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<int>("itemsWritten");

    QTest::newRow("a driver is asked for the items with bytes only") << "driver" << 1;
    QTest::newRow("a remote server is asked for every item named") << "remote" << 2;
}

void tst_WireConversion::requestsWithEmptyBlobs()
{
    QFETCH(QString, policy);
    QFETCH(int, itemsWritten);

    core::Snapshot request;
    request.device = "Camera";
    request.name = "UPLOAD";
    request.type = OSTRAX_TYPE_BLOB;
    static const unsigned char bytes[] = {1, 2, 3};
    // Only WITH gets a buffer. WITHOUT has a format but no bytes, which is the case the two
    // policies treat differently.
    for (const char *name : {"WITH", "WITHOUT"}) {
        core::Item item;
        core::copyField(item.record.name, name);
        core::copyField(item.record.blob.format, ".bin");
        if (std::string_view(name) == "WITH")
            item.blob = core::Buffer::copy(bytes, sizeof bytes);
        request.items.push_back(item);
    }
    // The device passed here, not request.device, becomes the element's device, as the following
    // check shows.
    const Element element = wire::elementFromRequest(request, "Camera @ remote", policyNamed(policy));
    QCOMPARE(element.kind, ElementKind::NewVector);
    QCOMPARE(element.device, std::string("Camera @ remote"));
    QCOMPARE(int(element.items.size()), itemsWritten);
    // WITH is pushed first, so the front item has length 3 whichever policy drops WITHOUT.
    QCOMPARE(element.items.front().blobLength, uint64_t(3));
    QCOMPARE(element.items.front().blob.get(), request.items.front().blob->data()); // shared, not copied
    for (const Item &item : element.items)
        QCOMPARE(item.format, std::string(".bin"));
}

// Fills a raw property record, converts it to a definition and an update element, writes both as
// text and parses them back to check the round trip.
void tst_WireConversion::writesPropertyRecord()
{
    // The record ends in an items array, so room for two items is allocated in the same block.
    const size_t bytes = sizeof(ostrax_property) + 2 * sizeof(ostrax_item);
    // calloc zeroes the block, so fields not set below, such as RA's min, DEC's max and both
    // steps, stay zero.
    auto *property = static_cast<ostrax_property *>(std::calloc(1, bytes));
    copyToField(property->device, "Mount");
    copyToField(property->name, "EQUATORIAL_COORDINATES");
    copyToField(property->label, "Coordinates");
    copyToField(property->group, "Main");
    copyToField(property->timestamp, "2026-12-14T14:04:45");
    property->type = OSTRAX_TYPE_NUMBER;
    property->state = OSTRAX_STATE_OK;
    property->perm = OSTRAX_PERM_RW;
    property->timeout = 60;
    property->count = 2;
    copyToField(property->items[0].name, "RA");
    copyToField(property->items[0].label, "RA");
    copyToField(property->items[0].number.format, "%010.6m");
    property->items[0].number.max = 24;
    property->items[0].number.value = 5.5;
    copyToField(property->items[1].name, "DEC");
    copyToField(property->items[1].label, "Dec");
    property->items[1].number.min = -90;
    property->items[1].number.value = -20.5;

    // Both elements are built before the record is freed two lines below, and they are read after
    // that free.
    const Element definition = wire::elementFromRecord(ElementKind::DefVector, *property);
    const Element update = wire::elementFromRecord(ElementKind::SetVector, *property);
    std::free(property);
    // Joining the two texts also checks that the parser reads two consecutive top-level elements
    // from one stream.
    const Parsed parsed = parseAll(elementText(definition) + elementText(update));
    QVERIFY2(!parsed.failed, parsed.error.c_str());
    QCOMPARE(parsed.elements.size(), size_t(2));
    // describe compares the whole parsed definition with the element it was written from.
    QCOMPARE(describe(parsed.elements[0]), describe(definition));
    QCOMPARE(parsed.elements[0].items[0].format, "%010.6m");
    QCOMPARE(parsed.elements[1].items[1].number, -20.5);
    // DEC's min was set to -90 in the record, yet the parsed update has no min, because update
    // elements omit limits.
    QCOMPARE(parsed.elements[1].items[1].min, std::optional<double>()); // updates carry no limits
}

// QTEST_APPLESS_MAIN runs the tests without creating an application object. The moc include
// supplies the meta-object code for the QObject class defined in this .cpp.
QTEST_APPLESS_MAIN(tst_WireConversion)
#include "tst_WireConversion.moc"
