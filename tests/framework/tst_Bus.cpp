// tst_Bus.cpp: the in-process bus through the C interface: the order clients see
// (attach, cached definitions, enumeration; define before update; per-property FIFO
// across threads), enumeration answers for the asker only, re-definitions, deletes,
// change routing onto the device's own thread with copied arguments, BLOB modes, the
// memory contract for live reads, and no deadlock when callbacks wait for a busy
// main thread that calls the framework itself.
#include "FakeMainThread.h"
#include "RecordingClient.h"
#include "TestDevice.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

using namespace testsupport;

namespace {

// Builds a read-write number record in group "Main", labelled with its own name. Each item's name
// doubles as its label, with format "%g", range ±1e9, step 0 and the given start value. The caller
// owns the record and releases it, usually through Finish.
ostrax_property *numbers(const char *device, const char *name, std::vector<const char *> items, double value = 0)
{
    ostrax_property *p = ostrax_init_number_property(device, name, "Main", name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                                     int32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        ostrax_init_number_item(&p->items[i], items[i], items[i], "%g", -1e9, 1e9, 0, value);
    return p;
}

// Text counterpart of numbers(): every item gets the same value and the format "%s".
ostrax_property *texts(const char *device, const char *name, std::vector<const char *> items, const char *value)
{
    ostrax_property *p = ostrax_init_text_property(device, name, "Main", name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                                   int32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        ostrax_init_text_item(&p->items[i], items[i], items[i], "%s", value);
    return p;
}

// Read-only BLOB record whose items start without a value. Tests set one with
// ostrax_set_blob_value before publishing.
ostrax_property *blobs(const char *device, const char *name, std::vector<const char *> items)
{
    ostrax_property *p = ostrax_init_blob_property(device, name, "Main", name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RO,
                                                   int32_t(items.size()));
    for (size_t i = 0; i < items.size(); ++i)
        ostrax_init_blob_item(&p->items[i], items[i], items[i]);
    return p;
}

// Releases records and shuts the framework down when a test ends, also on a failed
// check, after stopping whatever the test still runs.
struct Finish
{
    // Released only after ostrax_shutdown, since framework threads may read a device's record
    // until then.
    std::vector<ostrax_property *> records;
    // Runs before shutdown, so helper threads of a test stop calling the framework before it goes
    // away.
    std::function<void()> stop;
    ~Finish()
    {
        if (stop)
            stop();
        ostrax_shutdown(); // waits for executors and delivery threads before locals go
        for (ostrax_property *p : records)
            ostrax_release_property(p);
    }
};

// Picks events by kind and name in their recorded order. An empty name selects device-wide
// deletes, whose name is "".
std::vector<Recorded> only(const std::vector<Recorded> &all, EventKind kind, const std::string &name)
{
    std::vector<Recorded> picked;
    for (const Recorded &s : all) {
        if (s.kind == kind && s.name == name)
            picked.push_back(s);
    }
    return picked;
}

// Atomic because framework threads load it inside the log handler while the test sets and clears
// it.
std::atomic<FakeMainThread *> g_main{nullptr};

// A log handler that, like the application's, may wait for the main thread.
void logOnMain(const char *)
{
    // Blocks the calling framework thread until the fake main thread has run an empty task. Any
    // framework thread that logs while the main thread waits on the framework would therefore
    // stall.
    if (FakeMainThread *main = g_main.load())
        main->runSync([] {});
}

// Framework threads read the handler while tests swap it.
void setLogHandler(ostrax_log_handler handler)
{
    // Stored atomically because logging threads read the global handler while a test changes it; a
    // plain assignment would race.
    __atomic_store_n(&ostrax_log_message_handler, handler, __ATOMIC_RELEASE);
}

} // namespace

class tst_Bus : public QObject
{
    Q_OBJECT
private slots:
    // Every test starts its own framework. cleanup runs even after a failed check, and by then
    // Finish has normally shut the framework down already.
    void init() { QCOMPARE(ostrax_start(), OSTRAX_OK); }
    void cleanup() { ostrax_shutdown(); }

    void attachReplaysCachedDefinitionsThenEnumerates();
    void deviceCallbacksRunOnTheDevicesOwnThread();
    void updatesKeepOrderPerPropertyAcrossThreads();
    void enumerationAnswersGoToTheAskerOnly();
    void redefinitionKeepsOrReplacesTheRecord();
    void deletesByNameAndDeviceWide();
    void changeRequestsAreCopiedAndRouted();
    void changeRequestsAreChecked();
    void blobValuesOnlyAfterEnablingThem();
    void detachingADeviceDeletesItsProperties();
    void deviceMayDetachItselfInsideItsCallback();
    void messagesCarryTheDeviceRecord();
    void liveReadsNeverSeeFreedValues();
    void deletedRecordStaysReadable();
    void mainThreadCallsNeverDeadlock();
};

void tst_Bus::attachReplaysCachedDefinitionsThenEnumerates()
{
    // device.properties is what TestDevice answers an enumeration with. Here it matches what
    // onAttach defines, so the answer brings nothing new.
    TestDevice device("Server");
    ostrax_property *info = texts("Server", "INFO", {"DEVICE_NAME"}, "OSTRAX");
    ostrax_property *drivers = numbers("Server", "DRIVERS", {"A"});
    device.properties = {info, drivers};
    // Like the application's own device: attach defines everything to everyone.
    device.onAttach = [&] {
        ostrax_define_property(device.device(), info, nullptr);
        ostrax_define_property(device.device(), drivers, nullptr);
    };
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {info, drivers};
    // Attaching runs onAttach on the device's thread. A second attach of the same device is
    // refused without a second attached call.
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_ALREADY_EXISTS);
    QVERIFY(waitUntil([&] { return device.callCount("attached") == 1; }));

    // A client attaching makes the bus ask the device to enumerate. Before that, the client gets
    // the Attach event and the cached definitions in define order.
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_ALREADY_EXISTS);
    QVERIFY(waitUntil([&] { return device.callCount("enumerate") == 1; }));
    QVERIFY(client.waitFor(EventKind::Define, {}, "DRIVERS"));

