// tst_MessagesController: the message log. Entries in the colours of the bus's
// severity rule, the view cut to the newest 100 entries while the mirror file keeps
// everything, clear and save, texts with percent signs and line feeds, the second
// system-log line of errors, and speech: flagged texts only, their last part after a
// colon, one after another, switched by "enableSounds". The mirror file: one per
// instance in a folder of this user's, the files of ended instances cleaned, two
// instances in two processes (this executable started again with --instance), its
// size cap with the second file.
#include "MessagesController.h"

#include "AppValues.h"
#include "Defaults.h"
#include "FakeSpeaker.h"
#include "OSTRAX.h"
#include "SettingsStore.h"
#include "SystemLogCapture.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QRegularExpression kStamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));

// A model that is never started. Never deleted either: texts it logged may still be on
// their way to the main queue when a test ends.
OSTRAX *newModel()
{
    return new OSTRAX;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The mirror file's lines with their time stamps taken off.
QStringList mirrorTexts(const QString &path)
{
    QStringList texts;
    for (QString line : QString::fromUtf8(readAll(path)).split(u'\n', Qt::SkipEmptyParts)) {
        line.remove(kStamp);
        texts.append(line);
    }
    return texts;
}

// A message log with a view and a fake speaker, as the composition root wires it.
struct Log
{
    explicit Log(OSTRAX *model = nullptr)
    {
        auto fake = std::make_unique<FakeSpeaker>();
        speaker = fake.get();
        controller = std::make_unique<MessagesController>(std::move(fake));
        controller->logText = &view;
        if (model)
            controller->setOstrax(model);
        controller->awakeFromNib();
    }

    // Waits until the view shows that many entries (it is filled in a later turn of
    // the main queue).
    bool settle(qsizetype entries)
    {
        return QTest::qWaitFor([&] { return controller->entryEnds().size() == entries; }, 5000);
    }

    // The colour of the first character of the entry that contains text.
    QColor colourOf(const QString &text) const
    {
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
            if (!block.text().contains(text))
                continue;
            for (auto it = block.begin(); !it.atEnd(); ++it)
                return it.fragment().charFormat().foreground().color();
        }
        return {};
    }

    QPlainTextEdit view;
    FakeSpeaker *speaker = nullptr;
    std::unique_ptr<MessagesController> controller;
};

// The file name of this process's mirror file.
QString ownMirrorName()
{
    return productName() + u'-' + QString::number(::getpid());
}

// Permission bits of path, without following a link.
int modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

uid_t ownerOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_uid : uid_t(-1);
}

bool chownPath(const QString &path, uid_t user)
{
    return ::lchown(QFile::encodeName(path).constData(), user, gid_t(-1)) == 0;
}

constexpr uid_t kOtherUser = 65534; // nobody

// Sets or unsets an environment variable for one test and puts it back afterwards.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, const std::optional<QString> &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, QFile::encodeName(*value));
        else
            qunsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

// A mirror file another instance holds: locked, as a running instance keeps its own.
struct HeldFile
{
    explicit HeldFile(const QString &path)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)::write(fd, "held\n", 5);
            ::flock(fd, LOCK_EX);
        }
    }
    ~HeldFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
};

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

class tst_MessagesController : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void mirrorFileIsThisInstancesOwn();
    void mirrorFolder_data();
    void mirrorFolder();
    void filesOfEndedInstancesAreCleaned();
    void twoInstancesKeepTheirOwnLogs();
    void mirrorFileNeverFollowsALink();
    void logWorksWithoutAMirror();
    void busMessagesInTheirSeverityColours_data();
    void busMessagesInTheirSeverityColours();
    void entryLayoutAndTimeStamps();
    void viewKeepsTheNewest100EntriesAndTheMirrorAll();
    void percentSignsAndLineFeedsSurvive();
    void errorsGoTwiceToTheSystemLog_data();
    void errorsGoTwiceToTheSystemLog();
    void clearEmptiesTheViewOnly();
    void saveWritesExactlyTheMirrorFile();
    void saveReplacesAConfirmedFileAndReportsFailures();
    void mirrorIsCappedKeepingTheNewestInASecondFile();
    void spokenPartOfAText_data();
    void spokenPartOfAText();
    void speaksFlaggedTextsOneAfterAnother();
    void soundSettingSwitchesSpeechFromTheNextMessage();
};

