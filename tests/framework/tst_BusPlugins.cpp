// tst_BusPlugins.cpp: the internal interfaces through which subprocess drivers, remote
// mirrors and TCP connections plug into the bus (DeviceSource, ClientSink, Bus), and
// the pieces they rely on: partial updates, BLOB-mode aggregation, interest filters,
// local-only routing, UTF-8 field cuts and constant-time token checks.
#include "Bus.h"
#include "FakeMainThread.h"
#include "RecordingClient.h"
#include "TestDevice.h"
#include "Locking.h"
#include "Snapshot.h"
#include "Text.h"
#include "Token.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <cstring>
#include <mutex>

using namespace testsupport;
using namespace ostrax::core;

namespace {

// Builds a read-write snapshot whose label equals its name, with one item per pair. Number items
// get format %g, a maximum of 100, and both value and target set to the pair's value. Switch items
// are on for any nonzero value. Text items hold the value truncated to an integer and printed.
// Other types, such as BLOB, get only a name and label.
std::shared_ptr<Snapshot> snapshot(const std::string &device, const std::string &name, ostrax_property_type type,
                                   std::vector<std::pair<const char *, double>> items)
{
    auto made = std::make_shared<Snapshot>();
    made->device = device;
    made->name = name;
    made->label = name;
    made->type = type;
    made->perm = OSTRAX_PERM_RW;
    // Item order follows the list, and later checks index items by that order, e.g. items[0] is
    // the first pair.
    for (auto [itemName, value] : items) {
        Item item;
        copyField(item.record.name, itemName);
        copyField(item.record.label, itemName);
        // Only the member matching the property type is filled; the record's other type members
        // are left as a default Item leaves them.
        if (type == OSTRAX_TYPE_NUMBER) {
            copyField(item.record.number.format, "%g");
            item.record.number.max = 100;
            item.record.number.value = value;
            item.record.number.target = value;
        } else if (type == OSTRAX_TYPE_SWITCH) {
            item.record.sw.value = value != 0;
        } else if (type == OSTRAX_TYPE_TEXT) {
            // The truncation is why a pair like {"B", 7} turns into the text "7".
            item.text = std::make_shared<const std::string>(std::to_string(int(value)));
        }
        made->items.push_back(item);
    }
    return made;
}

// A subprocess driver or remote mirror as the bus sees it.
class FakeSource : public DeviceSource
{
public:
    // Stores each change request with who asked, whether that client is remote, and whether any
    // lock was held during the call.
    void changeRequested(const SnapshotPtr &request, const ostrax_client &requester) override
    {
        std::lock_guard lock(m_mutex);
        // locksHeld() is read here, inside the bus's call, so the flag shows the locking state at
        // hand-over time.
        m_requests.push_back({request, requester.name, requester.is_remote, locksHeld() > 0});
    }
    // Logs each aggregated BLOB-mode change as "device|name|mode", with the mode's numeric value,
    // so a test can compare it as one string.
    void blobModeChanged(const std::string &device, const std::string &name, ostrax_blob_mode wanted) override
    {
        std::lock_guard lock(m_mutex);
        m_modes.push_back(device + "|" + name + "|" + std::to_string(wanted));
    }

    // One change request as the source received it, plus the locking state observed at that
    // moment.
    struct Request
    {
        SnapshotPtr request;
        std::string requester;
        bool remote;
        bool underBusLock;
    };
    // Returns a copy taken under the mutex, so callers can read it while the bus keeps posting
    // from other threads.
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Drains the log. Each call returns only the notifications since the previous call, so an
    // empty result means the last step changed nothing for the source.
    QStringList modes()
    {
        std::lock_guard lock(m_mutex);
        QStringList list;
        for (const std::string &mode : m_modes)
            list << QString::fromStdString(mode);
        m_modes.clear();
        return list;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<std::string> m_modes;
};

// A TCP connection as the bus sees it: records what it would write out.
class FakeSink : public ClientSink
{
public:
    // Keeps a copy of every event the bus would send over the connection.
    void post(const Event &event) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(event);
        // Starts true and is AND-ed on each post. It stays true only if every post so far happened
        // with a lock held, and it is also true when nothing was posted.
        m_postedUnderLock = m_postedUnderLock && locksHeld() > 0;
    }
    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // "D device.name" per event, for easy comparison.
    QStringList summary() const
    {
        QStringList list;
        for (const Event &event : events()) {
            // Indexed by the numeric event kind. Deletes get an extra "x", so a device-wide delete
            // with an empty property name prints as "Dx Focuser.".
            static const char *kinds = "DUDM";
            QString line = QString(QChar(kinds[int(event.kind)])) + (event.kind == ostrax::core::EventKind::Delete ? "x " : " ");
            line += QString::fromStdString(event.device);
            // Events without a property print the device name alone.
            if (event.property)
                line += "." + QString::fromStdString(event.property->name);
            list << line;
        }
        return list;
    }
    // Polls until at least count events have arrived, returning false if waitUntil gives up.
    bool waitForCount(size_t count) const
    {
        return waitUntil([&] { return events().size() >= count; });
    }
    bool postedUnderLock() const
    {
        std::lock_guard lock(m_mutex);
        return m_postedUnderLock;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    bool m_postedUnderLock = true;
};

// Shuts the library down when a test's scope ends, including when a failing QCOMPARE returns
// early. The next test then starts from an empty bus.
struct Finish
{
    ~Finish() { ostrax_shutdown(); }
};

// Returns the first recorded event with that property name, or a default-constructed Recorded if
// none matches.
Recorded only(const std::vector<Recorded> &seen, const std::string &name)
{
    for (const Recorded &s : seen) {
        if (s.name == name)
            return s;
    }
    return {};
}

} // namespace

// Each slot builds its own devices, sources and sinks on the Bus singleton. Shutdown between slots
// keeps device names and sinks from leaking into the next case.
class tst_BusPlugins : public QObject
{
    Q_OBJECT
private slots:
    // Runs after every slot, on top of each test's Finish, so a test that fails before creating
    // Finish still leaves the bus shut down.
    void cleanup() { ostrax_shutdown(); }