    std::vector<Recorded> seen = client.events();
    // Exactly Attach, INFO and DRIVERS. Any extra event would mean the enumeration answer was
    // forwarded again.
    QCOMPARE(seen.size(), size_t(3));
    QCOMPARE(seen[0].kind, EventKind::Attach);
    QCOMPARE(seen[1].name, std::string("INFO"));
    QCOMPARE(seen[1].texts, std::vector<std::string>{"OSTRAX"});
    QCOMPARE(seen[2].name, std::string("DRIVERS"));
    QCOMPARE(seen[1].device, std::string("Server"));
    QCOMPARE(seen[1].deviceVersion, uint32_t(OSTRAX_VERSION));
    QVERIFY(!seen[1].deviceIsRemote);
    // The enumeration answered with the same definitions: nothing new for the client.
    QVERIFY(waitUntil([&] { return device.callCount("enumerated") == 1; }));
    // Gives a late duplicate time to arrive before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(client.events().size(), size_t(3));
}

void tst_Bus::deviceCallbacksRunOnTheDevicesOwnThread()
{
    TestDevice slow("Slow"), quick("Quick");
    ostrax_property *rate = numbers("Slow", "RATE", {"X"});
    ostrax_property *speed = numbers("Quick", "SPEED", {"X"});
    std::atomic<bool> release{false};
    slow.onAttach = [&] { ostrax_define_property(slow.device(), rate, nullptr); };
    quick.onAttach = [&] { ostrax_define_property(quick.device(), speed, nullptr); };
    // A change that takes long (spawning a driver, say) holds up only its device.
    slow.onChange = [&](ostrax_client *, ostrax_property *) { waitUntil([&] { return release.load(); }, 10000ms); };
    // Copies the request into the device's own record and publishes it, so the client sees an
    // Update for SPEED.
    quick.onChange = [&](ostrax_client *, ostrax_property *request) {
        ostrax_property_copy_values(speed, request, false);
        ostrax_update_property(quick.device(), speed, nullptr);
    };
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {rate, speed};
    QCOMPARE(ostrax_attach_device(slow.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_device(quick.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "SPEED"));
    QVERIFY(client.waitFor(EventKind::Define, {}, "RATE"));

    const char *names[] = {"X"};
    double one[] = {1};
    // Both requests are accepted at once. RATE's callback then holds the Slow thread, while
    // SPEED's must still complete on its own thread.
    QCOMPARE(ostrax_change_number_property(client.client(), "Slow", "RATE", 1, names, one), OSTRAX_OK);
    QCOMPARE(ostrax_change_number_property(client.client(), "Quick", "SPEED", 1, names, one), OSTRAX_OK);
    QVERIFY2(client.waitFor(EventKind::Update, {}, "SPEED"), "a busy device must not hold up another");
    release = true;
    QVERIFY(waitUntil([&] { return slow.callCount("changed") == 1; }));

    // Each device's callbacks, attach and change alike, must all come from one thread. The two
    // threads must differ from each other and from the test thread, and client callbacks run off
    // the test thread too.
    std::set<std::thread::id> slowThreads, quickThreads;
    for (const auto &call : slow.calls())
        slowThreads.insert(call.second);
    for (const auto &call : quick.calls())
        quickThreads.insert(call.second);
    QCOMPARE(slowThreads.size(), size_t(1));
    QCOMPARE(quickThreads.size(), size_t(1));
    QVERIFY(*slowThreads.begin() != *quickThreads.begin());
    QVERIFY(*slowThreads.begin() != std::this_thread::get_id());
    QVERIFY(client.events().front().thread != std::this_thread::get_id());
}

void tst_Bus::updatesKeepOrderPerPropertyAcrossThreads()
{
    // 4 threads × 250 updates give 1000 updates plus one define, so 1001 SEQ events in all.
    constexpr int kThreads = 4, kUpdates = 250;
    TestDevice device("Counter");
    ostrax_property *defined = numbers("Counter", "SEQ", {"THREAD", "INDEX"}, -1);
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {defined};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Attach));

    // Each thread publishes from its own copy of the record, as several device threads
    // of one driver would; the first define races the updates on purpose.
    std::vector<std::thread> threads;
    // Lets the other threads wait until thread 0's define call has returned, so no update call
    // starts before the define call.
    std::atomic<bool> defined_{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Starts at 0, not at the -1 of the defined record, so each thread's first update is a
            // real change.
            ostrax_property *own = numbers("Counter", "SEQ", {"THREAD", "INDEX"});
            if (t == 0) {
                ostrax_define_property(device.device(), defined, nullptr);
                defined_ = true;
            }
            waitUntil([&] { return defined_.load(); });
            for (int i = 0; i < kUpdates; ++i) {
                own->items[0].number.value = t;
                own->items[1].number.value = i;
                ostrax_update_property(device.device(), own, nullptr);
            }
            ostrax_release_property(own);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Waits for all 1000 updates, not just the first.
    QVERIFY(client.waitFor(EventKind::Update, {}, "SEQ", kThreads * kUpdates));

    std::vector<Recorded> seen = client.events();
    std::vector<Recorded> seq;
    for (const Recorded &s : seen) {
        if (s.name == "SEQ")
            seq.push_back(s);
    }
    QCOMPARE(seq.front().kind, EventKind::Define);
    QCOMPARE(int(seq.size()), 1 + kThreads * kUpdates);
    std::map<int, int> last;
    // Threads may interleave freely, but each thread's indices must arrive as 0, 1, 2, … without
    // gaps or swaps. For example, after thread 2's index 5, its next update must carry 6, and a
    // thread's first update must carry 0.
    for (size_t i = 1; i < seq.size(); ++i) {
        QCOMPARE(seq[i].kind, EventKind::Update);
        QCOMPARE(seq[i].record, seq.front().record); // one record from define to delete
        int thread = int(seq[i].numbers[0]);
        int index = int(seq[i].numbers[1]);
        auto previous = last.find(thread);
        QVERIFY2(previous == last.end() ? index == 0 : index == previous->second + 1,
                 qPrintable(QString("thread %1: %2 after %3").arg(thread).arg(index).arg(
                     previous == last.end() ? -1 : previous->second)));
        last[thread] = index;
    }
    // Every thread must have been seen, or some publisher's updates were lost entirely.
    QCOMPARE(int(last.size()), kThreads);
}