void tst_MessagesController::init()
{
    userDefaults().clear();
}

void tst_MessagesController::mirrorFileIsThisInstancesOwn()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QVERIFY2(!runtime.isEmpty(), "the test runner sets a runtime folder");
    const QString path = QDir(runtime).filePath(ownMirrorName());
    auto log = std::make_unique<Log>();
    QCOMPARE(log->controller->mirrorPath(), path);
    QVERIFY(log->controller->hasMirror());
    QCOMPARE(readAll(path), QByteArray());
    QCOMPARE(modeOf(path), 0600);
    log->controller->messageReceived(QStringLiteral("first"), LogColor::SystemGreen, false);
    QCOMPARE(mirrorTexts(path), QStringList{"first"});
    // Removed with its instance.
    log.reset();
    QVERIFY(!QFileInfo::exists(path));
}

void tst_MessagesController::mirrorFolder_data()
{
    // How the runtime folder and the shared temporary folder's name are found, and
    // where the file goes: "runtime", "shared" (<temp>/<product>-<uid>) or "own" (a
    // folder made for this instance next to it).
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("shared");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("needsRoot");
    QTest::newRow("runtime folder") << "private" << "missing" << "runtime" << false;
    QTest::newRow("no runtime folder") << "unset" << "missing" << "shared" << false;
    QTest::newRow("runtime folder open to others") << "open" << "missing" << "shared" << false;
    QTest::newRow("runtime folder of another user") << "other user" << "missing" << "shared" << true;
    QTest::newRow("shared folder of ours, open to others") << "unset" << "open" << "shared" << false;
    QTest::newRow("shared folder of another user") << "unset" << "other user" << "own" << true;
    QTest::newRow("shared name is a link") << "unset" << "link" << "own" << false;
    // What stopped a user's start after root had run the program.
    QTest::newRow("old mirror of another user in the temporary folder") << "unset" << "old mirror" << "shared" << true;
}

