// tst_Delivery.cpp: delivery to an in-process client that falls behind. The client's
// callbacks are held at a gate while devices publish, so what waits in its queue is
// known exactly: below the far-behind mark every event is delivered; beyond it
// updates of one property merge into the newest, never across an event that keeps
// its place (definitions, deletions, messages, BLOB updates, updates with a message),
// and the queue stays bounded by the properties however long the flood. A client with
// a flush callback gets its property callbacks in batches, and nothing a batch
// replaced or retired is freed before its flush.
#include "FakeMainThread.h"
#include "LogCapture.h"
#include "RecordingClient.h"
#include "TestDevice.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace testsupport;

namespace {

// The mark from which a client counts as far behind (InProcessClient.h).
constexpr uint64_t kFarBehind = 1024;

ostrax_property *numbers(const char *device, const char *name, double value = 0)
{
    ostrax_property *p = ostrax_init_number_property(device, name, "Main", name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, 1);
    ostrax_init_number_item(&p->items[0], "X", "X", "%g", -1e9, 1e9, 0, value);
    return p;
}

// Holds the delivery thread inside a callback while it is closed.
class Gate
{
public:
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // The delivery thread, in a callback.
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_waiting = !m_open;
        m_changed.wait(lock, [this] { return m_open; });
        m_waiting = false;
        ++m_passed;
    }
    bool holding()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    // Callbacks that have gone through.
    size_t passed()
    {
        std::lock_guard lock(m_mutex);
        return m_passed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    bool m_waiting = false;
    size_t m_passed = 0;
};

// Waits until the delivery thread has gone through the gate for every event recorded so
// far: a waiter sees an event as soon as it is recorded, before the callback reaches the
// gate, and a gate closed in between would hold that callback instead of the next one.
bool waitThroughTheGate(const RecordingClient &client, Gate &gate)
{
    return waitUntil([&] { return gate.passed() == client.events().size(); });
}

struct Backlog
{
    uint64_t queued = 0, peak = 0, merged = 0;
};

Backlog backlogOf(const ostrax_client &client)
{
    Backlog b;
    if (ostrax_get_client_backlog(&client, &b.queued, &b.peak, &b.merged) != OSTRAX_OK)
        b.queued = b.peak = b.merged = UINT64_MAX;
    return b;
}

// Releases records and shuts the framework down when a test ends, also on a failed
// check; the gate opens first so the delivery thread can end.
struct Finish
{
    Gate *gate = nullptr;
    std::vector<ostrax_property *> records;
    ~Finish()
    {
        if (gate)
            gate->open();
        ostrax_shutdown();
        for (ostrax_property *p : records)
            ostrax_release_property(p);
    }
};

} // namespace

class tst_Delivery : public QObject
{
    Q_OBJECT
private slots:
    void init() { QCOMPARE(ostrax_start(), OSTRAX_OK); }
    void cleanup() { ostrax_shutdown(); }

    void mergesOnlyWhereNothingKeepsItsPlace_data();
    void mergesOnlyWhereNothingKeepsItsPlace();
    void floodStaysBoundedAndEndsExact();
    void batchesEndWithFlush();
};

void tst_Delivery::mergesOnlyWhereNothingKeepsItsPlace_data()
{
    // Steps, each published once the client is far behind: P=n updates P to n
    // ("+note" with a message), define=n (re)defines P with value n, delete deletes
    // P, wipe deletes the whole device, message is a message of P's device, other one
    // of another device, F=n a BLOB update of n bytes. The client's view of the same
    // in the same words, and how many updates merged.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("seen");
    QTest::addColumn<int>("merged");
    QTest::newRow("updates of one property merge into the newest") << "P=1 P=2 P=3" << "P=3" << 2;
    QTest::newRow("not across a message of the device") << "P=1 message P=2 P=3" << "P=1 message P=3" << 1;
    QTest::newRow("an update with a message is never merged")
        << "P=1 P=2+note P=3 P=4" << "P=1 P=2+note P=4" << 1;
    // A re-definition with the same items changes the record the client holds, which
    // it hears of as an update.
    QTest::newRow("not across a re-definition") << "P=1 define=10 P=2 P=3" << "P=1 P=10 P=3" << 1;
    QTest::newRow("not across a deletion") << "P=1 delete define=5 P=2 P=3" << "P=1 delete define=5 P=3" << 1;
    QTest::newRow("not across a device-wide deletion")
        << "P=1 wipe define=5 P=2 P=3" << "P=1 wipe define=5 P=3" << 1;
    QTest::newRow("another device's message is no barrier") << "P=1 other P=2 P=3" << "P=3 other" << 2;
    QTest::newRow("BLOB updates are never merged") << "F=1 F=2 F=3" << "F=1 F=2 F=3" << 0;
    QTest::newRow("another property's BLOB is no barrier") << "P=1 F=1 P=2" << "P=2 F=1" << 1;
}

