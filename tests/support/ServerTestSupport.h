// Test doubles for the local server's tests: the server run on a thread of its own
// (as the application runs it), the in-process device "Test" with one property of
// each kind, a raw TCP client, and the set-up those tests share. Helper threads never
// use QtTest macros; tests check what they recorded.
#pragma once

#include <ostrax/ostrax.h>

#include "LogCapture.h"
#include "Polling.h"
#include "TestDevice.h"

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

namespace testsupport {

using namespace std::chrono_literals;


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
class EachKindDevice : public TestDevice
{
public:
    static constexpr const char *kText = "Tom & \"Jerry\" <ok>";

    explicit EachKindDevice(const char *name = "Test") : TestDevice(name, OSTRAX_VERSION, Answer::Echo)
    {
        textProperty = keep(ostrax_init_text_property(name, "TEXT", "Main", "Text", OSTRAX_STATE_OK, OSTRAX_PERM_RW, 2));
        ostrax_init_text_item(&textProperty->items[0], "T", "Escaped", "%s", kText);
        ostrax_init_text_item(&textProperty->items[1], "U", "Unicode", "%s", "Zürich");
        numberProperty =
            keep(ostrax_init_number_property(name, "NUM", "Main", "Number", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 2));
        ostrax_init_number_item(&numberProperty->items[0], "X", "Angle", "%010.6m", -90, 90, 0, 12.5);
        ostrax_init_number_item(&numberProperty->items[1], "Y", "Small", "%.3f", 0, 1, 0.001, 0.125);
        switchProperty = keep(ostrax_init_switch_property(name, "SW", "Main", "Switch", OSTRAX_STATE_IDLE,
                                                          OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 2));
        ostrax_init_switch_item(&switchProperty->items[0], "A", "First", true);
        ostrax_init_switch_item(&switchProperty->items[1], "B", "Second", false);
        lightProperty = keep(ostrax_init_light_property(name, "LIGHT", "Main", "Light", OSTRAX_STATE_IDLE, 1));
        ostrax_init_light_item(&lightProperty->items[0], "L", "Lamp", OSTRAX_STATE_ALERT);
        blobProperty =
            keep(ostrax_init_blob_property(name, "BLOB", "Main", "Frame", OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, 1));
        ostrax_init_blob_item(&blobProperty->items[0], "B", "Frame");
        properties = {textProperty, numberProperty, switchProperty, lightProperty, blobProperty};
    }

    ostrax_property *textProperty, *numberProperty, *switchProperty, *lightProperty, *blobProperty;

    void setNumber(double x)
    {
        auto lock = valuesLock();
        numberProperty->items[0].number.value = x;
        ostrax_update_property(device(), numberProperty, nullptr);
    }
    void setNumbers(double x, double y)
    {
        auto lock = valuesLock();
        numberProperty->items[0].number.value = x;
        numberProperty->items[1].number.value = y;
        ostrax_update_property(device(), numberProperty, nullptr);
    }
    void setText(const std::string &value)
    {
        auto lock = valuesLock();
        ostrax_set_text_value(&textProperty->items[0], "%s", value.c_str());
        ostrax_update_property(device(), textProperty, nullptr);
    }
    void setSwitch(int index)
    {
        auto lock = valuesLock();
        ostrax_set_switch(switchProperty, &switchProperty->items[index], true);
        ostrax_update_property(device(), switchProperty, nullptr);
    }
    void sendBlob(const std::string &bytes, const char *format = ".fits")
    {
        auto lock = valuesLock();
        ostrax_set_blob_value(&blobProperty->items[0], bytes.data(), bytes.size(), format);
        blobProperty->state = OSTRAX_STATE_OK;
        ostrax_update_property(device(), blobProperty, nullptr);
    }
};

// ---- the set-up the server tests share ------------------------------------------------

inline const std::string kGetAll = "<getProperties version=\"1.7\"/>\n";

// Once per test executable (initTestCase): the log captured, the framework started and
// device attached; false when one of them failed.
inline bool startFrameworkWith(EachKindDevice &device)
{
    LogCapture::install();
    if (ostrax_start() != OSTRAX_OK || !device.attach())
        return false;
    return waitUntil([&] { return device.attachThread() != std::thread::id(); });
}

// Before each test (init): the log at INFO and empty, no count hook left behind.
inline void resetBetweenTests()
{
    ostrax_set_log_level(OSTRAX_LOG_INFO);
    LogCapture::clear();
    ServerRunner::inside = nullptr;
}

} // namespace testsupport