void tst_MessagesController::mirrorFolder()
{
    QFETCH(QString, runtime);
    QFETCH(QString, shared);
    QFETCH(QString, expected);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("needs root to give files to another user");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString runtimeFolder = dir.filePath(QStringLiteral("runtime"));
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(runtimeFolder) && QDir().mkpath(temp));
    QVERIFY(QFile::setPermissions(runtimeFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString sharedFolder = QDir(temp).filePath(productName() + u'-' + QString::number(::geteuid()));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));

    if (runtime == u"open")
        QVERIFY(::chmod(QFile::encodeName(runtimeFolder).constData(), 0755) == 0);
    if (runtime == u"other user")
        QVERIFY(chownPath(runtimeFolder, kOtherUser));
    if (shared == u"open") {
        QVERIFY(QDir().mkpath(sharedFolder));
        QVERIFY(::chmod(QFile::encodeName(sharedFolder).constData(), 0755) == 0);
    }
    if (shared == u"other user") {
        QVERIFY(QDir().mkpath(sharedFolder));
        QVERIFY(::chmod(QFile::encodeName(sharedFolder).constData(), 0777) == 0);
        QVERIFY(chownPath(sharedFolder, kOtherUser));
    }
    if (shared == u"link")
        QVERIFY(QFile::link(elsewhere, sharedFolder));
    const QString oldMirror = QDir(temp).filePath(productName());
    if (shared == u"old mirror") {
        QVERIFY(writeFile(oldMirror, "root's run\n"));
        QVERIFY(chownPath(oldMirror, kOtherUser));
    }

    ScopedEnvironment runtimeVariable("XDG_RUNTIME_DIR",
                                      runtime == u"unset" ? std::nullopt : std::optional<QString>(runtimeFolder));
    ScopedEnvironment tempVariable("TMPDIR", temp);
    auto log = std::make_unique<Log>();
    QVERIFY(log->controller->hasMirror());
    const QFileInfo file(log->controller->mirrorPath());
    QCOMPARE(file.fileName(), ownMirrorName());
    const QString folder = file.absolutePath();
    if (expected == u"runtime") {
        QCOMPARE(folder, runtimeFolder);
    } else if (expected == u"shared") {
        QCOMPARE(folder, sharedFolder);
    } else {
        QVERIFY2(folder.startsWith(sharedFolder + u'-') && QFileInfo(folder).dir() == QDir(temp), qPrintable(folder));
    }
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(ownerOf(folder), ::geteuid());
    QCOMPARE(modeOf(file.filePath()), 0600);
    log->controller->messageReceived(QStringLiteral("a line"), LogColor::SystemGreen, false);
    QCOMPARE(mirrorTexts(file.filePath()), QStringList{"a line"});

    // Nothing of another user's, and nothing behind a link, was touched.
    if (runtime == u"other user")
        QCOMPARE(QDir(runtimeFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    if (shared == u"other user") {
        QCOMPARE(ownerOf(sharedFolder), kOtherUser);
        QCOMPARE(modeOf(sharedFolder), 0777);
        QCOMPARE(QDir(sharedFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }
    if (shared == u"link")
        QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    if (shared == u"old mirror")
        QCOMPARE(readAll(oldMirror), QByteArray("root's run\n"));

    log.reset();
    QVERIFY(!file.exists());
    if (expected == u"own")
        QVERIFY(!QFileInfo::exists(folder)); // made for this instance alone
}

void tst_MessagesController::filesOfEndedInstancesAreCleaned()
{
    const QDir runtime(qEnvironmentVariable("XDG_RUNTIME_DIR"));
    // An ended instance's file (no process, no lock), a running instance's (locked, in
    // another process namespace perhaps, so its id says nothing here), one of a running
    // process of this machine that has not locked it yet, and names that are not ours.
    const QString ended = runtime.filePath(productName() + QStringLiteral("-999999999"));
    const QString held = runtime.filePath(productName() + QStringLiteral("-999999998"));
    const QString starting = runtime.filePath(productName() + u'-' + QString::number(::getppid()));
    const QString other = runtime.filePath(productName() + QStringLiteral("-12x"));
    const QString unrelated = runtime.filePath(QStringLiteral("pulse-socket"));
    const QString victim = runtime.filePath(QStringLiteral("precious"));
    const QString link = runtime.filePath(productName() + QStringLiteral("-999999997"));
    QVERIFY(writeFile(ended, "ended\n"));
    QVERIFY(writeFile(ended + QStringLiteral(".1"), "ended, older part\n"));
    HeldFile holder(held);
    QVERIFY(holder.fd >= 0);
    HeldFile secondHolder(held + QStringLiteral(".1"));
    QVERIFY(secondHolder.fd >= 0);
    QVERIFY(writeFile(starting, "starting\n"));
    QVERIFY(writeFile(other, "other\n"));
    QVERIFY(writeFile(unrelated, "unrelated\n"));
    QVERIFY(writeFile(victim, "keep me\n"));
    QVERIFY(QFile::link(victim, link));

    Log log;
    QVERIFY(log.controller->hasMirror());
    QVERIFY(!QFileInfo::exists(ended));
    QVERIFY(!QFileInfo::exists(ended + QStringLiteral(".1")));
    QCOMPARE(readAll(held), QByteArray("held\n"));
    QCOMPARE(readAll(held + QStringLiteral(".1")), QByteArray("held\n"));
    QCOMPARE(readAll(starting), QByteArray("starting\n"));
    QCOMPARE(readAll(other), QByteArray("other\n"));
    QCOMPARE(readAll(unrelated), QByteArray("unrelated\n"));
    QCOMPARE(readAll(victim), QByteArray("keep me\n"));
    QVERIFY(QFileInfo(link).isSymLink());
    for (const QString &path : {held, held + QStringLiteral(".1"), starting, other, unrelated, victim, link})
        QFile::remove(path);
}

void tst_MessagesController::twoInstancesKeepTheirOwnLogs()
{
    // A second instance starting while the first runs, each in its own process.
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--instance")});
    QVERIFY(first.waitForStarted(5000));
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += first.readAllStandardOutput()).contains('\n'), 10000);
    const QString firstPath = QString::fromUtf8(reply.trimmed());
    QVERIFY2(QFileInfo(firstPath).fileName() == productName() + u'-' + QString::number(first.processId()),
             qPrintable(firstPath));
    QCOMPARE(mirrorTexts(firstPath), QStringList{"first instance started"});

    auto secondLog = std::make_unique<Log>();
    Log &second = *secondLog;
    QVERIFY(second.controller->hasMirror());
    QVERIFY(second.controller->mirrorPath() != firstPath);
    QCOMPARE(QFileInfo(second.controller->mirrorPath()).dir(), QFileInfo(firstPath).dir());
    second.controller->messageReceived(QStringLiteral("second: one"), LogColor::SystemGreen, false);
    // The first goes on logging into its own file, which the second's start left alone.
    first.write("second line of the first\n");
    QTRY_COMPARE_WITH_TIMEOUT(mirrorTexts(firstPath),
                              (QStringList{"first instance started", "second line of the first"}), 10000);
    second.controller->messageReceived(QStringLiteral("second: two"), LogColor::SystemGreen, false);
    QCOMPARE(mirrorTexts(second.controller->mirrorPath()), (QStringList{"second: one", "second: two"}));

    // Save exports this instance's log.
    QTemporaryDir dir;
    second.controller->saveLog(nullptr);
    QPointer<QFileDialog> dialog = second.controller->saveDialog();
    QVERIFY(dialog);
    const QString saved = dir.filePath(QStringLiteral("night.log"));
    emit dialog->fileSelected(saved);
    QCOMPARE(mirrorTexts(saved), (QStringList{"second: one", "second: two"}));
    dialog->reject();

    // The first quits: its file goes, the second's stays.
    first.closeWriteChannel();
    QVERIFY(first.waitForFinished(10000));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(!QFileInfo::exists(firstPath));
    QCOMPARE(mirrorTexts(second.controller->mirrorPath()), (QStringList{"second: one", "second: two"}));
    secondLog.reset();

    // An instance that dies leaves its file; the next start takes it away.
    QProcess dying;
    dying.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--instance")});
    QVERIFY(dying.waitForStarted(5000));
    reply.clear();
    QTRY_VERIFY_WITH_TIMEOUT((reply += dying.readAllStandardOutput()).contains('\n'), 10000);
    const QString dyingPath = QString::fromUtf8(reply.trimmed());
    QVERIFY(::kill(pid_t(dying.processId()), SIGKILL) == 0);
    QVERIFY(dying.waitForFinished(10000));
    QVERIFY(QFileInfo::exists(dyingPath));
    {
        Log third;
        QVERIFY(third.controller->hasMirror());
        QVERIFY(!QFileInfo::exists(dyingPath));
    }
}

void tst_MessagesController::mirrorFileNeverFollowsALink()
{
    // Someone puts a link where the mirror goes, to have another file truncated.
    QTemporaryDir dir;
    const QString victim = dir.filePath(QStringLiteral("precious"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();
    const QString path = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(ownMirrorName());
    QFile::remove(path);
    QVERIFY(QFile::link(victim, path));

    Log log;
    log.controller->messageReceived(QStringLiteral("a line"), LogColor::SystemGreen, false);
    QCOMPARE(readAll(victim), QByteArray("keep me"));
    // The link was taken away, and a plain file made in its place.
    QCOMPARE(log.controller->mirrorPath(), path);
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(mirrorTexts(path), QStringList{"a line"});
}

void tst_MessagesController::logWorksWithoutAMirror()
{
    // A folder where the file goes: no mirror, the view goes on.
    const QString path = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(ownMirrorName());
    QFile::remove(path);
    QVERIFY(QDir().mkpath(path));
    Log log;
    QVERIFY(!log.controller->hasMirror());
    log.controller->messageReceived(QStringLiteral("still shown"), LogColor::SystemGreen, false);
    QVERIFY(log.settle(1));
    QVERIFY(log.view.toPlainText().endsWith(QStringLiteral("still shown")));
    QVERIFY(QDir(path).removeRecursively());
}

void tst_MessagesController::busMessagesInTheirSeverityColours_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("colour");
    QTest::addColumn<QString>("spoken");

    QTest::newRow("failure, any case") << QByteArray("Guiding FAILED") << false
                                       << "Guider: Guiding FAILED" << int(LogColor::SystemRed) << " Guiding FAILED";
    QTest::newRow("error") << QByteArray("Focuser Error: stalled") << false << "Guider: Focuser Error: stalled"
                           << int(LogColor::SystemRed) << " stalled";
    QTest::newRow("warning is silent") << QByteArray("Warning: cooler off") << false
                                       << "Guider: Warning: cooler off" << int(LogColor::SystemOrange) << "";
    QTest::newRow("anything else") << QByteArray("Exposure done") << false << "Guider: Exposure done"
                                   << int(LogColor::SystemGreen) << " Exposure done";
    QTest::newRow("remote device, no name") << QByteArray("Slew complete") << true << "Slew complete"
                                            << int(LogColor::SystemGreen) << "Slew complete";
}

void tst_MessagesController::busMessagesInTheirSeverityColours()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, remote);
    QFETCH(QString, entry);
    QFETCH(int, colour);
    QFETCH(QString, spoken);

    OSTRAX *model = newModel();
    Log log(model);
    ostrax_device device = {};
    std::strncpy(device.name, "Guider", sizeof device.name - 1);
    device.is_remote = remote;
    // The framework's message callback classifies; the log shows and speaks.
    model->messageHandler(&device, message.constData());
    QVERIFY(log.settle(1));

    QVERIFY2(log.view.toPlainText().endsWith(u' ' + entry), qPrintable(log.view.toPlainText()));
    QCOMPARE(log.colourOf(entry), logColorValue(LogColor(colour)));
    QCOMPARE(log.speaker->spoken, spoken.isEmpty() ? QStringList() : QStringList{spoken});
}

