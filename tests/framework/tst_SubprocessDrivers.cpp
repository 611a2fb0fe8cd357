// tst_SubprocessDrivers.cpp: executable drivers run as subprocesses, driven by small
// shell-script drivers that speak just enough INDI XML to show one behaviour each:
// devices served from their stdout, requests and snooped traffic written to their
// stdin, stderr in the log, ping replies, BLOBs, the ten-slot table, restarts after
// an unexpected exit, the application told when a driver is given up, and a kill that
// ends even a driver ignoring EOF and SIGTERM.
#include "LogCapture.h"
#include "RecordingClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>

using namespace testsupport;

namespace {

// A device of the test's own, for a driver to snoop on.
struct SnoopedDevice
{
    ostrax_device device{};
    ostrax_property *position = nullptr;

    SnoopedDevice()
    {
        std::strcpy(device.name, "Snooped Device");
        device.version = OSTRAX_VERSION;
        device.private_data = this;
        device.attach = [](ostrax_device *d) {
            auto *self = static_cast<SnoopedDevice *>(d->private_data);
            self->position = ostrax_init_number_property(d->name, "POSITION", "Main", "Position", OSTRAX_STATE_OK,
                                                         OSTRAX_PERM_RO, 1);
            ostrax_init_number_item(&self->position->items[0], "STEP", "Step", "%g", 0, 1000, 1, 7);
            ostrax_define_property(d, self->position, nullptr);
            return OSTRAX_OK;
        };
        device.enumerate_properties = [](ostrax_device *d, ostrax_client *, ostrax_property *request) {
            auto *self = static_cast<SnoopedDevice *>(d->private_data);
            if (ostrax_property_match(self->position, request))
                ostrax_define_property(d, self->position, nullptr);
            return OSTRAX_OK;
        };
        device.detach = [](ostrax_device *d) {
            auto *self = static_cast<SnoopedDevice *>(d->private_data);
            ostrax_release_property(self->position);
            self->position = nullptr;
            return OSTRAX_OK;
        };
    }
};

// Defines one number property on the device, on its stdout.
QByteArray defineNumber(const char *device)
{
    return QByteArray("printf '%s\\n' \"<defNumberVector device='") + device
           + "' name='VALUE' label='Value' group='Main' state='Idle' perm='rw' timeout='0'>"
             "<defNumber name='X' label='X' format='%g' min='0' max='100' step='1'>1</defNumber>"
             "</defNumberVector>\"\n";
}

// Echoes every line it is sent to stderr as "got <line>" and answers a change of
// VALUE; exits when its stdin ends.
const char *const kEchoLoop = "while IFS= read -r line; do\n"
                              "  printf 'got %s\\n' \"$line\" >&2\n"
                              "  case \"$line\" in\n"
                              "    *newNumberVector*) printf '%s\\n' \"<setNumberVector device='Script Device' "
                              "name='VALUE' state='Ok'><oneNumber name='X'>42</oneNumber></setNumberVector>\" ;;\n"
                              "  esac\n"
                              "done\n";

bool isDeviceDelete(const Recorded &e, const std::string &device)
{
    return e.kind == EventKind::Delete && e.device == device && e.name.empty();
}

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What ostrax_subprocess_given_up_handler was told, and what the table looked like
// while it ran.
struct GivenUp
{
    ostrax_subprocess_entry *entry = nullptr;
    std::string path; // the entry's path during the call
    std::string reason;
    bool startedDuringCall = true;
    int32_t restartsDuringCall = 0;
    ostrax_subprocess_entry *startedMeanwhile = nullptr; // a driver started from the handler
};

// Records every call. A driver of an earlier test may be given up at any moment, so
// calls are told apart by path.
struct GivenUpRecorder
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GivenUp> calls; // guarded by mutex
    // When a driver of path watched is given up, startFromHandler is started while the
    // handler runs. Guarded by mutex.
    std::string watched;
    std::string startFromHandler;

