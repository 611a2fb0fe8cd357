// tst_ClientEvents: the bus client against the real framework. The model is started
// in this process and in-process test devices, driven through the framework's device
// API, define, update and delete properties, send messages and receive the change
// requests. Each test function runs in a process of its own (the framework and the
// client are started once per process).
#include "OSTRAX.h"

#include "AppValues.h"
#include "EventJournal.h"
#include "MainThread.h"
#include "SettingsStore.h"
#include "SystemLogCapture.h"
#include "TestDevice.h"
#include "TestRecords.h"
#include "TinyHttpServer.h"

#include <QtTest>

#include <atomic>
#include <numeric>
#include <thread>

#include <unistd.h>

// Registers LogColor with Qt's meta-type system so agentMessages_data can declare a LogColor
// column and agentMessages can read it with QFETCH; addColumn<LogColor> needs the registration to
// build.
Q_DECLARE_METATYPE(LogColor)

using testsupport::TestDevice;

namespace {

// Shared timeout for the QTRY_* macros and processEventsUntil calls; the burst, flood,
// paced-statistics and stream tests pass their own larger limits (240000, 120000 and 60000 ms)
// instead.
constexpr int kWait = 10000; // ms; every wait below is bounded by it unless it says otherwise

// The model with its start-up hooks watched.
class WatchedModel : public OSTRAX
{
public:
    // Atomic because startLocalServer and loadDriversList may run on other threads:
    // startRunsItsStepsInOrder polls these counters with QTRY after start returns and expects
    // hooksOnMainThread to stay false.
    std::atomic<int> serverStarts{0};
    std::atomic<int> driverListLoads{0};
    // Latched with a logical OR, so a single call made on the main thread keeps it true even if
    // later calls run elsewhere.
    std::atomic<bool> hooksOnMainThread{false};
    // Plain fields: startRunsItsStepsInOrder reads them right after start returns, without
    // polling, so startBrowsing is expected to have run inside start.
    int browsingStarts = 0;
    bool attachedBeforeBrowsing = false;
    bool startedLoggedBeforeBrowsing = false;
    // Set by the test to read the journal's attach count; left empty, attachedBeforeBrowsing stays
    // false.
    std::function<int()> attachedCount;
    // Optional; while null, startedLoggedBeforeBrowsing stays false.
    SystemLogCapture *systemLog = nullptr;

protected:
    // Does not call the base implementation, so no server is started; it only records that the
    // hook ran and whether it ran on the main thread.
    void startLocalServer() override
    {
        hooksOnMainThread = hooksOnMainThread || platform::isMainThread();
        ++serverStarts;
    }
    // Same as startLocalServer: the base list is never loaded, only the call and its thread are
    // recorded.
    void loadDriversList() override
    {
        hooksOnMainThread = hooksOnMainThread || platform::isMainThread();
        ++driverListLoads;
    }
    // Takes a snapshot at the moment browsing starts. The test needs attach to have been told
    // exactly once and the start line not yet logged, which fixes the order: attach, then
    // browsing, then "OSTRAX Started...".
    void startBrowsing() override
    {
        ++browsingStarts;
        attachedBeforeBrowsing = attachedCount && attachedCount() == 1;
        startedLoggedBeforeBrowsing = systemLog && systemLog->contains("OSTRAX Started...");
    }
};

// Builds one FITS header block of 2880 bytes, padded with spaces, whose first card starts with
// SIMPLE = T. The marker goes in byte 79, the last byte of that 80-byte card, so fits('1') and
// fits('2') differ and two exposures can be told apart by their bytes.
QByteArray fits(char marker)
{
    QByteArray header = "SIMPLE  =                    T";
    // Pads with spaces up to exactly 2880 bytes, however long the keyword line is.
    header.append(QByteArray(2880 - header.size(), ' '));
    header[79] = marker;
    return header;
}

} // namespace

// The model pointer, the journal and the system-log capture are members, so the helpers and every
// test function in a process share them. The static locals in connectionStates and agentMessages
// keep their devices alive across data rows.
class tst_ClientEvents : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before any test function, so the main queue exists before a model is started.
    void initTestCase();
    void startRunsItsStepsInOrder();
    void startWithoutLocalServerOrBrowsing();
    void environmentIsWrittenBeforeTheThreadsAndOnce();
    void modelMirrorsTheDevice();
    void legacyDevices();
    void connectionStates_data();
    void connectionStates();
    void connectionWithoutADisconnectedItem();
    void connectionWithIndiItemNames();
    void agentMessages_data();
    void agentMessages();
    void deviceMessages();
    void updateWaitsForTheDefinition();
    void wholeDeviceDeleteRemovesTheDeviceAtOnce();
    void deletingTheLastPropertyByName();
    void unknownPropertiesLeaveAnEmptyDevice();
    void redefinitionWhileTheDeletionIsPending();
    void burstOfPropertiesAndUpdates();
    void floodWithABusyMainThread();
    void everyUpdateArrivesBelowTheMark();
    void changeRequestsReachTheDevice();
    void blobModes();
    void blobValuesInlineAndByUrl();
    void blobStreamReadWhileArriving();
    void blobCopiedWhileTheMainThreadIsBusy();

private:
    // The model of this process, started on first use with the journal as its delegate.
    OSTRAX *model();
    // Returns null when either the device or the property is missing. Tests can therefore poll for
    // a property to appear, or compare it with an earlier pointer to see that it was replaced.
    OSTRAX::PropertyPtr property(const QString &device, const QString &name)
    {
        const OSTRAX::DevicePtr found = model()->devices.value(device);
        return found ? found->properties.value(name) : nullptr;
    }
    // Holds the property's semaphore from the main thread, so its notifications wait.
    static void hold(const OSTRAX::PropertyPtr &p) { p->semaphore.acquire([] {}); }

    // Created by model() on first use and never freed.
    OSTRAX *m_model = nullptr;
    // The delegate that records definitions, changes, deletions, messages and faults. The two
    // start tests point it at their own WatchedModel instead of m_model.
    EventJournal m_journal;
    // Captures system log lines. Tests use it to see what was written before the journal heard of
    // it, for example the agent message logged by the delete handler.
    SystemLogCapture m_systemLog;
};

void tst_ClientEvents::initTestCase()
{
    // Must run before the first model starts; initTestCase runs before every other slot.
    dispatch::initMainQueue();
}

OSTRAX *tst_ClientEvents::model()
{
    // First call only: the model is created and started with both flags false. That means no local
    // server and no browsing, the same way startWithoutLocalServerOrBrowsing starts its
    // WatchedModel.
    if (!m_model) {
        m_model = new OSTRAX; // never deleted, like the application's
        // The journal is set before start, so the attach notification sent during start reaches
        // it.
        m_journal.setOstrax(m_model);
        m_model->start(false, false);
    }
    return m_model;
}

void tst_ClientEvents::startRunsItsStepsInOrder()
{
    // Level 1 lets the attach message be logged; startWithoutLocalServerOrBrowsing sets 2 and
    // expects it absent.
    platform::SettingsStore::instance().setValue("ostraxLogLevel", 1);
    // Read before start, which prefixes PATH with the executable directory. The check below
    // expects that directory, a colon, then this value.
    const QByteArray inheritedPath = qgetenv("PATH");
    // Never deleted: it becomes OSTRAX::shared(), as the check below confirms, and stays so for
    // the rest of the process.
    auto *watched = new WatchedModel;
    watched->systemLog = &m_systemLog;
    // Reads m_journal.attached only when startBrowsing calls it, so it sees the count at that
    // moment.
    watched->attachedCount = [this] { return m_journal.attached; };
    m_journal.setOstrax(watched);

    // With both arguments true, localServer is set and all three hooks are expected to fire.
    watched->start(true, true);
    QCOMPARE(OSTRAX::shared(), watched);
    QCOMPARE(watched->localServer, true);
    QCOMPARE(m_journal.attached, 1); // told before start returns
    QCOMPARE(ostrax_get_log_level(), 1u);
    QCOMPARE(qgetenv("OSTRAX_FIRMWARE_BASE"), QFile::encodeName(mainBundle().resourcePath));
    QCOMPARE(qgetenv("OSTRAX_CACHE_BASE"), QFile::encodeName(dataDirectory()));
    QVERIFY(QFileInfo(dataDirectory()).isDir());
    // For example, with an inherited PATH of /usr/bin and an executable directory of /app/bin, the
    // expected value is /app/bin:/usr/bin.
    QCOMPARE(qgetenv("PATH"), QFile::encodeName(mainBundle().executableDirectory) + ':' + inheritedPath);

    // The client record start fills in: the name, the version constant, a local client, and no
    // context.
    QCOMPARE(QByteArray(watched->client->name), QByteArray("OSTRAX Dashboard"));
    QCOMPARE(watched->client->version, uint32_t(OSTRAX_VERSION));
    QCOMPARE(watched->client->is_remote, false);
    QCOMPARE(watched->client->context, nullptr);

    QCOMPARE(watched->browsingStarts, 1);
    QVERIFY(watched->attachedBeforeBrowsing);
    // The start line must not yet be in the system log when browsing begins, so it is logged after
    // browsing starts.
    QVERIFY(!watched->startedLoggedBeforeBrowsing);
    // Polled rather than compared at once, because these two hooks may run after start returns,
    // off the main thread, as the next check requires.
    QTRY_COMPARE_WITH_TIMEOUT(watched->serverStarts.load(), 1, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(watched->driverListLoads.load(), 1, kWait);
    QVERIFY(!watched->hooksOnMainThread);

    // The USB line comes from the framework through the log handler, before start ends.
    const QStringList lines = m_systemLog.lines();
    // indexOf gives -1 when no line matches, so QVERIFY2 fails and prints every captured line to
    // help diagnosis.
    const qsizetype usb = lines.indexOf(QRegularExpression("^USB event handling.*"));
    QVERIFY2(usb >= 0, qPrintable(lines.join('\n')));
    // If "OSTRAX Started..." were missing, indexOf would return -1 and the comparison would fail
    // as well.
    QVERIFY(usb < lines.indexOf("OSTRAX Started..."));
    // The journal hears of messages asynchronously, hence QTRY here, while the system log lines
    // were already present when start returned.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Client attached..."), kWait);
    QCOMPARE(m_journal.findMessage("OSTRAX Client attached...")->color, LogColor::SystemOrange);
    // The framework line is looked up in the journal by its exact system-log text, so the same
    // text must reach both.
    const EventJournal::Message *framework = m_journal.findMessage(lines[usb]);
    QVERIFY(framework);
    QCOMPARE(framework->color, LogColor::DisabledControlText);
    QCOMPARE(framework->speak, false);
    const EventJournal::Message *started = m_journal.findMessage("OSTRAX Started...");
    QVERIFY(started);
    QCOMPARE(started->color, LogColor::SystemBlue);
    QCOMPARE(started->speak, false);
}

void tst_ClientEvents::startWithoutLocalServerOrBrowsing()
{
    // With level 2 neither the attach line nor the framework's USB line is expected in the system
    // log.
    platform::SettingsStore::instance().setValue("ostraxLogLevel", 2); // attach is logged at 1 only
    auto *watched = new WatchedModel;
    m_journal.setOstrax(watched);
    // Both flags false: localServer stays false and no hook is expected to run.
    watched->start(false, false);
    QCOMPARE(m_journal.attached, 1);
    QCOMPARE(watched->localServer, false);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("OSTRAX Started..."), kWait);
    QTest::qWait(300); // give hooks that should not run a chance to run
    QCOMPARE(watched->serverStarts.load(), 0);
    QCOMPARE(watched->driverListLoads.load(), 0);
    QCOMPARE(watched->browsingStarts, 0);
    QCOMPARE(m_systemLog.lines().filter(QRegularExpression("^USB event handling")).size(), 0);
    QCOMPARE(m_systemLog.count("OSTRAX Client attached..."), 0);
}

