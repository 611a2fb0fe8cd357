// tst_BusModel: the model built from framework records made by hand (hints, items,
// names, lookups, status images, the BLOB item's lazy value), the log's fan-out and
// the delegate order. No framework runs here; tst_ClientEvents drives a real one.
#include "OSTRAX.h"
#include "OSTRAXController.h"

#include "AppValues.h"
#include "SystemLogCapture.h"
#include "TestRecords.h"
#include "TinyHttpServer.h"

#include <QtTest>

#include <thread>

using testrecords::makeRecord;
using testrecords::put;
using Strings = QMap<QString, QString>;

// Registers Hints and LogColor with Qt's meta-type system so that QTest::addColumn and QFETCH can
// carry them as data-table columns in hintTexts and messageStyles.
Q_DECLARE_METATYPE(Hints)
Q_DECLARE_METATYPE(LogColor)

namespace {

// One messageReceived call as RecordingController keeps it, so tests can check the text, colour
// and speak flag of each delivery in the order they arrived.
struct Message
{
    QString text;
    LogColor color;
    bool speak;
};

// A controller that keeps what it hears, and a tag to tell instances apart.
class RecordingController : public OSTRAXController
{
public:
    // journal may be null, and then calls are kept only in messages; with a journal, several
    // controllers write into one shared list, so the order across delegates shows.
    RecordingController(QString tag, QStringList *journal) : m_tag(std::move(tag)), m_journal(journal) {}
    void messageReceived(const QString &text, LogColor color, bool speak) override
    {
        messages.append({text, color, speak});
        // With no journal given, the shared list is skipped and only messages grows.
        if (m_journal)
            m_journal->append(m_tag + u':' + text);
    }
    // Grows by one entry per call, in call order; tests wait on its size with QTRY because the
    // model delivers log messages after the log call has returned.
    QList<Message> messages;

private:
    QString m_tag;
    // Not owned: the list belongs to the test and must outlive every call to messageReceived.
    QStringList *m_journal;
};

// Overrides nothing at all.
class SilentController : public OSTRAXController
{
};

} // namespace

// Every slot builds framework records by hand, keeps them alive, hands them to the long-lived
// model and checks what it made of them. Because m_model and its devices persist from slot to
// slot, rows mostly use the data tag as the property name, so each row gets a fresh property
// instead of one left by an earlier row.
class tst_BusModel : public QObject
{
    Q_OBJECT
private slots:
    // Prepares the main queue before any slot runs; the slots that read BLOBs from other threads
    // or wait for log deliveries rely on work reaching the main thread while QTRY spins the event
    // loop.
    void initTestCase() { dispatch::initMainQueue(); }
    void hintTexts_data();
    void hintTexts();
    void itemsFromRecord_data();
    void itemsFromRecord();
    void invalidTextReadsEmpty();
    void secondDefinitionReturnsTheFirst();
    void serverNameAndDescription_data();
    void serverNameAndDescription();
    void statusImages_data();
    void statusImages();
    void fileExtension_data();
    void fileExtension();
    void blobDataCopiesTheRecordAndNeverFetches();
    void blobDataReturnsTheCacheWhileLocked();
    void blobDataFetchesAUrlOnce();
    void blobDataFailedFetchIsLoggedAndRetried();
    void messageStyles_data();
    void messageStyles();
    void logSplitsLinesForTheSystemLogOnly();
    void delegatesHearInRegistrationOrder();

private:
    // getOrCreateDevice returns the existing device for a name it has seen before, so rows with
    // the same device name share one device.
    OSTRAX::DevicePtr device(const char *name) { return m_model->getOrCreateDevice(QString::fromUtf8(name)); }
    // Properties and items keep raw pointers into the record, and description() reads it live, so
    // each record must live as long as the test object. Record is a handle with get(), so when the
    // vector grows it moves handles and the returned pointer stays valid.
    ostrax_property *keep(testrecords::Record record)
    {
        m_records.push_back(std::move(record));
        return m_records.back().get();
    }

    // All devices made by the slots accumulate here; the two log slots build models of their own
    // so that only their own delegates are registered.
    OSTRAX *m_model = new OSTRAX; // like the application's: never deleted
    std::vector<testrecords::Record> m_records;
};

