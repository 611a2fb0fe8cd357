// Test helpers for remote-server mirrors: an application-like client that records
// what it is told, a log recorder, bounded waits, free loopback ports and an
// indiserver run in its own process group. Helper threads never use QtTest macros;
// tests check what was recorded.
#pragma once

#include <ostrax/ostrax.h>

#include "Polling.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remotetest {

using namespace std::chrono_literals;

using testsupport::freePort;
using testsupport::waitUntil;

enum class Kind { Define, Update, Delete, Message };

// What one callback saw, copied while it ran.
struct Seen
{
    Kind kind;
    std::string device;
    std::string name;
    ostrax_property *record = nullptr;
    int type = 0;
    int state = 0;
    std::string message;
    uint32_t deviceVersion = 0;
    bool deviceRemote = false;
    std::vector<std::string> itemNames;
    std::vector<double> numbers;
    std::vector<bool> switches;
    std::vector<std::string> texts;
    std::vector<std::string> blobs; // BLOB values delivered (empty string: none)
};

// An in-process client like the application's: records every callback, and may hop
// each one to another thread first (a fake main thread) through `inside`.
class RecordingClient
{
public:
    explicit RecordingClient(const char *name = "test client")
    {
        std::memset(&client, 0, sizeof client);
        std::strncpy(client.name, name, sizeof client.name - 1);
        client.version = OSTRAX_VERSION;
        client.context = this;
        client.attach = [](ostrax_client *) { return OSTRAX_OK; };
        client.detach = [](ostrax_client *c) {
            self(c)->detached = true;
            return OSTRAX_OK;
        };
        client.define_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->note(Kind::Define, d, p, m);
        };
        client.update_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->note(Kind::Update, d, p, m);
        };
        client.delete_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->note(Kind::Delete, d, p, m);
        };
        client.send_message = [](ostrax_client *c, ostrax_device *d, const char *m) {
            return self(c)->note(Kind::Message, d, nullptr, m);
        };
    }

    ostrax_client client;
    std::function<void()> inside; // runs in every callback after recording
    std::atomic<bool> detached{false}; // the detach callback ran: nothing follows it

    std::vector<Seen> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_seen.clear();
    }
    size_t count(Kind kind, const std::string &device = {}, const std::string &name = {}) const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const Seen &s : m_seen)
            n += matches(s, kind, device, name);
        return n;
    }
    bool waitFor(Kind kind, const std::string &device = {}, const std::string &name = {}, size_t atLeast = 1,
                 std::chrono::milliseconds timeout = 10000ms) const
    {
        return waitUntil([&] { return count(kind, device, name) >= atLeast; }, timeout);
    }
    // The latest callback of this kind for device and name.
    bool last(Kind kind, const std::string &device, const std::string &name, Seen &out) const
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_seen.rbegin(); it != m_seen.rend(); ++it) {
            if (matches(*it, kind, device, name)) {
                out = *it;
                return true;
            }
        }
        return false;
    }
    // Whether some callback satisfies the predicate.
    bool any(const std::function<bool(const Seen &)> &predicate) const
    {
        std::lock_guard lock(m_mutex);
        for (const Seen &s : m_seen) {
            if (predicate(s))
                return true;
        }
        return false;
    }
    bool waitForAny(const std::function<bool(const Seen &)> &predicate,
                    std::chrono::milliseconds timeout = 10000ms) const
    {
        return waitUntil([&] { return any(predicate); }, timeout);
    }
    // The view record the client was given for device.name (NULL when none).
    ostrax_property *record(const std::string &device, const std::string &name) const
    {
        Seen s;
        return last(Kind::Define, device, name, s) ? s.record : nullptr;
    }

private:
    static RecordingClient *self(ostrax_client *c) { return static_cast<RecordingClient *>(c->context); }
    static bool matches(const Seen &s, Kind kind, const std::string &device, const std::string &name)
    {
        return s.kind == kind && (device.empty() || s.device == device) && (name.empty() || s.name == name);
    }

    ostrax_result note(Kind kind, ostrax_device *device, ostrax_property *property, const char *message)
    {
        Seen s;
        s.kind = kind;
        s.message = message ? message : "";
        if (device) {
            s.device = device->name;
            s.deviceVersion = device->version;
            s.deviceRemote = device->is_remote;
        }
        if (property) {
            s.record = property;
            s.device = property->device;
            s.name = property->name;
            s.type = property->type;
            s.state = property->state;
            for (int32_t i = 0; i < property->count; ++i) {
                const ostrax_item &item = property->items[i];
                s.itemNames.push_back(item.name);
                switch (property->type) {
                case OSTRAX_TYPE_NUMBER: s.numbers.push_back(item.number.value); break;
                case OSTRAX_TYPE_SWITCH: s.switches.push_back(item.sw.value); break;
                case OSTRAX_TYPE_TEXT: {
                    const char *text = ostrax_get_text_item_value(&item);
                    s.texts.push_back(text ? text : "");
                    break;
                }
                case OSTRAX_TYPE_BLOB:
                    s.blobs.push_back(item.blob.value
                                          ? std::string(static_cast<const char *>(item.blob.value), item.blob.size)
                                          : std::string());
                    break;
                default: break;
                }
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(std::move(s));
        }
        if (inside)
            inside();
        return OSTRAX_OK;
    }

    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// The entry's live state, read as the framework writes it (atomically).
inline bool isConnected(const ostrax_server_entry *entry)
{
    return __atomic_load_n(&entry->connected, __ATOMIC_ACQUIRE);
}

// Detaches client and waits until its detach callback ran: no callback follows that,
// so the client may then be destroyed.
inline bool detachAndWait(RecordingClient &client)
{
    if (ostrax_detach_client(&client.client) != OSTRAX_OK)
        return false;
    return waitUntil([&] { return client.detached.load(); });
}

// Collects framework log lines (the handler is process-wide).
class LogRecorder
{
public:
    static LogRecorder &instance()
    {
        static LogRecorder *recorder = new LogRecorder;
        return *recorder;
    }
    static void install(ostrax_log_level level)
    {
        ostrax_log_message_handler = [](const char *line) { instance().add(line); };
        ostrax_set_log_level(level);
    }
    void add(const char *line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line ? line : "");
    }
    bool contains(const std::string &text) const
    {
        std::lock_guard lock(m_mutex);
        for (const std::string &line : m_lines) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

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

} // namespace remotetest