void tst_MessagesController::entryLayoutAndTimeStamps()
{
    OSTRAX *model = newModel();
    Log log(model);
    model->log(QStringLiteral("no colour given"), std::nullopt, false);
    model->log(QStringLiteral("framework line"), LogColor::DisabledControlText, false);
    model->log(QStringLiteral("started"), LogColor::SystemBlue, false);
    QVERIFY(log.settle(3));

    const QStringList lines = log.view.toPlainText().split(u'\n');
    QCOMPARE(lines.size(), 3); // the first entry has no line feed in front
    const QStringList texts{"no colour given", "framework line", "started"};
    for (int i = 0; i < 3; ++i) {
        QVERIFY2(kStamp.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        QCOMPARE(lines[i].mid(13), texts[i]);
    }
    QCOMPARE(log.colourOf(texts[0]), logColorValue(LogColor::ControlText));
    QCOMPARE(log.colourOf(texts[1]), logColorValue(LogColor::DisabledControlText));
    QCOMPARE(log.colourOf(texts[2]), logColorValue(LogColor::SystemBlue));
    // The stamp is the time the text arrived, to the millisecond.
    const QTime stamp = QTime::fromString(lines[2].left(12), QStringLiteral("HH:mm:ss.zzz"));
    QVERIFY(qAbs(stamp.msecsTo(QTime::currentTime())) < 60000);
    QCOMPARE(log.controller->entryEnds().last(), qint64(log.view.document()->characterCount() - 1));
}

void tst_MessagesController::viewKeepsTheNewest100EntriesAndTheMirrorAll()
{
    Log log;
    // Some entries span two lines, so entries and lines differ and trimming must go by
    // entries.
    const auto text = [](int n) {
        return n % 7 == 0 ? QStringLiteral("entry %1\n  continued").arg(n) : QStringLiteral("entry %1").arg(n);
    };
    for (int n = 1; n <= 100; ++n)
        log.controller->messageReceived(text(n), LogColor::SystemGreen, false);
    QVERIFY(log.settle(100));
    QCOMPARE(log.view.toPlainText().mid(12, 9), QStringLiteral(" entry 1\n"));

    for (int n = 101; n <= 250; ++n)
        log.controller->messageReceived(text(n), LogColor::SystemGreen, false);
    QTRY_VERIFY(log.view.toPlainText().endsWith(QStringLiteral("entry 250")));

    const QVector<qint64> &ends = log.controller->entryEnds();
    QCOMPARE(ends.size(), MessagesController::MAX_LINES);
    QVERIFY(std::is_sorted(ends.begin(), ends.end()) && std::adjacent_find(ends.begin(), ends.end()) == ends.end());
    QCOMPARE(ends.last(), qint64(log.view.document()->characterCount() - 1));

    // The view starts with entry 151's stamp and holds entries 151 to 250, each whole.
    const QString shown = log.view.toPlainText();
    QVERIFY2(kStamp.match(shown).hasMatch(), qPrintable(shown.left(40)));
    QStringList entries;
    for (qsizetype i = 0, start = 0; i < ends.size(); ++i) {
        entries.append(shown.mid(start, ends[i] - start).remove(kStamp));
        start = ends[i] + 1;
    }
    QStringList expected;
    for (int n = 151; n <= 250; ++n)
        expected.append(text(n));
    QCOMPARE(entries, expected);

    // The mirror keeps every entry, one line each, plus the continuation lines.
    const QStringList mirror = mirrorTexts(log.controller->mirrorPath());
    QCOMPARE(mirror.first(), QStringLiteral("entry 1"));
    QCOMPARE(mirror.count(QStringLiteral("  continued")), 250 / 7);
    QCOMPARE(mirror.size(), 250 + 250 / 7);
}

void tst_MessagesController::percentSignsAndLineFeedsSurvive()
{
    SystemLogCapture systemLog;
    OSTRAX *model = newModel();
    Log log(model);
    const QString text = QStringLiteral("50% done %s %n %d\nsecond line 100%");
    model->log(text, LogColor::SystemGreen, false);
    QVERIFY(log.settle(1));

    QVERIFY(log.view.toPlainText().endsWith(text));
    const QByteArray mirror = readAll(log.controller->mirrorPath());
    QCOMPARE(mirror.mid(13), (text + u'\n').toUtf8());
    QVERIFY(systemLog.contains(QStringLiteral("50% done %s %n %d")));
    QVERIFY(systemLog.contains(QStringLiteral("second line 100%")));
}

void tst_MessagesController::errorsGoTwiceToTheSystemLog_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("times");
    QTest::newRow("lower case") << "mount: error 5" << 2;
    QTest::newRow("capitalised only") << "Error 5" << 1;
    QTest::newRow("inside a word") << "terrors" << 2;
    QTest::newRow("no error") << "slewing" << 1;
}