// Traced for the first row: the text splits at ';' into "a: 1", " b :2", "c", "d:e:f" and " a:3".
// "c" has no colon and "d:e:f" has two, so both are dropped. Keys and values are trimmed, and a:3
// replaces a:1, giving {a:3, b:2}.
void tst_BusModel::hintTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Hints>("expected");
    QTest::newRow("pairs, a later key wins, malformed pieces skipped")
        << QByteArray("a: 1; b :2;c;d:e:f; a:3") << Hints(Strings{{"a", "3"}, {"b", "2"}});
    // Hints() and Hints(Strings{}) are different expected values: empty or undecodable text gives
    // no hints at all, while text made only of separators gives an empty map.
    QTest::newRow("empty text: absent") << QByteArray() << Hints();
    QTest::newRow("invalid UTF-8: absent") << QByteArray("a:\xff\xfe") << Hints();
    QTest::newRow("only separators: present but empty") << QByteArray(";;") << Hints(Strings{});
    QTest::newRow("tabs and no-break spaces trimmed")
        << QByteArray("\tkey\t:\xc2\xa0value\xc2\xa0") << Hints(Strings{{"key", "value"}});
    // Trimming removes tabs and no-break spaces but not a trailing line break, which stays in the
    // value.
    QTest::newRow("line breaks kept") << QByteArray("key: v\n") << Hints(Strings{{"key", "v\n"}});
    // An empty value and an empty key are both kept: "a:" gives a → "", and ":b" gives "" → b.
    QTest::newRow("empty value and empty key count") << QByteArray("a:;:b") << Hints(Strings{{"a", ""}, {"", "b"}});
}

void tst_BusModel::hintTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(Hints, expected);
    // The same bytes go into both the property's hints and item0's hints, so each row checks
    // parsing at both levels with one expected result.
    ostrax_property *record = keep(makeRecord("Hinted", QTest::currentDataTag(), "G", OSTRAX_TYPE_TEXT, 1));
    std::memcpy(record->hints, text.constData(), size_t(text.size()));
    std::memcpy(record->items[0].hints, text.constData(), size_t(text.size()));
    const OSTRAX::PropertyPtr property = device("Hinted")->getOrCreateProperty(record);
    QCOMPARE(property->hints, expected);
    QCOMPARE(property->items.value("item0")->hints, expected);
}

void tst_BusModel::itemsFromRecord_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("count");
    // Names written over the default itemN names at the given indexes; an empty entry leaves that
    // index alone.
    QTest::addColumn<QStringList>("duplicates"); // renamed items, by index
    QTest::addColumn<QStringList>("itemNames");
    // How many item objects are built. This can be fewer than the names, when names repeat or when
    // the type builds none.
    QTest::addColumn<int>("itemObjects");
    QTest::addColumn<QString>("kind");
    QTest::newRow("no items") << int(OSTRAX_TYPE_SWITCH) << 0 << QStringList() << QStringList() << 0 << "";
    // A negative count is treated like zero: no names and no items.
    QTest::newRow("negative count") << int(OSTRAX_TYPE_SWITCH) << -3 << QStringList() << QStringList() << 0 << "";
    // With these type values the record's item names are still listed, but no item objects are
    // made, so kind stays empty and is never checked.
    QTest::newRow("type 0 lists names only")
        << 0 << 2 << QStringList() << QStringList{"item0", "item1"} << 0 << "";
    QTest::newRow("type 6 lists names only")
        << 6 << 1 << QStringList() << QStringList{"item0"} << 0 << "";
    // The names come out as x, item1, x. itemNames keeps all three in order, while items, keyed by
    // name, holds only two because the later x replaces the earlier one.
    QTest::newRow("two items of one name") << int(OSTRAX_TYPE_NUMBER) << 3 << QStringList{"x", "", "x"}
                                           << QStringList{"x", "item1", "x"} << 2 << "number";
    QTest::newRow("text") << int(OSTRAX_TYPE_TEXT) << 1 << QStringList() << QStringList{"item0"} << 1 << "text";
    QTest::newRow("switch") << int(OSTRAX_TYPE_SWITCH) << 1 << QStringList() << QStringList{"item0"} << 1 << "switch";
    QTest::newRow("light") << int(OSTRAX_TYPE_LIGHT) << 1 << QStringList() << QStringList{"item0"} << 1 << "light";
    QTest::newRow("BLOB") << int(OSTRAX_TYPE_BLOB) << 1 << QStringList() << QStringList{"item0"} << 1 << "blob";
}

