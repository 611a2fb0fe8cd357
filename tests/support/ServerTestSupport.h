// Test doubles for the local server's tests: the server run on a thread of its own
// (as the application runs it), an in-process device "Test" with one property of
// each kind, a raw TCP client, the framework's log lines, and bounded waits.
// Helper threads never use QtTest macros; tests check what they recorded.
#pragma once

#include <ostrax/ostrax.h>

#include "Polling.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace servertest {

using namespace std::chrono_literals;

using testsupport::freePort;
using testsupport::waitUntil;

// ---- the framework's log ------------------------------------------------------------

class LogCapture
{
public:
    static void install()
    {
        __atomic_store_n(&ostrax_log_message_handler, &LogCapture::handler, __ATOMIC_RELEASE);
    }
    static void clear()
    {
        std::lock_guard lock(mutex());
        lines().clear();
    }
    static size_t count(std::string_view needle)
    {
        std::lock_guard lock(mutex());
        size_t n = 0;
        for (const std::string &line : lines())
            n += line.find(needle) != std::string::npos;
        return n;
    }
    static bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 5000ms)
    {
        return waitUntil([&] { return count(needle) > 0; }, timeout);
    }
    static std::string text()
    {
        std::lock_guard lock(mutex());
        std::string all;
        for (const std::string &line : lines())
            all += line + "\n";
        return all;
    }

private:
    static void handler(const char *line)
    {
        if (!line)
            return;
        std::lock_guard lock(mutex());
        if (lines().size() < 100000)
            lines().emplace_back(line);
    }
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

// ---- the server on its own thread -----------------------------------------------------

class ServerRunner
{
public:
    struct Count
    {
        int32_t clients;
        std::thread::id thread;
    };

    ~ServerRunner()
    {
        if (m_thread.joinable()) {
            ostrax_server_shutdown();
            m_thread.join();
        }
    }

    // Starts ostrax_server_start with port on a new thread and waits for its first
    // count callback. False when it returned before (result() says why).
    bool start(int32_t port = -1)
    {
        clearCounts();
        __atomic_store_n(&ostrax_server_tcp_port, port, __ATOMIC_RELEASE);
        m_result = -1;
        m_thread = std::thread([this] { m_result = ostrax_server_start(&ServerRunner::onCount); });
        m_threadId = m_thread.get_id();
        bool listening = waitUntil([&] { return !counts().empty() || m_result != -1; }, 10000ms);
        m_port = __atomic_load_n(&ostrax_server_tcp_port, __ATOMIC_ACQUIRE);
        return listening && m_result == -1;
    }

    // ostrax_server_shutdown, then the thread's end; start's result.
    int stop()
    {
        ostrax_server_shutdown();
        return join();
    }
    int join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_result;
    }

    int port() const { return m_port; }
    int result() const { return m_result; }
    std::thread::id threadId() const { return m_threadId; }

    static std::vector<Count> counts()
    {
        std::lock_guard lock(countMutex());
        return countList();
    }
    static std::vector<int32_t> countValues()
    {
        std::vector<int32_t> values;
        for (const Count &count : counts())
            values.push_back(count.clients);
        return values;
    }
    static int32_t lastCount()
    {
        std::vector<Count> all = counts();
        return all.empty() ? -1 : all.back().clients;
    }
    static void clearCounts()
    {
        std::lock_guard lock(countMutex());
        countList().clear();
    }
    // Runs inside the count callback after it was recorded.
    static inline std::function<void(int32_t)> inside;

private:
    static void onCount(int32_t clients)
    {
        {
            std::lock_guard lock(countMutex());
            countList().push_back({clients, std::this_thread::get_id()});
        }
        if (inside)
            inside(clients);
    }
    static std::mutex &countMutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Count> &countList()
    {
        static std::vector<Count> c;
        return c;
    }

    std::thread m_thread;
    std::atomic<int> m_result{-1};
    std::thread::id m_threadId;
    int m_port = 0;
};

// ---- a raw TCP client -----------------------------------------------------------------