void tst_ClientEvents::environmentIsWrittenBeforeTheThreadsAndOnce()
{
    // The launch writes the environment before its threads start; a model's start after
    // it writes nothing: a write while another thread reads the environment can crash
    // the reader (a launch crashed so, in the OpenCL look-up's getenv).
    const QByteArray inheritedPath = qgetenv("PATH");
    // The launch-time step. The first call sets both OSTRAX_* variables and prefixes PATH once.
    OSTRAX::prepareEnvironment();
    QVERIFY(!qgetenv("OSTRAX_FIRMWARE_BASE").isEmpty());
    QVERIFY(!qgetenv("OSTRAX_CACHE_BASE").isEmpty());
    const QByteArray path = qgetenv("PATH");
    QCOMPARE(path, QFile::encodeName(mainBundle().executableDirectory) + ':' + inheritedPath);
    // A snapshot of the environ table's address and of each entry's pointer. A setenv that adds or
    // replaces a variable can move the table or swap an entry, so unchanged addresses after the
    // second prepareEnvironment and the model's start show that neither of them wrote.
    char **const table = environ;
    std::vector<char *> entries;
    for (char **entry = table; *entry; ++entry)
        entries.push_back(*entry);
    OSTRAX::prepareEnvironment();
    // Starts this process's model; its start must leave the environment table as it was.
    model();
    QCOMPARE(environ, table);
    for (size_t i = 0; i < entries.size(); ++i)
        QCOMPARE(table[i], entries[i]);
    // The terminating null sits at the same index, so no entry was appended.
    QCOMPARE(table[entries.size()], nullptr);
    // PATH was not prefixed a second time.
    QCOMPARE(qgetenv("PATH"), path);
}

