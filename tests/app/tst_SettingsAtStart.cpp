// tst_SettingsAtStart.cpp: the program started on settings files it cannot take as they
// are. One that does not parse is moved aside and the user told in the message log; a
// workspace listing far more pinned widgets than a workspace shows is cut to what it
// shows, said once in the log, and a termination signal sent during that start ends the
// program through its ordinary termination at once. The program runs as a child process
// with its own settings file, and its message log is read from its mirror file.
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The program on the settings file at `settings`, its mirror file in `runtime`.
class Program
{
public:
    Program(const QTemporaryDir &dir, const QString &settings) : m_runtime(dir.filePath(QStringLiteral("runtime")))
    {
        QDir().mkpath(m_runtime);
        QFile::setPermissions(m_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("OSTRAX_SETTINGS_FILE"), settings);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime);
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(OSTRAX_DASHBOARD_EXECUTABLE));
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    bool started() { return m_process.waitForStarted(); }
    QByteArray log() const
    {
        return readAll(QDir(m_runtime).filePath(QStringLiteral("OSTRAX-Dashboard-%1").arg(m_process.processId())));
    }
    QProcess &process() { return m_process; }

private:
    QString m_runtime;
    QProcess m_process;
};

} // namespace

class tst_SettingsAtStart : public QObject
{
    Q_OBJECT
private slots:
    void unreadableFileIsToldInTheLog();
    void manyPinnedWidgetsAreCutAndQuitStaysPrompt();
};

void tst_SettingsAtStart::unreadableFileIsToldInTheLog()
{
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    QVERIFY(writeFile(settings, "{\"enableSounds\": false, \"zoom\": 1"));
    Program program(dir, settings);
    QVERIFY(program.started());

    // Read before the log existed, told once it does, with both files and the fault.
    const QByteArray told = QStringLiteral("The settings file %1 cannot be read (").arg(settings).toUtf8();
    // Generous: the start writes the settings through fsync, which a machine busy with disk
    // work can hold for many seconds.
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(told), 120000);
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("settings.json.unreadable-*")});
    QCOMPARE(aside.size(), 1);
    QVERIFY2(program.log().contains(QStringLiteral("it was moved to %1 and the program goes on with default settings")
                                        .arg(dir.filePath(aside[0]))
                                        .toUtf8()),
             program.log().constData());
    QCOMPARE(program.log().count(told), 1);

    QCOMPARE(::kill(pid_t(program.process().processId()), SIGTERM), 0);
    QVERIFY2(program.process().waitForFinished(60000), "the program did not end on SIGTERM");
    QCOMPARE(program.process().exitCode(), 0);
    QJsonParseError error;
    QJsonDocument::fromJson(readAll(settings), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

// Before, 100,000 names held the start for half a minute, SIGTERM unanswered meanwhile.
void tst_SettingsAtStart::manyPinnedWidgetsAreCutAndQuitStaysPrompt()
{
    constexpr int kListed = 100000;
    QJsonArray names;
    QJsonArray breaks;
    for (int i = 0; i < kListed; ++i) {
        names.append(QStringLiteral("PROPERTY_%1 @ Device %2").arg(i).arg(i % 50));
        breaks.append(i % 7 == 0);
    }
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("settings.json"));
    QVERIFY(writeFile(settings, QJsonDocument(QJsonObject{{QStringLiteral("workspace_1"), names},
                                                          {QStringLiteral("workspace_breaks_1"), breaks}})
                                    .toJson(QJsonDocument::Compact)));
    Program program(dir, settings);
    QVERIFY(program.started());

    const QByteArray told = "Workspace 1 lists 100000 pinned widgets, more than the 1000 a workspace shows: the first "
                            "1000 are shown, the other 99000 are dropped";
    QTRY_VERIFY_WITH_TIMEOUT(program.log().contains(told), 60000);
    QElapsedTimer quitting;
    quitting.start();
    QCOMPARE(::kill(pid_t(program.process().processId()), SIGTERM), 0);
    QVERIFY2(program.process().waitForFinished(30000), "the program did not end on SIGTERM");
    qInfo("ended %lld ms after SIGTERM", qint64(quitting.elapsed()));
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process().exitCode(), 0);

    // What the workspace shows is what it keeps, in order, breaks and all.
    const QJsonObject stored = QJsonDocument::fromJson(readAll(settings)).object();
    const QJsonArray kept = stored.value(QStringLiteral("workspace_1")).toArray();
    QCOMPARE(kept.size(), 1000);
    QCOMPARE(kept.first().toString(), names.first().toString());
    QCOMPARE(kept.last().toString(), names.at(999).toString());
    QCOMPARE(stored.value(QStringLiteral("workspace_breaks_1")).toArray().at(7).toBool(), true);
}

QTEST_GUILESS_MAIN(tst_SettingsAtStart)
#include "tst_SettingsAtStart.moc"
