// tst_SettingsFile: the settings file holds the bus's access token, so it is readable by
// its owner only: made so when new, narrowed when it existed with wider rights, and kept
// so when rewritten, also after it was removed behind the program's back. Nothing stored
// is lost quietly: a file that does not parse is moved aside and told, a write that
// fails leaves the earlier file whole and is told, and a process killed while writing
// leaves a whole file. Each case runs the store in a child process (this program with
// --child), because a process opens its settings file once.
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <QDir>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const QString kTokenKey = QStringLiteral("ostraxAccessaToken");

// Prints what the store tells, one line each, for the parent to read.
void printNotices(platform::SettingsStore &store)
{
    store.setProblemReporter([](const QString &text, platform::SettingsStore::NoticeKind kind) {
        const char *tag = kind == platform::SettingsStore::NoticeKind::Failure ? "failure" : "recovery";
        std::printf("%s: %s\n", tag, qPrintable(text));
        std::fflush(stdout);
    });
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot be read)");
}

// The child: writes a token, removes the file when asked, writes again.
int runChild(const QStringList &arguments)
{
    platform::SettingsStore &store = platform::SettingsStore::instance();
    if (arguments.contains(QStringLiteral("--start"))) {
        // What a start tells, then one write.
        printNotices(store);
        store.setValue(kTokenKey, quint64(0xfeedbeefcafe));
        store.sync();
        return 0;
    }
    if (arguments.contains(QStringLiteral("--write-past-limit"))) {
        // Files may not grow past 16 KB here: a full disk, as a write meets it.
        printNotices(store);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16 * 1024, 16 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
        store.setValue(QStringLiteral("big"), QString(100 * 1024, u'x'));
        store.sync();
        std::printf("file after the failed write: %s\n", readFile(store.fileName()).toHex().constData());
        store.setValue(QStringLiteral("big"), QStringLiteral("small again"));
        store.sync();
        std::fflush(stdout);
        return 0;
    }
    if (arguments.contains(QStringLiteral("--write-forever"))) {
        // Until killed: whole files of 4 MB, each of one letter.
        for (int round = 0;; ++round) {
            store.setValue(QStringLiteral("payload"), QString(4 * 1024 * 1024, QChar(u'a' + round % 26)));
            store.sync();
            std::printf("written %d\n", round);
            std::fflush(stdout);
        }
    }
    store.setValue(kTokenKey, quint64(0xfeedbeefcafe));
    store.sync();
    if (arguments.contains(QStringLiteral("--remove-then-write"))) {
        QFile::remove(store.fileName());
        store.setValue(QStringLiteral("hidePanels"), false);
        store.sync();
    }
    return 0;
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0xffff;
    return status.st_mode & 0777;
}

} // namespace

class tst_SettingsFile : public QObject
{
    Q_OBJECT
private slots:
    void onlyTheOwnerReadsIt_data();
    void onlyTheOwnerReadsIt();
    void unreadableFileIsMovedAsideAndTold_data();
    void unreadableFileIsMovedAsideAndTold();
    void failedWriteKeepsTheFileAndIsTold();
    void killedWhileWritingLeavesAWholeFile();

private:
    // Runs this program with --child and the options on the settings file at path;
    // its standard output.
    QByteArray runChildOn(const QString &path, const QStringList &options);
};

QByteArray tst_SettingsFile::runChildOn(const QString &path, const QStringList &options)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), path);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), QStringList{QStringLiteral("--child")} + options);
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return "(the child did not finish)";
    }
    const QByteArray output = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return "(the child failed) " + output + child.readAllStandardError();
    return output;
}

void tst_SettingsFile::onlyTheOwnerReadsIt_data()
{
    QTest::addColumn<int>("existingMode"); // -1: no file before the start
    QTest::addColumn<QString>("childOption");
    QTest::newRow("new file") << -1 << QString();
    QTest::newRow("existing, readable by all") << 0644 << QString();
    QTest::newRow("existing, writable by all") << 0666 << QString();
    QTest::newRow("existing, already private") << 0600 << QString();
    QTest::newRow("removed while running") << 0644 << QStringLiteral("--remove-then-write");
}

void tst_SettingsFile::onlyTheOwnerReadsIt()
{
    QFETCH(int, existingMode);
    QFETCH(QString, childOption);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    if (existingMode >= 0) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"enableSounds\": false}\n");
        file.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)) == 0);
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), path);
    child.setProcessEnvironment(environment);
    QStringList arguments{QStringLiteral("--child")};
    if (!childOption.isEmpty())
        arguments << childOption;
    child.start(QCoreApplication::applicationFilePath(), arguments);
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    QCOMPARE(modeOf(path), mode_t(0600));
    QSettings written(path, platform::SettingsStore::jsonFormat());
    if (!childOption.isEmpty()) {
        // What the file held went with it; the write after the removal is there.
        QCOMPARE(written.value(QStringLiteral("hidePanels")), QVariant(false));
        return;
    }
    // The token is there, and what was there before is kept.
    QCOMPARE(written.value(kTokenKey).toULongLong(), quint64(0xfeedbeefcafe));
    if (existingMode >= 0)
        QCOMPARE(written.value(QStringLiteral("enableSounds")), QVariant(false));
}