void tst_Bus::enumerationAnswersGoToTheAskerOnly()
{
    TestDevice device("Server");
    // Defined with value 1, which becomes the cached definition every later client is first given.
    ostrax_property *drivers = numbers("Server", "DRIVERS", {"A"}, 1);
    ostrax_property *extra = numbers("Server", "EXTRA", {"A"}, 7);
    device.properties = {drivers};
    device.onAttach = [&] { ostrax_define_property(device.device(), drivers, nullptr); };
    RecordingClient first("first");
    RecordingClient second("second");
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {drivers, extra};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(first.client()), OSTRAX_OK);
    QVERIFY(first.waitFor(EventKind::Define, {}, "DRIVERS"));
    QVERIFY(waitUntil([&] { return device.callCount("enumerated") == 1; }));

    // The device's record moved on without an update; the next enumeration tells the
    // asking client, and a property it had never published, to everyone.
    drivers->items[0].number.value = 2;
    device.properties = {drivers, extra};
    QCOMPARE(ostrax_attach_client(second.client()), OSTRAX_OK);
    // The second client gets the cached define (value 1), then an Update to 2 from the enumeration
    // its attach triggered.
    QVERIFY(second.waitFor(EventKind::Update, {}, "DRIVERS"));
    QVERIFY(second.waitFor(EventKind::Define, {}, "EXTRA"));
    QVERIFY(first.waitFor(EventKind::Define, {}, "EXTRA"));

    std::vector<Recorded> seenBySecond = only(second.events(), EventKind::Define, "DRIVERS");
    QCOMPARE(seenBySecond.size(), size_t(1));
    QCOMPARE(seenBySecond[0].numbers, std::vector<double>{1}); // the cached definition first
    QCOMPARE(only(second.events(), EventKind::Update, "DRIVERS")[0].numbers, std::vector<double>{2});
    // The first client never asked, so it gets no update and its record keeps 1. Each client holds
    // its own record.
    QCOMPARE(first.count(EventKind::Update, {}, "DRIVERS"), size_t(0));
    QCOMPARE(first.record({}, "DRIVERS")->items[0].number.value, 1.0);
    QCOMPARE(second.record({}, "DRIVERS")->items[0].number.value, 2.0);
}

void tst_Bus::redefinitionKeepsOrReplacesTheRecord()
{
    TestDevice device("Ccd");
    // v1 and v2 have the same items but differ in label and value. v3 adds a third item.
    ostrax_property *v1 = numbers("Ccd", "ACTIVE_DEVICES", {"A", "B"}, 1);
    ostrax_property *v2 = numbers("Ccd", "ACTIVE_DEVICES", {"A", "B"}, 2);
    std::strcpy(v2->label, "Snooped devices");
    ostrax_property *v3 = numbers("Ccd", "ACTIVE_DEVICES", {"A", "B", "C"}, 3);
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {v1, v2, v3};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Attach));

    QCOMPARE(ostrax_define_property(device.device(), v1, nullptr), OSTRAX_OK);
    // A define identical to the last one is accepted but produces no event, so the count below
    // stays at one Define.
    QCOMPARE(ostrax_define_property(device.device(), v1, nullptr), OSTRAX_OK); // drivers send it twice
    // Same items with other attributes turns into one Update of the existing record, carrying the
    // formatted message and the new label in place.
    QCOMPARE(ostrax_define_property(device.device(), v2, "again %d", 2), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Update, {}, "ACTIVE_DEVICES"));
    ostrax_property *record = client.record({}, "ACTIVE_DEVICES");
    QCOMPARE(client.count(EventKind::Define, {}, "ACTIVE_DEVICES"), size_t(1));
    QCOMPARE(client.count(EventKind::Update, {}, "ACTIVE_DEVICES"), size_t(1));
    QCOMPARE(record->label, "Snooped devices");
    QCOMPARE(record->items[1].number.value, 2.0);
    QCOMPARE(client.events().back().message, std::string("again 2"));

    // A different item set cannot be patched in place. The client sees a Delete of the old record
    // and then a Define with a new record of 3 items.
    QCOMPARE(ostrax_define_property(device.device(), v3, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "ACTIVE_DEVICES", 2));
    std::vector<Recorded> seen = client.events();
    QCOMPARE(seen[seen.size() - 2].kind, EventKind::Delete);
    QCOMPARE(seen[seen.size() - 2].record, record);
    QCOMPARE(seen.back().count, 3);
    QVERIFY(seen.back().record != record);
}

void tst_Bus::deletesByNameAndDeviceWide()
{
    TestDevice device("Mount");
    ostrax_property *a = numbers("Mount", "A", {"X"});
    ostrax_property *b = texts("Mount", "B", {"X"}, "b");
    ostrax_property *c = numbers("Mount", "C", {"X"});
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {a, b, c};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    for (ostrax_property *p : {a, b, c})
        QCOMPARE(ostrax_define_property(device.device(), p, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "C"));

    // After the delete, the name is unknown, so deleting or updating it again returns NOT_FOUND
    // rather than OK.
    QCOMPARE(ostrax_delete_property(device.device(), a, "gone"), OSTRAX_OK);
    QCOMPARE(ostrax_delete_property(device.device(), a, nullptr), OSTRAX_NOT_FOUND);
    QCOMPARE(ostrax_update_property(device.device(), a, nullptr), OSTRAX_NOT_FOUND);
    QVERIFY(client.waitFor(EventKind::Delete, {}, "A"));
    QCOMPARE(only(client.events(), EventKind::Delete, "A")[0].message, std::string("gone"));

    // A null property deletes every remaining property of the device (B and C here) with a single
    // callback. Its type is NONE, its count 0, its name empty, and its record names the device.
    QCOMPARE(ostrax_delete_property(device.device(), nullptr, nullptr), OSTRAX_OK);
    QVERIFY(client.waitForDeviceWideDelete());
    std::vector<Recorded> wide = only(client.events(), EventKind::Delete, "");
    QCOMPARE(wide.size(), size_t(1)); // one callback for the whole device
    QCOMPARE(wide[0].type, int(OSTRAX_TYPE_NONE));
    QCOMPARE(wide[0].count, 0);
    QCOMPARE(wide[0].device, std::string("Mount"));
    QCOMPARE(std::string(wide[0].record->device), std::string("Mount"));
    // Nothing left: a second device-wide delete tells nobody about an empty device.
    QCOMPARE(ostrax_delete_property(device.device(), nullptr, nullptr), OSTRAX_OK);
    QTest::qWait(50);
    QCOMPARE(client.deviceWideDeletes(), size_t(1));
}