class RawClient
{
public:
    RawClient() = default;
    ~RawClient() { disconnect(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connectTo(int port, const char *host = "127.0.0.1")
    {
        disconnect();
        sockaddr_storage address{};
        socklen_t length;
        if (std::strchr(host, ':')) {
            auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(uint16_t(port));
            if (::inet_pton(AF_INET6, host, &in6.sin6_addr) != 1)
                return false;
            length = sizeof in6;
        } else {
            auto &in = reinterpret_cast<sockaddr_in &>(address);
            in.sin_family = AF_INET;
            in.sin_port = htons(uint16_t(port));
            if (::inet_pton(AF_INET, host, &in.sin_addr) != 1)
                return false;
            length = sizeof in;
        }
        m_fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            disconnect();
            return false;
        }
        m_closed = false;
        return true;
    }

    void disconnect()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Makes the kernel's buffers small, so a client that stops reading backs up soon.
    void shrinkReceiveBuffer()
    {
        int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // Sends everything; false when the server closed the connection.
    bool send(std::string_view text)
    {
        while (!text.empty()) {
            ssize_t sent = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            text.remove_prefix(size_t(sent));
        }
        return true;
    }

    // Reads until the text received contains needle (true) or timeout passes.
    bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 5000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_text.find(needle) == std::string::npos) {
            if (!readSome(deadline))
                return m_text.find(needle) != std::string::npos;
        }
        return true;
    }

    // Reads until the server closes the connection (true) or timeout passes.
    bool waitClosed(std::chrono::milliseconds timeout = 5000ms)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_closed) {
            if (!readSome(deadline))
                break;
        }
        return m_closed;
    }

    // Reads whatever arrives within timeout.
    void drain(std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) {
        }
    }

    size_t count(std::string_view needle) const
    {
        size_t n = 0;
        for (size_t at = m_text.find(needle); at != std::string::npos; at = m_text.find(needle, at + 1))
            ++n;
        return n;
    }

    const std::string &text() const { return m_text; }
    void clearText() { m_text.clear(); }
    bool closed() const { return m_closed; }
    int fd() const { return m_fd; }

private:
    // One read; false on timeout, close or error.
    bool readSome(std::chrono::steady_clock::time_point deadline)
    {
        if (m_fd < 0 || m_closed)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{m_fd, POLLIN, 0};
        int ready = ::poll(&fd, 1, int(left.count()));
        if (ready <= 0)
            return false;
        char buffer[65536];
        ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            m_closed = true;
            return false;
        }
        m_text.append(buffer, size_t(got));
        return true;
    }

    int m_fd = -1;
    bool m_closed = false;
    std::string m_text;
};

// ---- the in-process device "Test" -------------------------------------------------------

// One property of each kind, defined to whoever asks. Change requests are recorded
// and then applied and sent back as an update, as a real device does.
class TestDevice
{
public:
    struct Change
    {
        std::string property;
        std::vector<std::string> items;
        std::vector<double> numbers;
        std::vector<std::string> texts;
        std::vector<bool> switches;
        std::vector<std::string> blobs; // bytes
        std::string client;
        bool clientRemote = false;
        std::thread::id thread;
    };

    static constexpr const char *kText = "Tom & \"Jerry\" <ok>";

    explicit TestDevice(const char *name = "Test")
    {
        std::memset(&device, 0, sizeof device);
        std::strncpy(device.name, name, sizeof device.name - 1);
        device.version = OSTRAX_VERSION;
        device.private_data = this;
        device.attach = [](ostrax_device *d) {
            TestDevice *t = self(d);
            std::lock_guard lock(t->m_mutex);
            t->m_attachThread = std::this_thread::get_id();
            return OSTRAX_OK;
        };
        device.enumerate_properties = [](ostrax_device *d, ostrax_client *, ostrax_property *request) {
            TestDevice *t = self(d);
            std::lock_guard lock(t->m_mutex);
            for (ostrax_property *p : t->all()) {
                if (ostrax_property_match(p, request))
                    ostrax_define_property(d, p, nullptr);
            }
            return OSTRAX_OK;
        };
        device.change_property = [](ostrax_device *d, ostrax_client *c, ostrax_property *request) {
            self(d)->changed(c, request);
            return OSTRAX_OK;
        };
        device.detach = [](ostrax_device *) { return OSTRAX_OK; };

        text = ostrax_init_text_property(name, "TEXT", "Main", "Text", OSTRAX_STATE_OK, OSTRAX_PERM_RW, 2);
        ostrax_init_text_item(&text->items[0], "T", "Escaped", "%s", kText);
        ostrax_init_text_item(&text->items[1], "U", "Unicode", "%s", "Zürich");
        number = ostrax_init_number_property(name, "NUM", "Main", "Number", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 2);
        ostrax_init_number_item(&number->items[0], "X", "Angle", "%010.6m", -90, 90, 0, 12.5);
        ostrax_init_number_item(&number->items[1], "Y", "Small", "%.3f", 0, 1, 0.001, 0.125);
        sw = ostrax_init_switch_property(name, "SW", "Main", "Switch", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                         OSTRAX_RULE_ONE_OF_MANY, 2);
        ostrax_init_switch_item(&sw->items[0], "A", "First", true);
        ostrax_init_switch_item(&sw->items[1], "B", "Second", false);
        light = ostrax_init_light_property(name, "LIGHT", "Main", "Light", OSTRAX_STATE_IDLE, 1);
        ostrax_init_light_item(&light->items[0], "L", "Lamp", OSTRAX_STATE_ALERT);
        blob = ostrax_init_blob_property(name, "BLOB", "Main", "Frame", OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, 1);
        ostrax_init_blob_item(&blob->items[0], "B", "Frame");
    }

