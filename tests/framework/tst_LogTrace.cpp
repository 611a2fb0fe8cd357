// tst_LogTrace.cpp: the log level and handler, property traces, the master token and
// what ostrax_start sets up (SIGPIPE, the persisted token).
#include <ostrax/ostrax.h>

#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Guards lines, since the handler can be called from whatever thread the framework logs on.
std::mutex linesMutex;
QStringList lines;

// The log handler installed by init; it keeps each line for the test to inspect.
void collect(const char *line)
{
    std::lock_guard lock(linesMutex);
    lines << QString::fromUtf8(line);
}

// Copies and clears the lines under the lock, so each call returns only what was logged since the
// last call.
QStringList takeLines()
{
    std::lock_guard lock(linesMutex);
    QStringList taken = lines;
    lines.clear();
    return taken;
}

// A two-item number property in the Busy state, read-write, with RA 12.5 and DEC -45.25; the
// caller releases it.
ostrax_property *sampleProperty()
{
    ostrax_property *p = ostrax_init_number_property("Mount", "COORDS", "Main", "Coordinates", OSTRAX_STATE_BUSY,
                                                     OSTRAX_PERM_RW, 2);
    ostrax_init_number_item(&p->items[0], "RA", "Right ascension", "%010.6m", 0, 24, 0, 12.5);
    ostrax_init_number_item(&p->items[1], "DEC", "Declination", "%010.6m", -90, 90, 0, -45.25);
    return p;
}

// An application-installed handler, distinct from both SIG_DFL and SIG_IGN, used to check that
// start leaves it alone.
void noHandler(int) {}

} // namespace

class tst_LogTrace : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        // Drops lines left over from an earlier test before routing new ones to collect.
        takeLines();
        ostrax_log_message_handler = collect;
        ostrax_is_sandboxed = false;
    }
    void cleanup()
    {
        // Stops the framework and restores the level, handler, sandbox flag and SIGPIPE
        // disposition, so the next test starts from defaults.
        ostrax_shutdown();
        ostrax_set_log_level(OSTRAX_LOG_ERROR);
        ostrax_log_message_handler = nullptr;
        ostrax_is_sandboxed = false;
        std::signal(SIGPIPE, SIG_DFL);
    }

    void levelIsReturnedAsSet_data();
    void levelIsReturnedAsSet();
    void linesPassByLevel_data();
    void linesPassByLevel();
    void traceIsWrittenBeforeReturning();
    void traceIgnoresTheNumericLocale();
    void traceSplitsMultiLineMessages();
    void withoutHandlerLinesGoToStderr();
    void tokenStaysInMemoryUnlessSandboxed();
    void sandboxedTokenIsPrivateAndSurvivesRestart();
    void startIgnoresSigpipeOnlyWhenDefault();
};

void tst_LogTrace::levelIsReturnedAsSet_data()
{
    QTest::addColumn<uint>("level");
    // Values beyond the named levels are included; they must be stored and returned unchanged.
    for (uint level : {0u, 1u, 2u, 3u, 4u, 5u, 17u, 0xFFFFFFFFu})
        QTest::addRow("%u", level) << level;
}

void tst_LogTrace::levelIsReturnedAsSet()
{
    QFETCH(uint, level);
    ostrax_set_log_level(level);
    QCOMPARE(ostrax_get_log_level(), level); // the application compares with ==
}

void tst_LogTrace::linesPassByLevel_data()
{
    QTest::addColumn<uint>("level");
    QTest::addColumn<bool>("info");
    QTest::addColumn<bool>("trace");

    // Info lines appear from level 1 and trace lines from level 3; every level above 4 behaves
    // like 4.
    QTest::newRow("0: errors only") << 0u << false << false;
    QTest::newRow("1: info") << 1u << true << false;
    QTest::newRow("2: debug") << 2u << true << false;
    QTest::newRow("3: traces") << 3u << true << true;
    QTest::newRow("4: traffic") << 4u << true << true;
    QTest::newRow("5 behaves like 4") << 5u << true << true;
    QTest::newRow("huge behaves like 4") << 0xFFFFFFFFu << true << true;
}