void tst_Bus::changeRequestsAreCopiedAndRouted()
{
    TestDevice device("Rig");
    ostrax_property *sw = ostrax_init_switch_property("Rig", "CONNECTION", "Main", "Connection", OSTRAX_STATE_IDLE,
                                                      OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 2);
    // ONE_OF_MANY with DISCONNECTED on. The request's rule shows up as 1 in the recorded text.
    ostrax_init_switch_item(&sw->items[0], "CONNECTED", "Connect", false);
    ostrax_init_switch_item(&sw->items[1], "DISCONNECTED", "Disconnect", true);
    ostrax_property *port = texts("Rig", "DEVICE_PORT", {"PORT"}, "/dev/ttyUSB0");
    ostrax_property *coords = numbers("Rig", "COORDS", {"RA", "DEC"});
    ostrax_property *upload = blobs("Rig", "UPLOAD", {"FILE"});
    std::mutex mutex;
    std::vector<std::string> requests;
    std::thread::id executor;
    device.onAttach = [&] {
        for (ostrax_property *p : {sw, port, coords, upload})
            ostrax_define_property(device.device(), p, nullptr);
    };
    // Formats every request as "client device.name type T rule R: item=value…", so the checks
    // below see exactly what reached the device. The type codes are 1 for text, 2 for number, 3
    // for switch and 5 for BLOB.
    device.onChange = [&](ostrax_client *client, ostrax_property *request) {
        std::string text = std::string(client->name) + " " + request->device + "." + request->name + " type "
                           + std::to_string(request->type) + " rule " + std::to_string(request->rule) + ":";
        for (int i = 0; i < request->count; ++i) {
            const ostrax_item &item = request->items[i];
            text += std::string(" ") + item.name + "=";
            switch (request->type) {
            case OSTRAX_TYPE_TEXT: text += item.text.value; break;
            // QByteArray::number uses the 'g' format with 6 digits, so 5.5 and -20.25 print as
            // written.
            case OSTRAX_TYPE_NUMBER: text += QByteArray::number(item.number.value).toStdString(); break;
            case OSTRAX_TYPE_SWITCH: text += item.sw.value ? "On" : "Off"; break;
            case OSTRAX_TYPE_BLOB:
                text += std::string(static_cast<const char *>(item.blob.value), item.blob.size) + "/"
                        + item.blob.format + "/" + item.blob.url;
                break;
            default: break;
            }
        }
        // The callback runs on the device thread while the test thread reads these after waiting,
        // so both sides take the mutex.
        std::lock_guard lock(mutex);
        requests.push_back(text);
        executor = std::this_thread::get_id();
    };
    RecordingClient client("app");
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {sw, port, coords, upload};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "UPLOAD"));

    {
        // Every buffer lives only for the call, as the application frees them at once.
        std::string on = "CONNECTED", off = "DISCONNECTED";
        // The nullptr name is skipped together with its value (the middle true). The device sees
        // two items, CONNECTED=On and DISCONNECTED=Off.
        const char *names[] = {on.c_str(), nullptr, off.c_str()};
        bool values[] = {true, true, false};
        QCOMPARE(ostrax_change_switch_property(client.client(), "Rig", "CONNECTION", 3, names, values), OSTRAX_OK);
        // The strings are overwritten right after each call. The device still sees the original
        // text only if the request was copied inside the call.
        on.assign(on.size(), 'x');
        off.assign(off.size(), 'x');

        std::string item = "PORT", value = "/dev/ttyACM1 100%";
        const char *textNames[] = {item.c_str()};
        const char *textValues[] = {value.c_str()};
        QCOMPARE(ostrax_change_text_property(client.client(), "Rig", "DEVICE_PORT", 1, textNames, textValues),
                 OSTRAX_OK);
        value.assign(value.size(), 'x');

        const char *numberNames[] = {"RA", "DEC"};
        double numberValues[] = {5.5, -20.25};
        QCOMPARE(ostrax_change_number_property(client.client(), "Rig", "COORDS", 2, numberNames, numberValues),
                 OSTRAX_OK);
        numberValues[0] = 0;

        std::string data = "SIMPLE", format = ".fits", url = "";
        // As with the switch, the nullptr entry drops out, and one FILE item reaches the device.
        // An empty URL arrives as an empty string.
        const char *blobNames[] = {"FILE", nullptr};
        void *blobData[] = {data.data(), nullptr};
        uint64_t sizes[] = {data.size(), 0};
        const char *formats[] = {format.c_str(), nullptr};
        const char *urls[] = {url.c_str(), nullptr};
        QCOMPARE(ostrax_change_blob_property(client.client(), "Rig", "UPLOAD", 2, blobNames, blobData, sizes,
                                             formats, urls),
                 OSTRAX_OK);
        data.assign(data.size(), 'x');

        // Zero items with null arrays is accepted and still reaches the device as an empty
        // request.
        QCOMPARE(ostrax_change_text_property(client.client(), "Rig", "DEVICE_PORT", 0, nullptr, nullptr), OSTRAX_OK);
        QCOMPARE(client.client()->last_result, OSTRAX_OK);
    }
    // Five calls, five callbacks, in the order sent.
    QVERIFY(waitUntil([&] { return device.callCount("changed") == 5; }));
    std::lock_guard lock(mutex);
    QCOMPARE(requests[0], std::string("app Rig.CONNECTION type 3 rule 1: CONNECTED=On DISCONNECTED=Off"));
    QCOMPARE(requests[1], std::string("app Rig.DEVICE_PORT type 1 rule 0: PORT=/dev/ttyACM1 100%"));
    QCOMPARE(requests[2], std::string("app Rig.COORDS type 2 rule 0: RA=5.5 DEC=-20.25"));
    QCOMPARE(requests[3], std::string("app Rig.UPLOAD type 5 rule 0: FILE=SIMPLE/.fits/"));
    QCOMPARE(requests[4], std::string("app Rig.DEVICE_PORT type 1 rule 0:"));
    // The requests ran on the device's executor, not the calling thread. That executor is the same
    // thread that ran attach.
    QVERIFY(executor != std::this_thread::get_id());
    QCOMPARE(device.calls().front().second, executor); // the thread that ran attach
}