    static GivenUpRecorder &instance()
    {
        static GivenUpRecorder *recorder = new GivenUpRecorder; // framework threads may call at exit
        return *recorder;
    }
    static void handler(ostrax_subprocess_entry *entry, const char *reason)
    {
        GivenUpRecorder &self = instance();
        GivenUp call{entry, entry->path, reason ? reason : "", ostrax_subprocess_started(entry), entry->restarts,
                     nullptr};
        std::string start;
        {
            std::lock_guard lock(self.mutex);
            if (!self.watched.empty() && call.path == self.watched)
                start = self.startFromHandler;
        }
        if (!start.empty())
            ostrax_start_subprocess(start.c_str(), &call.startedMeanwhile);
        std::lock_guard lock(self.mutex);
        self.calls.push_back(call);
        self.changed.notify_all();
    }
    void watch(const QString &path, const QString &start)
    {
        std::lock_guard lock(mutex);
        watched = path.toStdString();
        startFromHandler = start.toStdString();
    }
    // The calls for path from the index first on.
    std::vector<GivenUp> callsFor(const QString &path, size_t first)
    {
        std::lock_guard lock(mutex);
        return matching(path.toStdString(), first);
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    bool waitForCalls(const QString &path, size_t first, size_t n, int timeoutMs)
    {
        const std::string wanted = path.toStdString();
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return matching(wanted, first).size() >= n; });
    }

private:
    std::vector<GivenUp> matching(const std::string &path, size_t first) const
    {
        std::vector<GivenUp> found;
        for (size_t i = first; i < calls.size(); ++i) {
            if (calls[i].path == path)
                found.push_back(calls[i]);
        }
        return found;
    }
};

} // namespace

class tst_SubprocessDrivers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void servesDriverAndKillsIt();
    void restartsAfterUnexpectedExit();
    void givesUpAfterThreeRestarts();
    void tellsTheApplicationWhenItGivesUp_data();
    void tellsTheApplicationWhenItGivesUp();
    void restartsAfterProtocolError_data();
    void restartsAfterProtocolError();
    void killEndsDriverIgnoringEofAndTerm();
    void snoopsAndAnswersPings();
    void deliversBlobsFromDriver();
    void killNeverWaitsForClients();
    void holdsTenDrivers();
    void refusesBadStarts_data();
    void refusesBadStarts();
    void boundsWhatADeafDriverIsSent();

private:
    QString script(const QString &name, const QByteArray &body);
    ostrax_subprocess_entry *start(const QString &path);

    QTemporaryDir m_folder;
    RecordingClient m_client;
    SnoopedDevice m_snooped;
};

void tst_SubprocessDrivers::cleanupTestCase()
{
    QVERIFY(m_client.detachAndWait());
}

void tst_SubprocessDrivers::initTestCase()
{
    QVERIFY(m_folder.isValid());
    LogCapture::install();
    __atomic_store_n(&ostrax_subprocess_given_up_handler, &GivenUpRecorder::handler, __ATOMIC_RELEASE);
    ostrax_set_log_level(OSTRAX_LOG_DEBUG);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_attach_client(m_client.client()), OSTRAX_OK);
    QCOMPARE(ostrax_attach_device(&m_snooped.device), OSTRAX_OK);
}

void tst_SubprocessDrivers::cleanup()
{
    for (ostrax_subprocess_entry &entry : ostrax_available_subprocesses)
        QCOMPARE(ostrax_kill_subprocess(&entry), OSTRAX_OK);
    for (const ostrax_subprocess_entry &entry : ostrax_available_subprocesses)
        QVERIFY(!ostrax_subprocess_started(&entry));
}