void tst_LogTrace::linesPassByLevel()
{
    QFETCH(uint, level);
    QFETCH(bool, info);
    QFETCH(bool, trace);

    ostrax_set_log_level(level);
    // This call writes the info line "USB event handling: not available" in this test environment,
    // which serves as the info-level probe.
    QCOMPARE(ostrax_start_usb_event_handler(), OSTRAX_OK);
    ostrax_property *p = sampleProperty();
    ostrax_trace_property(nullptr, p, false, false);
    ostrax_release_property(p);
    QStringList seen = takeLines();
    QCOMPARE(seen.contains("USB event handling: not available"), info);
    // Any line starting with "Trace: " counts as a trace having passed the level check.
    QCOMPARE(!seen.filter(QRegularExpression("^Trace: ")).isEmpty(), trace);
}

void tst_LogTrace::traceIsWrittenBeforeReturning()
{
    ostrax_set_log_level(OSTRAX_LOG_TRACE);
    ostrax_property *p = sampleProperty();
    ostrax_trace_property("before slewing", p, true, true);
    // Read at once: the application restores the old level right after the call.
    QStringList seen = takeLines();
    ostrax_release_property(p);

    // One line for the message, one for the property header and one per item.
    QCOMPARE(seen.size(), 4);
    QCOMPARE(seen[0], QString("Trace: before slewing"));
    QVERIFY2(seen[1].startsWith("Trace: Mount.COORDS number Busy group \"Main\" label \"Coordinates\" perm rw"),
             qPrintable(seen[1]));
    QVERIFY2(seen[1].endsWith(", 2 items"), qPrintable(seen[1]));
    QVERIFY2(seen[2].contains("RA \"Right ascension\" = 12.5 target 12.5 format \"%010.6m\" min 0 max 24"),
             qPrintable(seen[2]));
    QVERIFY2(seen[3].contains("DEC \"Declination\" = -45.25"), qPrintable(seen[3]));

    // With neither a message nor a property nothing is written.
    ostrax_trace_property(nullptr, nullptr, true, true);
    QVERIFY(takeLines().isEmpty());
}

void tst_LogTrace::traceIgnoresTheNumericLocale()
{
    const char *previous = std::setlocale(LC_NUMERIC, nullptr);
    // The string returned by setlocale can be overwritten by the next call, so it is copied before
    // the locale is changed.
    QByteArray saved = previous ? previous : "C";
    // This locale uses a decimal comma; the trace must still print 12.5 with a dot.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        QSKIP("de_DE.UTF-8 is not installed");
    ostrax_set_log_level(OSTRAX_LOG_TRACE);
    ostrax_property *p = sampleProperty();
    ostrax_trace_property(nullptr, p, false, true);
    ostrax_release_property(p);
    // The locale is restored before the checks, so a failing check cannot leave it changed for
    // later tests.
    std::setlocale(LC_NUMERIC, saved.constData());
    QStringList seen = takeLines();
    QVERIFY2(seen.join('\n').contains("= 12.5 target 12.5"), qPrintable(seen.join('\n')));
}

void tst_LogTrace::traceSplitsMultiLineMessages()
{
    ostrax_set_log_level(OSTRAX_LOG_TRACE);
    ostrax_trace_property("first\nsecond 100%", nullptr, false, false);
    // Each line of the message gets its own prefix, and the percent sign is printed literally
    // rather than read as a format directive.
    QCOMPARE(takeLines(), QStringList({"Trace: first", "Trace: second 100%"}));
}