void tst_BusModel::itemsFromRecord()
{
    QFETCH(int, type);
    QFETCH(int, count);
    QFETCH(QStringList, duplicates);
    QFETCH(QStringList, itemNames);
    QFETCH(int, itemObjects);
    QFETCH(QString, kind);
    ostrax_property *record = keep(makeRecord("Items", QTest::currentDataTag(), "G", type, count));
    // Renames only the indexes that have a non-empty entry; the rest keep the names makeRecord
    // gave them.
    for (qsizetype i = 0; i < duplicates.size(); ++i) {
        if (!duplicates[i].isEmpty())
            put(record->items[i].name, duplicates[i].toUtf8().constData());
    }
    if (type == OSTRAX_TYPE_SWITCH && count > 0)
        record->items[0].sw.value = true;

    const OSTRAX::PropertyPtr property = device("Items")->getOrCreateProperty(record);
    QCOMPARE(property->itemNames, itemNames);
    QCOMPARE(property->items.size(), itemObjects);
    // The property points at the record itself rather than at a copy, which is why keep must hold
    // the records.
    QCOMPARE(property->property, record);
    if (duplicates.size() == 3) // the later record of the name is the one kept
        QCOMPARE(property->items.value("x")->item, &record->items[2]);
    if (itemObjects == 0)
        return;
    // In the duplicate-name row there is no item0, so the test falls back to the first item in key
    // order.
    const OSTRAX::Item *item = property->items.value("item0") ? property->items.value("item0").get()
                                                             : property->items.first().get();
    // The type value decides which Item subclass is built; dynamic_cast checks the concrete class
    // that was chosen.
    const bool kindMatches = (kind == u"text" && dynamic_cast<const OSTRAX::TextItem *>(item))
                             || (kind == u"number" && dynamic_cast<const OSTRAX::NumberItem *>(item))
                             || (kind == u"switch" && dynamic_cast<const OSTRAX::SwitchItem *>(item))
                             || (kind == u"light" && dynamic_cast<const OSTRAX::LightItem *>(item))
                             || (kind == u"blob" && dynamic_cast<const OSTRAX::BLOBItem *>(item));
    QVERIFY2(kindMatches, qPrintable(kind));
    if (kind == u"switch") {
        auto *sw = static_cast<const OSTRAX::SwitchItem *>(item);
        QCOMPARE(sw->proposedValue, true);
        record->items[0].sw.value = false; // the proposed value is the one at creation
        QCOMPARE(sw->proposedValue, true);
    }
}

// Label, group and item name are each cut partway through a UTF-8 sequence. Each one must read as
// an empty string, not as replacement characters.
void tst_BusModel::invalidTextReadsEmpty()
{
    ostrax_property *record = keep(makeRecord("Odd", "ODD", "G", OSTRAX_TYPE_TEXT, 1));
    put(record->label, "caf\xc3"); // cut inside a character
    put(record->group, "\xff");
    put(record->items[0].name, "ok\xe2\x82");
    const OSTRAX::PropertyPtr property = device("Odd")->getOrCreateProperty(record);
    QCOMPARE(property->description(), QString());
    QCOMPARE(property->group, QString());
    // The unreadable name still takes a slot, as an empty string, so the list length matches the
    // record's item count.
    QCOMPARE(property->itemNames, QStringList{QString()});
    put(record->label, "caf\xc3\xa9");
    // The group was fixed when the property was created, but description() reads the label from
    // the record on every call, so repairing the bytes shows up at once.
    QCOMPARE(property->description(), QStringLiteral(u"café")); // read live
}