QString tst_SubprocessDrivers::script(const QString &name, const QByteArray &body)
{
    const QString path = m_folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

ostrax_subprocess_entry *tst_SubprocessDrivers::start(const QString &path)
{
    ostrax_subprocess_entry *entry = nullptr;
    ostrax_result result = ostrax_start_subprocess(path.toLocal8Bit().constData(), &entry);
    return result == OSTRAX_OK ? entry : nullptr;
}

void tst_SubprocessDrivers::servesDriverAndKillsIt()
{
    const QString path = script("script_driver", defineNumber("Script Device") + "echo 'script driver ready' >&2\n"
                                                     + kEchoLoop);
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    QVERIFY(ostrax_subprocess_started(entry));
    QVERIFY(entry->pid > 0);
    QCOMPARE(QString::fromLocal8Bit(entry->path), path);
    QCOMPARE(entry->restarts, 0);

    Recorded defined;
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Script Device", "VALUE"); },
                             10000, &defined, begin));
    QCOMPARE(defined.deviceVersion, uint32_t(OSTRAX_VERSION_INDI)); // the application treats it as legacy
    QVERIFY(!defined.deviceIsRemote);
    QCOMPARE(defined.number("X"), 1.0);
    QCOMPARE(defined.target("X"), 1.0);
    QCOMPARE(defined.perm, OSTRAX_PERM_RW);
    QVERIFY(LogCapture::waitFor("script_driver: script driver ready"));
    QVERIFY(LogCapture::waitFor("script_driver: got <getProperties version=\"1.7\"/>"));

    // The same path again: the running entry, not a second process.
    ostrax_subprocess_entry *again = nullptr;
    QCOMPARE(ostrax_start_subprocess(path.toLocal8Bit().constData(), &again), OSTRAX_ALREADY_EXISTS);
    QCOMPARE(again, entry);

    const char *items[] = {"X"};
    const double values[] = {42};
    QCOMPARE(ostrax_change_number_property(m_client.client(), "Script Device", "VALUE", 1, items, values), OSTRAX_OK);
    Recorded updated;
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Update, "Script Device", "VALUE"); },
                             10000, &updated, begin));
    QCOMPARE(updated.state, OSTRAX_STATE_OK);
    QCOMPARE(updated.number("X"), 42.0);
    QVERIFY(LogCapture::waitFor("script_driver: got <newNumberVector device=\"Script Device\" name=\"VALUE\""));

    const pid_t pid = entry->pid;
    const size_t kill = m_client.mark();
    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    QVERIFY(!ostrax_subprocess_started(entry));
    QCOMPARE(entry->pid, 0);
    QVERIFY(processGone(pid));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "Script Device"); }, 10000, nullptr, kill));
    QVERIFY(LogCapture::waitFor("script_driver: stopped (exited with status 0)"));
    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    // A kill is not an unexpected exit: nothing comes back.
    QVERIFY(!m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Script Device"); }, 1500,
                              nullptr, kill));
}

void tst_SubprocessDrivers::restartsAfterUnexpectedExit()
{
    const QString path = script("crashing_driver", defineNumber("Script Device") + kEchoLoop);
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Script Device"); }, 10000, nullptr,
                             begin));
    const pid_t first = entry->pid;
    const size_t crash = m_client.mark();
    QCOMPARE(::kill(first, SIGKILL), 0);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "Script Device"); }, 10000, nullptr, crash));
    QVERIFY(LogCapture::waitFor("crashing_driver: killed by SIGKILL unexpectedly; restart 1 of 3 in 1 s"));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Script Device", "VALUE"); }, 10000,
                             nullptr, crash));
    QVERIFY(ostrax_subprocess_started(entry));
    QCOMPARE(entry->restarts, 1);
    QVERIFY(entry->pid > 0);
    QVERIFY(entry->pid != first);
}

void tst_SubprocessDrivers::givesUpAfterThreeRestarts()
{
    const QString path = script("failing_driver", defineNumber("Failing Device") + "exit 3\n");
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    QVERIFY(LogCapture::waitFor("failing_driver: exited with status 3 unexpectedly; not restarted again "
                                               "after 3 restarts"));
    QTRY_VERIFY_WITH_TIMEOUT(!ostrax_subprocess_started(entry), 5000);
    QCOMPARE(entry->restarts, 3);
    // The first run and three restarts each defined the device and had it deleted.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_client.count([](const Recorded &e) { return isDeviceDelete(e, "Failing Device"); }, begin), size_t(4), 5000);
    QCOMPARE(m_client.count([](const Recorded &e) { return e.is(EventKind::Define, "Failing Device"); }, begin),
             size_t(4));
}

void tst_SubprocessDrivers::tellsTheApplicationWhenItGivesUp_data()
{
    QTest::addColumn<bool>("removeFile");
    QTest::addColumn<QString>("reason");
    QTest::newRow("exits at once") << false << "exited with status 3";
    QTest::newRow("file gone before the first restart") << true << "cannot be started: No such file or directory";
}