void tst_MessagesController::errorsGoTwiceToTheSystemLog()
{
    QFETCH(QString, text);
    QFETCH(int, times);
    SystemLogCapture systemLog;
    OSTRAX *model = newModel();
    Log log(model);
    model->log(text, LogColor::SystemRed, false);
    QVERIFY(log.settle(1));
    QCOMPARE(systemLog.count(text), times);
}

void tst_MessagesController::clearEmptiesTheViewOnly()
{
    Log log;
    log.controller->messageReceived(QStringLiteral("before"), LogColor::SystemGreen, false);
    QVERIFY(log.settle(1));
    log.controller->clearLog(nullptr);
    QCOMPARE(log.view.toPlainText(), QString());
    QVERIFY(log.controller->entryEnds().isEmpty());

    log.controller->messageReceived(QStringLiteral("after"), LogColor::SystemGreen, false);
    QVERIFY(log.settle(1));
    QVERIFY2(kStamp.match(log.view.toPlainText()).hasMatch(), "the first entry after a clear has no line feed");
    QCOMPARE(log.view.toPlainText().split(u'\n').size(), 1);
    QCOMPARE(mirrorTexts(log.controller->mirrorPath()),
             (QStringList{"before", "**** clear log ****", "after"}));
    QVERIFY(readAll(log.controller->mirrorPath()).contains("\n**** clear log ****\n"));
}