void tst_LogTrace::withoutHandlerLinesGoToStderr()
{
    ostrax_log_message_handler = nullptr;
    ostrax_set_log_level(OSTRAX_LOG_INFO);
    int pipeFds[2];
    QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
    int savedStderr = ::dup(STDERR_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ostrax_start_usb_event_handler();
    ::dup2(savedStderr, STDERR_FILENO);
    ::close(savedStderr);
    ::close(pipeFds[1]);
    char buffer[256] = {};
    ssize_t length = ::read(pipeFds[0], buffer, sizeof buffer - 1);
    ::close(pipeFds[0]);
    // A failed read returns -1, which is clamped to an empty array.
    QCOMPARE(QByteArray(buffer, int(std::max<ssize_t>(length, 0))),
             QByteArray("USB event handling: not available\n"));
}

void tst_LogTrace::tokenStaysInMemoryUnlessSandboxed()
{
    QTemporaryDir cache;
    // The token file would go under this folder; the check below shows none is written when not
    // sandboxed.
    qputenv("OSTRAX_CACHE_BASE", cache.path().toUtf8());
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_get_master_token(), uint64_t(0));
    ostrax_set_master_token(0xFEEDFACECAFEBEEFull);
    QCOMPARE(ostrax_get_master_token(), uint64_t(0xFEEDFACECAFEBEEFull));
    QVERIFY(!QFile::exists(cache.filePath("master-token")));
    ostrax_shutdown();
    // Shutdown clears the token held in memory.
    QCOMPARE(ostrax_get_master_token(), uint64_t(0));
    qunsetenv("OSTRAX_CACHE_BASE");
}

void tst_LogTrace::sandboxedTokenIsPrivateAndSurvivesRestart()
{
    QTemporaryDir temporary;
    // A cache folder that does not exist yet, as on a first start.
    QString cache = temporary.filePath("group/Library/Caches");
    qputenv("OSTRAX_CACHE_BASE", cache.toUtf8());
    ostrax_is_sandboxed = true;
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    // A value close to the top of the uint64 range, which checks that all 64 bits survive the
    // decimal text file.
    ostrax_set_master_token(18446744073709551557ull);

    QString path = cache + "/master-token";
    struct stat info{};
    QCOMPARE(::stat(path.toUtf8().constData(), &info), 0);
    // Only the owner may read or write the token file.
    QCOMPARE(int(info.st_mode & 0777), 0600);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll().trimmed(), QByteArray("18446744073709551557"));
    file.close();

    ostrax_shutdown();
    QCOMPARE(ostrax_get_master_token(), uint64_t(0));
    // The flag is set again before restarting, so start reads the token back from the file.
    ostrax_is_sandboxed = true;
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    QCOMPARE(ostrax_get_master_token(), uint64_t(18446744073709551557ull));

    ostrax_set_master_token(0); // back to open: nothing left to keep
    QVERIFY(!QFile::exists(path));
    // The whole sequence logs nothing, errors included.
    QVERIFY(takeLines().isEmpty());
    qunsetenv("OSTRAX_CACHE_BASE");
}

void tst_LogTrace::startIgnoresSigpipeOnlyWhenDefault()
{
    std::signal(SIGPIPE, SIG_DFL);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    struct sigaction current{};
    ::sigaction(SIGPIPE, nullptr, &current);
    // Start replaces the default SIGPIPE disposition with SIG_IGN, so a write to a closed socket
    // or pipe returns an error instead of ending the process.
    QVERIFY(current.sa_handler == SIG_IGN);
    QCOMPARE(ostrax_start(), OSTRAX_OK); // a second start changes nothing

    ostrax_shutdown();
    // With a handler of the application's own in place, start must leave it unchanged.
    std::signal(SIGPIPE, noHandler);
    QCOMPARE(ostrax_start(), OSTRAX_OK);
    ::sigaction(SIGPIPE, nullptr, &current);
    QVERIFY2(current.sa_handler == noHandler, "an application's own handler is kept");
}

// No application object is needed for these tests.
QTEST_APPLESS_MAIN(tst_LogTrace)
#include "tst_LogTrace.moc"