void tst_SubprocessDrivers::tellsTheApplicationWhenItGivesUp()
{
    QFETCH(bool, removeFile);
    QFETCH(QString, reason);
    GivenUpRecorder &recorder = GivenUpRecorder::instance();
    const size_t before = recorder.count();
    const QString path = script("dying_driver", "exit 3\n");
    const QString other = script("other_driver", "exec cat > /dev/null\n");
    recorder.watch(path, other);
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    if (removeFile)
        QVERIFY(QFile::remove(path));
    QVERIFY(recorder.waitForCalls(path, before, 1, 15000));
    const GivenUp call = recorder.callsFor(path, before).front();
    recorder.watch({}, {});
    QCOMPARE(call.entry, entry);
    QCOMPARE(QString::fromStdString(call.reason), reason);
    QVERIFY(!call.startedDuringCall);
    QCOMPARE(call.restartsDuringCall, 3);
    // The entry was not handed to the driver started while the handler ran; it is
    // free again once the handler has returned.
    QVERIFY(call.startedMeanwhile);
    QVERIFY(call.startedMeanwhile != entry);
    QVERIFY(ostrax_subprocess_started(call.startedMeanwhile));
    // The recorder has the call before the handler returns, and the slot of an earlier
    // test's driver given up may be freed meanwhile: drivers are started until one
    // takes the entry (lowest free slot first), all let go before each new try.
    std::vector<ostrax_subprocess_entry *> taken;
    const auto letGo = [&] {
        for (ostrax_subprocess_entry *started : taken)
            ostrax_kill_subprocess(started);
        taken.clear();
    };
    const auto takesTheFreedEntry = [&] {
        letGo();
        for (int i = 0; i < OSTRAX_MAX_SUBPROCESSES; ++i) {
            const QByteArray filler = script(QStringLiteral("filler_%1").arg(i), "exec cat > /dev/null\n").toLocal8Bit();
            ostrax_subprocess_entry *started = nullptr;
            if (ostrax_start_subprocess(filler.constData(), &started) != OSTRAX_OK)
                return false;
            taken.push_back(started);
            if (started == entry)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(takesTheFreedEntry(), 5000);
    // Told once, and a kill tells nothing.
    letGo();
    QCOMPARE(ostrax_kill_subprocess(call.startedMeanwhile), OSTRAX_OK);
    QVERIFY(!recorder.waitForCalls(path, before, 2, 1500));
    QVERIFY(recorder.callsFor(other, before).empty());
    QVERIFY(recorder.callsFor(m_folder.filePath(QStringLiteral("filler_0")), before).empty());
}

void tst_SubprocessDrivers::restartsAfterProtocolError_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("afterGarbage"); // what the driver does once it wrote it
    QTest::addColumn<QString>("exit");
    QTest::newRow("leaves when its input closes") << "garbler_quits" << QByteArray("exec cat > /dev/null\n")
                                                  << "exited with status 0";
    QTest::newRow("stays until SIGTERM") << "garbler_stays" << QByteArray("while :; do sleep 0.2; done\n")
                                         << "killed by SIGTERM";
}

// The driver is ended by the framework, whatever status that gives it: the log says
// why, never that it ended "unexpectedly".
void tst_SubprocessDrivers::restartsAfterProtocolError()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, afterGarbage);
    QFETCH(QString, exit);
    const QString path = script(name, defineNumber("Garbling Device") + "printf '<a><b></a>\\n'\n" + afterGarbage);
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    const std::string prefix = name.toStdString() + ": ";
    QVERIFY(LogCapture::waitFor(prefix + "protocol error after "));
    QVERIFY(LogCapture::waitFor(prefix + "stopped talking; terminating it"));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "Garbling Device"); }, 10000, nullptr,
                             begin));
    QVERIFY(LogCapture::waitFor(prefix + "ended by us"));
    std::string error;
    std::string ended;
    for (const std::string &line : LogCapture::lines()) {
        // The first of each: the restarted driver writes the same garbage again.
        if (error.empty() && line.find(prefix + "protocol error after ") != std::string::npos)
            error = line.substr(line.find("protocol error after "));
        if (ended.empty() && line.find(prefix + "ended by us") != std::string::npos)
            ended = line.substr(line.find(prefix));
        QVERIFY2(line.find(prefix) == std::string::npos || line.find("unexpectedly") == std::string::npos,
                 line.c_str());
    }
    QCOMPARE(QString::fromStdString(ended), QString::fromStdString(prefix) + "ended by us (" + exit
                                                + "): it wrote what is not INDI XML ("
                                                + QString::fromStdString(error) + "); restart 1 of 3 in 1 s");
}