void tst_MessagesController::saveWritesExactlyTheMirrorFile()
{
    QWidget window; // made first, so it goes after the view that becomes its child
    Log log;
    log.view.setParent(&window);
    window.show();
    for (const char *text : {"one", "two % three", "four\nfive"})
        log.controller->messageReceived(QString::fromUtf8(text), LogColor::SystemGreen, false);
    log.controller->clearLog(nullptr);
    log.controller->messageReceived(QStringLiteral("six"), LogColor::SystemGreen, false);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    log.controller->saveLog(nullptr);
    QFileDialog *dialog = log.controller->saveDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
    // The suggested name: the product, "-", the seconds since 1970, ".log".
    const QString suggested = QFileInfo(dialog->selectedFiles().value(0)).fileName();
    const QRegularExpressionMatch name =
        QRegularExpression(QStringLiteral("^OSTRAX-Dashboard-(\\d+)\\.log$")).match(suggested);
    QVERIFY2(name.hasMatch(), qPrintable(suggested));
    QVERIFY(qAbs(name.captured(1).toLongLong() - now) <= 5);

    QTemporaryDir dir;
    dialog->setDirectory(dir.path());
    dialog->selectFile(QStringLiteral("night"));
    static_cast<QDialog *>(dialog)->accept();
    const QString saved = dir.filePath(QStringLiteral("night.log"));
    QTRY_VERIFY(QFileInfo::exists(saved));
    QCOMPARE(readAll(saved), readAll(log.controller->mirrorPath()));
    QCOMPARE(mirrorTexts(saved), (QStringList{"one", "two % three", "four", "five", "**** clear log ****", "six"}));
    QTRY_VERIFY(!log.controller->saveDialog());
}

