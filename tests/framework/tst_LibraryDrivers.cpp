// tst_LibraryDrivers.cpp: loading and removing shared-library drivers: the search
// path and name rule, the checks that refuse a library before or after dlopen, the
// load/remove cycle with the devices a driver leaves behind, and a refused unload.
#include "LogCapture.h"
#include "RecordingClient.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>

using namespace testsupport;

namespace {

// Library name shared by the load tests; the loader resolves it to <folder>/ostrax_test_driver.so,
// as the path check in the first test shows.
const char *const kTestDriver = "ostrax_test_driver";

QString testDriverFolder()
{
    // Takes only the first entry of the colon-separated OSTRAX_DRIVER_PATH, so "/a:/b" gives "/a";
    // an unset variable gives an empty string, which initTestCase refuses before any test runs.
    return QString::fromLocal8Bit(qgetenv("OSTRAX_DRIVER_PATH")).section(':', 0, 0);
}

// Sets OSTRAX_DRIVER_PATH for one test and puts the old value back.
class DriverPath
{
public:
    // Reads the current value before overwriting it so the destructor can write it back, keeping
    // each test's path change inside its own scope.
    explicit DriverPath(const QByteArray &value) : m_old(qgetenv("OSTRAX_DRIVER_PATH")) { qputenv("OSTRAX_DRIVER_PATH", value); }
    ~DriverPath() { qputenv("OSTRAX_DRIVER_PATH", m_old); }

private:
    QByteArray m_old;
};

bool isDeviceDelete(const Recorded &e, const std::string &device)
{
    // Matches a whole-device removal rather than a property removal: such a Delete event carries
    // the device but an empty property name.
    return e.kind == EventKind::Delete && e.device == device && e.name.empty();
}

} // namespace

class tst_LibraryDrivers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void loadsAndRemovesWithLeftoverDevices();
    void refusedUnloadKeepsDriverLoaded();
    void rejectsUnsafeNames_data();
    void rejectsUnsafeNames();
    void refusesBadLibraries_data();
    void refusesBadLibraries();
    void failedLoadTakesBackItsDevices();
    void searchesFoldersInOrder();

private:
    // One client is attached for the whole test case, so its event list spans every test; each
    // test calls mark() first and passes that index to waitFor and count, so events from earlier
    // tests never match.
    RecordingClient m_client;
};

void tst_LibraryDrivers::cleanupTestCase()
{
    // Detaches the client and waits for it to finish; the test case fails if that does not
    // complete.
    QVERIFY(m_client.detachAndWait());
}

void tst_LibraryDrivers::initTestCase()
{
    QVERIFY2(!testDriverFolder().isEmpty(), "OSTRAX_DRIVER_PATH must name the test driver folder");
    // Capture is installed and the level raised before the framework starts, so the failing-driver
    // test can find its debug line with LogCapture::waitFor.
    LogCapture::install();
    ostrax_set_log_level(OSTRAX_LOG_DEBUG);
    // The framework must be running before a client can be attached.
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
}