void tst_SubprocessDrivers::killEndsDriverIgnoringEofAndTerm()
{
    // Ignores SIGTERM (and so does its child, which inherits that), never reads stdin.
    const QString path = script("stubborn_driver", "trap '' TERM\n" + defineNumber("Stubborn Device")
                                                       + "while :; do sleep 0.2; done\n");
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Stubborn Device"); }, 10000,
                             nullptr, begin));
    const pid_t pid = entry->pid;
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    const qint64 elapsed = timer.elapsed();
    // Two one-second waits (after closing stdin, after SIGTERM), then SIGKILL: bounded.
    QVERIFY2(elapsed >= 1900 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    QVERIFY(processGone(pid));
    // SIGKILL went to the group: the driver's own child is gone too.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(-pid, 0) != 0 && errno == ESRCH, 3000);
    QVERIFY(!ostrax_subprocess_started(entry));
    QVERIFY(LogCapture::waitFor("stubborn_driver: ignored SIGTERM; killing it"));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "Stubborn Device"); }, 10000, nullptr,
                             begin));
}

void tst_SubprocessDrivers::snoopsAndAnswersPings()
{
    // Subscribes to everything (its own device included, which it must not get back),
    // asks for a ping reply, then echoes what it is sent.
    const QString path = script("snooping_driver",
                                "printf '%s\\n' \"<defTextVector device='Snooping Device' name='NOTE' perm='ro'>"
                                "<defText name='TEXT'>own</defText></defTextVector>\"\n"
                                "printf '%s\\n' \"<getProperties version='1.7'/>\"\n"
                                "printf '%s\\n' \"<pingRequest uid='SetBLOB/1'/>\"\n"
                                + QByteArray(kEchoLoop));
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    QVERIFY(LogCapture::waitFor(
        "snooping_driver: got <defNumberVector device=\"Snooped Device\" name=\"POSITION\""));
    QVERIFY(LogCapture::waitFor("snooping_driver: got <pingReply uid=\"SetBLOB/1\"/>"));
    for (const std::string &line : LogCapture::lines())
        QVERIFY2(line.find("got <defTextVector device=\"Snooping Device\"") == std::string::npos, line.c_str());

    m_snooped.position->items[0].number.value = 8;
    QCOMPARE(ostrax_update_property(&m_snooped.device, m_snooped.position, nullptr), OSTRAX_OK);
    QVERIFY(LogCapture::waitFor("snooping_driver: got <setNumberVector device=\"Snooped Device\" name=\"POSITION\""));
}

void tst_SubprocessDrivers::deliversBlobsFromDriver()
{
    // Sends a frame whenever any switch change reaches it. "aGVsbG8gd29ybGQ=" is
    // "hello world"; drivers state the base64 length as enclen.
    const QString path = script(
        "blob_driver",
        "printf '%s\\n' \"<defBLOBVector device='Blob Device' name='IMAGE' perm='ro' state='Idle'>"
        "<defBLOB name='FRAME' label='Frame'/></defBLOBVector>\"\n"
        "printf '%s\\n' \"<defSwitchVector device='Blob Device' name='SHOOT' perm='rw' rule='AtMostOne'>"
        "<defSwitch name='NOW'>Off</defSwitch></defSwitchVector>\"\n"
        "while IFS= read -r line; do\n"
        "  case \"$line\" in\n"
        "    *newSwitchVector*) printf '%s\\n' \"<setBLOBVector device='Blob Device' name='IMAGE' state='Ok'>"
        "<oneBLOB name='FRAME' size='11' format='.txt' enclen='16'>aGVsbG8gd29ybGQ=</oneBLOB></setBLOBVector>\" ;;\n"
        "  esac\n"
        "done\n");
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    Recorded image;
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Blob Device", "IMAGE"); }, 10000,
                             &image, begin));
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Blob Device", "SHOOT"); }, 10000,
                             nullptr, begin));
    QCOMPARE(ostrax_enable_blob(m_client.client(), image.record, OSTRAX_BLOB_ALSO), OSTRAX_OK);
    const char *items[] = {"NOW"};
    const bool on[] = {true};
    QCOMPARE(ostrax_change_switch_property(m_client.client(), "Blob Device", "SHOOT", 1, items, on), OSTRAX_OK);
    Recorded frame;
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Update, "Blob Device", "IMAGE"); }, 10000,
                             &frame, begin));
    QCOMPARE(frame.state, OSTRAX_STATE_OK);
    QCOMPARE(frame.blob("FRAME"), std::string("hello world"));
    QCOMPARE(frame.format("FRAME"), std::string(".txt"));
}