void tst_MessagesController::saveReplacesAConfirmedFileAndReportsFailures()
{
    OSTRAX *model = newModel();
    Log log(model);
    log.controller->messageReceived(QStringLiteral("current"), LogColor::SystemGreen, false);
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("old.log"));
    QFile file(existing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("an older log that is longer than the new one\n");
    file.close();

    // The dialog has asked before replacing; what it hands on is to be replaced.
    log.controller->saveLog(nullptr);
    QPointer<QFileDialog> dialog = log.controller->saveDialog();
    QVERIFY(dialog);
    emit dialog->fileSelected(existing);
    QCOMPARE(readAll(existing), readAll(log.controller->mirrorPath()));
    dialog->reject();
    QTRY_VERIFY(!dialog);

    // A folder that does not exist: the failure shows in the log, in red.
    log.controller->saveLog(nullptr);
    dialog = log.controller->saveDialog();
    QVERIFY(dialog);
    const QString nowhere = dir.filePath(QStringLiteral("missing/night.log"));
    emit dialog->fileSelected(nowhere);
    QTRY_VERIFY(log.view.toPlainText().contains(QStringLiteral("Cannot save the log as ") + nowhere));
    QCOMPARE(log.colourOf(QStringLiteral("Cannot save the log")), logColorValue(LogColor::SystemRed));
    QVERIFY(!QFileInfo::exists(nowhere));
    dialog->reject();
}

void tst_MessagesController::mirrorIsCappedKeepingTheNewestInASecondFile()
{
    QWidget window;
    auto log = std::make_unique<Log>();
    log->view.setParent(&window);
    window.show();
    constexpr qint64 kCap = 1000;
    log->controller->mirror().setSizeCap(kCap);
    const QString path = log->controller->mirrorPath();
    QVERIFY(log->controller->mirror().previousPath().isEmpty());
    // 100-byte lines with their time stamps: ten fill the cap.
    const auto entry = [](int i) { return QStringLiteral("entry %1 ").arg(i, 3, 10, QChar(u'0')).leftJustified(86, u'.'); };
    constexpr int kEntries = 35;
    for (int i = 0; i < kEntries; ++i)
        log->controller->messageReceived(entry(i), LogColor::SystemGreen, false);

    const QString previous = log->controller->mirror().previousPath();
    QCOMPARE(previous, path + QStringLiteral(".1"));
    const QByteArray older = readAll(previous);
    const QByteArray newer = readAll(path);
    QVERIFY2(older.size() > 0 && older.size() <= kCap, qPrintable(QString::number(older.size())));
    QVERIFY2(newer.size() > 0 && newer.size() <= kCap, qPrintable(QString::number(newer.size())));
    // The newest entries, in order, none missing: at least one cap's worth.
    const QStringList kept = mirrorTexts(previous) + mirrorTexts(path);
    QVERIFY2(kept.size() >= 10, qPrintable(kept.join(u'\n')));
    for (int i = 0; i < kept.size(); ++i)
        QCOMPARE(kept[i], entry(kEntries - int(kept.size()) + i));
    // Older second files were replaced, not piled up.
    const QFileInfo current(path);
    QCOMPARE(current.dir().entryList({current.fileName() + u'*'}, QDir::Files, QDir::Name),
             (QStringList{current.fileName(), current.fileName() + QStringLiteral(".1")}));

    // Saving writes both, oldest first.
    log->controller->saveLog(nullptr);
    QFileDialog *dialog = log->controller->saveDialog();
    QVERIFY(dialog);
    QTemporaryDir dir;
    dialog->setDirectory(dir.path());
    dialog->selectFile(QStringLiteral("capped"));
    static_cast<QDialog *>(dialog)->accept();
    const QString saved = dir.filePath(QStringLiteral("capped.log"));
    QTRY_VERIFY(QFileInfo::exists(saved));
    QCOMPARE(readAll(saved), older + newer);

    // Both go with the instance.
    log.reset();
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!QFileInfo::exists(previous));
}