    void cutsUtf8AtSequenceBoundaries_data();
    void cutsUtf8AtSequenceBoundaries();
    void mergesPartialUpdates();
    void sourceDevicesReachInProcessClients();
    void changesForSourceDevicesReachTheirSource();
    void blobModesAreAggregatedForTheSource();
    void removedSourceDeviceIsDeletedEverywhere();
    void sinkGetsDefinitionsForItsInterestOnly();
    void sinkHearsOfChangedEnumerationAnswersOnly();
    void sinkBlobModesFilterItsEvents();
    void sinkChangesReachLocalDevicesOnly();
    void tokensCompareInConstantTime_data();
    void tokensCompareInConstantTime();
    void tokenGrantsWrite();
};

// Each row gives bytes, a byte budget and how many bytes may be kept without splitting a
// multi-byte sequence. Sequence lengths follow the standard UTF-8 lead-byte rules named in each
// row.
void tst_BusPlugins::cutsUtf8AtSequenceBoundaries_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<int>("kept");

    QTest::newRow("empty") << QByteArray() << 5 << 0;
    QTest::newRow("shorter") << QByteArray("abc") << 5 << 3;
    QTest::newRow("ascii cut") << QByteArray("abcdef") << 4 << 4;
    // Four bytes with a budget of 3 would end inside the two-byte sequence at offsets 2–3, so the
    // cut moves back to 2.
    QTest::newRow("before a 2-byte char") << QByteArray("ab\xC3\xA9") << 3 << 2;
    QTest::newRow("after a 2-byte char") << QByteArray("ab\xC3\xA9z") << 4 << 4;
    // The three-byte sequence starts at offset 1 and needs offsets 1–3, so a budget of 3 keeps
    // only the first byte.
    QTest::newRow("inside a 3-byte char") << QByteArray("a\xE2\x82\xAC") << 3 << 1;
    QTest::newRow("inside a 4-byte char, 3 of 4 kept") << QByteArray("a\xF0\x9F\x98\x80") << 4 << 1;
    // A lead byte that starts no valid sequence is taken as a single byte, so both bytes fit in a
    // budget of 2.
    QTest::newRow("lead byte 0xFF counts as one") << QByteArray("a\xFF\x80") << 2 << 2;
    // With no lead byte to back off to, the cut stays at the budget instead of dropping to zero.
    QTest::newRow("only continuation bytes") << QByteArray("\x80\x80\x80\x80\x80") << 3 << 3;
    QTest::newRow("zero room") << QByteArray("\xC3\xA9") << 0 << 0;
}

// Casts the length explicitly because QByteArray sizes are signed while the cut works on size_t.
void tst_BusPlugins::cutsUtf8AtSequenceBoundaries()
{
    QFETCH(QByteArray, text);
    QFETCH(int, maxBytes);
    QFETCH(int, kept);
    QCOMPARE(int(utf8PrefixLength(std::string_view(text.constData(), size_t(text.size())), size_t(maxBytes))),
             kept);
}