void tst_SubprocessDrivers::killNeverWaitsForClients()
{
    // A client whose callbacks hang, as the application's do while its main thread is
    // busy: the kill (which the application makes on its main thread) still returns.
    struct BlockedClient
    {
        ostrax_client client{};
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        std::atomic<int> calls{0};
        std::atomic<bool> detached{false};
    };
    // Kept for the life of the process: its delivery thread may still call in after
    // this function returns.
    static BlockedClient *kept = new BlockedClient;
    BlockedClient &blocked = *kept;
    std::strcpy(blocked.client.name, "blocked client");
    blocked.client.version = OSTRAX_VERSION;
    blocked.client.context = &blocked;
    auto hang = [](ostrax_client *c, ostrax_device *, ostrax_property *, const char *) {
        auto *self = static_cast<BlockedClient *>(c->context);
        ++self->calls;
        std::unique_lock lock(self->mutex);
        self->released.wait(lock, [&] { return self->open; });
        return OSTRAX_OK;
    };
    blocked.client.define_property = hang;
    blocked.client.update_property = hang;
    blocked.client.delete_property = hang;
    blocked.client.detach = [](ostrax_client *c) {
        static_cast<BlockedClient *>(c->context)->detached = true;
        return OSTRAX_OK;
    };
    QCOMPARE(ostrax_attach_client(&blocked.client), OSTRAX_OK);

    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(script("busy_driver", defineNumber("Busy Device") + kEchoLoop));
    QVERIFY(entry);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Busy Device"); }, 10000, nullptr,
                             begin));
    QTRY_VERIFY_WITH_TIMEOUT(blocked.calls > 0, 5000); // its delivery thread is stuck now
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!ostrax_subprocess_started(entry));
    // The other client got the device-wide delete meanwhile.
    QVERIFY(m_client.waitFor([](const Recorded &e) { return isDeviceDelete(e, "Busy Device"); }, 5000, nullptr, begin));
    {
        std::lock_guard lock(blocked.mutex);
        blocked.open = true;
    }
    blocked.released.notify_all();
    QCOMPARE(ostrax_detach_client(&blocked.client), OSTRAX_OK);
    QTRY_VERIFY_WITH_TIMEOUT(blocked.detached, 5000);
}

void tst_SubprocessDrivers::holdsTenDrivers()
{
    std::vector<ostrax_subprocess_entry *> entries;
    for (int i = 0; i < OSTRAX_MAX_SUBPROCESSES; ++i) {
        ostrax_subprocess_entry *entry = start(script(QString("quiet_driver_%1").arg(i), "exec cat > /dev/null\n"));
        QVERIFY2(entry, qPrintable(QString::number(i)));
        entries.push_back(entry);
    }
    ostrax_subprocess_entry *eleventh = nullptr;
    const QByteArray extra = script("quiet_driver_extra", "exec cat > /dev/null\n").toLocal8Bit();
    QCOMPARE(ostrax_start_subprocess(extra.constData(), &eleventh), OSTRAX_NO_RESOURCES);
    QVERIFY(!eleventh);
    // A killed driver frees its slot.
    QCOMPARE(ostrax_kill_subprocess(entries[4]), OSTRAX_OK);
    QCOMPARE(ostrax_start_subprocess(extra.constData(), &eleventh), OSTRAX_OK);
    QCOMPARE(eleventh, entries[4]);
}