void tst_SettingsFile::unreadableFileIsMovedAsideAndTold_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason"); // how the notice names the fault
    QTest::newRow("cut short") << QByteArray("{\"enableSounds\": false, \"zoom\": 1") << "at byte 33";
    QTest::newRow("nested 100,000 deep") << "{\"a\": " + QByteArray(100000, '[') << "too deeply nested document";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << "it holds no JSON object";
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{", 4) << "at byte";
    QTest::newRow("larger than a settings file can be")
        << "{\"big\": \"" + QByteArray(platform::SettingsStore::kMaxFileBytes, 'x') + "\"}"
        << "it is larger than 64 MB";
}

// Before, such a file was read as no settings and written over at the next change.
void tst_SettingsFile::unreadableFileIsMovedAsideAndTold()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);

    const QString told = QString::fromUtf8(runChildOn(path, {QStringLiteral("--start")}));
    // Moved aside under a time stamp, byte for byte, readable by its owner only.
    const QStringList aside = QDir(folder.path()).entryList({QStringLiteral("settings.json.unreadable-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^settings\\.json\\.unreadable-\\d{8}-\\d{6}$")).match(aside[0]).hasMatch(),
             qPrintable(aside[0]));
    const QString asidePath = folder.filePath(aside[0]);
    QVERIFY(readFile(asidePath) == content);
    QCOMPARE(modeOf(asidePath), mode_t(0600));
    // Told once, after the fact, naming both files and the fault.
    const QString line = QStringLiteral("failure: The settings file %1 cannot be read (").arg(path);
    QCOMPARE(told.count(QStringLiteral("failure: ")), 1);
    QVERIFY2(told.startsWith(line), qPrintable(told));
    QVERIFY2(told.contains(reason), qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("it was moved to %1 and the program goes on with default settings")
                               .arg(asidePath)),
             qPrintable(told));
    // A new file with what the run wrote, private too.
    QCOMPARE(modeOf(path), mode_t(0600));
    QSettings written(path, platform::SettingsStore::jsonFormat());
    QCOMPARE(written.status(), QSettings::NoError);
    QCOMPARE(written.value(kTokenKey).toULongLong(), quint64(0xfeedbeefcafe));
}

void tst_SettingsFile::failedWriteKeepsTheFileAndIsTold()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    const QByteArray before("{\"enableSounds\": false}\n");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(before);
    file.close();

    const QString told = QString::fromUtf8(runChildOn(path, {QStringLiteral("--write-past-limit")}));
    const QStringList lines = told.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith(QStringLiteral("failure: Settings cannot be written to %1 (").arg(path)),
             qPrintable(told));
    QVERIFY2(lines[0].endsWith(QStringLiteral("); the file keeps what it held, and changes are kept until a write "
                                              "succeeds")),
             qPrintable(told));
    // The earlier file, whole, while the write failed; no half file beside it.
    QCOMPARE(lines[1], QStringLiteral("file after the failed write: ") + QString::fromLatin1(before.toHex()));
    QCOMPARE(lines[2], QStringLiteral("recovery: Settings are written to %1 again").arg(path));
    QSettings written(path, platform::SettingsStore::jsonFormat());
    QCOMPARE(written.value(QStringLiteral("big")).toString(), QStringLiteral("small again"));
    QCOMPARE(written.value(QStringLiteral("enableSounds")), QVariant(false));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("settings.json")});
}

// Written in place, a file is cut short by a kill in the middle of a write.
void tst_SettingsFile::killedWhileWritingLeavesAWholeFile()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("settings.json"));
    for (int kill = 0; kill < 5; ++kill) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), path);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), QStringLiteral("--write-forever")});
        QVERIFY(child.waitForStarted());
        // Some writes done, the next one under way at a moment that differs each time.
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT((output += child.readAllStandardOutput()).count("written") >= 1 + kill % 3, 30000);
        QTest::qWait(7 * kill);
        child.kill();
        QVERIFY(child.waitForFinished(10000));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonParseError error;
        const QJsonObject stored = QJsonDocument::fromJson(file.readAll(), &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QString payload = stored.value(QStringLiteral("payload")).toString();
        QCOMPARE(payload.size(), 4 * 1024 * 1024);
        QCOMPARE(payload.count(payload.front()), payload.size());
    }
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.contains(QStringLiteral("--child")))
        return runChild(arguments);
    tst_SettingsFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_SettingsFile.moc"