// A partial update names only some items and may leave out state, timeout or limits. The merge
// must keep what the definition already holds for anything left out.
void tst_BusPlugins::mergesPartialUpdates()
{
    auto defined = snapshot("Sim", "COORDS", OSTRAX_TYPE_NUMBER, {{"RA", 1}, {"DEC", 2}});
    defined->state = OSTRAX_STATE_OK;
    defined->timeout = 60;
    defined->timestamp = "2026-01-01T00:00:00";
    // DEC exists in the definition and UNKNOWN does not. The result keeps the definition's two
    // items, takes DEC = 5 and drops UNKNOWN.
    auto partial = snapshot("Sim", "COORDS", OSTRAX_TYPE_NUMBER, {{"DEC", 5}, {"UNKNOWN", 9}});
    partial->hasState = false;
    partial->hasTimeout = false;
    // hasLimits false means the zero max is ignored, so the merged DEC still has max 100.
    partial->items[0].hasLimits = false;
    partial->items[0].record.number.max = 0; // not sent: must not clobber the definition
    partial->timestamp = "2026-01-01T00:00:01";

    // RA stays 1 because the partial did not name it. State and timeout come from the definition
    // because hasState and hasTimeout are false. The timestamp comes from the partial.
    auto merged = mergeUpdate(*defined, *partial);
    QCOMPARE(merged->items.size(), size_t(2));
    QCOMPARE(merged->items[0].record.number.value, 1.0);
    QCOMPARE(merged->items[1].record.number.value, 5.0);
    QCOMPARE(merged->items[1].record.number.max, 100.0);
    QCOMPARE(merged->state, OSTRAX_STATE_OK);
    QCOMPARE(merged->timeout, 60.0);
    QCOMPARE(merged->timestamp, std::string("2026-01-01T00:00:01"));
    // A changed value counts as changed content, but the item names are the same, so the item set
    // still matches.
    QVERIFY(!sameContent(*defined, *merged));
    QVERIFY(sameItemSet(*defined, *merged));

    // A copy that differs only in timestamp must compare equal, so re-sent but unchanged data is
    // not treated as a change.
    auto same = std::make_shared<Snapshot>(*defined);
    same->timestamp = "2030-01-01T00:00:00";
    QVERIFY2(sameContent(*defined, *same), "timestamps alone do not make a change");

    // Text merges the same way: A keeps "1" from the definition and B takes "7" from the update.
    auto text = snapshot("Sim", "PORT", OSTRAX_TYPE_TEXT, {{"A", 1}, {"B", 2}});
    auto textUpdate = snapshot("Sim", "PORT", OSTRAX_TYPE_TEXT, {{"B", 7}});
    auto mergedText = mergeUpdate(*text, *textUpdate);
    QCOMPARE(*mergedText->items[0].text, std::string("1"));
    QCOMPARE(*mergedText->items[1].text, std::string("7"));
}

// Devices added by a source appear to in-process clients like any other device, carrying the
// version, remote flag and message given by the source.
void tst_BusPlugins::sourceDevicesReachInProcessClients()
{
    auto source = std::make_shared<FakeSource>();
    auto stranger = std::make_shared<FakeSource>();
    RecordingClient client;
    Finish finish;
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    Bus &bus = Bus::instance();
    // Only this first add passes a version, and ccd.deviceVersion below checks that it reaches the
    // client.
    QCOMPARE(bus.addDevice(source, "CCD Simulator", DeviceKind::Subprocess, false, OSTRAX_VERSION_INDI), OSTRAX_OK);
    // Names are unique on the bus: a second add under the same name fails even from the same
    // source.
    QCOMPARE(bus.addDevice(source, "CCD Simulator", DeviceKind::Subprocess, false), OSTRAX_ALREADY_EXISTS);
    QCOMPARE(bus.addDevice(source, "Mount @ rig", DeviceKind::Remote, true), OSTRAX_OK);

    QCOMPARE(bus.define(*source, snapshot("CCD Simulator", "TEMP", OSTRAX_TYPE_NUMBER, {{"T", 1}, {"SET", 2}}),
                        "defined"),
             OSTRAX_OK);
    // A device belongs to the source that added it, so a different source gets NOT_FOUND for that
    // name.
    QCOMPARE(bus.define(*stranger, snapshot("CCD Simulator", "X", OSTRAX_TYPE_NUMBER, {{"A", 1}})),
             OSTRAX_NOT_FOUND);
    QCOMPARE(bus.define(*source, snapshot("Mount @ rig", "COORDS", OSTRAX_TYPE_NUMBER, {{"RA", 3}})), OSTRAX_OK);
    // The wait is for COORDS, the last definition, before both recorded events are read.
    QVERIFY(client.waitFor(testsupport::EventKind::Define, {}, "COORDS"));

    Recorded ccd = only(client.events(), "TEMP");
    QCOMPARE(ccd.deviceVersion, uint32_t(OSTRAX_VERSION_INDI));
    QVERIFY(!ccd.deviceIsRemote);
    QCOMPARE(ccd.message, std::string("defined"));
    QVERIFY(only(client.events(), "COORDS").deviceIsRemote);

    // An INDI setNumberVector naming one item, without state.
    auto partial = snapshot("CCD Simulator", "TEMP", OSTRAX_TYPE_NUMBER, {{"T", -10}});
    // Without hasState the merge keeps the defined state, and SET keeps 2 because only T was
    // named.
    partial->hasState = false;
    QCOMPARE(bus.update(*source, partial), OSTRAX_OK);
    // Updates require the property to be defined first.
    QCOMPARE(bus.update(*source, snapshot("CCD Simulator", "NOPE", OSTRAX_TYPE_NUMBER, {{"T", 1}})),
             OSTRAX_NOT_FOUND);
    // An update whose type differs from the definition is rejected rather than merged.
    QCOMPARE(bus.update(*source, snapshot("CCD Simulator", "TEMP", OSTRAX_TYPE_SWITCH, {{"T", 1}})),
             OSTRAX_INVALID_ARGUMENT);
    QVERIFY(client.waitFor(testsupport::EventKind::Update, {}, "TEMP"));
    // The client's record and the bus cache both show the merged value.
    ostrax_property *record = client.record({}, "TEMP");
    QCOMPARE(record->items[0].number.value, -10.0);
    QCOMPARE(record->items[1].number.value, 2.0);
    QCOMPARE(bus.property("CCD Simulator", "TEMP")->items[0].record.number.value, -10.0);
    QCOMPARE(bus.deviceInfo("Mount @ rig")->kind, DeviceKind::Remote);
    // deviceNames() lists both the subprocess device and the remote one.
    QCOMPARE(bus.deviceNames(), (std::vector<std::string>{"CCD Simulator", "Mount @ rig"}));
}