void tst_BusModel::secondDefinitionReturnsTheFirst()
{
    const OSTRAX::DevicePtr mount = device("Mount");
    ostrax_property *first = keep(makeRecord("Mount", "CONNECTION", "Main", OSTRAX_TYPE_SWITCH, 2));
    ostrax_property *second = keep(makeRecord("Mount", "CONNECTION", "Other", OSTRAX_TYPE_SWITCH, 3));
    const OSTRAX::PropertyPtr created = mount->getOrCreateProperty(first);
    // The device remembers its CONNECTION property through a weak pointer, which is why the test
    // uses lock() and expired().
    QCOMPARE(mount->connectionProperty.lock(), created);
    mount->connectionProperty.reset(); // found again, it must not be set again
    // The same device and property name returns the first property untouched: its record, group
    // and item count stay as they were, no "Other" group appears, and connectionProperty is not
    // set again.
    const OSTRAX::PropertyPtr found = mount->getOrCreateProperty(second);
    QCOMPARE(found, created);
    QCOMPARE(found->property, first);
    QCOMPARE(found->group, QStringLiteral("Main"));
    QCOMPARE(found->items.size(), 2);
    QVERIFY(!mount->groups.contains("Other"));
    QVERIFY(mount->connectionProperty.expired());

    ostrax_property *info = keep(makeRecord("Mount", "INFO", "Main", OSTRAX_TYPE_TEXT, 1));
    const OSTRAX::PropertyPtr infoProperty = mount->getOrCreateProperty(info);
    QCOMPARE(mount->groups.size(), 1);
    // Properties are grouped by group name, so both properties from "Main" share one group.
    QCOMPARE(mount->groups.value("Main")->properties.keys(), (QStringList{"CONNECTION", "INFO"}));
    QCOMPARE(mount->groups.value("Main")->description(), QStringLiteral("Main"));
    QCOMPARE(infoProperty->device, mount);
    QCOMPARE(m_model->getOrCreateDevice("Mount"), mount);
}

// Traced: "Mount @ observatory" splits at "@ " into the name and "observatory"; the alias table
// maps that to "Roof", so the description reads "Mount @ Roof". A name without '@' is its own
// server name and gets no alias lookup, so the "CCD" alias never applies.
void tst_BusModel::serverNameAndDescription_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QString>("description");
    QTest::newRow("no alias") << "CCD @ rig" << "rig" << "CCD @ rig";
    // An empty server part still rebuilds as name, " @ " and server, which leaves the trailing
    // space.
    QTest::newRow("empty server part") << "CCD @" << "" << "CCD @ ";
    QTest::newRow("local device: no alias lookup") << "CCD" << "CCD" << "CCD";
    QTest::newRow("alias") << "Mount @ observatory" << "Roof" << "Mount @ Roof";
    QTest::newRow("host and port") << "Focuser @ 10.0.0.2:7625" << "10.0.0.2:7625" << "Focuser @ 10.0.0.2:7625";
    QTest::newRow("@ first") << "@ rig" << "rig" << " @ rig";
}

void tst_BusModel::serverNameAndDescription()
{
    QFETCH(QString, name);
    QFETCH(QString, serverName);
    QFETCH(QString, description);
    // The alias table is shared by the whole process; it is filled before the device is made and
    // cleared at the end so that other rows start empty.
    serverAliases().insert("observatory", "Roof");
    serverAliases().insert("CCD", "Never");
    const OSTRAX::DevicePtr subject = m_model->getOrCreateDevice(name);
    QCOMPARE(subject->serverName(), serverName);
    QCOMPARE(subject->description(), description);
    serverAliases().clear();
}

void tst_BusModel::statusImages_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("name");
    QTest::newRow("idle") << 0 << "NSStatusNone";
    QTest::newRow("ok") << 1 << "NSStatusAvailable";
    QTest::newRow("busy") << 2 << "NSStatusPartiallyAvailable";
    QTest::newRow("alert") << 3 << "NSStatusUnavailable";
    // Only states 0 to 3 have images of their own; any other value, negative ones included, falls
    // back to NSStatusNone.
    QTest::newRow("out of range") << 4 << "NSStatusNone";
    QTest::newRow("negative") << -1 << "NSStatusNone";
}