void tst_SubprocessDrivers::refusesBadStarts_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("result");
    QTest::newRow("empty path") << QByteArray("") << int(OSTRAX_INVALID_ARGUMENT);
    QTest::newRow("longer than an entry's path") << QByteArray(600, 'x') << int(OSTRAX_INVALID_ARGUMENT);
    QTest::newRow("no such file") << QByteArray("/nonexistent/indi_nothing") << int(OSTRAX_IO_ERROR);
    QTest::newRow("not in PATH") << QByteArray("ostrax_no_such_driver_anywhere") << int(OSTRAX_IO_ERROR);
    QTest::newRow("a folder") << QByteArray("/tmp") << int(OSTRAX_IO_ERROR);
}

void tst_SubprocessDrivers::refusesBadStarts()
{
    QFETCH(QByteArray, path);
    QFETCH(int, result);
    ostrax_subprocess_entry *entry = nullptr;
    QCOMPARE(int(ostrax_start_subprocess(path.constData(), &entry)), result);
    QVERIFY(!entry);
    for (const ostrax_subprocess_entry &slot : ostrax_available_subprocesses)
        QVERIFY(!ostrax_subprocess_started(&slot));
}

namespace {

// A sanitizer's allocator keeps freed memory in quarantine: resident memory says
// nothing about what the framework holds there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTellsHeldMemory = false;
#else
constexpr bool kResidentMemoryTellsHeldMemory = true;
#endif

// Resident memory of this process in MB, from /proc.
double residentMegabytes()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return -1;
}

} // namespace

// A driver that never reads its input: a client's uploads to it are held only up to
// a bound, the rest is dropped with a line in the log, and what was held is given back
// once the driver goes.
void tst_SubprocessDrivers::boundsWhatADeafDriverIsSent()
{
    const QString path = script("deaf_driver",
                                "printf '%s\\n' \"<defBLOBVector device='Deaf Device' name='UPLOAD' label='Upload' "
                                "group='Main' state='Idle' perm='rw' timeout='0'><defBLOB name='FILE' label='File'/>"
                                "</defBLOBVector>\"\n"
                                "exec sleep 120\n");
    const size_t begin = m_client.mark();
    ostrax_subprocess_entry *entry = start(path);
    QVERIFY(entry);
    QVERIFY(m_client.waitFor([](const Recorded &e) { return e.is(EventKind::Define, "Deaf Device", "UPLOAD"); },
                             10000, nullptr, begin));

    const double before = residentMegabytes();
    std::vector<char> megabyte(1 << 20, 'x');
    const char *items[] = {"FILE"};
    void *values[] = {megabyte.data()};
    const uint64_t sizes[] = {megabyte.size()};
    const char *formats[] = {".bin"};
    constexpr int kUploads = 600;
    for (int i = 0; i < kUploads; ++i) {
        megabyte[0] = char('a' + i % 26); // a fresh value each time
        QCOMPARE(ostrax_change_blob_property(m_client.client(), "Deaf Device", "UPLOAD", 1, items, values, sizes,
                                             formats, nullptr),
                 OSTRAX_OK);
    }
    const double held = residentMegabytes() - before;
    qInfo("%.0f MB held for %d MB sent", held, kUploads);
    QVERIFY2(!kResidentMemoryTellsHeldMemory || held < 400, qPrintable(QString("%1 MB held for %2 MB sent").arg(held).arg(kUploads)));
    QVERIFY(LogCapture::waitFor("deaf_driver: not reading its input;"));
    QVERIFY(LogCapture::waitFor("change requests dropped"));

    QCOMPARE(ostrax_kill_subprocess(entry), OSTRAX_OK);
    if (kResidentMemoryTellsHeldMemory)
        QVERIFY(QTest::qWaitFor([&] { return residentMegabytes() - before < 64; }, 10000));
}

QTEST_APPLESS_MAIN(tst_SubprocessDrivers)
#include "tst_SubprocessDrivers.moc"