// Client change calls are turned into Snapshot requests and handed to the owning source before the
// call returns.
void tst_BusPlugins::changesForSourceDevicesReachTheirSource()
{
    auto source = std::make_shared<FakeSource>();
    RecordingClient client("app");
    Finish finish;
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    Bus &bus = Bus::instance();
    QCOMPARE(bus.addDevice(source, "Telescope Simulator", DeviceKind::Subprocess, false), OSTRAX_OK);
    auto coords = snapshot("Telescope Simulator", "EQUATORIAL_EOD_COORD", OSTRAX_TYPE_NUMBER, {{"RA", 0}, {"DEC", 0}});
    coords->label = "Eq. Coordinates";
    QCOMPARE(bus.define(*source, coords), OSTRAX_OK);

    // Only DEC is named, so the request carries one item, not the full definition.
    const char *names[] = {"DEC"};
    double values[] = {-30.5};
    QCOMPARE(ostrax_change_number_property(client.client(), "Telescope Simulator", "EQUATORIAL_EOD_COORD", 1, names,
                                           values),
             OSTRAX_OK);
    bool on[] = {true};
    const char *connect[] = {"CONNECT"};
    QCOMPARE(ostrax_change_switch_property(client.client(), "Telescope Simulator", "CONNECTION", 1, connect, on),
             OSTRAX_OK);
    // No wait is needed: both requests are already recorded when the change calls return.
    std::vector<FakeSource::Request> requests = source->requests();
    QCOMPARE(requests.size(), size_t(2)); // handed over before the call returned
    const Snapshot &request = *requests[0].request;
    QCOMPARE(request.device, std::string("Telescope Simulator"));
    // The label comes from the bus's stored definition, not from the client call.
    QCOMPARE(request.label, std::string("Eq. Coordinates"));
    QCOMPARE(request.type, OSTRAX_TYPE_NUMBER);
    QCOMPARE(request.items.size(), size_t(1));
    QCOMPARE(request.items[0].name(), std::string_view("DEC"));
    QCOMPARE(request.items[0].record.number.value, -30.5);
    QCOMPARE(requests[0].requester, std::string("app"));
    QVERIFY(!requests[0].remote);
    QVERIFY2(requests[0].underBusLock, "sources are called under the bus lock, as documented");
    // CONNECTION was never defined, so the request's type comes from which change function was
    // called.
    QCOMPARE(requests[1].request->type, OSTRAX_TYPE_SWITCH); // undefined yet: the call's kind
}