void tst_Bus::changeRequestsAreChecked()
{
    TestDevice device("Rig");
    ostrax_property *coords = numbers("Rig", "COORDS", {"RA"});
    device.onAttach = [&] { ostrax_define_property(device.device(), coords, nullptr); };
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {coords};
    // The client is never attached here, yet its requests to a known device are accepted.
    // last_result repeats each call's return value.
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QVERIFY(waitUntil([&] { return device.callCount("attached") == 1; }));

    const char *names[] = {"RA"};
    double values[] = {1};
    bool on[] = {true};
    QCOMPARE(ostrax_change_number_property(client.client(), "Nowhere", "COORDS", 1, names, values), OSTRAX_NOT_FOUND);
    QCOMPARE(client.client()->last_result, OSTRAX_NOT_FOUND);
    // A negative count, null names, a null client or a null device name are refused before any
    // lookup.
    QCOMPARE(ostrax_change_number_property(client.client(), "Rig", "COORDS", -1, names, values),
             OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(client.client()->last_result, OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_change_number_property(client.client(), "Rig", "COORDS", 1, nullptr, values),
             OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_change_number_property(nullptr, "Rig", "COORDS", 1, names, values), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_change_number_property(client.client(), nullptr, "COORDS", 1, names, values),
             OSTRAX_INVALID_ARGUMENT);
    // A switch change for a number property is refused: the type must match a defined property.
    QCOMPARE(ostrax_change_switch_property(client.client(), "Rig", "COORDS", 1, names, on), OSTRAX_INVALID_ARGUMENT);
    // An undefined property of a known device still reaches the device.
    QCOMPARE(ostrax_change_switch_property(client.client(), "Rig", "LATER", 1, names, on), OSTRAX_OK);
    // Two requests reach the device, LATER and COORDS, hence the wait for two change callbacks.
    QCOMPARE(ostrax_change_number_property(client.client(), "Rig", "COORDS", 1, names, values), OSTRAX_OK);
    QCOMPARE(client.client()->last_result, OSTRAX_OK);
    QVERIFY(waitUntil([&] { return device.callCount("changed") == 2; }));
}

void tst_Bus::blobValuesOnlyAfterEnablingThem()
{
    TestDevice device("Camera");
    ostrax_property *frame = blobs("Camera", "CCD1", {"IMAGE"});
    ostrax_property *marker = numbers("Camera", "MARKER", {"N"});
    std::atomic<int> lastMode{-1};
    // Records the mode the device was told for CCD1. The test waits on it so the next frame is
    // published only after the device has seen the change.
    device.onEnableBlob = [&](ostrax_client *, ostrax_property *p, ostrax_blob_mode mode) {
        if (std::strcmp(p->name, "CCD1") == 0)
            lastMode = mode;
    };
    RecordingClient client;
    RecordingClient stranger;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {frame, marker};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(device.device(), frame, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(device.device(), marker, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "MARKER"));
    ostrax_property *record = client.record({}, "CCD1");
    // Definitions carry no BLOB bytes: the client's record starts with a null value.
    QCOMPARE(record->items[0].blob.value, static_cast<void *>(nullptr));

    // Publishes a frame of `size` copies of `fill`, then bumps MARKER. Delivery keeps order, so
    // once MARKER's update is seen, any CCD1 update published before it has been delivered too.
    auto publish = [&](char fill, size_t size) {
        // The bytes go out of scope when the lambda returns. The later check on the client's
        // record shows what reached the client did not depend on them.
        std::vector<char> bytes(size, fill);
        ostrax_set_blob_value(&frame->items[0], bytes.data(), bytes.size(), ".fits");
        frame->state = OSTRAX_STATE_OK;
        QCOMPARE(ostrax_update_property(device.device(), frame, nullptr), OSTRAX_OK);
        marker->items[0].number.value += 1;
        QCOMPARE(ostrax_update_property(device.device(), marker, nullptr), OSTRAX_OK);
    };
    // Never is the default: the update after the frame arrives, the frame does not.
    publish('a', 100);
    QVERIFY(client.waitFor(EventKind::Update, {}, "MARKER", 1));
    QCOMPARE(client.count(EventKind::Update, {}, "CCD1"), size_t(0));

    QCOMPARE(ostrax_enable_blob(client.client(), record, OSTRAX_BLOB_URL), OSTRAX_OK);
    QVERIFY(waitUntil([&] { return lastMode == OSTRAX_BLOB_URL; }));
    publish('b', 2000);
    QVERIFY(client.waitFor(EventKind::Update, {}, "CCD1", 1));
    // URL mode still delivers the bytes: the client's record holds all 2000, the last one being
    // 'b'.
    QCOMPARE(only(client.events(), EventKind::Update, "CCD1")[0].blobSizes, std::vector<uint64_t>{2000});
    QCOMPARE(static_cast<const char *>(record->items[0].blob.value)[1999], 'b');
    QCOMPARE(record->items[0].blob.format, ".fits");

    QCOMPARE(ostrax_enable_blob(client.client(), record, OSTRAX_BLOB_NEVER), OSTRAX_OK);
    publish('c', 10);
    // MARKER's third update shows the 'c' frame was published. CCD1 still has one update, so NEVER
    // stopped delivery again.
    QVERIFY(client.waitFor(EventKind::Update, {}, "MARKER", 3));
    QCOMPARE(client.count(EventKind::Update, {}, "CCD1"), size_t(1));

    ostrax_property *unknown = blobs("Camera", "CCD9", {"IMAGE"});
    finish.records.push_back(unknown);
    // An unknown property gives NOT_FOUND. A client that never attached, or an out-of-range mode,
    // gives INVALID_ARGUMENT.
    QCOMPARE(ostrax_enable_blob(client.client(), unknown, OSTRAX_BLOB_ALSO), OSTRAX_NOT_FOUND);
    QCOMPARE(ostrax_enable_blob(stranger.client(), record, OSTRAX_BLOB_ALSO), OSTRAX_INVALID_ARGUMENT);
    QCOMPARE(ostrax_enable_blob(client.client(), record, ostrax_blob_mode(7)), OSTRAX_INVALID_ARGUMENT);
}

void tst_Bus::detachingADeviceDeletesItsProperties()
{
    // Held by unique_ptr so the device object can be destroyed right after detach, while the test
    // goes on.
    auto device = std::make_unique<TestDevice>("Focuser");
    TestDevice again("Focuser");
    ostrax_property *position = numbers("Focuser", "POSITION", {"STEPS"});
    device->onAttach = [&] { ostrax_define_property(device->device(), position, nullptr); };
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {position};
    QCOMPARE(ostrax_attach_device(device->device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "POSITION"));

    // ostrax_detach_device returns only after the device's detach callback has run. That callback
    // runs on the same thread as its attach, and the context is cleared to null.
    QCOMPARE(ostrax_detach_device(device->device()), OSTRAX_OK);
    // Detach has finished: the device's record may be freed at once, as a driver does.
    QCOMPARE(device->callCount("detach"), size_t(1));
    QCOMPARE(device->device()->context, static_cast<void *>(nullptr));
    std::thread::id executor = device->calls().front().second;
    QCOMPARE(device->calls().back().second, executor);
    // After detach the device is unknown, both for a second detach and for defining through it.
    QCOMPARE(ostrax_detach_device(device->device()), OSTRAX_NOT_FOUND);
    QCOMPARE(ostrax_define_property(device->device(), position, nullptr), OSTRAX_NOT_FOUND);
    device.reset();
    // The client learns of the detach through one device-wide delete.
    QVERIFY(client.waitForDeviceWideDelete());

    // The name is free again.
    again.onAttach = [&] { ostrax_define_property(again.device(), position, nullptr); };
    QCOMPARE(ostrax_attach_device(again.device()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "POSITION", 2));
}

void tst_Bus::deviceMayDetachItselfInsideItsCallback()
{
    TestDevice device("Driver");
    ostrax_property *power = ostrax_init_switch_property("Driver", "POWER", "Main", "Power", OSTRAX_STATE_OK,
                                                         OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY, 1);
    ostrax_init_switch_item(&power->items[0], "OFF", "Off", false);
    std::atomic<int> detachResult{-1};
    device.onAttach = [&] { ostrax_define_property(device.device(), power, nullptr); };
    std::atomic<bool> secondQueued{false};
    // Keeps the first request's callback busy until the second request has been queued, then
    // detaches from inside the callback.
    device.onChange = [&](ostrax_client *, ostrax_property *) {
        waitUntil([&] { return secondQueued.load(); });
        detachResult = ostrax_detach_device(device.device());
    };
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {power};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "POWER"));

    const char *names[] = {"OFF"};
    bool on[] = {true};
    QCOMPARE(ostrax_change_switch_property(client.client(), "Driver", "POWER", 1, names, on), OSTRAX_OK);
    // Accepted while the device is still attached; it sits in the device's queue behind the first
    // one.
    QCOMPARE(ostrax_change_switch_property(client.client(), "Driver", "POWER", 1, names, on), OSTRAX_OK);
    secondQueued = true;
    QVERIFY(waitUntil([&] { return detachResult.load() == OSTRAX_OK; }));
    // Once the detach inside the callback has succeeded, new requests find no device.
    QCOMPARE(ostrax_change_switch_property(client.client(), "Driver", "POWER", 1, names, on), OSTRAX_NOT_FOUND);
    QVERIFY(client.waitForDeviceWideDelete());
    // The queued second request found the device gone, so only one change callback ran.
    QCOMPARE(device.callCount("change"), size_t(1)); // the queued second request found it gone
    QCOMPARE(device.callCount("detach"), size_t(1));
}