void tst_BusModel::statusImages()
{
    QFETCH(int, state);
    QFETCH(QString, name);
    ostrax_property *record = keep(makeRecord("Lamp", QTest::currentDataTag(), "G", OSTRAX_TYPE_LIGHT, 1));
    const OSTRAX::PropertyPtr property = device("Lamp")->getOrCreateProperty(record);
    // The state is changed after the property exists, so stateImage must read the record's current
    // state rather than a value stored at creation.
    record->state = ostrax_property_state(state);
    const StatusImage image = property->stateImage();
    QCOMPARE(image.name, name);
    QVERIFY(!image.image.isNull());
    QCOMPARE(image.image, statusImage(name));
    // lightStateImage applies the same mapping to a plain int, without any property.
    QCOMPARE(lightStateImage(state).name, name);
    // The four images differ from each other.
    QVERIFY(statusImage("NSStatusAvailable") != statusImage("NSStatusUnavailable"));
    QVERIFY(statusImage("NSStatusNone") != statusImage("NSStatusPartiallyAvailable"));
}

void tst_BusModel::fileExtension_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QString>("extension");
    // A parsable URL wins over the format field, and only the part after the last dot counts, as
    // the ".gz" row shows.
    QTest::newRow("URL path") << QByteArray("http://rig/blob/frame.fits") << QByteArray(".xisf") << ".fits";
    QTest::newRow("last piece of several") << QByteArray("http://rig/frame.fits.gz") << QByteArray() << ".gz";
    QTest::newRow("no URL: the format") << QByteArray() << QByteArray(".fits.z") << ".fits.z";
    // The space makes the URL fail to parse, so the format field is used instead.
    QTest::newRow("malformed URL: the format") << QByteArray("http://rig/a b.fits") << QByteArray(".raw") << ".raw";
    // Traced: the path "/blob/frame" has no dot, so the result is "." followed by the whole path,
    // "./blob/frame"; with an empty path it is just ".".
    QTest::newRow("path without a dot") << QByteArray("http://rig/blob/frame") << QByteArray(".raw") << "./blob/frame";
    QTest::newRow("empty path") << QByteArray("http://rig") << QByteArray(".raw") << ".";
}

void tst_BusModel::fileExtension()
{
    QFETCH(QByteArray, url);
    QFETCH(QByteArray, format);
    QFETCH(QString, extension);
    ostrax_property *record = keep(makeRecord("Camera", QTest::currentDataTag(), "G", OSTRAX_TYPE_BLOB, 1));
    put(record->items[0].blob.url, url.constData());
    put(record->items[0].blob.format, format.constData());
    // A BLOBItem can be built straight on a record item, with no property or device around it.
    OSTRAX::BLOBItem item(&record->items[0]);
    QCOMPARE(item.fileExtension(), extension);
}

void tst_BusModel::blobDataCopiesTheRecordAndNeverFetches()
{
    SystemLogCapture systemLog;
    TinyHttpServer server;
    server.serve("/frame.fits", "from the server");
    ostrax_property *record = keep(makeRecord("Camera", "CCD1", "G", OSTRAX_TYPE_BLOB, 1));
    QByteArray bytes("SIMPLE  =                    T");
    // The record only points at the QByteArray's buffer, so bytes must outlive every read made
    // through the record.
    record->items[0].blob.value = bytes.data();
    record->items[0].blob.size = uint64_t(bytes.size());
    put(record->items[0].blob.url, server.url("/frame.fits").toUtf8().constData());
    OSTRAX::BLOBItem item(&record->items[0]);

    QCOMPARE(item.blobData(), std::optional<QByteArray>(bytes));
    bytes[0] = 'X'; // a copy, not the record's buffer
    QCOMPARE(item.cachedValue()->left(6), QByteArray("SIMPLE"));
    // From another thread the copy still comes from the record, through the main thread.
    OSTRAX::BLOBItem other(&record->items[0]);
    std::optional<QByteArray> fromThread;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        fromThread = other.blobData();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000); // the main thread runs the copy meanwhile
    reader.join();
    QCOMPARE(fromThread->left(6), QByteArray("XIMPLE"));
    // A value already in the record means the URL is never requested, even though the server is
    // ready to answer.
    QCOMPARE(server.requests("/frame.fits"), 0);
    QVERIFY(systemLog.lines().isEmpty());

    // A zero-length BLOB that is present is data, not a reason to fetch.
    record->items[0].blob.size = 0;
    // A fresh item is needed because the earlier ones already hold cached copies. A size of zero
    // with a non-null value gives an empty array, not nullopt.
    OSTRAX::BLOBItem empty(&record->items[0]);
    QCOMPARE(empty.blobData(), std::optional<QByteArray>(QByteArray()));
    QCOMPARE(server.requests("/frame.fits"), 0);
}