void tst_ClientEvents::modelMirrorsTheDevice()
{
    model();
    TestDevice wheel("Filter Wheel");
    QVERIFY(wheel.attach());
    ostrax_property *info = wheel.text("INFO", "Main", 2);
    // The hint "hidden" has no value; the parsed hints checked below hold only order mapped to 3.
    std::strcpy(info->hints, "order: 3; hidden");
    // The value goes through "%s" as an argument, so the percent sign in "100%" stays literal, as
    // the value check below expects.
    ostrax_init_text_item(&info->items[0], "MODEL", "Model", "%s", "FW-5 100%");
    ostrax_init_text_item(&info->items[1], "SERIAL", "Serial", "%s", "0042");
    std::strcpy(info->items[1].hints, "mono:yes");
    ostrax_property *slot = wheel.number("SLOT", "Main", 1);
    ostrax_init_number_item(&slot->items[0], "SLOT", "Slot", "%.0f", 1, 5, 1, 1);
    ostrax_property *filters = wheel.switches("FILTERS", "Filters", 3);
    ostrax_init_switch_item(&filters->items[0], "L", "Luminance", true);
    ostrax_init_switch_item(&filters->items[1], "R", "Red", false);
    ostrax_init_switch_item(&filters->items[2], "G", "Green", false);
    ostrax_property *status = wheel.lights("STATUS", "Filters", 1);
    ostrax_init_light_item(&status->items[0], "MOVING", "Moving", OSTRAX_STATE_IDLE);
    // Each definition carries a message. The device's name does not end in Agent, and these
    // messages are expected to be dropped.
    for (ostrax_property *p : {info, slot, filters, status})
        QCOMPARE(ostrax_define_property(wheel.device(), p, "defined %s", p->name), OSTRAX_OK);

    // STATUS is defined last, so waiting for it alone relies on definitions being delivered in the
    // order they were sent.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Filter Wheel/STATUS"), kWait);
    const OSTRAX::DevicePtr device = model()->devices.value("Filter Wheel");
    QVERIFY(device);
    // Keys come back sorted by name, not in definition order (INFO was defined first), and the
    // same holds for groups.
    QCOMPARE(device->properties.keys(), (QStringList{"FILTERS", "INFO", "SLOT", "STATUS"}));
    QCOMPARE(device->groups.keys(), (QStringList{"Filters", "Main"}));
    QCOMPARE(device->groups.value("Filters")->properties.keys(), (QStringList{"FILTERS", "STATUS"}));
    const OSTRAX::PropertyPtr infoProperty = device->properties.value("INFO");
    // itemNames, unlike the property keys, keeps the order in which the items were defined.
    QCOMPARE(infoProperty->itemNames, (QStringList{"MODEL", "SERIAL"}));
    QCOMPARE(infoProperty->hints, Hints(QMap<QString, QString>{{"order", "3"}}));
    QCOMPARE(infoProperty->items.value("SERIAL")->hints, Hints(QMap<QString, QString>{{"mono", "yes"}}));
    QCOMPARE(infoProperty->items.value("MODEL")->description(), QStringLiteral("Model"));
    QCOMPARE(QString::fromUtf8(ostrax_get_text_item_value(infoProperty->items.value("MODEL")->item)),
             QStringLiteral("FW-5 100%"));
    QCOMPARE(infoProperty->legacy.load(), false);
    QVERIFY(dynamic_cast<OSTRAX::SwitchItem *>(device->properties.value("FILTERS")->items.value("L").get()));
    // proposedValue starts from the defined value: L was defined on.
    QCOMPARE(static_cast<OSTRAX::SwitchItem *>(device->properties.value("FILTERS")->items.value("L").get())->proposedValue,
             true);
    QVERIFY(dynamic_cast<OSTRAX::LightItem *>(device->properties.value("STATUS")->items.value("MOVING").get()));
    // A device that is not an agent has its messages dropped.
    QVERIFY(!m_journal.findMessage("Filter Wheel: defined INFO"));

    // Updates: values are read live from the record, one notification per update.
    const OSTRAX::PropertyPtr slotProperty = device->properties.value("SLOT");
    // Three updates, with values 2, 3 and 4, each setting the state to BUSY.
    for (int value = 2; value <= 4; ++value) {
        slot->items[0].number.value = value;
        slot->state = OSTRAX_STATE_BUSY;
        QCOMPARE(ostrax_update_property(wheel.device(), slot, nullptr), OSTRAX_OK);
    }
    // One notification per update at this rate: exactly three, none merged.
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed Filter Wheel/SLOT"), 3, kWait);
    // seq counts the notifications delivered for the property, so three updates give 3.
    QCOMPARE(slotProperty->seq, 3);
    // 4 is the last value sent, read through the record the property points at.
    QCOMPARE(slotProperty->property->items[0].number.value, 4.0);
    // A BUSY state maps to this status image name.
    QCOMPARE(slotProperty->stateImage().name, QStringLiteral("NSStatusPartiallyAvailable"));

    // A deletion by name: the property leaves its device and its group, an emptied
    // group leaves too, and the device stays while it has other properties.
    QCOMPARE(ostrax_delete_property(wheel.device(), status, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDeleted("Filter Wheel/STATUS"), kWait);
    QVERIFY(!device->properties.contains("STATUS"));
    QCOMPARE(device->groups.value("Filters")->properties.keys(), QStringList{"FILTERS"});
    QCOMPARE(ostrax_delete_property(wheel.device(), filters, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDeleted("Filter Wheel/FILTERS"), kWait);
    // FILTERS was the last property left in Filters, so the group goes. Main keeps INFO and SLOT.
    QCOMPARE(device->groups.keys(), QStringList{"Main"});
    // The same DevicePtr as before: the device object is neither replaced nor removed while it
    // still has properties.
    QCOMPARE(model()->devices.value("Filter Wheel"), device);
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::legacyDevices()
{
    model();
    // The version passed to TestDevice decides the property's legacy flag: OSTRAX_VERSION_INDI
    // gives true, OSTRAX_VERSION gives false.
    TestDevice old("Old Camera", OSTRAX_VERSION_INDI);
    TestDevice current("New Camera", OSTRAX_VERSION);
    QVERIFY(old.attach());
    QVERIFY(current.attach());
    for (TestDevice *device : {&old, &current}) {
        ostrax_property *p = device->blob("CCD1", "Image", 1);
        ostrax_init_blob_item(&p->items[0], "CCD1", "Image");
        QCOMPARE(ostrax_define_property(device->device(), p, nullptr), OSTRAX_OK);
    }
    // Both definitions are awaited together, because the two devices send independently.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Old Camera/CCD1") && m_journal.isDefined("New Camera/CCD1"), kWait);
    QCOMPARE(property("Old Camera", "CCD1")->legacy.load(), true);
    QCOMPARE(property("New Camera", "CCD1")->legacy.load(), false);
}

void tst_ClientEvents::connectionStates_data()
{
    // The state column is a plain int cast to ostrax_property_state. The row names tie 0 to idle,
    // 1 to ok, 2 to busy and 3 to alert.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("connectedItem");
    QTest::addColumn<bool>("disconnectedItem");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("disconnected");
    // Rows run in order against one device, so each row starts from the flags the previous row
    // left. The expectations: ok with CONNECTED on gives connected; ok with DISCONNECTED on gives
    // disconnected; busy and idle clear both; alert sets disconnected whatever the items are.
    QTest::newRow("ok, connected") << 1 << true << false << true << false;
    QTest::newRow("busy: both false") << 2 << true << false << false << false;
    QTest::newRow("ok, disconnected") << 1 << false << true << false << true;
    QTest::newRow("idle: both false") << 0 << false << true << false << false;
    QTest::newRow("alert, whatever the items") << 3 << true << false << false << true;
    // Checks that after an alert, an ok update with CONNECTED on clears disconnected again.
    QTest::newRow("ok after alert") << 1 << true << false << true << false;
}

void tst_ClientEvents::connectionStates()
{
    QFETCH(int, state);
    QFETCH(bool, connectedItem);
    QFETCH(bool, disconnectedItem);
    QFETCH(bool, connected);
    QFETCH(bool, disconnected);
    // Static, so the mount and its record outlive each data row and all rows update one defined
    // CONNECTION property; the device is never freed.
    static TestDevice *mount = nullptr;
    static ostrax_property *connection = nullptr;
    // Only the first row defines the property: state OK with DISCONNECTED on gives connected false
    // and disconnected true.
    if (!mount) {
        model();
        mount = new TestDevice("Mount");
        QVERIFY(mount->attach());
        connection = mount->switches("CONNECTION", "Main", 2);
        ostrax_init_switch_item(&connection->items[0], "CONNECTED", "Connect", false);
        ostrax_init_switch_item(&connection->items[1], "DISCONNECTED", "Disconnect", true);
        connection->state = OSTRAX_STATE_OK;
        QCOMPARE(ostrax_define_property(mount->device(), connection, nullptr), OSTRAX_OK);
        QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Mount/CONNECTION"), kWait);
        const OSTRAX::DevicePtr device = model()->devices.value("Mount");
        // On definition, the device's weak connectionProperty is expected to point at the property
        // named CONNECTION.
        QCOMPARE(device->connectionProperty.lock(), device->properties.value("CONNECTION"));
        QCOMPARE(device->connected, false);
        QCOMPARE(device->disconnected, true);
    }
    // Counted before each update, so each row waits for exactly one more notification. The count
    // grows across rows.
    const qsizetype before = m_journal.count("changed Mount/CONNECTION");
    connection->state = ostrax_property_state(state);
    connection->items[0].sw.value = connectedItem;
    connection->items[1].sw.value = disconnectedItem;
    QCOMPARE(ostrax_update_property(mount->device(), connection, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed Mount/CONNECTION"), before + 1, kWait);
    const OSTRAX::DevicePtr device = model()->devices.value("Mount");
    QCOMPARE(device->connected, connected);
    QCOMPARE(device->disconnected, disconnected);
}

void tst_ClientEvents::connectionWithoutADisconnectedItem()
{
    model();
    TestDevice focuser("Focuser");
    QVERIFY(focuser.attach());
    // The any-of-many rule allows a CONNECTION property with a single CONNECTED item.
    ostrax_property *connection = focuser.switches("CONNECTION", "Main", 1, OSTRAX_RULE_ANY_OF_MANY);
    ostrax_init_switch_item(&connection->items[0], "CONNECTED", "Connect", true);
    connection->state = OSTRAX_STATE_OK;
    QCOMPARE(ostrax_define_property(focuser.device(), connection, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Focuser/CONNECTION"), kWait);
    const OSTRAX::DevicePtr device = model()->devices.value("Focuser");
    QCOMPARE(device->connected, true);    // from the definition
    QCOMPARE(device->disconnected, true); // no item: left as it was
}

void tst_ClientEvents::connectionWithIndiItemNames()
{
    model();
    // The legacy version together with item names CONNECT and DISCONNECT. The checks expect these
    // names to drive the connected and disconnected flags too.
    TestDevice telescope("INDI Telescope", OSTRAX_VERSION_INDI);
    QVERIFY(telescope.attach());
    ostrax_property *connection = telescope.switches("CONNECTION", "Main Control", 2);
    ostrax_init_switch_item(&connection->items[0], "CONNECT", "Connect", false);
    ostrax_init_switch_item(&connection->items[1], "DISCONNECT", "Disconnect", true);
    connection->state = OSTRAX_STATE_IDLE;
    QCOMPARE(ostrax_define_property(telescope.device(), connection, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("INDI Telescope/CONNECTION"), kWait);
    const OSTRAX::DevicePtr device = model()->devices.value("INDI Telescope");
    QCOMPARE(device->disconnected, false); // idle

    // From idle to OK with CONNECT on: the flags follow the INDI-named items, just as they follow
    // CONNECTED and DISCONNECTED.
    connection->state = OSTRAX_STATE_OK;
    // Uses the framework's helper rather than writing the value directly. After the OK update the
    // device must read connected and not disconnected.
    ostrax_set_switch(connection, &connection->items[0], true);
    QCOMPARE(ostrax_update_property(telescope.device(), connection, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed INDI Telescope/CONNECTION"), 1, kWait);
    QCOMPARE(device->connected, true);
    QCOMPARE(device->disconnected, false);
}

void tst_ClientEvents::agentMessages_data()
{
    // Rows for one device name share one device, kept in agentMessages' static map, and run in the
    // order listed.
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logged"); // empty: nothing logged
    QTest::addColumn<LogColor>("color");
    QTest::addColumn<bool>("speak");
    // Expectations: a FAILED word or an alert state gives red and spoken; busy gives orange and
    // silent; ok gives green and spoken; a WARNING word in ok gives orange and silent.
    QTest::newRow("FAILED in ok state") << "Guider Agent" << 1 << "Guiding FAILED"
                                        << "Guider Agent: Guiding FAILED" << LogColor::SystemRed << true;
    QTest::newRow("alert state first") << "Guider Agent" << 3 << "Warning: cooler off"
                                       << "Guider Agent: Warning: cooler off" << LogColor::SystemRed << true;
    QTest::newRow("busy state") << "Guider Agent" << 2 << "all fine" << "Guider Agent: all fine"
                                << LogColor::SystemOrange << false;
    QTest::newRow("ok state") << "Guider Agent" << 1 << "all fine again" << "Guider Agent: all fine again"
                              << LogColor::SystemGreen << true;
    QTest::newRow("warning word") << "Imager Agent" << 1 << "a WARNING" << "Imager Agent: a WARNING"
                                  << LogColor::SystemOrange << false;
    // Lowercase "agent" does not make an agent: nothing is logged. The color and speak columns are
    // not checked for this row.
    QTest::newRow("'agent' is not an agent") << "Guider agent" << 3 << "lost star" << "" << LogColor::SystemRed << true;
}

void tst_ClientEvents::agentMessages()
{
    QFETCH(QString, device);
    QFETCH(int, state);
    QFETCH(QString, message);
    QFETCH(QString, logged);
    QFETCH(LogColor, color);
    QFETCH(bool, speak);
    // Static: one TestDevice and AGENT_STATE record per device name, kept across rows and never
    // freed. A device is defined only on its first row.
    static std::map<QString, std::pair<TestDevice *, ostrax_property *>> agents;
    model();
    auto &agent = agents[device];
    if (!agent.first) {
        agent.first = new TestDevice(device.toUtf8().constData());
        QVERIFY(agent.first->attach());
        agent.second = agent.first->number("AGENT_STATE", "Main", 1);
        ostrax_init_number_item(&agent.second->items[0], "VALUE", "Value", "%g", 0, 1, 0, 0);
        QCOMPARE(ostrax_define_property(agent.first->device(), agent.second, nullptr), OSTRAX_OK);
        QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined(device + "/AGENT_STATE"), kWait);
    }
    // Counted first, so the row waits for exactly one more notification of this device's property.
    const qsizetype before = m_journal.count("changed " + device + "/AGENT_STATE");
    agent.second->state = ostrax_property_state(state);
    // The text goes through "%s", so a percent sign in a row's message would not be read as a
    // format.
    QCOMPARE(ostrax_update_property(agent.first->device(), agent.second, "%s", message.toUtf8().constData()), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed " + device + "/AGENT_STATE"), before + 1, kWait);
    if (logged.isEmpty()) {
        // filter matches any line that contains the message text, so even a differently prefixed
        // line would fail this row.
        QVERIFY(m_systemLog.lines().filter(message).isEmpty());
        return;
    }
    QVERIFY(m_systemLog.contains(logged)); // written before the update was handled
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage(logged), kWait);
    QCOMPARE(m_journal.findMessage(logged)->color, color);
    QCOMPARE(m_journal.findMessage(logged)->speak, speak);
}

void tst_ClientEvents::deviceMessages()
{
    model();
    TestDevice dome("Dome");
    QVERIFY(dome.attach());
    // Dome is not an agent, yet its direct messages are logged. The checks expect the one
    // containing "error" to be red and spoken, and the plain one green.
    QCOMPARE(ostrax_send_message(dome.device(), "Shutter error %d", 3), OSTRAX_OK);
    QCOMPARE(ostrax_send_message(dome.device(), "%s", "100% open"), OSTRAX_OK);
    // Only the second message is awaited; the checks on the first rely on messages arriving in the
    // order sent.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Dome: 100% open"), kWait);
    QCOMPARE(m_journal.findMessage("Dome: Shutter error 3")->color, LogColor::SystemRed);
    QCOMPARE(m_journal.findMessage("Dome: Shutter error 3")->speak, true);
    QCOMPARE(m_journal.findMessage("Dome: 100% open")->color, LogColor::SystemGreen);

    // A remote device's message carries no device name of ours; the framework's
    // record of such a device says so.
    ostrax_device remote{};
    // A record built by hand: the name is set, is_remote is true, and every other field is zeroed.
    std::strcpy(remote.name, "CCD @ rig");
    remote.is_remote = true;
    // Calls the handler directly, the way the framework would, without going through the bus.
    model()->messageHandler(&remote, "Warning: cooling");
    // The invalid-UTF-8 text and the message with a null device are expected to be dropped;
    // neither reaches the system log.
    model()->messageHandler(&remote, "\xff invalid");
    model()->messageHandler(nullptr, "no device");
    // The remote message is logged as its bare text, without a device prefix, and "Warning" makes
    // it orange.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.findMessage("Warning: cooling"), kWait);
    QCOMPARE(m_journal.findMessage("Warning: cooling")->color, LogColor::SystemOrange);
    QCOMPARE(m_systemLog.lines().filter("invalid").size(), 0);
    QCOMPARE(m_systemLog.lines().filter("no device").size(), 0);
}

void tst_ClientEvents::updateWaitsForTheDefinition()
{
    model();
    TestDevice camera("Camera");
    QVERIFY(camera.attach());
    ostrax_property *temperature = camera.number("TEMPERATURE", "Main", 1);
    ostrax_init_number_item(&temperature->items[0], "VALUE", "Value", "%g", -50, 50, 0, 20);
    // The definition's delivery runs a nested event loop, inside which the framework's
    // updates arrive and are handled; none may be delivered before it ends.
    bool insideDefinition = false;
    int changesInsideDefinition = 0;
    // On TEMPERATURE's definition, a nested event loop spins for 300 ms. An update delivered
    // inside that loop would find insideDefinition true and be counted.
    m_journal.onDefined = [&](const OSTRAX::PropertyPtr &p) {
        if (p->name != u"TEMPERATURE")
            return;
        insideDefinition = true;
        EventJournal::spinNested(300);
        insideDefinition = false;
    };
    m_journal.onChanged = [&](const OSTRAX::PropertyPtr &p) {
        if (p->name == u"TEMPERATURE" && insideDefinition)
            ++changesInsideDefinition;
    };
    // The five updates (values 19 down to 15) are sent right after the definition, so they reach
    // the client while the definition's delivery may still be spinning.
    QCOMPARE(ostrax_define_property(camera.device(), temperature, nullptr), OSTRAX_OK);
    for (int i = 1; i <= 5; ++i) {
        temperature->items[0].number.value = 20 - i;
        QCOMPARE(ostrax_update_property(camera.device(), temperature, nullptr), OSTRAX_OK);
    }
    // Exactly five: each update is notified, none merged, none lost.
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed Camera/TEMPERATURE"), 5, kWait);
    // Cleared before returning, because the lambdas capture locals by reference that go out of
    // scope.
    m_journal.onDefined = nullptr;
    m_journal.onChanged = nullptr;
    QCOMPARE(changesInsideDefinition, 0);
    QCOMPARE(m_journal.events.indexOf("defined Camera/TEMPERATURE") < m_journal.events.indexOf("changed Camera/TEMPERATURE"),
             true);
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::wholeDeviceDeleteRemovesTheDeviceAtOnce()
{
    model();
    TestDevice agent("Scheduler Agent");
    QVERIFY(agent.attach());
    ostrax_property *a = agent.text("A", "One", 1);
    ostrax_property *b = agent.text("B", "One", 1);
    ostrax_property *c = agent.text("C", "Two", 1);
    for (ostrax_property *p : {a, b, c}) {
        ostrax_init_text_item(&p->items[0], "V", "V", "%s", "x");
        QCOMPARE(ostrax_define_property(agent.device(), p, nullptr), OSTRAX_OK);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Scheduler Agent/C"), kWait);
    // Holding A's semaphore makes A's deleted notification wait, while B's and C's go through.
    const OSTRAX::PropertyPtr held = property("Scheduler Agent", "A");
    hold(held);
    QStringList devicesAtDelivery;
    // Records, at each delivered deletion, whether the device is still in the model's map.
    m_journal.onDeleted = [&](const OSTRAX::PropertyPtr &) {
        devicesAtDelivery.append(model()->devices.contains("Scheduler Agent") ? "present" : "gone");
    };

    // The agent's message is logged by the delete handler itself, so once it is in the
    // system log the handler has run.
    QCOMPARE(ostrax_delete_property(agent.device(), nullptr, "bye"), OSTRAX_OK);
    // A null property deletes the whole device, and its message is logged under the agent's name,
    // here "Scheduler Agent: bye".
    QTRY_VERIFY_WITH_TIMEOUT(m_systemLog.contains("Scheduler Agent: bye"), kWait);
    // The device leaves the map as soon as the handler runs, before any deletion notification is
    // delivered.
    QVERIFY(!model()->devices.contains("Scheduler Agent"));
    QVERIFY(!m_journal.isDeleted("Scheduler Agent/A"));
    // B and C are delivered while A still waits, so one held property does not block the others.
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDeleted("Scheduler Agent/B") && m_journal.isDeleted("Scheduler Agent/C"), kWait);
    QVERIFY(!m_journal.isDeleted("Scheduler Agent/A"));
    // Releasing the semaphore lets A's deletion out.
    held->semaphore.release();
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDeleted("Scheduler Agent/A"), kWait);
    // Three deliveries, and the device was already gone at each of them.
    QCOMPARE(devicesAtDelivery, (QStringList{"gone", "gone", "gone"}));
    // The held property still reaches its device object, which was emptied of properties and
    // groups even though it has left the map.
    QVERIFY(held->device->properties.isEmpty());
    QVERIFY(held->device->groups.isEmpty());
    // Cleared because the lambda captures a local list by reference.
    m_journal.onDeleted = nullptr;
}

void tst_ClientEvents::deletingTheLastPropertyByName()
{
    model();
    TestDevice agent("Mount Agent");
    QVERIFY(agent.attach());
    ostrax_property *only = agent.text("ONLY", "Main", 1);
    ostrax_init_text_item(&only->items[0], "V", "V", "%s", "x");
    QCOMPARE(ostrax_define_property(agent.device(), only, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Mount Agent/ONLY"), kWait);
    // ONLY is the device's single property, so deleting it by name empties the device.
    const OSTRAX::PropertyPtr held = property("Mount Agent", "ONLY");
    hold(held);
    bool presentAtDelivery = true;
    m_journal.onDeleted = [&](const OSTRAX::PropertyPtr &) {
        presentAtDelivery = model()->devices.contains("Mount Agent");
    };
    QCOMPARE(ostrax_delete_property(agent.device(), only, "gone"), OSTRAX_OK);
    // Deleting by name with a message: the message is logged by the handler before the held
    // deletion is delivered.
    QTRY_VERIFY_WITH_TIMEOUT(m_systemLog.contains("Mount Agent: gone"), kWait);
    QVERIFY(model()->devices.contains("Mount Agent")); // not before the deletion is delivered
    // Unlike a whole-device deletion, the property and its device both stay until delivery.
    QVERIFY(model()->devices.value("Mount Agent")->properties.contains("ONLY"));
    // Once released, the deletion is delivered; the device is removed first, then the delegates
    // are told.
    held->semaphore.release();
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDeleted("Mount Agent/ONLY"), kWait);
    QCOMPARE(presentAtDelivery, false); // removed before the delegates hear of it
    QVERIFY(!model()->devices.contains("Mount Agent"));
    // Cleared because the lambda captures a local by reference.
    m_journal.onDeleted = nullptr;
}

void tst_ClientEvents::unknownPropertiesLeaveAnEmptyDevice()
{
    // The framework always defines first; a record the model never saw stands in for a
    // definition that was dropped.
    model();
    // Records for properties the model never received, on devices Ghost and Shadow that it has
    // never seen.
    auto update = testrecords::makeRecord("Ghost", "NOPE", "Main", OSTRAX_TYPE_TEXT, 1);
    auto removal = testrecords::makeRecord("Shadow", "NOPE", "Main", OSTRAX_TYPE_TEXT, 1);
    // An update of an unknown property creates the device entry Ghost but adds no property, as the
    // next checks expect.
    model()->updateHandler(update.get(), QStringLiteral("hello"));
    // A deletion with no message, for an unknown property, likewise leaves a device entry Shadow.
    model()->deleteHandler(removal.get(), std::nullopt);
    QVERIFY(model()->devices.contains("Ghost"));
    QVERIFY(model()->devices.value("Ghost")->properties.isEmpty());
    QVERIFY(model()->devices.contains("Shadow"));
    QCoreApplication::processEvents(); // a notification would have been queued by now
    // No event mentions the property, so neither handler sent a notification.
    QVERIFY(!m_journal.events.join(' ').contains("NOPE"));
}

void tst_ClientEvents::redefinitionWhileTheDeletionIsPending()
{
    // The framework sends a changed item set as a deletion followed by a definition. A
    // definition that arrives while the deletion still waits must neither be dropped
    // nor be announced before the deletion.
    model();
    TestDevice dome("Roof");
    QVERIFY(dome.attach());
    ostrax_property *shutter = dome.switches("SHUTTER", "Main", 2);
    ostrax_init_switch_item(&shutter->items[0], "OPEN", "Open", false);
    ostrax_init_switch_item(&shutter->items[1], "CLOSE", "Close", true);
    QCOMPARE(ostrax_define_property(dome.device(), shutter, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Roof/SHUTTER"), kWait);
    const OSTRAX::PropertyPtr old = property("Roof", "SHUTTER");
    // Holds the old property so that its deletion notification waits.
    hold(old);

    QCOMPARE(ostrax_delete_property(dome.device(), shutter, nullptr), OSTRAX_OK);
    // The replacement has the same name, a new group and three items.
    ostrax_property *replacement = dome.switches("SHUTTER", "Other", 3);
    ostrax_init_switch_item(&replacement->items[0], "OPEN", "Open", false);
    ostrax_init_switch_item(&replacement->items[1], "CLOSE", "Close", true);
    ostrax_init_switch_item(&replacement->items[2], "HALF", "Half", false);
    // Definition and update follow the deletion at once, all three while the deletion is still
    // held.
    QCOMPARE(ostrax_define_property(dome.device(), replacement, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(dome.device(), replacement, nullptr), OSTRAX_OK);
    // The model's map takes the new property right away, even though the old deletion has not yet
    // been delivered.
    QTRY_VERIFY_WITH_TIMEOUT(property("Roof", "SHUTTER") != old, kWait);
    const OSTRAX::PropertyPtr fresh = property("Roof", "SHUTTER");
    QCOMPARE(fresh->itemNames.size(), 3);
    QCoreApplication::processEvents(); // a notification not held back would be queued by now
    QCOMPARE(m_journal.count("defined Roof/SHUTTER"), 1); // nothing announced yet

    // Releasing lets the deletion out. The definition and the update follow it, in that order.
    old->semaphore.release();
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed Roof/SHUTTER"), 1, kWait);
    const qsizetype deleted = m_journal.events.lastIndexOf("deleted Roof/SHUTTER");
    const qsizetype defined = m_journal.events.lastIndexOf("defined Roof/SHUTTER");
    QVERIFY(deleted >= 0 && deleted < defined);
    QVERIFY(defined < m_journal.events.lastIndexOf("changed Roof/SHUTTER"));
    // The new property is still in place, so delivering the old deletion removed only the old one.
    QCOMPARE(property("Roof", "SHUTTER"), fresh); // the old deletion took only the old one
    // Main lost its only property and is gone; only Other remains.
    QCOMPARE(model()->devices.value("Roof")->groups.keys(), QStringList{"Other"});

    // The same after a whole-device deletion.
    hold(fresh);
    // A whole-device deletion while fresh is held, followed at once by a redefinition with the
    // original two-item record.
    QCOMPARE(ostrax_delete_property(dome.device(), nullptr, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(dome.device(), shutter, nullptr), OSTRAX_OK);
    // The map again takes the new property before the held deletion is delivered.
    QTRY_VERIFY_WITH_TIMEOUT(property("Roof", "SHUTTER") && property("Roof", "SHUTTER") != fresh, kWait);
    // Still two: the third definition waits behind fresh's held deletion.
    QCOMPARE(m_journal.count("defined Roof/SHUTTER"), 2);
    fresh->semaphore.release();
    // After the release, the deletion and then the third definition are announced.
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("defined Roof/SHUTTER"), 3, kWait);
    QVERIFY(m_journal.events.lastIndexOf("deleted Roof/SHUTTER") < m_journal.events.lastIndexOf("defined Roof/SHUTTER"));
    // The property now has the original record's two items.
    QCOMPARE(property("Roof", "SHUTTER")->itemNames.size(), 2);
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::burstOfPropertiesAndUpdates()
{
    // 5 devices x 1,000 properties, then 10 updates of each, sent from one thread per
    // device at once: 50,000 updates, far more than the client takes at once, so
    // updates of one property may merge. Every property ends on its last value, its
    // notifications in order and counted by seq, and no two notifications of one
    // property ever overlap, even though a delegate now and then runs a nested event
    // loop inside a notification.
    constexpr int kDevices = 5;
    // Five devices of 1,000 properties with 10 rounds each gives the 50,000 updates.
    constexpr int kProperties = 1000;
    constexpr int kRounds = 10;
    model();
    // The journal is told not to keep change events; this test follows changes through its own
    // onChanged hooks.
    m_journal.keepChangeEvents = false;
    std::vector<std::unique_ptr<TestDevice>> devices;
    std::vector<std::vector<ostrax_property *>> records(kDevices);
    for (int d = 0; d < kDevices; ++d) {
        devices.push_back(std::make_unique<TestDevice>(qPrintable(QStringLiteral("Burst %1").arg(d))));
        QVERIFY(devices.back()->attach());
        for (int p = 0; p < kProperties; ++p) {
            const QByteArray name = "P" + QByteArray::number(p);
            // Properties alternate between the Even and Odd groups by index, so both groups of
            // each device hold 500.
            ostrax_property *record = devices.back()->number(name.constData(), p % 2 ? "Odd" : "Even", 1);
            ostrax_init_number_item(&record->items[0], "V", "V", "%g", 0, kRounds, 1, 0);
            records[d].push_back(record);
        }
    }
    QHash<QString, double> lastValue;
    int nested = 0;
    // Checks that each property's value never goes down. Every 97th notification spins a 2 ms
    // nested event loop.
    m_journal.onChanged = [&](const OSTRAX::PropertyPtr &p) {
        const QString k = EventJournal::key(p);
        const double value = p->property->items[0].number.value;
        // value(k, 0) gives 0 for a property's first notification, and every sent value is at
        // least 1.
        if (value < lastValue.value(k, 0))
            m_journal.faults.append(QStringLiteral("%1 went back from %2 to %3").arg(k).arg(lastValue.value(k)).arg(value));
        lastValue[k] = value;
        if (++nested % 97 == 0)
            EventJournal::spinNested(2);
    };

    QHash<QString, qint64> notified;
    // Wraps the first hook: the previous onChanged is copied into check by value, so the chain
    // keeps both. It also records the seq at each notification.
    m_journal.onChanged = [&, check = m_journal.onChanged](const OSTRAX::PropertyPtr &p) {
        check(p);
        notified[EventJournal::key(p)] = p->seq;
    };
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> senders;
    for (int d = 0; d < kDevices; ++d) {
        // One thread per device. It defines all of its properties, then sends updates without
        // waiting for the main thread.
        senders.emplace_back([&, d] {
            TestDevice &device = *devices[size_t(d)];
            for (ostrax_property *record : records[size_t(d)])
                ostrax_define_property(device.device(), record, nullptr);
            // Even devices go round all their properties; odd ones send each property's
            // updates back to back, so its next notifications queue up behind the first.
            for (int round = 1; round <= kRounds; ++round) {
                for (ostrax_property *record : records[size_t(d)]) {
                    // Odd devices send values 1 to 10 back to back per property and then break out
                    // after one pass. Even devices send value round to every property in each of
                    // the 10 rounds. Device 1 sends P0 1..10, then P1 1..10; device 0 sends all
                    // properties 1, then all 2. Both end at 10.
                    const int times = d % 2 ? kRounds : 1;
                    for (int i = 0; i < times; ++i) {
                        record->items[0].number.value = d % 2 ? i + 1 : round;
                        ostrax_update_property(device.device(), record, nullptr);
                    }
                }
                if (d % 2)
                    break;
            }
        });
    }
    // Done once all 5,000 properties have been notified and each last notified value is kRounds,
    // which is 10.
    const auto allDone = [&] {
        if (lastValue.size() < kDevices * kProperties)
            return false;
        for (const double value : std::as_const(lastValue)) {
            if (value != kRounds)
                return false;
        }
        return true;
    };
    // Up to 240 s of event processing on the main thread. The senders are joined only afterwards.
    QVERIFY(testsupport::processEventsUntil(allDone, 240000));
    for (std::thread &sender : senders)
        sender.join();
    // Each property's last seq is its notification count, so the sum counts every notification. It
    // falls below 50,000 when updates merged.
    qInfo("burst delivered in %lld ms, %lld notifications for %d updates", timer.elapsed(),
          qint64(std::accumulate(notified.begin(), notified.end(), qint64(0))), kDevices * kProperties * kRounds);
    m_journal.onChanged = nullptr;
    for (int d = 0; d < kDevices; ++d) {
        const OSTRAX::DevicePtr device = model()->devices.value(QStringLiteral("Burst %1").arg(d));
        QVERIFY(device);
        QCOMPARE(device->properties.size(), kProperties);
        for (const OSTRAX::PropertyPtr &p : std::as_const(device->properties)) {
            // At least one notification and at most one per update: between 1 and 10.
            QVERIFY(p->seq >= 1 && p->seq <= kRounds);
            // The seq recorded at the last notification equals the final seq.
            QCOMPARE(p->seq, notified.value(EventJournal::key(p)));
            QCOMPARE(p->property->items[0].number.value, double(kRounds));
        }
    }
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::floodWithABusyMainThread()
{
    // An agent floods number updates from a thread of its own, far faster than the
    // main thread takes them (each notification costs a delegate 200 us), and in
    // between sends what must never merge: device messages, statistics updates that
    // carry a message, definitions and deletions, BLOB frames. What waits for the
    // model stays bounded by its properties, the model ends on the device's last
    // values, and everything that keeps its place arrives whole and in order.
    constexpr int kUpdates = 60000, kEvery = 5000, kMarks = kUpdates / kEvery;
    // kMarks is 60000 / 5000 = 12 marks in the flood.
    model();
    TestDevice agent("Flood Agent");
    QVERIFY(agent.attach());
    // Range up to 1e9, so values up to 60,000 fit.
    ostrax_property *value = agent.number("VALUE", "Main", 1);
    ostrax_init_number_item(&value->items[0], "X", "X", "%.0f", 0, 1e9, 1, 0);
    ostrax_property *stats = agent.number("STATS", "Main", 1);
    ostrax_init_number_item(&stats->items[0], "DRIFT", "Drift", "%.0f", 0, 1e9, 1, 0);
    ostrax_property *frame = agent.blob("FRAME", "Main", 1);
    ostrax_init_blob_item(&frame->items[0], "DATA", "Data");
    std::vector<ostrax_property *> extras;
    // Twelve EXTRA records, created now but defined and deleted only during the flood.
    for (int k = 1; k <= kMarks; ++k) {
        ostrax_property *extra = agent.number(qPrintable(QStringLiteral("EXTRA_%1").arg(k)), "Main", 1);
        ostrax_init_number_item(&extra->items[0], "V", "V", "%g", 0, 1, 1, 0);
        extras.push_back(extra);
    }
    // Only these three are defined before the flood starts.
    for (ostrax_property *record : {value, stats, frame})
        QCOMPARE(ostrax_define_property(agent.device(), record, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Flood Agent/FRAME"), kWait);
    std::atomic<bool> enabled{false};
    // enableBLOB is called from a background queue with the FRAME property captured by value.
    runInBackground([&, image = property("Flood Agent", "FRAME")] {
        model()->enableBLOB(image, true);
        enabled = true;
    });
    // Waits until the device has received a BLOB mode request, so FRAME updates reach the client.
    QTRY_VERIFY_WITH_TIMEOUT(enabled && !agent.blobModes().empty(), kWait);

    m_journal.keepChangeEvents = false;
    double lastValue = 0;
    int statsTold = 0, framesTold = 0;
    uint64_t lastFrameSize = 0;
    // Checks that VALUE never goes down, counts STATS and FRAME, and checks that frame sizes never
    // shrink. Then it busy-waits 200 µs.
    m_journal.onChanged = [&](const OSTRAX::PropertyPtr &p) {
        if (p->name == u"VALUE") {
            const double x = p->property->items[0].number.value;
            if (x < lastValue)
                m_journal.faults.append(QStringLiteral("VALUE went back from %1 to %2").arg(lastValue).arg(x));
            lastValue = x;
        } else if (p->name == u"STATS") {
            ++statsTold;
        } else if (p->name == u"FRAME") {
            ++framesTold;
            // Read atomically because the sender thread writes the record's size while the main
            // thread reads it.
            const uint64_t size = __atomic_load_n(&p->property->items[0].blob.size, __ATOMIC_RELAXED);
            if (size < lastFrameSize)
                m_journal.faults.append(QStringLiteral("FRAME went back to %1 bytes").arg(size));
            lastFrameSize = size;
        }
        QElapsedTimer busy; // a window's worth of refresh
        busy.start();
        // Spins for 200,000 ns, which is 200 µs, without yielding.
        while (busy.nsecsElapsed() < 200000) {
        }
    };

    std::thread sender([&] {
        // 12 × 16 = 192 bytes of 'f', enough for the largest frame.
        std::vector<char> bytes(size_t(kMarks) * 16, 'f');
        // Every 5,000th update also sends a mark message, a STATS update with a message, defines
        // EXTRA_k, deletes EXTRA_{k-1}, and sends a frame of k × 16 bytes. At i = 10000: k = 2,
        // EXTRA_2 is defined, EXTRA_1 is deleted, and the frame is 32 bytes.
        for (int i = 1; i <= kUpdates; ++i) {
            value->items[0].number.value = i;
            ostrax_update_property(agent.device(), value, nullptr);
            if (i % kEvery)
                continue;
            const int k = i / kEvery;
            ostrax_send_message(agent.device(), "mark %d", k);
            stats->items[0].number.value = k;
            ostrax_update_property(agent.device(), stats, "sample %d", k);
            ostrax_define_property(agent.device(), extras[size_t(k - 1)], nullptr);
            if (k > 1)
                ostrax_delete_property(agent.device(), extras[size_t(k - 2)], nullptr);
            ostrax_set_blob_value(&frame->items[0], bytes.data(), uint64_t(k) * 16, ".bin");
            ostrax_update_property(agent.device(), frame, nullptr);
        }
    });
    // Done once VALUE has reached 60,000 and all 12 frames were notified. The sender is joined
    // before the result is checked.
    const bool arrived = testsupport::processEventsUntil([&] { return lastValue == kUpdates && framesTold == kMarks; }, 120000);
    sender.join();
    QVERIFY2(arrived, qPrintable(QStringLiteral("VALUE at %1, %2 frames").arg(lastValue).arg(framesTold)));
    m_journal.onChanged = nullptr;

    // Bounded: the far-behind mark, one entry per property, and those that never merge
    // (five per mark, and an update of VALUE queued anew after each message).
    uint64_t queued = 0, peak = 0, merged = 0;
    // Client-wide backlog figures: queued now, peak, and merged.
    QCOMPARE(ostrax_get_client_backlog(model()->client, &queued, &peak, &merged), OSTRAX_OK);
    // With 12 marks the limit is 1024 + 4 + 6 × 12 = 1100 events.
    QVERIFY2(peak <= 1024 + 4 + 6 * kMarks, qPrintable(QStringLiteral("%1 events waited").arg(peak)));
    // Above zero, so VALUE updates did merge.
    QVERIFY(merged > 0);
    // Exact: the model ends on the device's values and missed nothing that never merges.
    QCOMPARE(property("Flood Agent", "VALUE")->property->items[0].number.value, double(kUpdates));
    QTRY_COMPARE_WITH_TIMEOUT(statsTold, kMarks, kWait);
    // seq equals 12, so each STATS update got its own notification.
    QCOMPARE(property("Flood Agent", "STATS")->seq, qint64(kMarks));
    // The last frame is 12 × 16 = 192 bytes.
    QCOMPARE(lastFrameSize, uint64_t(kMarks) * 16);
    QStringList told, expected;
    for (const EventJournal::Message &message : std::as_const(m_journal.messages)) {
        // "Flood Agent: " is 13 characters, so mid(13) keeps only the message text.
        if (message.text.startsWith(u"Flood Agent: "))
            told << message.text.mid(13);
    }
    // Expected order is mark 1, sample 1, mark 2, and so on: direct messages and messages sent
    // with updates interleave as they were sent.
    for (int k = 1; k <= kMarks; ++k)
        expected << QStringLiteral("mark %1").arg(k) << QStringLiteral("sample %1").arg(k);
    QCOMPARE(told, expected);
    QStringList extraEvents, expectedExtras;
    for (const QString &event : std::as_const(m_journal.events)) {
        if (event.contains(u"Flood Agent/EXTRA_"))
            extraEvents << event;
    }
    // Expected order is defined 1, defined 2, deleted 1, defined 3, deleted 2, and so on: 12
    // definitions and 11 deletions, 23 events.
    for (int k = 1; k <= kMarks; ++k) {
        expectedExtras << QStringLiteral("defined Flood Agent/EXTRA_%1").arg(k);
        if (k > 1)
            expectedExtras << QStringLiteral("deleted Flood Agent/EXTRA_%1").arg(k - 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(extraEvents.size(), expectedExtras.size(), kWait);
    QCOMPARE(extraEvents, expectedExtras);
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::everyUpdateArrivesBelowTheMark()
{
    // A guider's statistics in bursts smaller than the far-behind mark, each given time
    // to drain, with a main thread as busy as in the flood: nothing merges, and every
    // sample is notified, in order. Then at a guider's pace (faster than any real one):
    // each notification shows its own sample, as the drift graph needs.
    constexpr int kBursts = 5, kSamples = 300, kPaced = 40;
    // Five bursts of 300 give 1,500 samples, then 40 paced ones.
    model();
    TestDevice guider("Drift Agent");
    QVERIFY(guider.attach());
    // FRAME is a running counter, used to check order; DRIFT_X carries a varying value.
    ostrax_property *stats = guider.number("AGENT_GUIDER_STATS", "Main", 2);
    ostrax_init_number_item(&stats->items[0], "FRAME", "Frame", "%.0f", 0, 1e9, 1, 0);
    ostrax_init_number_item(&stats->items[1], "DRIFT_X", "Drift X", "%.2f", -100, 100, 0, 0);
    QCOMPARE(ostrax_define_property(guider.device(), stats, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Drift Agent/AGENT_GUIDER_STATS"), kWait);
    const OSTRAX::PropertyPtr p = property("Drift Agent", "AGENT_GUIDER_STATS");
    double lastFrame = 0;
    QList<double> frames;
    // Ignores other properties, checks that FRAME never goes down, records it, then busy-waits 200
    // µs, the same cost as in the flood.
    m_journal.onChanged = [&](const OSTRAX::PropertyPtr &changed) {
        if (changed != p)
            return;
        const double frame = changed->property->items[0].number.value;
        if (frame < lastFrame)
            m_journal.faults.append(QStringLiteral("sample %1 after %2").arg(frame).arg(lastFrame));
        lastFrame = frame;
        frames << frame;
        QElapsedTimer busy;
        busy.start();
        while (busy.nsecsElapsed() < 200000) {
        }
    };
    int sent = 0;
    // Each burst is drained before the next: the wait is for seq to reach the number sent so far,
    // 300 after the first burst and 600 after the second.
    for (int burst = 0; burst < kBursts; ++burst) {
        for (int i = 0; i < kSamples; ++i) {
            ++sent;
            stats->items[0].number.value = sent;
            // sin keeps DRIFT_X within ±1, inside the item's range.
            stats->items[1].number.value = std::sin(sent * 0.1);
            QCOMPARE(ostrax_update_property(guider.device(), stats, nullptr), OSTRAX_OK);
        }
        QVERIFY(testsupport::processEventsUntil([&] { return p->seq == sent; }, 60000));
    }
    // 1,500 notifications for 1,500 updates: none merged.
    QCOMPARE(p->seq, qint64(kBursts * kSamples));
    QCOMPARE(lastFrame, double(sent));

    // Clears the burst samples, so only the paced phase is compared.
    frames.clear();
    QList<double> paced;
    for (int i = 0; i < kPaced; ++i) {
        ++sent;
        paced << sent;
        stats->items[0].number.value = sent;
        QCOMPARE(ostrax_update_property(guider.device(), stats, nullptr), OSTRAX_OK);
        // The condition is never true, so this just processes events for 50 ms between samples.
        testsupport::processEventsUntil([] { return false; }, 50);
    }
    QVERIFY(testsupport::processEventsUntil([&] { return p->seq == sent; }, 60000));
    m_journal.onChanged = nullptr;
    // Each paced sample, 1501 to 1540, was seen once and in order.
    QCOMPARE(frames, paced);
    uint64_t merged = 0;
    QCOMPARE(ostrax_get_client_backlog(model()->client, nullptr, nullptr, &merged), OSTRAX_OK);
    // The merge count is client-wide. Since this test function has a process of its own, it covers
    // only this test's updates.
    QCOMPARE(merged, uint64_t(0));
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::changeRequestsReachTheDevice()
{
    model();
    TestDevice focuser("Request Target");
    QVERIFY(focuser.attach());
    // A 200-byte item name of 'n'. The request below names it by its first 127 bytes, and the
    // device is expected to receive that 127-byte name.
    const QByteArray longName(200, 'n');
    ostrax_property *abort = focuser.switches("ABORT", "Main", 2, OSTRAX_RULE_ANY_OF_MANY);
    ostrax_init_switch_item(&abort->items[0], "ABORT", "Abort", false);
    ostrax_init_switch_item(&abort->items[1], longName.constData(), "Long", false);
    ostrax_property *note = focuser.text("NOTE", "Main", 2);
    ostrax_init_text_item(&note->items[0], "A", "A", "%s", "");
    ostrax_init_text_item(&note->items[1], "B", "B", "%s", "");
    ostrax_property *position = focuser.number("POSITION", "Main", 1);
    ostrax_init_number_item(&position->items[0], "STEPS", "Steps", "%.0f", 0, 100000, 1, 0);
    ostrax_property *upload = focuser.blob("UPLOAD", "Main", 2);
    ostrax_init_blob_item(&upload->items[0], "FILE", "File");
    ostrax_init_blob_item(&upload->items[1], "EMPTY", "Empty");
    for (ostrax_property *p : {abort, note, position, upload})
        QCOMPARE(ostrax_define_property(focuser.device(), p, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Request Target/UPLOAD"), kWait);

    int completions = 0;
    bool completionsOnMain = true;
    // Counts completions and checks that every one runs on the main thread.
    const auto completion = [&] {
        ++completions;
        completionsOnMain = completionsOnMain && platform::isMainThread();
    };
    // Nothing goes out for a missing property or an item the property lacks.
    model()->changeSwitchItem(nullptr, "ABORT", true, completion);
    model()->changeSwitchItem(property("Request Target", "ABORT"), "NOPE", true, completion);
    model()->changeTextItems(nullptr, {{"A", "x"}}, completion);

    model()->changeSwitchItem(property("Request Target", "ABORT"), "ABORT", true, completion);
    // The first request reaches the device before the rest are sent.
    QTRY_COMPARE_WITH_TIMEOUT(focuser.changes().size(), size_t(1), kWait);
    model()->changeSwitchItem(property("Request Target", "ABORT"), QString::fromLatin1(longName.left(127)), true,
                              completion);
    model()->changeTextItems(property("Request Target", "NOTE"), {{"A", "first 100%"}, {"B", "zweite"}}, completion);
    model()->changeNumberItems(property("Request Target", "POSITION"), {{"STEPS", 12345.5}}, completion);
    // SKIPPED has bytes but no format. The device is expected to receive EMPTY and FILE only.
    model()->changeBLOBItems(property("Request Target", "UPLOAD"),
                             {{"FILE", QByteArray("SIMPLE\0x", 8)}, {"EMPTY", QByteArray()}, {"SKIPPED", "zz"}},
                             {{"FILE", ".fits"}, {"EMPTY", ".raw"}}, completion);
    QTRY_COMPARE_WITH_TIMEOUT(focuser.changes().size(), size_t(5), kWait);
    QTRY_COMPARE_WITH_TIMEOUT(completions, 5, kWait);
    QVERIFY(completionsOnMain);

    // Requests run concurrently, so they may arrive in any order.
    std::map<std::string, TestDevice::Change> byProperty;
    // ABORT gets two requests and is kept as a list; every other property gets one and is keyed by
    // name.
    std::vector<TestDevice::Change> switchChanges;
    for (const TestDevice::Change &change : focuser.changes()) {
        if (change.property == "ABORT")
            switchChanges.push_back(change);
        else
            byProperty[change.property] = change;
    }
    QCOMPARE(switchChanges.size(), size_t(2));
    bool sawAbort = false, sawLong = false;
    for (const TestDevice::Change &change : switchChanges) {
        QCOMPARE(change.items.size(), size_t(1));
        // A switch request carries only the named item, set on.
        QCOMPARE(change.switches, std::vector<bool>{true});
        sawAbort = sawAbort || change.items[0] == "ABORT";
        sawLong = sawLong || change.items[0] == std::string(127, 'n');
    }
    QVERIFY(sawAbort && sawLong);
    QCOMPARE(byProperty["NOTE"].items, (std::vector<std::string>{"A", "B"}));
    QCOMPARE(byProperty["NOTE"].texts, (std::vector<std::string>{"first 100%", "zweite"}));
    QCOMPARE(byProperty["POSITION"].numbers, std::vector<double>{12345.5});
    const TestDevice::Change &blob = byProperty["UPLOAD"];
    QCOMPARE(blob.items, (std::vector<std::string>{"EMPTY", "FILE"})); // the slot without a format is skipped
    // The empty value stays empty, and the FILE value keeps all 8 bytes past its embedded NUL.
    QCOMPARE(blob.blobs, (std::vector<std::string>{std::string(), std::string("SIMPLE\0x", 8)}));
    QCOMPARE(blob.formats, (std::vector<std::string>{".raw", ".fits"}));

    // By names alone: a device that never defined anything still gets the request.
    TestDevice hidden("Hidden Device");
    QVERIFY(hidden.attach());
    // Requests by device and property name need no PropertyPtr; the device never defined CONFIG or
    // CONFIG_PROCESS.
    model()->changeDeviceTextItems("Hidden Device", "CONFIG", {{"PORT", "/dev/ttyUSB0"}}, completion);
    model()->changeDeviceSwitchItem("Hidden Device", "CONFIG_PROCESS", "SAVE", true, completion);
    QTRY_COMPARE_WITH_TIMEOUT(completions, 7, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(hidden.changes().size(), size_t(2), kWait);
    // Requests by name do not add the device to the model.
    QVERIFY(!model()->devices.contains("Hidden Device"));
}

void tst_ClientEvents::blobModes()
{
    model();
    TestDevice current("Mode Camera");
    TestDevice legacy("Mode Legacy Camera", OSTRAX_VERSION_INDI);
    // One current and one legacy device, each with a BLOB property and a text property.
    for (TestDevice *device : {&current, &legacy}) {
        QVERIFY(device->attach());
        ostrax_property *image = device->blob("CCD1", "Image", 1);
        ostrax_init_blob_item(&image->items[0], "CCD1", "Image");
        ostrax_property *info = device->text("INFO", "Image", 1);
        ostrax_init_text_item(&info->items[0], "V", "V", "%s", "x");
        QCOMPARE(ostrax_define_property(device->device(), image, nullptr), OSTRAX_OK);
        QCOMPARE(ostrax_define_property(device->device(), info, nullptr), OSTRAX_OK);
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Mode Legacy Camera/INFO") && m_journal.isDefined("Mode Camera/INFO"),
                             kWait);
    int completions = 0;
    const auto completion = [&] { ++completions; };
    // The callers switch BLOBs from background queues.
    std::atomic<int> sent{0};
    // INFO is not a BLOB. The total of four mode requests checked below leaves none for it.
    runInBackground([&] {
        model()->enableBLOB(property("Mode Camera", "INFO"), true, completion); // not a BLOB: nothing
        ++sent;
    });
    // Waits for the INFO call to finish before the BLOB calls start.
    QTRY_COMPARE_WITH_TIMEOUT(sent.load(), 1, kWait);
    const OSTRAX::PropertyPtr currentImage = property("Mode Camera", "CCD1");
    const OSTRAX::PropertyPtr legacyImage = property("Mode Legacy Camera", "CCD1");
    // Captures the PropertyPtrs by value, so the background call does not depend on locals.
    runInBackground([&, currentImage, legacyImage] {
        model()->enableBLOB(currentImage, true, completion);
        model()->enableBLOB(legacyImage, true, completion);
        model()->enableBLOB(currentImage, false, completion);
        model()->enableBLOB(legacyImage, false, completion);
        ++sent;
    });
    QTRY_COMPARE_WITH_TIMEOUT(completions, 4, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(current.blobModes().size() + legacy.blobModes().size(), size_t(4), kWait);
    const auto modes = [](const TestDevice &device) {
        std::vector<int> result;
        for (const TestDevice::BlobMode &mode : device.blobModes()) {
            if (mode.property == "CCD1")
                result.push_back(mode.mode);
        }
        return result;
    };
    // Enabling maps to URL mode on a current device and to ALSO on a legacy one; disabling maps to
    // NEVER on both.
    QCOMPARE(modes(current), (std::vector<int>{OSTRAX_BLOB_URL, OSTRAX_BLOB_NEVER}));
    QCOMPARE(modes(legacy), (std::vector<int>{OSTRAX_BLOB_ALSO, OSTRAX_BLOB_NEVER}));
    QCOMPARE(currentImage->blobEnabled.load(), false); // the callers keep that flag, not enableBLOB
}

void tst_ClientEvents::blobValuesInlineAndByUrl()
{
    model();
    // A local HTTP server whose request count shows whether the URL was fetched.
    TinyHttpServer server;
    TestDevice camera("BLOB Camera");
    QVERIFY(camera.attach());
    ostrax_property *inlineImage = camera.blob("CCD1", "Image", 1);
    ostrax_init_blob_item(&inlineImage->items[0], "CCD1", "Image");
    ostrax_property *urlImage = camera.blob("CCD2", "Image", 1);
    ostrax_init_blob_item(&urlImage->items[0], "CCD2", "Image");
    QCOMPARE(ostrax_define_property(camera.device(), inlineImage, nullptr), OSTRAX_OK);
    QCOMPARE(ostrax_define_property(camera.device(), urlImage, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("BLOB Camera/CCD2"), kWait);
    const OSTRAX::PropertyPtr first = property("BLOB Camera", "CCD1");
    const OSTRAX::PropertyPtr second = property("BLOB Camera", "CCD2");
    std::atomic<int> enabled{0};
    // Both BLOB properties are enabled from a background queue before any frame is sent.
    runInBackground([&] {
        model()->enableBLOB(first, true);
        model()->enableBLOB(second, true);
        ++enabled;
    });
    QTRY_COMPARE_WITH_TIMEOUT(enabled.load(), 1, kWait);

    // Inline: the bytes come with the update.
    const QByteArray exposure1 = fits('1');
    // The format is ".fits", and the item reports that same extension.
    QCOMPARE(ostrax_set_blob_value(&inlineImage->items[0], exposure1.constData(), uint64_t(exposure1.size()), ".fits"),
             OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), inlineImage, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed BLOB Camera/CCD1"), 1, kWait);
    // BLOB properties hold BLOBItem items; the cast is checked before use.
    auto *item = dynamic_cast<OSTRAX::BLOBItem *>(first->items.value("CCD1").get());
    QVERIFY(item);
    QCOMPARE(item->fileExtension(), QStringLiteral(".fits"));
    QCOMPARE(item->blobData(), std::optional<QByteArray>(exposure1));
    QVERIFY(item->blobData()->startsWith("SIMPLE"));

    // The next exposure moves the cached one aside; a background reader gets the new one.
    const QByteArray exposure2 = fits('2');
    QCOMPARE(ostrax_set_blob_value(&inlineImage->items[0], exposure2.constData(), uint64_t(exposure2.size()), ".fits"),
             OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), inlineImage, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed BLOB Camera/CCD1"), 2, kWait);
    // After the second update the cache is empty, and the first exposure has moved to
    // previousValue.
    QCOMPARE(item->cachedValue(), std::nullopt);
    QCOMPARE(item->previousValue(), std::optional<QByteArray>(exposure1));
    std::optional<QByteArray> fromBackground;
    std::atomic<bool> read{false};
    // A background read of the new value has to fetch it, since nothing is cached.
    runInBackground([&] {
        fromBackground = item->blobData();
        read = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(read.load(), kWait);
    QCOMPARE(fromBackground, std::optional<QByteArray>(exposure2));

    // Bytes and a URL together: the bytes are used, the URL only names the format.
    server.serve("/blob/frame.fits", "never fetched");
    const QByteArray exposure3 = fits('3');
    // The format is given as ".fits.fz" while the URL ends in frame.fits; the item reports
    // ".fits".
    QCOMPARE(ostrax_set_blob_value(&urlImage->items[0], exposure3.constData(), uint64_t(exposure3.size()), ".fits.fz"),
             OSTRAX_OK);
    // Writes the URL into the record, alongside the bytes already set.
    std::strcpy(urlImage->items[0].blob.url, server.url("/blob/frame.fits").toUtf8().constData());
    QCOMPARE(ostrax_update_property(camera.device(), urlImage, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed BLOB Camera/CCD2"), 1, kWait);
    auto *urlItem = dynamic_cast<OSTRAX::BLOBItem *>(second->items.value("CCD2").get());
    QCOMPARE(urlItem->fileExtension(), QStringLiteral(".fits"));
    QCOMPARE(urlItem->blobData(), std::optional<QByteArray>(exposure3));
    // Zero requests: the bytes came inline and the URL was never fetched.
    QCOMPARE(server.requests("/blob/frame.fits"), 0);
    QVERIFY2(m_journal.faults.isEmpty(), qPrintable(m_journal.faults.join('\n')));
}

void tst_ClientEvents::blobStreamReadWhileArriving()
{
    // Frames of alternating sizes arrive back to back while the delegate (main thread)
    // and a background reader keep asking for the BLOB. Each frame is one byte repeated,
    // its size given by that byte, so a value read with another frame's size shows.
    // Every tenth frame is 5 MB, long enough to copy that the next frames arrive while
    // a background copy of it runs.
    constexpr int kFrames = 300;
    // Odd markers give 64 bytes; markers ending in 0 give 5 MB + 3 = 5,242,883; other even markers
    // give 200,000. The marker is uchar(frame), so frame 300 has marker 44 and 200,000 bytes, and
    // frame 260 has marker 4, not a 5 MB frame.
    const auto frameSize = [](uchar marker) { return marker % 2 ? 64 : marker % 10 == 0 ? (5 << 20) + 3 : 200000; };
    model();
    TestDevice camera("Stream Camera");
    QVERIFY(camera.attach());
    ostrax_property *image = camera.blob("CCD1", "Image", 1);
    ostrax_init_blob_item(&image->items[0], "CCD1", "Image");
    QCOMPARE(ostrax_define_property(camera.device(), image, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Stream Camera/CCD1"), kWait);
    const OSTRAX::PropertyPtr property = this->property("Stream Camera", "CCD1");
    auto *item = dynamic_cast<OSTRAX::BLOBItem *>(property->items.value("CCD1").get());
    std::atomic<bool> enabled{false};
    runInBackground([&] {
        model()->enableBLOB(property, true);
        enabled = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), kWait);

    // Guards the list, because the reader thread and the main-thread delegate both add to it.
    QMutex faultsMutex;
    QStringList faults;
    // Empty or missing values are skipped. A value is whole when its size matches its marker's
    // size and every byte is the marker.
    const auto check = [&](const std::optional<QByteArray> &bytes, const char *where) {
        if (!bytes || bytes->isEmpty())
            return;
        const uchar marker = uchar(bytes->at(0));
        const bool whole = bytes->size() == frameSize(marker) && bytes->count(char(marker)) == bytes->size();
        if (!whole) {
            QMutexLocker locker(&faultsMutex);
            faults.append(QStringLiteral("%1: %2 bytes starting with %3").arg(where).arg(bytes->size()).arg(marker));
        }
    };
    std::atomic<bool> streaming{true};
    std::atomic<int> backgroundReads{0};
    std::atomic<bool> readerDone{false};
    // Reads in a tight loop until streaming is cleared, so reads overlap with arriving frames.
    std::thread reader([&] {
        while (streaming) {
            check(item->blobData(), "background");
            ++backgroundReads;
        }
        readerDone = true;
    });
    m_journal.onChanged = [&](const OSTRAX::PropertyPtr &p) {
        if (p == property)
            check(item->blobData(), "delegate");
    };
    // Sets each frame and updates back to back, without waiting for the main thread.
    std::thread sender([&] {
        for (int frame = 1; frame <= kFrames; ++frame) {
            const uchar marker = uchar(frame);
            const QByteArray bytes(frameSize(marker), char(marker));
            ostrax_set_blob_value(&image->items[0], bytes.constData(), uint64_t(bytes.size()), ".raw");
            ostrax_update_property(camera.device(), image, nullptr);
        }
    });
    // Exactly 300 notifications, one per frame: no BLOB frame merged.
    const bool delivered =
        testsupport::processEventsUntil([&] { return m_journal.count("changed Stream Camera/CCD1") == kFrames; }, 60000);
    streaming = false;
    sender.join();
    // A read still under way may wait for a flush that waits for the main thread: keep
    // the main thread serving until the reader has stopped, or joining would deadlock.
    testsupport::processEventsUntil([&] { return readerDone.load(); }, kWait);
    // The checks come after both joins. A failing QVERIFY returns at once, and destroying a
    // joinable std::thread ends the process.
    reader.join();
    m_journal.onChanged = nullptr;
    QVERIFY(delivered);
    QVERIFY(backgroundReads > 0);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.mid(0, 10).join('\n')));
    // The last frame's marker is 300 modulo 256, which is 44.
    QCOMPARE(item->blobData()->at(0), char(uchar(kFrames)));
}

void tst_ClientEvents::blobCopiedWhileTheMainThreadIsBusy()
{
    // A preview reads a large frame in the background while the main thread is busy
    // elsewhere: the copy must not wait for the main thread (a whole frame copied there
    // froze the window for seconds on a loaded machine).
    model();
    TestDevice camera("Busy Camera");
    QVERIFY(camera.attach());
    ostrax_property *image = camera.blob("CCD1", "Image", 1);
    ostrax_init_blob_item(&image->items[0], "CCD1", "Image");
    QCOMPARE(ostrax_define_property(camera.device(), image, nullptr), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(m_journal.isDefined("Busy Camera/CCD1"), kWait);
    const OSTRAX::PropertyPtr property = this->property("Busy Camera", "CCD1");
    auto *item = dynamic_cast<OSTRAX::BLOBItem *>(property->items.value("CCD1").get());
    std::atomic<bool> enabled{false};
    runInBackground([&] {
        model()->enableBLOB(property, true);
        enabled = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(enabled.load(), kWait);
    // 48 << 20 = 50,331,648 bytes of 'F'.
    const QByteArray frame(48 << 20, 'F');
    QCOMPARE(ostrax_set_blob_value(&image->items[0], frame.constData(), uint64_t(frame.size()), ".fits"), OSTRAX_OK);
    QCOMPARE(ostrax_update_property(camera.device(), image, nullptr), OSTRAX_OK);
    QTRY_COMPARE_WITH_TIMEOUT(m_journal.count("changed Busy Camera/CCD1"), 1, kWait);

    // The main thread handles no events until the reader is done or 20 s have passed.
    std::atomic<bool> done{false};
    // Written by the reader thread and read only after it has joined.
    std::optional<QByteArray> read;
    std::thread reader([&] {
        read = item->blobData();
        done = true;
    });
    QElapsedTimer busy;
    busy.start();
    // The main thread only sleeps here, handling no events, for at most 20 s.
    while (!done && busy.elapsed() < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Captured before the QTRY below, which processes events and could let a reader that waits on
    // the main thread finish.
    const bool copiedWhileBusy = done.load();
    // Without this, a reader that waits for the main thread would never be joined.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), kWait);
    reader.join();
    QVERIFY2(copiedWhileBusy, "the background copy waited for the main thread");
    // The copy must be whole and equal to the frame sent.
    QVERIFY(read && *read == frame);
}

// QTEST_MAIN supplies main, creates the application object and runs the slots. The moc include is
// needed because this .cpp file declares a Q_OBJECT class.
QTEST_MAIN(tst_ClientEvents)
#include "tst_ClientEvents.moc"