void tst_Bus::messagesCarryTheDeviceRecord()
{
    TestDevice device("Guider Agent");
    // Set before attach; messages carry this version with the device information.
    device.device()->version = 0x107;
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    // The format is printf style, so %% prints a single percent sign. A null format is refused.
    QCOMPARE(ostrax_send_message(device.device(), "Guiding %s at %d%%", "FAILED", 100), OSTRAX_OK);
    QCOMPARE(ostrax_send_message(device.device(), nullptr), OSTRAX_INVALID_ARGUMENT);
    QVERIFY(client.waitFor(EventKind::Message));
    Recorded message = client.events().back();
    QCOMPARE(message.message, std::string("Guiding FAILED at 100%"));
    QCOMPARE(message.device, std::string("Guider Agent"));
    QCOMPARE(message.deviceVersion, uint32_t(0x107));
    QVERIFY(!message.deviceIsRemote);
    TestDevice stranger("Stranger");
    // A device that was never attached cannot send.
    QCOMPARE(ostrax_send_message(stranger.device(), "hello"), OSTRAX_NOT_FOUND);
}

void tst_Bus::liveReadsNeverSeeFreedValues()
{
    // The application reads its records on its main thread whenever it likes; here a
    // fake main thread reads every text and BLOB value in a loop while a device
    // replaces them as fast as it can. Under AddressSanitizer any read of a freed
    // buffer fails the run; torn or mixed values fail the checks below.
    constexpr size_t kTextLength = 300, kSmall = 4096, kLarge = 65536;
    TestDevice device("Camera");
    ostrax_property *status = texts("Camera", "STATUS", {"A", "B"}, "");
    ostrax_property *frame = blobs("Camera", "FRAME", {"SMALL", "LARGE"});
    RecordingClient client;
    std::atomic<ostrax_property *> statusRecord{nullptr}, frameRecord{nullptr};
    std::atomic<long> reads{0}, bad{0};

    // Every value is "<update>:" followed by 300 copies of one letter. A wrong length or a mixed
    // letter means the read saw a torn value.
    auto checkText = [&](const char *value) {
        if (!value || !*value)
            return; // as defined, before the first update
        size_t length = std::strlen(value);
        const char *colon = std::strchr(value, ':');
        if (!colon || length != size_t(colon - value) + 1 + kTextLength) {
            ++bad;
            return;
        }
        char fill = colon[1];
        for (size_t i = 0; i < kTextLength; ++i)
            bad += colon[1 + i] != fill;
    };
    // The pointer is loaded with acquire and the size separately. Sizes never change per item, so
    // any other size counts as bad. Every 97th byte and the last byte must equal the first, since
    // each update fills a buffer with one byte.
    auto checkBlob = [&](const ostrax_item &item, size_t expected) {
        auto *data = static_cast<const unsigned char *>(__atomic_load_n(&item.blob.value, __ATOMIC_ACQUIRE));
        uint64_t size = __atomic_load_n(&item.blob.size, __ATOMIC_RELAXED);
        if (!data)
            return;
        if (size != expected) {
            ++bad;
            return;
        }
        for (size_t i = 0; i < size; i += 97)
            bad += data[i] != data[0];
        bad += data[size - 1] != data[0];
    };
    // The lambda is the fake main thread's repeated body. `reads` counts its passes, so the final
    // check proves it ran more than 100 times during the run.
    FakeMainThread main([&] {
        if (ostrax_property *p = statusRecord.load()) {
            for (int i = 0; i < 2; ++i)
                checkText(ostrax_get_text_item_value(&p->items[i]));
        }
        if (ostrax_property *p = frameRecord.load()) {
            checkBlob(p->items[0], kSmall);
            checkBlob(p->items[1], kLarge);
        }
        ++reads;
    });
    // Client callbacks hop onto the fake main thread and wait there, as the application does, to
    // learn the client's record pointers.
    client.inside = [&](const Recorded &seen) {
        main.runSync([&] {
            if (seen.kind == EventKind::Define && seen.name == "STATUS")
                statusRecord = seen.record;
            if (seen.kind == EventKind::Define && seen.name == "FRAME")
                frameRecord = seen.record;
        });
    };
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {status, frame};
    // The fake main thread must stop reading records before shutdown frees them.
    finish.stop = [&] { main.stop(); };
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(device.device(), status, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(device.device(), frame, nullptr), OSTRAX_OK);
    QVERIFY(waitUntil([&] { return frameRecord.load() != nullptr; }));
    // Without enabling, frames would never reach the client (NEVER is the default), and the BLOB
    // reads would see only null.
    QCOMPARE(ostrax_enable_blob(client.client(), frameRecord.load(), OSTRAX_BLOB_ALSO), OSTRAX_OK);

    std::vector<unsigned char> small(kSmall), large(kLarge);
    std::string text;
    int updates = 0;
    auto deadline = std::chrono::steady_clock::now() + 1500ms;
    // Runs for at least 1.5 s and at least 200 updates, whichever ends later.
    while (std::chrono::steady_clock::now() < deadline || updates < 200) {
        // Letters cycle a to z. For update 3, the small BLOB is filled with byte 3 and the large
        // with byte 21 ((3 × 7) & 0xFF).
        char fill = char('a' + updates % 26);
        for (int i = 0; i < 2; ++i) {
            text = std::to_string(updates) + ":" + std::string(kTextLength, fill);
            ostrax_set_text_value(&status->items[i], "%s", text.c_str());
        }
        std::memset(small.data(), updates & 0xFF, small.size());
        std::memset(large.data(), (updates * 7) & 0xFF, large.size());
        ostrax_set_blob_value(&frame->items[0], small.data(), small.size(), ".raw");
        ostrax_set_blob_value(&frame->items[1], large.data(), large.size(), ".raw");
        QCOMPARE(ostrax_update_property(device.device(), status, nullptr), OSTRAX_OK);
        QCOMPARE(ostrax_update_property(device.device(), frame, nullptr), OSTRAX_OK);
        ++updates;
    }
    // Text updates may merge into newer ones while the client is far behind; BLOB
    // updates never do.
    const std::string last =
        std::to_string(updates - 1) + ":" + std::string(kTextLength, char('a' + (updates - 1) % 26));
    // Every published frame must arrive, so the FRAME update count equals `updates` exactly.
    QVERIFY(client.waitFor(EventKind::Update, {}, "FRAME", size_t(updates), 30000ms));
    // Text updates may merge, so only the last value is required. For example, with 1000 updates
    // the last is "999:" followed by 300 'l', since 999 mod 26 is 11.
    QVERIFY(waitUntil(
        [&] {
            const std::vector<Recorded> seen = only(client.events(), EventKind::Update, "STATUS");
            return !seen.empty() && seen.back().texts[1] == last;
        },
        30000ms));
    main.stop();
    QCOMPARE(bad.load(), 0L);
    QVERIFY2(reads.load() > 100, qPrintable(QString::number(reads.load())));
    // Updates rewrite the same client record rather than replacing it, so the pointer taken at
    // define time stays current.
    QVERIFY(statusRecord.load() == client.record({}, "STATUS")); // one record throughout
    QCOMPARE(ostrax_get_text_item_value(&statusRecord.load()->items[1]),
             (std::to_string(updates - 1) + ":" + std::string(kTextLength, char('a' + (updates - 1) % 26))).c_str());
}

