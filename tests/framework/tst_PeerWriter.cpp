// tst_PeerWriter.cpp: the send side every INDI peer shares. The three peers' drop
// policies side by side at their bounds, and the writer loop on its own thread:
// order, sends gathered while items wait but a lone item sent at once, the rest of an
// element abandoned after a failed send, drops told before the next item, and what
// waits at the close freed by the writer.
#include "DropPolicies.h"
#include "PeerWriter.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wire = ostrax::wire;
using wire::Admission;
using wire::Traffic;

Q_DECLARE_METATYPE(wire::Admission)
Q_DECLARE_METATYPE(wire::Traffic)

namespace {

constexpr quint64 MiB = 1ull << 20; // quint64, as the table columns are

wire::DropPolicy policyNamed(const QString &name)
{
    if (name == "client")
        return wire::clientDropPolicy;
    if (name == "driver")
        return wire::driverDropPolicy;
    return wire::remoteServerDropPolicy;
}

// What a writer's send function saw, filled on the writer thread.
struct Sent
{
    std::mutex mutex;
    std::vector<std::string> sends;
    std::string all() // every byte in order
    {
        std::lock_guard lock(mutex);
        std::string text;
        for (const std::string &send : sends)
            text += send;
        return text;
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return sends.size();
    }
};

struct Item
{
    std::string text;                 // written as pieces of `piece` bytes
    size_t piece = 0;                 // 0: one piece
    std::shared_ptr<int> alive;       // tells the test when the item was freed
};

// Writes an item as its pieces, counting them.
struct PieceWriter
{
    std::atomic<int> pieces{0};
    void operator()(Item &item, const ostrax::xml::PieceSink &sink)
    {
        const size_t step = item.piece ? item.piece : item.text.size();
        for (size_t at = 0; at < item.text.size(); at += step) {
            ++pieces;
            sink(item.text.substr(at, step));
        }
    }
};

} // namespace

class tst_PeerWriter : public QObject
{
    Q_OBJECT

private slots:
    void policiesAtTheirBounds_data();
    void policiesAtTheirBounds();
    void writesInOrderAndGathersWhileItemsWait();
    void failedSendAbandonsTheRestOfTheElement();
    void dropsAreToldBeforeTheNextItem();
    void closeFreesWhatWaitsOnTheWriter();
};

void tst_PeerWriter::policiesAtTheirBounds_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("items");           // waiting
    QTest::addColumn<quint64>("droppable");   // bytes waiting as Droppable
    QTest::addColumn<quint64>("other");       // bytes waiting as Kept
    QTest::addColumn<Traffic>("traffic");     // of the next item
    QTest::addColumn<quint64>("bytes");       // of the next item
    QTest::addColumn<Admission>("expected");

    // A client: BLOBs drop past 64 MiB waiting (the frame itself not counted), the
    // client goes past 256 MiB of which frames count at most 64 MiB.
    QTest::newRow("client: BLOB under the bound queues, even a large one")
        << "client" << 1 << 64 * MiB << quint64(0) << Traffic::Droppable << 100 * MiB << Admission::Queue;
    QTest::newRow("client: BLOB past the bound drops")
        << "client" << 1 << 64 * MiB + 1 << quint64(0) << Traffic::Droppable << quint64(10) << Admission::Drop;
    QTest::newRow("client: other traffic never drops")
        << "client" << 1 << 64 * MiB + 1 << quint64(0) << Traffic::Kept << quint64(10) << Admission::Queue;
    QTest::newRow("client: frames count at most 64 MiB towards the close")
        << "client" << 1 << 60 * MiB << quint64(0) << Traffic::Droppable << 300 * MiB << Admission::Queue;
    QTest::newRow("client: past 256 MiB of other traffic it is given up")
        << "client" << 2 << quint64(0) << 256 * MiB << Traffic::Kept << quint64(1) << Admission::Close;
    // A driver: BLOB bytes only; snooped traffic drops past 64 MiB with the frame or
    // 10,000 items, the rest past 256 MiB or 10,000 items unless it is alone.
    QTest::newRow("driver: snooped frame that does not fit drops")
        << "driver" << 0 << quint64(0) << quint64(0) << Traffic::Droppable << 64 * MiB + 1 << Admission::Drop;
    QTest::newRow("driver: snooped update at 10,000 items drops")
        << "driver" << 10000 << quint64(0) << quint64(0) << Traffic::Droppable << quint64(0) << Admission::Drop;
    QTest::newRow("driver: request alone goes whatever its size")
        << "driver" << 0 << quint64(0) << quint64(0) << Traffic::Request << 1000 * MiB << Admission::Queue;
    QTest::newRow("driver: request behind a backlog drops")
        << "driver" << 1 << 200 * MiB << quint64(0) << Traffic::Request << 57 * MiB << Admission::Drop;
    QTest::newRow("driver: request that fits queues")
        << "driver" << 9999 << 200 * MiB << quint64(0) << Traffic::Request << 56 * MiB << Admission::Queue;
    // A remote server: requests drop past 64 MiB unless alone; control always goes.
    QTest::newRow("server: request alone goes whatever its size")
        << "server" << 0 << quint64(0) << quint64(0) << Traffic::Request << 100 * MiB << Admission::Queue;
    QTest::newRow("server: request past the bound drops")
        << "server" << 1 << quint64(0) << 60 * MiB << Traffic::Request << 5 * MiB << Admission::Drop;
    QTest::newRow("server: control element always goes")
        << "server" << 20000 << quint64(0) << 1000 * MiB << Traffic::Kept << quint64(0) << Admission::Queue;
}