void tst_MessagesController::spokenPartOfAText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("spoken");
    QTest::newRow("device and message") << "Mount: slewing started" << " slewing started";
    QTest::newRow("several colons") << "a:b:c" << "c";
    QTest::newRow("trailing colon") << "a:b:" << "b";
    QTest::newRow("only colons") << ":::" << "";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("no colon") << "Telescope parked" << "Telescope parked";
    QTest::newRow("blank after the colon") << "Mount: " << " ";
}

void tst_MessagesController::spokenPartOfAText()
{
    QFETCH(QString, text);
    QFETCH(QString, spoken);
    QCOMPARE(MessagesController::spokenPart(text), spoken);
}

void tst_MessagesController::speaksFlaggedTextsOneAfterAnother()
{
    Log log;
    log.controller->messageReceived(QStringLiteral("Mount: slewing started"), LogColor::SystemGreen, true);
    log.controller->messageReceived(QStringLiteral("Camera: cooler on"), LogColor::SystemOrange, false);
    log.controller->messageReceived(QStringLiteral("Guider: star lost"), LogColor::SystemRed, true);
    log.controller->messageReceived(QStringLiteral(":::"), LogColor::SystemGreen, true);
    log.controller->messageReceived(QStringLiteral("Focuser: done"), LogColor::SystemGreen, true);
    QVERIFY(log.settle(5));

    // The first is being spoken; the others wait their turn and never interrupt it.
    QCOMPARE(log.speaker->spoken, QStringList{" slewing started"});
    QCOMPARE(log.controller->speechQueue().pending(), 2);
    log.speaker->finishSpeaking();
    QTRY_COMPARE(log.speaker->spoken.size(), 2);
    QCOMPARE(log.speaker->spoken.last(), QStringLiteral(" star lost"));
    log.speaker->finishSpeaking();
    QTRY_COMPARE(log.speaker->spoken.size(), 3);
    log.speaker->finishSpeaking();
    QTest::qWait(50);
    QCOMPARE(log.speaker->spoken, (QStringList{" slewing started", " star lost", " done"}));
    QCOMPARE(log.speaker->overlaps, 0);
    QCOMPARE(log.controller->speechQueue().pending(), 0);
}

void tst_MessagesController::soundSettingSwitchesSpeechFromTheNextMessage()
{
    Log log;
    log.controller->messageReceived(QStringLiteral("spoken by default"), LogColor::SystemGreen, true);
    QVERIFY(log.settle(1));
    QCOMPARE(log.speaker->spoken, QStringList{"spoken by default"});
    log.speaker->finishSpeaking();

    userDefaults().setValue(QStringLiteral("enableSounds"), false);
    log.controller->messageReceived(QStringLiteral("silent"), LogColor::SystemRed, true);
    QVERIFY(log.settle(2));
    userDefaults().setValue(QStringLiteral("enableSounds"), true);
    log.controller->messageReceived(QStringLiteral("spoken again"), LogColor::SystemRed, true);
    QVERIFY(log.settle(3));
    QCOMPARE(log.speaker->spoken, (QStringList{"spoken by default", "spoken again"}));
}

// --instance: a message log in a process of its own, as a second instance of the
// program has. Prints its mirror file's path, logs every line it reads from its
// standard input, and quits when that ends.
static int runInstance(int argc, char **argv)
{
    QApplication application(argc, argv);
    dispatch::initMainQueue();
    Log log;
    log.controller->messageReceived(QStringLiteral("first instance started"), LogColor::SystemGreen, false);
    std::printf("%s\n", qPrintable(log.controller->mirrorPath()));
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            log.controller->messageReceived(QString::fromUtf8(pending.left(end)), LogColor::SystemGreen, false);
            pending.remove(0, end + 1);
        }
    });
    return application.exec();
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--instance") == 0)
        return runInstance(argc, argv);
    QApplication application(argc, argv);
    tst_MessagesController test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_MessagesController.moc"