void tst_BusModel::blobDataReturnsTheCacheWhileLocked()
{
    ostrax_property *record = keep(makeRecord("Camera", "CCD2", "G", OSTRAX_TYPE_BLOB, 1));
    QByteArray bytes("first");
    record->items[0].blob.value = bytes.data();
    record->items[0].blob.size = uint64_t(bytes.size());
    OSTRAX::BLOBItem item(&record->items[0]);

    std::mutex step;
    std::condition_variable changed;
    int stage = 0;
    // The holder takes item.lock before it announces stage 1, so the main thread's reads below
    // happen while the lock is held. It then waits, without holding step, until stage 2 releases
    // it.
    std::thread holder([&] {
        std::lock_guard held(item.lock);
        std::unique_lock lock(step);
        stage = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock lock(step);
        changed.wait(lock, [&] { return stage == 1; });
    }
    // Lock held: blobData does not wait and returns the cache as it is, which is still empty
    // because nothing has been read yet.
    QCOMPARE(item.blobData(), std::nullopt); // the cache as it is, at once
    QVERIFY(!item.moveCacheToPrevious());     // and an update leaves the slots alone
    {
        std::lock_guard lock(step);
        stage = 2;
    }
    changed.notify_all();
    holder.join();

    // With the lock free, the read copies "first" from the record and caches it.
    QCOMPARE(item.blobData(), std::optional<QByteArray>("first"));
    // Moving puts the cache into previousValue and empties the cache, as the next two checks show.
    QVERIFY(item.moveCacheToPrevious());
    QCOMPARE(item.cachedValue(), std::nullopt);
    QCOMPARE(item.previousValue(), std::optional<QByteArray>("first"));
    // An empty cache leaves the previous value where it is.
    QVERIFY(item.moveCacheToPrevious());
    QCOMPARE(item.previousValue(), std::optional<QByteArray>("first"));

    // A new value arrives while a reader holds the lock, so the move is skipped: the
    // next read must not go on serving the older cache.
    QCOMPARE(item.blobData(), std::optional<QByteArray>("first"));
    QByteArray second("second");
    record->items[0].blob.value = second.data();
    record->items[0].blob.size = uint64_t(second.size());
    // Records that the record now holds a newer value. Without this, a move skipped under the lock
    // would leave "first" cached for the new record.
    item.noteRecordValue(); // what the update handler does
    // Written without step because the reader thread has not been started yet.
    stage = 0;
    std::thread reader([&] {
        std::lock_guard held(item.lock);
        std::unique_lock lock(step);
        stage = 1;
        changed.notify_all();
        changed.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock lock(step);
        changed.wait(lock, [&] { return stage == 1; });
    }
    QVERIFY(!item.moveCacheToPrevious());
    QCOMPARE(item.blobData(), std::nullopt); // never the older frame for the newer value
    {
        std::lock_guard lock(step);
        stage = 2;
    }
    changed.notify_all();
    reader.join();
    // Once the lock is free, the read returns the new value from the record, and previousValue
    // still holds "first".
    QCOMPARE(item.blobData(), std::optional<QByteArray>("second"));
    QCOMPARE(item.previousValue(), std::optional<QByteArray>("first"));
}

void tst_BusModel::blobDataFetchesAUrlOnce()
{
    SystemLogCapture systemLog;
    TinyHttpServer server;
    // The body is 9 header bytes plus 100000 filler bytes, 100009 in all, so the test covers a
    // large download and not only a tiny reply.
    const QByteArray body = QByteArray("SIMPLE  =") + QByteArray(100000, 'x');
    server.serve("/blob/frame.fits", body);
    ostrax_property *record = keep(makeRecord("Camera", "CCD3", "G", OSTRAX_TYPE_BLOB, 1));
    put(record->items[0].blob.url, server.url("/blob/frame.fits").toUtf8().constData());
    put(record->items[0].blob.format, ".fits");
    OSTRAX::BLOBItem item(&record->items[0]);

    QCOMPARE(item.fileExtension(), QStringLiteral(".fits"));
    // The item has only a URL and no value, so the first read downloads; the reads that follow,
    // including the one from another thread, come from the cache, which is why the server counts a
    // single request.
    QCOMPARE(item.blobData(), std::optional<QByteArray>(body)); // fetched on the main thread
    QCOMPARE(item.blobData(), std::optional<QByteArray>(body));
    std::optional<QByteArray> fromThread;
    std::thread([&] { fromThread = item.blobData(); }).join();
    QCOMPARE(fromThread, std::optional<QByteArray>(body));
    QCOMPARE(server.requests("/blob/frame.fits"), 1);

    // A new value empties the cache; the next read fetches again.
    QVERIFY(item.moveCacheToPrevious());
    server.serve("/blob/frame.fits", "second");
    QCOMPARE(item.blobData(), std::optional<QByteArray>("second"));
    QCOMPARE(item.previousValue(), std::optional<QByteArray>(body));
    QCOMPARE(server.requests("/blob/frame.fits"), 2);
    QVERIFY(systemLog.lines().isEmpty());
}

void tst_BusModel::blobDataFailedFetchIsLoggedAndRetried()
{
    SystemLogCapture systemLog;
    TinyHttpServer server;
    ostrax_property *record = keep(makeRecord("Camera", "CCD4", "G", OSTRAX_TYPE_BLOB, 1));
    const QString url = server.url("/late.fits");
    put(record->items[0].blob.url, url.toUtf8().constData());
    OSTRAX::BLOBItem item(&record->items[0]);

    // The path is not served yet, so the read yields nullopt and one log line. The failure is not
    // cached: the next read tries again, and both attempts count as requests.
    QCOMPARE(item.blobData(), std::nullopt);
    QCOMPARE(systemLog.lines(), QStringList{"Failed to fetch " + url});
    server.serve("/late.fits", "now here");
    QCOMPARE(item.blobData(), std::optional<QByteArray>("now here"));
    QCOMPARE(server.requests("/late.fits"), 2);

    // Only web addresses are fetched: a device cannot make the application read its files.
    ostrax_property *local = keep(makeRecord("Camera", "CCD5", "G", OSTRAX_TYPE_BLOB, 1));
    put(local->items[0].blob.url, "file:///etc/passwd");
    OSTRAX::BLOBItem fileItem(&local->items[0]);
    QCOMPARE(fileItem.blobData(), std::nullopt);
    // contains rather than a full comparison, since the log still holds the earlier failure line.
    QVERIFY(systemLog.contains("Failed to fetch file:///etc/passwd"));

    // No URL, no value: nothing to fetch and nothing to report.
    systemLog.clear();
    ostrax_property *none = keep(makeRecord("Camera", "CCD6", "G", OSTRAX_TYPE_BLOB, 1));
    OSTRAX::BLOBItem noneItem(&none->items[0]);
    QCOMPARE(noneItem.blobData(), std::nullopt);
    QVERIFY(systemLog.lines().isEmpty());
}

// The rows give the order of the rules: an alert state or a "failed" or "error" word makes red and
// spoken; otherwise a busy state or a "warning" word makes orange and silent; anything else is
// green and spoken. Words match regardless of case, and "busy" as a word means nothing without a
// state.
void tst_BusModel::messageStyles_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("state"); // -1: no property state (device messages)
    QTest::addColumn<LogColor>("color");
    QTest::addColumn<bool>("speak");
    QTest::newRow("FAILED in ok state") << "Guiding FAILED" << 1 << LogColor::SystemRed << true;
    QTest::newRow("alert state beats warning") << "Warning: cooler off" << 3 << LogColor::SystemRed << true;
    QTest::newRow("busy state") << "all fine" << 2 << LogColor::SystemOrange << false;
    QTest::newRow("ok state") << "all fine" << 1 << LogColor::SystemGreen << true;
    QTest::newRow("error beats warning") << "warning: error ahead" << -1 << LogColor::SystemRed << true;
    QTest::newRow("warning word") << "WARNING low disk" << -1 << LogColor::SystemOrange << false;
    QTest::newRow("busy needs a state") << "busy" << -1 << LogColor::SystemGreen << true;
    QTest::newRow("inside a word") << "Failover done" << 0 << LogColor::SystemRed << true;
}

void tst_BusModel::messageStyles()
{
    QFETCH(QString, message);
    QFETCH(int, state);
    QFETCH(LogColor, color);
    QFETCH(bool, speak);
    // The table's -1 becomes nullopt, the no-state case that device messages use.
    const MessageStyle style = messageStyle(message, state < 0 ? std::nullopt : std::optional<int>(state));
    QCOMPARE(style.color, color);
    QCOMPARE(style.speak, speak);
}

void tst_BusModel::logSplitsLinesForTheSystemLogOnly()
{
    SystemLogCapture systemLog;
    OSTRAX *model = new OSTRAX; // its own: the controller does not outlive this test
    RecordingController controller("log", nullptr);
    controller.setOstrax(model);
    // The system log gets one line per '\n', written during the call itself: the trailing newline
    // gives an empty third line, and % sequences appear literally. Delegates later receive the
    // whole text in a single call.
    model->log("first\nsecond 100% %s %n\n", std::nullopt, true);
    QCOMPARE(systemLog.lines(), (QStringList{"first", "second 100% %s %n", ""})); // at once
    QVERIFY(controller.messages.isEmpty());                                      // later
    QTRY_COMPARE_WITH_TIMEOUT(controller.messages.size(), 1, 5000);
    QCOMPARE(controller.messages[0].text, QStringLiteral("first\nsecond 100% %s %n\n"));
    // A nullopt colour reaches delegates as ControlText.
    QCOMPARE(controller.messages[0].color, LogColor::ControlText);
    QCOMPARE(controller.messages[0].speak, true);

    // A call from another thread still writes the system log and delivers the given colour to the
    // delegate.
    std::thread([&] { model->log("from another thread", LogColor::SystemBlue, false); }).join();
    QTRY_COMPARE_WITH_TIMEOUT(controller.messages.size(), 2, 5000);
    QCOMPARE(controller.messages[1].color, LogColor::SystemBlue);
    QCOMPARE(systemLog.lines().constLast(), QStringLiteral("from another thread"));
}

// Delegates are kept in a list in the order they were registered, duplicates included. Each
// message reaches every entry before the next message is delivered.
void tst_BusModel::delegatesHearInRegistrationOrder()
{
    OSTRAX *model = new OSTRAX; // a model of its own, with only these delegates
    QStringList journal;
    RecordingController a("A", &journal);
    RecordingController b("B", &journal);
    SilentController silent;
    QCOMPARE(a.ostrax(), nullptr);
    a.setOstrax(model);
    silent.setOstrax(model);
    b.setOstrax(model);
    b.setOstrax(model); // set twice: told twice
    QCOMPARE(a.ostrax(), model);
    // Four entries: a, silent, b and b again.
    QCOMPARE(model->delegates.size(), size_t(4));

    model->log("one", LogColor::SystemGreen, true);
    model->log("two", std::nullopt, false);
    QTRY_COMPARE_WITH_TIMEOUT(journal.size(), 6, 5000);
    // SilentController overrides nothing, so it adds nothing to the journal even though it is
    // registered. b appears twice per message because it was registered twice.
    QCOMPARE(journal, (QStringList{"A:one", "B:one", "B:one", "A:two", "B:two", "B:two"}));
}

QTEST_MAIN(tst_BusModel)
#include "tst_BusModel.moc"