void tst_LibraryDrivers::loadsAndRemovesWithLeftoverDevices()
{
    // Events before this index belong to earlier tests and are ignored by the waits below.
    const size_t start = m_client.mark();
    ostrax_driver_entry *entry = nullptr;
    // With true, an entry that already exists is reported as OSTRAX_ALREADY_EXISTS; the
    // second-load checks below show that false returns OSTRAX_OK with the same entry.
    QCOMPARE(ostrax_load_driver(kTestDriver, true, &entry), OSTRAX_OK);
    QVERIFY(entry);
    QVERIFY(entry->loaded);
    QCOMPARE(QByteArray(entry->name), QByteArray(kTestDriver));
    QCOMPARE(QString::fromUtf8(entry->path), testDriverFolder() + "/ostrax_test_driver.so");
    QCOMPARE(QByteArray(entry->descriptor->name), QByteArray(kTestDriver));
    Recorded loads;
    // Passing &loads keeps the matched event, so its COUNT item can be read afterwards.
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "ostrax_test_driver Device", "LOADS"); },
                             10000, &loads, start));
    // The driver's own tally of load runs; the reload below must raise it by exactly one, for
    // example from 1 to 2.
    const double firstCount = loads.number("COUNT");
    QVERIFY(m_client.waitFor(
        [](const Recorded &e) { return e.is(EventKind::Define, "ostrax_test_driver Leftover", "LOADS"); }, 10000,
        nullptr, start));

    // A second load finds the same entry: 6 when unique, 0 otherwise; load is not run again.
    ostrax_driver_entry *again = nullptr;
    QCOMPARE(ostrax_load_driver(kTestDriver, true, &again), OSTRAX_ALREADY_EXISTS);
    QCOMPARE(again, entry);
    again = nullptr;
    QCOMPARE(ostrax_load_driver(kTestDriver, false, &again), OSTRAX_OK);
    QCOMPARE(again, entry);

    // The driver detaches one device itself; the loader detaches the one it left.
    const size_t removal = m_client.mark();
    // Removal clears the loaded flag but keeps the entry, which is why the reload later gets the
    // very same pointer back.
    QCOMPARE(ostrax_remove_driver(entry), OSTRAX_OK);
    QVERIFY(!entry->loaded);
    // The waits start at the removal mark, so they can only match deletions caused by this
    // removal.
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "ostrax_test_driver Device"); }, 10000,
                             nullptr, removal));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "ostrax_test_driver Leftover"); },
                             10000, nullptr, removal));
    QCOMPARE(ostrax_remove_driver(entry), OSTRAX_OK); // not loaded: nothing to do

    // Loading again runs load again in the same library (it is never closed), with
    // the same entry.
    const size_t reload = m_client.mark();
    QCOMPARE(ostrax_load_driver(kTestDriver, true, &again), OSTRAX_OK);
    QCOMPARE(again, entry);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "ostrax_test_driver Device", "LOADS"); },
                             10000, &loads, reload));
    // Proves load ran once more in the library that was kept open instead of restarting its tally.
    QCOMPARE(loads.number("COUNT"), firstCount + 1);
    const size_t last = m_client.mark();
    QCOMPARE(ostrax_remove_driver(entry), OSTRAX_OK);
    // Both devices are gone before the next test counts what goes away.
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "ostrax_test_driver Device"); }, 10000,
                             nullptr, last));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "ostrax_test_driver Leftover"); },
                             10000, nullptr, last));
}

void tst_LibraryDrivers::refusedUnloadKeepsDriverLoaded()
{
    ostrax_driver_entry *entry = nullptr;
    QCOMPARE(ostrax_load_driver(kTestDriver, true, &entry), OSTRAX_OK);
    // RTLD_NOLOAD returns a handle only for a library that is already mapped and never maps a
    // second copy, so the symbol below belongs to the instance the loader uses; the handle adds a
    // reference that dlclose releases at the end.
    void *library = dlopen(entry->path, RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(library);
    // A hook exported by the test driver that makes its unload step refuse; the cast matches its
    // void(bool) signature.
    auto refuse = reinterpret_cast<void (*)(bool)>(dlsym(library, "ostrax_test_driver_refuse_unload"));
    QVERIFY(refuse);

    refuse(true);
    const size_t refused = m_client.mark();
    // A refused unload gives OSTRAX_ACCESS_DENIED and leaves the entry loaded, so a further load
    // still finds the existing entry.
    QCOMPARE(ostrax_remove_driver(entry), OSTRAX_ACCESS_DENIED);
    QVERIFY(entry->loaded);
    ostrax_driver_entry *again = nullptr;
    QCOMPARE(ostrax_load_driver(kTestDriver, true, &again), OSTRAX_ALREADY_EXISTS);

    refuse(false);
    const size_t allowed = m_client.mark();
    QCOMPARE(ostrax_remove_driver(entry), OSTRAX_OK);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "ostrax_test_driver Device"); }, 10000,
                             nullptr, allowed));
    // Nothing of the driver went away while it refused.
    QCOMPARE(m_client.count([](const Recorded &e) { return e.kind == EventKind::Delete; }, refused),
             m_client.count([](const Recorded &e) { return e.kind == EventKind::Delete; }, allowed));
    dlclose(library); // drops only our reference; the loader keeps its own
}