// A source hears one combined BLOB mode per device or property across all in-process clients and
// sinks, and only when that combination changes.
void tst_BusPlugins::blobModesAreAggregatedForTheSource()
{
    auto source = std::make_shared<FakeSource>();
    auto sinkEnd = std::make_shared<FakeSink>();
    RecordingClient a("a"), b("b");
    Finish finish;
    Bus &bus = Bus::instance();
    QCOMPARE(bus.addDevice(source, "CCD", DeviceKind::Remote, true), OSTRAX_OK);
    QCOMPARE(bus.define(*source, snapshot("CCD", "CCD1", OSTRAX_TYPE_BLOB, {{"IMAGE", 0}})), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(a.client()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(b.client()), OSTRAX_OK);
    QVERIFY(a.waitFor(testsupport::EventKind::Define, {}, "CCD1"));
    QVERIFY(b.waitFor(testsupport::EventKind::Define, {}, "CCD1"));
    ostrax_property *recordA = a.record({}, "CCD1");
    ostrax_property *recordB = b.record({}, "CCD1");
    // modes() returns nothing before any client asks, so attaching clients alone sends no
    // notification.
    QCOMPARE(source->modes(), QStringList()); // NEVER until someone asks

    // The first client asking for BLOB values changes the combined mode, which gives one
    // notification.
    QCOMPARE(ostrax_enable_blob(a.client(), recordA, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QCOMPARE(source->modes(), QStringList({"CCD|CCD1|0"}));
    QCOMPARE(ostrax_enable_blob(b.client(), recordB, OSTRAX_BLOB_URL), OSTRAX_OK);
    // b switched to URL and a gave up values; the combination still wants values, so the source is
    // not told.
    QCOMPARE(ostrax_enable_blob(a.client(), recordA, OSTRAX_BLOB_NEVER), OSTRAX_OK);
    QCOMPARE(source->modes(), QStringList()); // b still wants values
    QCOMPARE(ostrax_enable_blob(b.client(), recordB, OSTRAX_BLOB_NEVER), OSTRAX_OK);
    // Once nobody wants values the combined mode changes back and the source is told again.
    QCOMPARE(source->modes(), QStringList({"CCD|CCD1|1"}));

    // A local-only sink (a TCP connection) never sees remote devices, so its wishes
    // for them do not count; a snooping one does.
    auto local = bus.attachSink(sinkEnd, {"127.0.0.1:5000", true});
    // The sink is attached with its second field true and its wish is ignored, as the comment
    // above explains.
    QCOMPARE(bus.setBlobMode(local, "CCD", "", OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QCOMPARE(source->modes(), QStringList());
    // Attached with the second field false, this sink's wish counts for remote devices.
    auto snooper = bus.attachSink(std::make_shared<FakeSink>(), {"indi_simulator_guide", false});
    QCOMPARE(bus.setBlobMode(snooper, "CCD", "", OSTRAX_BLOB_ALSO), OSTRAX_OK);
    // The device-wide wish covers CCD1 as well, whatever the in-process clients said.
    QCOMPARE(source->modes(), QStringList({"CCD||0", "CCD|CCD1|0"}));
    // a asking again adds no change because the device-wide wish already wants values.
    QCOMPARE(ostrax_enable_blob(a.client(), recordA, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QCOMPARE(source->modes(), QStringList());
    // Detaching the sink drops its device-wide wish, so only the device-level entry reverts; CCD1
    // stays wanted by a.
    bus.detachSink(snooper);
    QCOMPARE(source->modes(), QStringList({"CCD||1"}));
    // Detaching a client removes its wishes too, which returns CCD1 to the unwanted state.
    QCOMPARE(ostrax_detach_client(a.client()), OSTRAX_OK);
    QCOMPARE(source->modes(), QStringList({"CCD|CCD1|1"}));
}

// Removing a device deletes it for clients and sinks, passes on the source's message, and frees
// the name for reuse.
void tst_BusPlugins::removedSourceDeviceIsDeletedEverywhere()
{
    auto source = std::make_shared<FakeSource>();
    auto end = std::make_shared<FakeSink>();
    RecordingClient client;
    Finish finish;
    Bus &bus = Bus::instance();
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    // Subscribing to empty device and property names means everything the sink may see.
    auto sink = bus.attachSink(end, {"peer", true});
    bus.subscribe(sink, "", "");
    QCOMPARE(bus.addDevice(source, "Focuser", DeviceKind::Subprocess, false), OSTRAX_OK);
    QCOMPARE(bus.define(*source, snapshot("Focuser", "POS", OSTRAX_TYPE_NUMBER, {{"X", 1}})), OSTRAX_OK);
    // The message given here reaches clients on the device-wide delete.
    QCOMPARE(bus.removeDevice(*source, "Focuser", "driver exited"), OSTRAX_OK);
    QVERIFY(client.waitForDeviceWideDelete());
    QCOMPARE(client.events().back().message, std::string("driver exited"));
    // The sink gets the definition and then one device-wide delete, not one delete per property.
    QCOMPARE(end->summary(), QStringList({"D Focuser.POS", "Dx Focuser."}));
    // Once removed, the device no longer accepts updates from its former source.
    QCOMPARE(bus.update(*source, snapshot("Focuser", "POS", OSTRAX_TYPE_NUMBER, {{"X", 2}})), OSTRAX_NOT_FOUND);
    // The same name can be added again, as a restarted driver would do.
    QCOMPARE(bus.addDevice(source, "Focuser", DeviceKind::Subprocess, false), OSTRAX_OK); // restarted driver
}

// Sinks receive definitions only for what they subscribed to. Devices the bus holds answer from
// its cache, in-process devices are also asked to enumerate, and remote devices stay hidden from
// local-only sinks.
void tst_BusPlugins::sinkGetsDefinitionsForItsInterestOnly()
{
    auto source = std::make_shared<FakeSource>();
    auto end = std::make_shared<FakeSink>();
    TestDevice server("Server");
    ostrax_property *info = ostrax_init_text_property("Server", "INFO", "Main", "Info", OSTRAX_STATE_OK,
                                                      OSTRAX_PERM_RO, 1);
    ostrax_init_text_item(&info->items[0], "NAME", "Name", "%s", "OSTRAX");
    ostrax_property *drivers = ostrax_init_switch_property("Server", "DRIVERS", "Main", "Drivers", OSTRAX_STATE_OK,
                                                           OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY, 1);
    ostrax_init_switch_item(&drivers->items[0], "sim", "Simulator", false);
    server.properties = {info, drivers};
    std::mutex mutex;
    std::vector<std::string> enumerations;
    // Logs each enumeration request, then defines every property the request matches; a null
    // request matches all and is logged as "all".
    server.onEnumerate = [&](ostrax_client *client, ostrax_property *request) {
        {
            std::lock_guard lock(mutex);
            enumerations.push_back(std::string(client->name) + (client->is_remote ? " remote " : " local ")
                                   + (request ? std::string(request->device) + "." + request->name : "all"));
        }
        // Redefining identical properties leaves the cache unchanged, and the expected sink events
        // show no extra definitions from these answers.
        for (ostrax_property *p : {info, drivers}) {
            if (ostrax_property_match(p, request))
                ostrax_define_property(server.device(), p, nullptr);
        }
    };
    // Defines both properties at attach time, so the cache already holds them before any sink
    // subscribes.
    server.onAttach = [&] {
        ostrax_define_property(server.device(), info, nullptr);
        ostrax_define_property(server.device(), drivers, nullptr);
    };
    {
        // Finish sits in this inner block so shutdown happens before the properties are released
        // below.
        Finish finish;
        Bus &bus = Bus::instance();
        QCOMPARE(ostrax_attach_device(server.device()), OSTRAX_OK);
        QVERIFY(waitUntil([&] { return server.callCount("attached") == 1; }));
        QCOMPARE(bus.addDevice(source, "Sim", DeviceKind::Subprocess, false), OSTRAX_OK);
        QCOMPARE(bus.define(*source, snapshot("Sim", "A", OSTRAX_TYPE_NUMBER, {{"X", 1}})), OSTRAX_OK);
        QCOMPARE(bus.addDevice(source, "Far @ rig", DeviceKind::Remote, true), OSTRAX_OK);
        QCOMPARE(bus.define(*source, snapshot("Far @ rig", "B", OSTRAX_TYPE_NUMBER, {{"X", 1}})), OSTRAX_OK);

        // The sink's client is named after its attach info, as the next line checks.
        auto sink = bus.attachSink(end, {"127.0.0.1:5000", true});
        QCOMPARE(Bus::clientOf(*sink).name, "127.0.0.1:5000");
        // A narrow subscription triggers one enumeration limited to Server.INFO and delivers only
        // that definition.
        bus.subscribe(sink, "Server", "INFO");
        QVERIFY(waitUntil([&] { return server.callCount("enumerated") == 1; }));
        QCOMPARE(end->summary(), QStringList({"D Server.INFO"}));

        // The new subscription adds Server.DRIVERS and Sim.A, while Far @ rig stays hidden from
        // this sink.
        bus.subscribe(sink, "", ""); // everything local, never the mirrored device
        QVERIFY(waitUntil([&] { return server.callCount("enumerated") == 2; }));
        // The first INFO is from the narrow subscription; the rest come from the broader one.
        QCOMPARE(end->summary(), QStringList({"D Server.INFO", "D Server.INFO", "D Server.DRIVERS", "D Sim.A"}));
        {
            std::lock_guard lock(mutex);
            // The device sees the sink's client as remote in both requests, even though the sink
            // was attached with its second field true.
            QCOMPARE(enumerations, (std::vector<std::string>{"127.0.0.1:5000 remote Server.INFO",
                                                               "127.0.0.1:5000 remote all"}));
        }
        // Later traffic follows the interest.
        QCOMPARE(bus.update(*source, snapshot("Far @ rig", "B", OSTRAX_TYPE_NUMBER, {{"X", 2}})), OSTRAX_OK);
        // The Far @ rig update is not delivered to this sink, so five events means only the Sim.A
        // update was added.
        QCOMPARE(bus.update(*source, snapshot("Sim", "A", OSTRAX_TYPE_NUMBER, {{"X", 2}})), OSTRAX_OK);
        QCOMPARE(end->summary().last(), QString("U Sim.A"));
        QCOMPARE(end->summary().size(), 5);
        // Every post to the sink so far happened under a lock.
        QVERIFY(end->postedUnderLock());
    }
    // Released after shutdown, so the bus no longer handles these properties.
    ostrax_release_property(info);
    ostrax_release_property(drivers);
}

// A new subscriber first gets the cached definition. The device's enumeration answer is passed on
// only if it differs from the cache, and only to the sink that asked.
void tst_BusPlugins::sinkHearsOfChangedEnumerationAnswersOnly()
{
    auto first = std::make_shared<FakeSink>(), second = std::make_shared<FakeSink>();
    TestDevice server("Server");
    ostrax_property *drivers = ostrax_init_switch_property("Server", "DRIVERS", "Main", "Drivers", OSTRAX_STATE_OK,
                                                           OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY, 1);
    ostrax_init_switch_item(&drivers->items[0], "sim", "Simulator", false);
    server.properties = {drivers};
    server.onAttach = [&] { ostrax_define_property(server.device(), drivers, nullptr); };
    {
        Finish finish;
        Bus &bus = Bus::instance();
        QCOMPARE(ostrax_attach_device(server.device()), OSTRAX_OK);
        // The first sink's answer matches the cache, so it sees a single definition.
        auto one = bus.attachSink(first, {"one", true});
        bus.subscribe(one, "", "");
        QVERIFY(waitUntil([&] { return server.callCount("enumerated") == 1; }));
        QCOMPARE(first->summary(), QStringList({"D Server.DRIVERS"}));

        // The property changes locally without being published, so the cache still holds the old
        // value.
        ostrax_set_switch(drivers, &drivers->items[0], true); // changed, not yet published
        auto two = bus.attachSink(second, {"two", true});
        bus.subscribe(two, "", "");
        QVERIFY(waitUntil([&] { return server.callCount("enumerated") == 2; }));
        // The second sink gets the cached copy and then the differing answer.
        QCOMPARE(second->summary(), QStringList({"D Server.DRIVERS", "D Server.DRIVERS"}));
        QVERIFY(!second->events()[0].property->items[0].record.sw.value); // from the cache
        QVERIFY(second->events()[1].property->items[0].record.sw.value);  // the device's answer
        // The enumeration was requested for the second sink, so the first hears nothing new.
        QCOMPARE(first->summary(), QStringList({"D Server.DRIVERS"}));
    }
    // Released only after Finish has shut the bus down.
    ostrax_release_property(drivers);
}

// BLOB values reach a sink only after it asks for them. Device-wide "only" mode lets through just
// BLOB updates and deletes, and the cache never stores BLOB bytes.
void tst_BusPlugins::sinkBlobModesFilterItsEvents()
{
    auto source = std::make_shared<FakeSource>();
    auto end = std::make_shared<FakeSink>();
    Finish finish;
    Bus &bus = Bus::instance();
    QCOMPARE(bus.addDevice(source, "CCD", DeviceKind::Subprocess, false), OSTRAX_OK);
    QCOMPARE(bus.define(*source, snapshot("CCD", "CCD1", OSTRAX_TYPE_BLOB, {{"IMAGE", 0}})), OSTRAX_OK);
    QCOMPARE(bus.define(*source, snapshot("CCD", "TEMP", OSTRAX_TYPE_NUMBER, {{"T", 0}})), OSTRAX_OK);
    auto sink = bus.attachSink(end, {"peer", true});
    bus.subscribe(sink, "", "");

    // Each frame is 16 bytes filled with one value, so the last byte shows which frame arrived.
    auto frame = [&](uint8_t fill) {
        auto update = snapshot("CCD", "CCD1", OSTRAX_TYPE_BLOB, {{"IMAGE", 0}});
        auto bytes = Buffer::allocate(16);
        std::memset(bytes->data(), fill, 16);
        update->items[0].blob = bytes;
        copyField(update->items[0].record.blob.format, ".fits");
        return update;
    };
    QCOMPARE(bus.update(*source, frame(1)), OSTRAX_OK);
    QCOMPARE(bus.update(*source, snapshot("CCD", "TEMP", OSTRAX_TYPE_NUMBER, {{"T", 1}})), OSTRAX_OK);
    // frame(1) is missing because the sink had not asked for BLOBs; the TEMP update still arrives.
    QCOMPARE(end->summary(), QStringList({"D CCD.CCD1", "D CCD.TEMP", "U CCD.TEMP"}));
    QVERIFY2(!end->events()[0].property->items[0].blob, "definitions carry no BLOB value");

    // Asks for BLOB values on CCD1 only.
    QCOMPARE(bus.setBlobMode(sink, "CCD", "CCD1", OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QCOMPARE(bus.update(*source, frame(2)), OSTRAX_OK);
    QCOMPARE(end->summary().last(), QString("U CCD.CCD1"));
    QCOMPARE(end->events().back().property->items[0].blob->data()[15], uint8_t(2));
    // The delivered bytes are not kept in the cache.
    QCOMPARE(bus.property("CCD", "CCD1")->items[0].blob, std::shared_ptr<const Buffer>()); // not cached

    // "Only": BLOBs and deletes of that device, nothing else.
    QCOMPARE(bus.setBlobMode(sink, "CCD", "", OSTRAX_BLOB_ONLY), OSTRAX_OK);
    // In "only" mode the TEMP update and the device message are dropped, while the BLOB update and
    // the delete go through.
    QCOMPARE(bus.update(*source, snapshot("CCD", "TEMP", OSTRAX_TYPE_NUMBER, {{"T", 2}})), OSTRAX_OK);
    QCOMPARE(bus.update(*source, frame(3)), OSTRAX_OK);
    QCOMPARE(bus.message(*source, "CCD", "exposure done"), OSTRAX_OK);
    QCOMPARE(bus.remove(*source, "CCD", "TEMP"), OSTRAX_OK);
    // The first four events are the three from before plus frame(2)'s update.
    QCOMPARE(end->summary().mid(4), QStringList({"U CCD.CCD1", "Dx CCD.TEMP"}));
    // A mode value outside the defined ones is rejected.
    QCOMPARE(bus.setBlobMode(sink, "CCD", "", ostrax_blob_mode(9)), OSTRAX_INVALID_ARGUMENT);
}

// Changes from a sink reach in-process and subprocess devices, marked as coming from a remote
// client, but never remote mirrored devices.
void tst_BusPlugins::sinkChangesReachLocalDevicesOnly()
{
    auto source = std::make_shared<FakeSource>();
    TestDevice device("Dome");
    ostrax_property *shutter = ostrax_init_switch_property("Dome", "SHUTTER", "Main", "Shutter", OSTRAX_STATE_OK,
                                                           OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 2);
    ostrax_init_switch_item(&shutter->items[0], "OPEN", "Open", false);
    ostrax_init_switch_item(&shutter->items[1], "CLOSE", "Close", true);
    device.onAttach = [&] { ostrax_define_property(device.device(), shutter, nullptr); };
    std::mutex mutex;
    std::string seenBy;
    // Records the requester's name, remote flag and first item, which is checked after the
    // asynchronous call.
    device.onChange = [&](ostrax_client *client, ostrax_property *request) {
        std::lock_guard lock(mutex);
        seenBy = std::string(client->name) + (client->is_remote ? " remote " : " local ") + request->items[0].name;
    };
    {
        Finish finish;
        Bus &bus = Bus::instance();
        QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
        // Wait until the definition reaches the bus cache, since change checks the type against
        // it.
        QVERIFY(waitUntil([&] { return bus.property("Dome", "SHUTTER") != nullptr; }));
        QCOMPARE(bus.addDevice(source, "Mount @ rig", DeviceKind::Remote, true), OSTRAX_OK);
        QCOMPARE(bus.addDevice(source, "Guider", DeviceKind::Subprocess, false), OSTRAX_OK);
        // The sink is only sending changes here, so it is never subscribed.
        auto sink = bus.attachSink(std::make_shared<FakeSink>(), {"10.0.0.2:40000", true});

        auto open = snapshot("Dome", "SHUTTER", OSTRAX_TYPE_SWITCH, {{"OPEN", 1}});
        // Delivery to the in-process device happens later, hence the wait on its call count.
        QCOMPARE(bus.change(sink, open), OSTRAX_OK);
        QVERIFY(waitUntil([&] { return device.callCount("changed") == 1; }));
        {
            std::lock_guard lock(mutex);
            QCOMPARE(seenBy, std::string("10.0.0.2:40000 remote OPEN"));
        }
        // The requested type must match the cached definition.
        QCOMPARE(bus.change(sink, snapshot("Dome", "SHUTTER", OSTRAX_TYPE_NUMBER, {{"OPEN", 1}})),
                 OSTRAX_INVALID_ARGUMENT);
        // Mirrored remote devices refuse changes from sinks, the same as an unknown device.
        QCOMPARE(bus.change(sink, snapshot("Mount @ rig", "PARK", OSTRAX_TYPE_SWITCH, {{"PARK", 1}})),
                 OSTRAX_NOT_FOUND);
        QCOMPARE(bus.change(sink, snapshot("Nowhere", "X", OSTRAX_TYPE_SWITCH, {{"X", 1}})), OSTRAX_NOT_FOUND);
        // Accepted for a subprocess device even though GUIDE was never defined, and forwarded to
        // its source.
        QCOMPARE(bus.change(sink, snapshot("Guider", "GUIDE", OSTRAX_TYPE_SWITCH, {{"START", 1}})), OSTRAX_OK);
        // Only the Guider request reached the source; the Mount change was refused before
        // hand-over.
        QCOMPARE(source->requests().size(), size_t(1));
        QCOMPARE(source->requests()[0].requester, std::string("10.0.0.2:40000"));
        QVERIFY(source->requests()[0].remote);
    }
    ostrax_release_property(shutter);
}

// Tokens are plain decimal text that must parse exactly to the expected 64-bit value.
void tst_BusPlugins::tokensCompareInConstantTime_data()
{
    QTest::addColumn<QByteArray>("presented");
    QTest::addColumn<quint64>("expected");
    QTest::addColumn<bool>("matches");

    QTest::newRow("equal") << QByteArray("123456789") << quint64(123456789) << true;
    // The largest 64-bit value still parses and matches.
    QTest::newRow("largest") << QByteArray("18446744073709551615") << quint64(~0ull) << true;
    QTest::newRow("differs in the last digit") << QByteArray("123456788") << quint64(123456789) << false;
    // One more than the 64-bit maximum overflows and fails instead of wrapping round to 0.
    QTest::newRow("overflow") << QByteArray("18446744073709551616") << quint64(0) << false;
    QTest::newRow("trailing blank") << QByteArray("42 ") << quint64(42) << false;
    QTest::newRow("sign") << QByteArray("-42") << quint64(42) << false;
    // Empty text fails instead of being read as zero.
    QTest::newRow("empty against 0") << QByteArray() << quint64(0) << false;
    QTest::newRow("hex is not decimal") << QByteArray("0x2A") << quint64(42) << false;
}

// Only the result is checked; the test does not measure timing.
void tst_BusPlugins::tokensCompareInConstantTime()
{
    QFETCH(QByteArray, presented);
    QFETCH(quint64, expected);
    QFETCH(bool, matches);
    QCOMPARE(tokenTextMatches(std::string_view(presented.constData(), size_t(presented.size())), expected), matches);
}

// Checks token equality and the write-permission rules with and without a master token.
void tst_BusPlugins::tokenGrantsWrite()
{
    Finish finish;
    QVERIFY(tokensEqual(7, 7));
    // Tokens differing only in the top bit compare unequal, so all 64 bits take part.
    QVERIFY(!tokensEqual(7, 7 | (1ull << 63)));
    // With a master token of 0, a first argument equal to the second grants write, including 0
    // against 0.
    ostrax_set_master_token(0);
    QVERIFY2(ostrax::core::tokenGrantsWrite(0, 0), "no token set: the bus is open");
    QVERIFY(!ostrax::core::tokenGrantsWrite(0, 99));
    QVERIFY(ostrax::core::tokenGrantsWrite(99, 99));
    ostrax_set_master_token(1234);
    // Once a master token is set, 0 against 0 no longer grants, while the master grants against
    // any second value.
    QVERIFY(!ostrax::core::tokenGrantsWrite(0, 0));
    QVERIFY(ostrax::core::tokenGrantsWrite(1234, 0));
    QVERIFY(ostrax::core::tokenGrantsWrite(1234, 99));
    QVERIFY(ostrax::core::tokenGrantsWrite(99, 99));
    QVERIFY(!ostrax::core::tokenGrantsWrite(98, 99));
}

// Runs the slots without creating a Qt application object.
QTEST_APPLESS_MAIN(tst_BusPlugins)
#include "tst_BusPlugins.moc"