    ostrax_device device;
    ostrax_property *text, *number, *sw, *light, *blob;

    ostrax_result attach() { return ostrax_attach_device(&device); }

    void setNumber(double x)
    {
        std::lock_guard lock(m_mutex);
        number->items[0].number.value = x;
        ostrax_update_property(&device, number, nullptr);
    }
    void setNumbers(double x, double y)
    {
        std::lock_guard lock(m_mutex);
        number->items[0].number.value = x;
        number->items[1].number.value = y;
        ostrax_update_property(&device, number, nullptr);
    }
    void setText(const std::string &value)
    {
        std::lock_guard lock(m_mutex);
        ostrax_set_text_value(&text->items[0], "%s", value.c_str());
        ostrax_update_property(&device, text, nullptr);
    }
    void setSwitch(int index)
    {
        std::lock_guard lock(m_mutex);
        ostrax_set_switch(sw, &sw->items[index], true);
        ostrax_update_property(&device, sw, nullptr);
    }
    void sendBlob(const std::string &bytes, const char *format = ".fits")
    {
        std::lock_guard lock(m_mutex);
        ostrax_set_blob_value(&blob->items[0], bytes.data(), bytes.size(), format);
        blob->state = OSTRAX_STATE_OK;
        ostrax_update_property(&device, blob, nullptr);
    }

    std::vector<Change> changes() const
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    size_t changeCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_changes.size();
    }
    bool waitForChanges(size_t atLeast, std::chrono::milliseconds timeout = 5000ms) const
    {
        return waitUntil([&] { return changeCount() >= atLeast; }, timeout);
    }
    std::thread::id attachThread() const
    {
        std::lock_guard lock(m_mutex);
        return m_attachThread;
    }

private:
    static TestDevice *self(ostrax_device *d) { return static_cast<TestDevice *>(d->private_data); }
    std::vector<ostrax_property *> all() const { return {text, number, sw, light, blob}; }

    void changed(ostrax_client *client, ostrax_property *request)
    {
        Change change;
        change.property = request->name;
        change.client = client ? client->name : "";
        change.clientRemote = client && client->is_remote;
        change.thread = std::this_thread::get_id();
        for (int i = 0; i < request->count; ++i) {
            const ostrax_item &item = request->items[i];
            change.items.push_back(item.name);
            switch (request->type) {
            case OSTRAX_TYPE_NUMBER: change.numbers.push_back(item.number.value); break;
            case OSTRAX_TYPE_TEXT: {
                const char *value = ostrax_get_text_item_value(&item);
                change.texts.push_back(value ? value : "");
                break;
            }
            case OSTRAX_TYPE_SWITCH: change.switches.push_back(item.sw.value); break;
            case OSTRAX_TYPE_BLOB:
                change.blobs.emplace_back(static_cast<const char *>(item.blob.value), size_t(item.blob.size));
                break;
            default: break;
            }
        }
        std::lock_guard lock(m_mutex);
        m_changes.push_back(change);
        for (ostrax_property *p : all()) {
            if (std::strcmp(p->name, request->name) != 0 || p->type == OSTRAX_TYPE_BLOB)
                continue;
            ostrax_property_copy_values(p, request, false);
            p->state = OSTRAX_STATE_OK;
            ostrax_update_property(&device, p, nullptr);
        }
    }

    mutable std::mutex m_mutex;
    std::vector<Change> m_changes;
    std::thread::id m_attachThread;
};

} // namespace servertest