void tst_LibraryDrivers::rejectsUnsafeNames_data()
{
    QTest::addColumn<QByteArray>("name");
    // Each row breaks the name rule in one way; every one must be refused from the name alone,
    // before any folder is searched.
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("parent folder") << QByteArray("../ostrax_test_driver");
    QTest::newRow("absolute path") << (testDriverFolder().toUtf8() + "/ostrax_test_driver");
    QTest::newRow("slash inside") << QByteArray("drivers/ostrax_test_driver");
    QTest::newRow("hidden file") << QByteArray(".ostrax_test_driver");
    QTest::newRow("blank") << QByteArray("ostrax test driver");
    QTest::newRow("shell characters") << QByteArray("ostrax_test_driver;true");
    QTest::newRow("non-ASCII") << QByteArray("ostrax_tést_driver");
    // 200 characters, beyond what a name field can hold.
    QTest::newRow("longer than a name field") << QByteArray(200, 'a');
}

void tst_LibraryDrivers::rejectsUnsafeNames()
{
    QFETCH(QByteArray, name);
    ostrax_driver_entry *entry = nullptr;
    QCOMPARE(ostrax_load_driver(name.constData(), true, &entry), OSTRAX_INVALID_ARGUMENT);
    // A refused name leaves the out parameter untouched.
    QVERIFY(!entry);
    char path[OSTRAX_PATH_SIZE];
    // The lookup alone applies the same rule as a load.
    QCOMPARE(ostrax_find_driver_library(name.constData(), path, sizeof path), OSTRAX_INVALID_ARGUMENT);
}

void tst_LibraryDrivers::refusesBadLibraries_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("contents"); // written to <temporary folder>/<name>.so when not empty
    QTest::addColumn<int>("result");
    // Rows with empty contents write no file, so the library is found in the test driver folder,
    // which comes after the empty temporary folder.
    QTest::newRow("built for another processor") << QByteArray("ostrax_test_foreign_driver") << QByteArray()
                                                 << int(OSTRAX_UNSUPPORTED);
    QTest::newRow("another driver ABI") << QByteArray("ostrax_test_abi_driver") << QByteArray()
                                        << int(OSTRAX_UNSUPPORTED);
    QTest::newRow("an older bus") << QByteArray("ostrax_test_old_bus_driver") << QByteArray()
                                  << int(OSTRAX_UNSUPPORTED);
    QTest::newRow("descriptor names another driver") << QByteArray("ostrax_test_misnamed_driver") << QByteArray()
                                                     << int(OSTRAX_INVALID_ARGUMENT);
    QTest::newRow("no descriptor") << QByteArray("ostrax_test_nosymbol_driver") << QByteArray()
                                   << int(OSTRAX_IO_ERROR);
    // Neither folder holds this name, so the search itself fails.
    QTest::newRow("no such driver") << QByteArray("ostrax_test_missing_driver") << QByteArray()
                                    << int(OSTRAX_NOT_FOUND);
    QTest::newRow("text file") << QByteArray("ostrax_test_text_driver") << QByteArray("not a library\n")
                               << int(OSTRAX_IO_ERROR);
    // Only the ELF magic and two further header bytes, far short of a full header.
    QTest::newRow("truncated ELF header") << QByteArray("ostrax_test_short_driver") << QByteArray("\x7f" "ELF\x02\x01")
                                          << int(OSTRAX_IO_ERROR);
}