void tst_Delivery::mergesOnlyWhereNothingKeepsItsPlace()
{
    QFETCH(QString, steps);
    QFETCH(QString, seen);
    QFETCH(int, merged);

    TestDevice mount("Mount"), other("Other");
    ostrax_property *p = numbers("Mount", "P");
    ostrax_property *filler = numbers("Mount", "FILLER");
    ostrax_property *frame = ostrax_init_blob_property("Mount", "F", "Main", "F", OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, 1);
    ostrax_init_blob_item(&frame->items[0], "DATA", "Data");
    RecordingClient client;
    Gate gate;
    client.inside = [&](const Recorded &) { gate.pass(); };
    Finish finish;
    finish.gate = &gate;
    finish.records = {p, filler, frame};
    QCOMPARE(ostrax_attach_device(mount.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_device(other.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    for (ostrax_property *record : {p, filler, frame})
        QCOMPARE(ostrax_define_property(mount.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "F"));
    QCOMPARE(ostrax_enable_blob(client.client(), client.record({}, "F"), OSTRAX_BLOB_ALSO), OSTRAX_OK);
    QVERIFY(waitThroughTheGate(client, gate));

    // The client stops in its next callback; then exactly the far-behind mark of
    // events queues up behind it.
    gate.close();
    QCOMPARE(ostrax_update_property(mount.device(), filler, nullptr), OSTRAX_OK);
    QVERIFY(waitUntil([&] { return gate.holding(); }));
    const size_t before = client.events().size();
    for (uint64_t i = 0; i < kFarBehind; ++i) {
        filler->items[0].number.value = double(i);
        QCOMPARE(ostrax_update_property(mount.device(), filler, nullptr), OSTRAX_OK);
    }
    QCOMPARE(backlogOf(*client.client()).queued, kFarBehind);

    std::vector<unsigned char> bytes(16, 0xab);
    for (const QString &step : steps.split(u' ')) {
        const QStringList parts = step.split(u'=');
        const double value = parts.size() > 1 ? parts[1].split(u'+')[0].toDouble() : 0;
        if (parts[0] == u"P") {
            p->items[0].number.value = value;
            QCOMPARE(ostrax_update_property(mount.device(), p, step.endsWith(u"+note") ? "note" : nullptr), OSTRAX_OK);
        } else if (parts[0] == u"define") {
            p->items[0].number.value = value;
            QCOMPARE(ostrax_define_property(mount.device(), p, nullptr), OSTRAX_OK);
        } else if (step == u"delete") {
            QCOMPARE(ostrax_delete_property(mount.device(), p, nullptr), OSTRAX_OK);
        } else if (step == u"wipe") {
            QCOMPARE(ostrax_delete_property(mount.device(), nullptr, nullptr), OSTRAX_OK);
        } else if (step == u"message") {
            QCOMPARE(ostrax_send_message(mount.device(), "message"), OSTRAX_OK);
        } else if (step == u"other") {
            QCOMPARE(ostrax_send_message(other.device(), "other"), OSTRAX_OK);
        } else if (parts[0] == u"F") {
            QCOMPARE(ostrax_set_blob_value(&frame->items[0], bytes.data(), uint64_t(value), ".bin"), OSTRAX_OK);
            QCOMPARE(ostrax_update_property(mount.device(), frame, nullptr), OSTRAX_OK);
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
    QCOMPARE(ostrax_send_message(other.device(), "end"), OSTRAX_OK);
    const Backlog queued = backlogOf(*client.client());
    QCOMPARE(queued.merged, uint64_t(merged));
    QCOMPARE(queued.queued, kFarBehind + uint64_t(steps.split(u' ').size() - merged) + 1);

    gate.open();
    QVERIFY(waitUntil([&] {
        const std::vector<Recorded> all = client.events();
        return !all.empty() && all.back().kind == EventKind::Message && all.back().message == "end";
    }));
    QStringList view;
    const std::vector<Recorded> all = client.events();
    for (size_t i = before; i + 1 < all.size(); ++i) {
        const Recorded &s = all[i];
        const QString number = s.numbers.empty() ? QString() : QString::number(s.numbers[0]);
        if (s.kind == EventKind::Update && s.name == "P")
            view << "P=" + number + (s.message.empty() ? QString() : "+" + QString::fromStdString(s.message));
        else if (s.kind == EventKind::Update && s.name == "F")
            view << "F=" + QString::number(s.blobSizes[0]);
        else if (s.kind == EventKind::Define && s.name == "P")
            view << "define=" + number;
        else if (s.kind == EventKind::Delete)
            view << (s.name.empty() ? "wipe" : s.name == "P" ? "delete" : "");
        else if (s.kind == EventKind::Message)
            view << QString::fromStdString(s.message);
    }
    view.removeAll(QString());
    QCOMPARE(view.join(u' '), seen);
    // Whatever merged, the client ends on the device's state.
    ostrax_property *record = client.record({}, "P");
    QVERIFY(record);
    QCOMPARE(record->items[0].number.value, p->items[0].number.value);
}

void tst_Delivery::floodStaysBoundedAndEndsExact()
{
    // Four devices of 50 properties each flood 1,000 updates per property from a
    // thread each while the client is held: 200,000 events wait in at most the mark
    // plus one per property. Once the flood is over (the client has kept up for a
    // moment) it is no longer behind: the next burst below the mark arrives
    // whole, however slowly it is read.
    constexpr int kDevices = 4, kProperties = 50, kRounds = 1000;
    LogCapture::install();
    ostrax_set_log_level(OSTRAX_LOG_DEBUG);
    std::vector<std::unique_ptr<TestDevice>> devices;
    std::vector<std::vector<ostrax_property *>> records(kDevices);
    RecordingClient client;
    Gate gate;
    std::atomic<bool> slow{false};
    client.inside = [&](const Recorded &) {
        gate.pass();
        if (slow)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    Finish finish;
    finish.gate = &gate;
    for (int d = 0; d < kDevices; ++d) {
        const std::string name = "Flood " + std::to_string(d);
        devices.push_back(std::make_unique<TestDevice>(name.c_str()));
        QCOMPARE(ostrax_attach_device(devices.back()->device()), OSTRAX_OK);
        for (int i = 0; i < kProperties; ++i) {
            records[size_t(d)].push_back(numbers(name.c_str(), ("P" + std::to_string(i)).c_str()));
            finish.records.push_back(records[size_t(d)].back());
        }
    }
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    for (int d = 0; d < kDevices; ++d) {
        for (ostrax_property *record : records[size_t(d)])
            QCOMPARE(ostrax_define_property(devices[size_t(d)]->device(), record, nullptr), OSTRAX_OK);
    }
    QVERIFY(client.waitFor(EventKind::Define, {}, {}, kDevices * kProperties));
    QVERIFY(waitThroughTheGate(client, gate));

    gate.close();
    QCOMPARE(ostrax_update_property(devices[0]->device(), records[0][0], nullptr), OSTRAX_OK);
    QVERIFY(waitUntil([&] { return gate.holding(); }));
    std::vector<std::thread> senders;
    for (int d = 0; d < kDevices; ++d) {
        senders.emplace_back([&, d] {
            for (int round = 1; round <= kRounds; ++round) {
                for (ostrax_property *record : records[size_t(d)]) {
                    record->items[0].number.value = round;
                    ostrax_update_property(devices[size_t(d)]->device(), record, nullptr);
                }
            }
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    const uint64_t bound = kFarBehind + kDevices * kProperties;
    const Backlog flooded = backlogOf(*client.client());
    QVERIFY2(flooded.peak <= bound, qPrintable(QStringLiteral("%1 events waited").arg(flooded.peak)));
    QCOMPARE(flooded.queued + flooded.merged, uint64_t(kDevices) * kProperties * kRounds);

    // Every property ends exactly on its last value, having never gone back.
    gate.open();
    std::map<std::string, double> last;
    bool wentBack = false;
    const auto lastValues = [&] {
        last.clear();
        for (const Recorded &s : client.events()) {
            if (s.kind != EventKind::Update)
                continue;
            const std::string key = s.device + "." + s.name;
            wentBack = wentBack || s.numbers[0] < last[key];
            last[key] = s.numbers[0];
        }
        return std::count_if(last.begin(), last.end(), [](const auto &e) { return e.second == kRounds; });
    };
    QVERIFY(waitUntil([&] { return lastValues() == kDevices * kProperties; }, 60000ms));
    QVERIFY(!wentBack);
    QCOMPARE(last.size(), size_t(kDevices * kProperties));

    // The flood is over once the client has kept up for a moment, even while a device
    // goes on at a rate it takes.
    std::atomic<bool> trickling{true};
    ostrax_property *trickle = records[1][0];
    std::thread trickler([&] {
        for (int i = 1; trickling; ++i) {
            trickle->items[0].number.value = kRounds + i;
            ostrax_update_property(devices[1]->device(), trickle, nullptr);
            std::this_thread::sleep_for(10ms);
        }
    });
    const bool over = waitUntil([&] { return LogCapture::count("caught up") == 1; }, 10000ms);
    trickling = false;
    trickler.join();
    QVERIFY(over);
    QCOMPARE(LogCapture::count("fell behind"), size_t(1));
    const double trickled = trickle->items[0].number.value;
    QVERIFY(waitUntil([&] {
        const std::vector<Recorded> all = client.events();
        return std::any_of(all.rbegin(), all.rend(), [&](const Recorded &s) {
            return s.kind == EventKind::Update && s.device == "Flood 1" && s.name == "P0" && s.numbers[0] == trickled;
        });
    }));

    // Over: a slow client given less than the mark at once misses nothing.
    const uint64_t mergedBefore = backlogOf(*client.client()).merged;
    const size_t seenBefore = client.events().size();
    slow = true;
    for (int round = 1; round <= 4; ++round) {
        for (ostrax_property *record : records[0]) {
            record->items[0].number.value = kRounds + round;
            QCOMPARE(ostrax_update_property(devices[0]->device(), record, nullptr), OSTRAX_OK);
        }
    }
    QVERIFY(waitUntil([&] { return client.events().size() == seenBefore + 4 * kProperties; }, 30000ms));
    QCOMPARE(backlogOf(*client.client()).merged, mergedBefore);
}

void tst_Delivery::batchesEndWithFlush()
{
    // A client with flush hops to a fake main thread once per batch, as the
    // application does. Held at first, then given: 600 text updates, a message, number
    // updates around a BLOB update, and a deletion. Everything a batch replaced or
    // retired must still read as it was when flush runs.
    TestDevice camera("Camera");
    ostrax_property *status = ostrax_init_text_property("Camera", "STATUS", "Main", "Status", OSTRAX_STATE_IDLE,
                                                        OSTRAX_PERM_RO, 1);
    ostrax_init_text_item(&status->items[0], "TEXT", "Text", "%s", "");
    ostrax_property *count = numbers("Camera", "COUNT");
    ostrax_property *frame = ostrax_init_blob_property("Camera", "FRAME", "Main", "Frame", OSTRAX_STATE_IDLE,
                                                       OSTRAX_PERM_RO, 1);
    ostrax_init_blob_item(&frame->items[0], "DATA", "Data");
    RecordingClient client;
    Gate gate;
    FakeMainThread main;
    std::mutex mutex;
    std::string sequence;                                   // U, D, X, M per callback, F per flush
    std::vector<std::pair<const char *, std::string>> read; // text values the batch showed
    std::vector<ostrax_property *> deleted;                 // records deleted in the batch
    std::atomic<long> damaged{0};
    client.inside = [&](const Recorded &seen) {
        gate.pass();
        std::lock_guard lock(mutex);
        sequence += seen.kind == EventKind::Update ? (seen.name == "FRAME" ? 'B' : 'U')
                    : seen.kind == EventKind::Define ? 'D'
                    : seen.kind == EventKind::Delete ? 'X'
                    : seen.kind == EventKind::Message ? 'M'
                                                  : 'A';
        if (seen.kind == EventKind::Update && seen.name == "STATUS") {
            const char *value = ostrax_get_text_item_value(&seen.record->items[0]);
            read.emplace_back(value, value);
        }
        if (seen.kind == EventKind::Delete)
            deleted.push_back(seen.record);
    };
    static std::function<void()> s_flush;
    s_flush = [&] {
        main.runSync([&] {
            std::lock_guard lock(mutex);
            for (const auto &[pointer, text] : read)
                damaged += std::strcmp(pointer, text.c_str()) != 0;
            for (ostrax_property *record : deleted)
                damaged += std::strcmp(record->name, "STATUS") != 0;
            read.clear();
            deleted.clear();
            sequence += 'F';
        });
    };
    client.client()->flush = [](ostrax_client *) {
        s_flush();
        return OSTRAX_OK;
    };
    Finish finish;
    finish.gate = &gate;
    finish.records = {status, count, frame};
    QCOMPARE(ostrax_attach_device(camera.device()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(client.client()), OSTRAX_OK);
    for (ostrax_property *record : {status, count, frame})
        QCOMPARE(ostrax_define_property(camera.device(), record, nullptr), OSTRAX_OK);
    QVERIFY(client.waitFor(EventKind::Define, {}, "FRAME"));
    QCOMPARE(ostrax_enable_blob(client.client(), client.record({}, "FRAME"), OSTRAX_BLOB_ALSO), OSTRAX_OK);
    size_t start = 0;
    QVERIFY(waitUntil([&] {
        std::lock_guard lock(mutex);
        start = sequence.size();
        return std::count(sequence.begin(), sequence.end(), 'D') == 3 && sequence.back() == 'F';
    }));

    gate.close();
    QCOMPARE(ostrax_update_property(camera.device(), count, nullptr), OSTRAX_OK);
    QVERIFY(waitUntil([&] { return gate.holding(); }));
    for (int i = 0; i < 600; ++i) {
        QCOMPARE(ostrax_set_text_value(&status->items[0], "status %d %s", i, std::string(size_t(i % 50), 'x').c_str()),
                 OSTRAX_OK);
        QCOMPARE(ostrax_update_property(camera.device(), status, nullptr), OSTRAX_OK);
    }
    QCOMPARE(ostrax_send_message(camera.device(), "halfway"), OSTRAX_OK);
    std::vector<unsigned char> bytes(64, 7);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(ostrax_update_property(camera.device(), count, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_set_blob_value(&frame->items[0], bytes.data(), bytes.size(), ".bin"), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), frame, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), count, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_set_text_value(&status->items[0], "gone"), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), status, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_delete_property(camera.device(), status, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), count, nullptr), OSTRAX_OK);
    gate.open();
    QVERIFY(waitUntil([&] {
        std::lock_guard lock(mutex);
        return sequence.back() == 'F' && sequence.find('X') != std::string::npos;
    }));

    std::lock_guard lock(mutex);
    const std::string held = sequence.substr(start);
    QCOMPARE(damaged.load(), 0L);
    // 601 callbacks before the message (the held one and 600 texts) in batches of at
    // most 256, each flushed before the message comes.
    const size_t message = held.find('M');
    QVERIFY(message != std::string::npos);
    QCOMPARE(held[message - 1], 'F');
    QCOMPARE(held.substr(message + 1), std::string("UUUBFUUXUF"));
    size_t run = 0, longest = 0;
    for (char c : held.substr(0, message)) {
        run = c == 'F' ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    QVERIFY2(longest <= 256, qPrintable(QString::fromStdString(held)));
    QCOMPARE(std::count(held.begin(), held.begin() + long(message), 'U'), 601L);
}

QTEST_APPLESS_MAIN(tst_Delivery)
#include "tst_Delivery.moc"
