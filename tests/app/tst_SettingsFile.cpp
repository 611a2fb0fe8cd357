// tst_SettingsFile: the settings file holds the bus's access token, so it is readable by
// its owner only: made so when new, narrowed when it existed with wider rights, and kept
// so when rewritten, also after it was removed behind the program's back. Each case runs
// the store in a child process (this program with --child), because a process opens its
// settings file once.
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QString kTokenKey = QStringLiteral("ostraxAccessaToken");

// The child: writes a token, removes the file when asked, writes again.
int runChild(const QStringList &arguments)
{
    platform::SettingsStore &store = platform::SettingsStore::instance();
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
};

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