void tst_PeerWriter::policiesAtTheirBounds()
{
    QFETCH(QString, peer);
    QFETCH(int, items);
    QFETCH(quint64, droppable);
    QFETCH(quint64, other);
    QFETCH(Traffic, traffic);
    QFETCH(quint64, bytes);
    QFETCH(Admission, expected);

    wire::Waiting waiting;
    waiting.items = size_t(items);
    waiting.bytes[size_t(Traffic::Droppable)] = droppable;
    waiting.bytes[size_t(Traffic::Kept)] = other;
    QCOMPARE(int(policyNamed(peer)(waiting, wire::Cost{bytes, traffic})), int(expected));
}

void tst_PeerWriter::writesInOrderAndGathersWhileItemsWait()
{
    // Sends of 64 bytes at most gathered; the writer starts only once 100 items wait.
    wire::PeerWriter<Item> writer([](const wire::Waiting &, const wire::Cost &) { return Admission::Queue; }, 64);
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string text = "<e n=\"" + std::to_string(i) + "\"/>\n";
        expected += text;
        QCOMPARE(int(writer.push(Item{text, 0, nullptr}, wire::Cost{text.size(), Traffic::Kept})), int(Admission::Queue));
    }
    Sent sent;
    PieceWriter write;
    std::thread thread([&] {
        writer.run(write,
                   [&](std::string_view bytes) {
                       std::lock_guard lock(sent.mutex);
                       sent.sends.emplace_back(bytes);
                       return true;
                   },
                   [](const wire::Drops &) {});
    });
    QTRY_COMPARE_WITH_TIMEOUT(sent.all(), expected, 5000);
    QVERIFY2(sent.count() < 40, qPrintable(QString::number(sent.count()) + " sends for 100 items"));

    // A lone item, with nothing behind it, is not held back for company.
    const size_t before = sent.count();
    writer.push(Item{"<last/>\n", 0, nullptr}, wire::Cost{8, Traffic::Kept});
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), before + 1, 5000);
    QVERIFY(sent.all().ends_with("<last/>\n"));
    // A piece as long as a send goes as it is, not copied into the gathering.
    writer.push(Item{std::string(200, 'x'), 100, nullptr}, wire::Cost{200, Traffic::Kept});
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), before + 3, 5000);

    writer.close();
    thread.join();
}