void tst_Bus::deletedRecordStaysReadable()
{
    TestDevice device("Dome");
    ostrax_property *shutter = texts("Dome", "SHUTTER", {"STATE"}, "half open");
    std::strcpy(shutter->label, "Shutter state");
    RecordingClient client;
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {shutter};
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(device.device(), shutter, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "SHUTTER"));
    ostrax_property *record = client.record({}, "SHUTTER");
    // The delete callback carries the very record the client got at define.
    QCOMPARE(ostrax_delete_property(device.device(), shutter, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Delete, {}, "SHUTTER"));
    QCOMPARE(only(client.events(), EventKind::Delete, "SHUTTER")[0].record, record);

    // Widgets may still read the label after they heard of the delete.
    QTest::qSleep(1000);
    QCOMPARE(record->label, "Shutter state");
    QCOMPARE(record->name, "SHUTTER");
    QCOMPARE(ostrax_get_text_item_value(&record->items[0]), "half open");
}

void tst_Bus::mainThreadCallsNeverDeadlock()
{
    // Callbacks and the log handler wait for a fake main thread, which at the same time
    // calls everything the application calls on its main thread. Any wait inside the
    // framework for a callback, or a callback made under a framework lock, stalls it.
    TestDevice device("Pump");
    ostrax_property *rate = numbers("Pump", "RATE", {"X"});
    ostrax_property *info = texts("Pump", "INFO", {"NAME"}, "pump");
    ostrax_property *frame = blobs("Pump", "FRAME", {"IMAGE"});
    // Held around define and update calls from both the device thread and the publisher. A
    // framework that called a device callback while such a call waited on it would stall here.
    std::mutex deviceMutex; // the device's own lock over its records
    device.onAttach = [&] {
        std::lock_guard lock(deviceMutex);
        for (ostrax_property *p : {rate, info, frame})
            ostrax_define_property(device.device(), p, nullptr);
    };
    device.onChange = [&](ostrax_client *, ostrax_property *request) {
        std::lock_guard lock(deviceMutex);
        ostrax_property_copy_values(rate, request, false);
        ostrax_trace_property("change", rate, false, true); // the log handler from a device thread
        ostrax_update_property(device.device(), rate, nullptr);
    };
    RecordingClient client("app"), second("second");
    std::atomic<long> iterations{0};
    std::atomic<ostrax_property *> rateRecord{nullptr}, frameRecord{nullptr};
    bool secondAttached = false;

    FakeMainThread main([&] {
        long i = iterations++;
        // Cycles through eight main-thread calls. Every one of them must return while device and
        // client callbacks are waiting for this thread.
        switch (i % 8) {
        case 0: {
            ostrax_log_level saved = ostrax_get_log_level();
            ostrax_set_log_level(OSTRAX_LOG_TRACE);
            if (ostrax_property *p = rateRecord.load())
                ostrax_trace_property(nullptr, p, true, true);
            ostrax_set_log_level(saved);
            break;
        }
        case 1:
            // Reads the token back at once. A mismatch sets `iterations` far below zero, so the
            // final check fails.
            ostrax_set_master_token(uint64_t(i));
            if (ostrax_get_master_token() != uint64_t(i))
                iterations = -1000000;
            break;
        case 2:
            if (ostrax_property *p = rateRecord.load())
                (void)ostrax_get_text_item_value(&p->items[0]);
            break;
        case 3: {
            const char *names[] = {"X"};
            double values[] = {double(i)};
            ostrax_change_number_property(client.client(), "Pump", "RATE", 1, names, values);
            break;
        }
        case 4:
            if (ostrax_property *p = frameRecord.load())
                ostrax_enable_blob(client.client(), p, (i / 8) % 2 ? OSTRAX_BLOB_ALSO : OSTRAX_BLOB_NEVER);
            break;
        case 5:
            // `secondAttached` is touched only by the fake main thread, so it needs no lock. The
            // second client is attached and detached on alternate cycles.
            if (secondAttached)
                ostrax_detach_client(second.client());
            else
                ostrax_attach_client(second.client());
            secondAttached = !secondAttached;
            break;
        case 6:
            // Alternates by cycle: i = 6 sets TRACE, i = 14 sets ERROR. Trace calls on device
            // threads then reach the blocking log handler only part of the time.
            ostrax_set_log_level(i % 16 == 6 ? OSTRAX_LOG_TRACE : OSTRAX_LOG_ERROR);
            break;
        default:
            (void)ostrax_get_log_level();
            break;
        }
    });
    // Installed only after the fake main thread exists. Finish clears the handler and g_main
    // before stopping that thread, because the handler waits on it.
    g_main = &main;
    setLogHandler(logOnMain);
    auto hop = [&](const Recorded &seen) {
        main.runSync([&] {
            if (seen.kind == EventKind::Define && seen.name == "RATE")
                rateRecord = seen.record;
            if (seen.kind == EventKind::Define && seen.name == "FRAME")
                frameRecord = seen.record;
        });
    };
    client.inside = hop;
    second.inside = hop;
    std::atomic<bool> publishing{true};
    std::thread publisher;
    // Joins only if started. It is safe to call both at the end of the test and again from Finish.
    auto stopPublisher = [&] {
        publishing = false;
        if (publisher.joinable())
            publisher.join();
    };
    Finish finish; // last local: shuts down before anything a framework thread may touch
    finish.records = {rate, info, frame};
    // Order matters: publishing stops first, then nothing may log into a main thread that is about
    // to stop.
    finish.stop = [&] {
        stopPublisher();
        setLogHandler(nullptr);
        g_main = nullptr;
        main.stop();
    };
    // The client attaches before the device, so the device's defines reach it live.
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_device(device.device()), OSTRAX_OK);

    // Publishes text and BLOB updates as fast as it can under the device lock. A message goes out
    // every 50 rounds, so Message events are certain.
    publisher = std::thread([&] {
        for (int n = 0; publishing; ++n) {
            std::lock_guard lock(deviceMutex);
            ostrax_set_text_value(&info->items[0], "pump %d", n);
            ostrax_update_property(device.device(), info, "tick %d", n);
            char bytes[64] = {};
            ostrax_set_blob_value(&frame->items[0], bytes, sizeof bytes, ".raw");
            ostrax_update_property(device.device(), frame, nullptr);
            if (n % 50 == 0)
                ostrax_send_message(device.device(), "message %d", n);
        }
    });

    // Progress on both sides, checked a few times over about two seconds.
    for (int round = 0; round < 4; ++round) {
        // Each round needs more than 20 new main-thread passes and more than 20 new deliveries
        // within 10 s each. The 400 ms pause between rounds spreads the checks over the run.
        long iterationsBefore = iterations.load();
        size_t updatesBefore = client.count(EventKind::Update);
        QVERIFY2(waitUntil([&] { return iterations.load() > iterationsBefore + 20; }, 10000ms),
                 "the main thread stalled");
        QVERIFY2(waitUntil([&] { return client.count(EventKind::Update) > updatesBefore + 20; }, 10000ms),
                 "delivery stalled");
        QTest::qSleep(400);
    }
    // Fails if any token read-back ever disagreed.
    QVERIFY(iterations.load() >= 0);
    stopPublisher();
    QVERIFY(client.count(EventKind::Update, {}, "RATE") > 0);
    QVERIFY(client.count(EventKind::Message) > 0);
}

// Runs the test class without creating a QApplication.
QTEST_APPLESS_MAIN(tst_Bus)
#include "tst_Bus.moc"
