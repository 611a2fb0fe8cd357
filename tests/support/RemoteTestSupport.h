// Test helpers for remote-server mirrors: the recording client and the log capture
// they use, an entry's live state, and an indiserver run in its own process group.
// Helper threads never use QtTest macros; tests check what was recorded.
#pragma once

#include <ostrax/ostrax.h>

#include "LogCapture.h"
#include "Polling.h"
#include "RecordingClient.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace testsupport {

// The entry's live state, read as the framework writes it (atomically).
inline bool isConnected(const ostrax_server_entry *entry)
{
    return __atomic_load_n(&entry->connected, __ATOMIC_ACQUIRE);
}

// indiserver with the given drivers on a loopback port, in its own process group
// (its drivers die with it) and with its own local socket path.
class IndiServer
{
public:
    static bool available()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("indiserver")).isEmpty();
    }

    ~IndiServer() { kill(); }

    bool start(int port, const QStringList &drivers)
    {
        kill();
        m_process = new QProcess;
        m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process->setStandardOutputFile(QProcess::nullDevice());
        // Its own group, so that kill() takes its drivers too; and it dies with the
        // test, so a test killed by its time limit leaves no server behind.
        m_process->setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        const QString socket = QDir::temp().filePath(QStringLiteral("indiserver-%1").arg(port));
        QStringList arguments{QStringLiteral("-p"), QString::number(port), QStringLiteral("-u"), socket};
        m_process->start(QStringLiteral("indiserver"), arguments + drivers);
        if (!m_process->waitForStarted(5000))
            return false;
        m_pid = m_process->processId();
        return waitUntil([&] { return testsupport::isAccepting(port); }, 10000ms);
    }

    // SIGKILL to the whole group, then reap.
    void kill()
    {
        if (!m_process)
            return;
        if (m_pid > 0)
            ::kill(-pid_t(m_pid), SIGKILL);
        m_process->waitForFinished(5000);
        delete m_process;
        m_process = nullptr;
        m_pid = 0;
    }

private:
    QProcess *m_process = nullptr;
    qint64 m_pid = 0;
};

} // namespace testsupport