void tst_PeerWriter::failedSendAbandonsTheRestOfTheElement()
{
    wire::PeerWriter<Item> writer([](const wire::Waiting &, const wire::Cost &) { return Admission::Queue; });
    // A large element in 100 pieces whose third send fails, then a small one.
    writer.push(Item{std::string(10000, 'b'), 100, nullptr}, wire::Cost{10000, Traffic::Kept});
    writer.push(Item{"<after/>", 0, nullptr}, wire::Cost{8, Traffic::Kept});
    Sent sent;
    PieceWriter write;
    std::atomic<int> sends{0};
    std::thread thread([&] {
        writer.run(write,
                   [&](std::string_view bytes) {
                       if (++sends == 3)
                           return false;
                       std::lock_guard lock(sent.mutex);
                       sent.sends.emplace_back(bytes);
                       return true;
                   },
                   [](const wire::Drops &) {});
    });
    // What a failed send means is the peer's to decide: this one carries on.
    QTRY_VERIFY_WITH_TIMEOUT(sent.all().ends_with("<after/>"), 5000);
    QCOMPARE(write.pieces.load(), 3 + 1); // the rest of the large one never encoded
    QCOMPARE(sent.all(), std::string(200, 'b') + "<after/>");
    writer.close();
    thread.join();
}

void tst_PeerWriter::dropsAreToldBeforeTheNextItem()
{
    // Droppable items beyond two waiting are dropped.
    wire::PeerWriter<Item> writer([](const wire::Waiting &waiting, const wire::Cost &next) {
        return next.traffic == Traffic::Droppable && waiting.items >= 2 ? Admission::Drop : Admission::Queue;
    });
    for (int i = 0; i < 5; ++i)
        writer.push(Item{"b", 0, nullptr}, wire::Cost{1, Traffic::Droppable});
    writer.push(Item{"k", 0, nullptr}, wire::Cost{1, Traffic::Kept});
    QCOMPARE(writer.droppedTotal().of(Traffic::Droppable), 3u);

    std::mutex mutex;
    std::string events; // sends and reports in the order the writer made them
    PieceWriter write;
    std::thread thread([&] {
        writer.run(write,
                   [&](std::string_view bytes) {
                       std::lock_guard lock(mutex);
                       events += bytes;
                       return true;
                   },
                   [&](const wire::Drops &drops) {
                       std::lock_guard lock(mutex);
                       events += "[" + std::to_string(drops.of(Traffic::Droppable)) + " dropped]";
                   });
    });
    const auto seen = [&] {
        std::lock_guard lock(mutex);
        return events;
    };
    QTRY_COMPARE_WITH_TIMEOUT(seen(), std::string("[3 dropped]bbk"), 5000);
    // Told once: the count starts again, the total stays.
    writer.push(Item{"k", 0, nullptr}, wire::Cost{1, Traffic::Kept});
    QTRY_COMPARE_WITH_TIMEOUT(seen(), std::string("[3 dropped]bbkk"), 5000);
    QCOMPARE(writer.droppedTotal().of(Traffic::Droppable), 3u);
    writer.close();
    thread.join();
}

void tst_PeerWriter::closeFreesWhatWaitsOnTheWriter()
{
    wire::PeerWriter<Item> writer([](const wire::Waiting &, const wire::Cost &) { return Admission::Queue; });
    std::atomic<bool> sending{false};
    std::atomic<bool> release{false};
    std::atomic<uint64_t> left{0};
    PieceWriter write;
    auto first = std::make_shared<int>(0);
    auto waiting = std::make_shared<int>(0);
    writer.push(Item{"first", 0, first}, wire::Cost{5, Traffic::Kept});
    std::thread thread([&] {
        left = writer.run(write,
                          [&](std::string_view) {
                              sending = true;
                              // A peer that takes nothing until the close.
                              while (!release)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              return false;
                          },
                          [](const wire::Drops &) {});
    });
    QTRY_VERIFY_WITH_TIMEOUT(sending.load(), 5000);
    for (int i = 0; i < 3; ++i)
        writer.push(Item{"waiting", 0, waiting}, wire::Cost{1000, Traffic::Droppable});
    QCOMPARE(waiting.use_count(), 4);

    writer.close();
    QVERIFY(writer.closed());
    // Nothing joins a closed writer, and nothing is counted as dropped for it.
    QCOMPARE(int(writer.push(Item{"late", 0, waiting}, wire::Cost{1, Traffic::Droppable})), int(Admission::Drop));
    QCOMPARE(writer.droppedTotal().of(Traffic::Droppable), 0u);
    release = true;
    thread.join();
    QCOMPARE(left.load(), 3000u);
    QCOMPARE(waiting.use_count(), 1); // freed by the writer, none sent
    QCOMPARE(write.pieces.load(), 1);
}

QTEST_GUILESS_MAIN(tst_PeerWriter)
#include "tst_PeerWriter.moc"