void tst_LibraryDrivers::refusesBadLibraries()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, contents);
    QFETCH(int, result);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (!contents.isEmpty()) {
        QFile file(folder.filePath(QString::fromUtf8(name) + ".so"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
    // The temporary folder comes first, so a written file there is found before anything of the
    // same name in the test driver folder.
    DriverPath path(folder.path().toUtf8() + ":" + testDriverFolder().toUtf8());
    // Two attempts show that a refused library leaves no entry or state that would change the
    // second result.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ostrax_driver_entry *entry = nullptr;
        QCOMPARE(int(ostrax_load_driver(name.constData(), true, &entry)), result);
        QVERIFY(!entry);
    }
}

void tst_LibraryDrivers::failedLoadTakesBackItsDevices()
{
    // The driver attaches a device and then fails. Were the device left attached, the
    // second attempt's attach would clash with it and give another result.
    const size_t start = m_client.mark();
    for (int attempt = 0; attempt < 2; ++attempt) {
        ostrax_driver_entry *entry = nullptr;
        // The result is the driver's failure; no entry comes back.
        QCOMPARE(ostrax_load_driver("ostrax_test_failing_driver", true, &entry), OSTRAX_NOT_READY);
        QVERIFY(!entry);
    }
    QVERIFY(LogCapture::waitFor("ostrax_test_failing_driver: load failed with 8"));
    // Whatever a client saw of the device, it was told the device went away.
    for (const Recorded &event : m_client.events()) {
        if (event.kind == EventKind::Define && event.device == "ostrax_test_failing_driver Device") {
            QVERIFY(m_client.waitFor(
                [](const Recorded &e) { return isDeviceDelete(e, "ostrax_test_failing_driver Device"); }, 10000,
                nullptr, start));
            break;
        }
    }
}

void tst_LibraryDrivers::searchesFoldersInOrder()
{
    QTemporaryDir first;
    QVERIFY(first.isValid());
    // The same library copied into the first searched folder, so finding this copy proves the
    // search order.
    const QString copy = first.filePath("ostrax_test_driver.so");
    QVERIFY(QFile::copy(testDriverFolder() + "/ostrax_test_driver.so", copy));
    char path[OSTRAX_PATH_SIZE];
    {
        // Relative entries are skipped: the working directory never decides.
        DriverPath order("relative/folder::" + first.path().toUtf8() + ":" + testDriverFolder().toUtf8());
        QCOMPARE(ostrax_find_driver_library(kTestDriver, path, sizeof path), OSTRAX_OK);
        QCOMPARE(QString::fromUtf8(path), copy);
        char small[8];
        // An 8-byte buffer cannot hold the full path, so the lookup is refused instead of writing
        // a shortened path.
        QCOMPARE(ostrax_find_driver_library(kTestDriver, small, sizeof small), OSTRAX_INVALID_ARGUMENT);
    }
    {
        // The working directory holds the driver, yet "." as the only entry still finds nothing,
        // so relative entries are skipped.
        QVERIFY(QDir::setCurrent(testDriverFolder()));
        DriverPath relative(".");
        QCOMPARE(ostrax_find_driver_library(kTestDriver, path, sizeof path), OSTRAX_NOT_FOUND);
    }
    {
        // The folders beside the executable: the build tree's drivers hold the simulators.
        DriverPath none("");
        QCOMPARE(ostrax_find_driver_library("ostrax_mount_simulator", path, sizeof path), OSTRAX_OK);
        // The path is built from the executable's folder plus the relative drivers folder; on
        // failure the path found is printed.
        QVERIFY2(QString::fromUtf8(path).endsWith("/../lib/ostrax-dashboard/drivers/ostrax_mount_simulator.so"), path);
    }
}

// QTEST_APPLESS_MAIN runs the tests without creating an application object.
QTEST_APPLESS_MAIN(tst_LibraryDrivers)
#include "tst_LibraryDrivers.moc"
