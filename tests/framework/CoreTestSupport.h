// Test doubles for the bus tests: an application-like client that records what it is
// told, an in-process device with scriptable callbacks, a fake main thread that
// callbacks hop to synchronously (as the application's do), and bounded waits.
// Helper threads never use QtTest macros; tests check what they recorded.
#pragma once

#include <ostrax/ostrax.h>

#include "Polling.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace coretest {

using namespace std::chrono_literals;

using testsupport::waitUntil;

// Runs closures handed over synchronously from other threads, between rounds of its
// own idle work, like the application's main thread with runOnMainSync.
class FakeMainThread
{
public:
    explicit FakeMainThread(std::function<void()> idle = {}) : m_idle(std::move(idle))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~FakeMainThread() { stop(); }

    // From any thread: runs work on the main thread and waits for it; inline when
    // already there or once stopped (so nothing waits on a thread that is gone).
    void runSync(const std::function<void()> &work)
    {
        if (isCurrent()) {
            work();
            return;
        }
        std::unique_lock lock(m_mutex);
        if (m_stopping) {
            lock.unlock();
            work();
            return;
        }
        bool done = false;
        m_queue.push_back([&] {
            work();
            std::lock_guard inner(m_mutex);
            done = true;
            m_done.notify_all();
        });
        m_wake.notify_one();
        m_done.wait(lock, [&] { return done; });
    }

    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
            m_wake.notify_all();
        }
        m_thread.join();
    }

    bool isCurrent() const { return std::this_thread::get_id() == m_id.load(); }

private:
    void run()
    {
        m_id.store(std::this_thread::get_id());
        while (true) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                if (m_idle) {
                    m_wake.wait_for(lock, 100us, [&] { return m_stopping || !m_queue.empty(); });
                } else {
                    m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                }
                if (!m_queue.empty()) {
                    work = std::move(m_queue.front());
                    m_queue.pop_front();
                } else if (m_stopping) {
                    return;
                }
            }
            if (work)
                work();
            else if (m_idle)
                m_idle();
        }
    }

    std::function<void()> m_idle;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::atomic<std::thread::id> m_id{};
    std::thread m_thread;
};

enum class Kind { Attach, Define, Update, Delete, Message, Detach };

// What one callback saw, copied while it ran.
struct Seen
{
    Kind kind;
    std::string device;
    std::string name;
    ostrax_property *record = nullptr;
    int type = 0;
    int count = 0;
    std::string message;
    std::vector<double> numbers;    // number item values
    std::vector<std::string> texts; // text item values ("<null>" for none)
    std::vector<bool> switches;
    std::vector<uint64_t> blobSizes; // 0 and no data: UINT64_MAX
    uint32_t deviceVersion = 0;
    bool deviceRemote = false;
    std::thread::id thread;
};

// An application-like in-process client that records every callback.
class RecordingClient
{
public:
    explicit RecordingClient(const char *name = "test client")
    {
        std::memset(&client, 0, sizeof client);
        std::strncpy(client.name, name, sizeof client.name - 1);
        client.version = OSTRAX_VERSION;
        client.context = this;
        client.attach = [](ostrax_client *c) { return self(c)->note(Kind::Attach, nullptr, nullptr, nullptr); };
        client.detach = [](ostrax_client *c) { return self(c)->note(Kind::Detach, nullptr, nullptr, nullptr); };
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
    // Runs inside every callback after it was recorded (a hop to a fake main thread).
    std::function<void(const Seen &)> inside;

    std::vector<Seen> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // Callbacks of kind; for name only those of that property (empty: all of them).
    size_t count(Kind kind, const std::string &name = {}) const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const Seen &s : m_seen)
            n += s.kind == kind && (name.empty() || s.name == name);
        return n;
    }
    size_t deviceWideDeletes() const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const Seen &s : m_seen)
            n += s.kind == Kind::Delete && s.name.empty();
        return n;
    }
    bool waitForDeviceWideDelete(size_t atLeast = 1) const
    {
        return waitUntil([&] { return deviceWideDeletes() >= atLeast; });
    }
    bool waitFor(Kind kind, const std::string &name = {}, size_t atLeast = 1,
                 std::chrono::milliseconds timeout = 5000ms) const
    {
        return waitUntil([&] { return count(kind, name) >= atLeast; }, timeout);
    }
    // The record of the latest define of name.
    ostrax_property *record(const std::string &name) const
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_seen.rbegin(); it != m_seen.rend(); ++it) {
            if (it->kind == Kind::Define && it->name == name)
                return it->record;
        }
        return nullptr;
    }

private:
    static RecordingClient *self(ostrax_client *c) { return static_cast<RecordingClient *>(c->context); }

    ostrax_result note(Kind kind, ostrax_device *device, ostrax_property *property, const char *message)
    {
        Seen s;
        s.kind = kind;
        s.thread = std::this_thread::get_id();
        if (device) {
            s.device = device->name;
            s.deviceVersion = device->version;
            s.deviceRemote = device->is_remote;
        }
        if (message)
            s.message = message;
        if (property) {
            s.record = property;
            s.name = property->name;
            s.type = property->type;
            s.count = property->count;
            for (int i = 0; i < property->count; ++i) {
                const ostrax_item &item = property->items[i];
                switch (property->type) {
                case OSTRAX_TYPE_NUMBER: s.numbers.push_back(item.number.value); break;
                case OSTRAX_TYPE_TEXT:
                    s.texts.push_back(item.text.value ? item.text.value : "<null>");
                    break;
                case OSTRAX_TYPE_SWITCH: s.switches.push_back(item.sw.value); break;
                case OSTRAX_TYPE_BLOB:
                    s.blobSizes.push_back(item.blob.value ? item.blob.size : UINT64_MAX);
                    break;
                default: break;
                }
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_seen.push_back(s);
        }
        if (inside)
            inside(s);
        return OSTRAX_OK;
    }

    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// An in-process device whose callbacks the test scripts. By default enumerate
// defines every property in `properties` that matches the request, to everyone.
class TestDevice
{
public:
    explicit TestDevice(const char *name)
    {
        std::memset(&device, 0, sizeof device);
        std::strncpy(device.name, name, sizeof device.name - 1);
        device.version = OSTRAX_VERSION;
        device.private_data = this;
        device.attach = [](ostrax_device *d) {
            TestDevice *t = self(d);
            t->noteThread("attach");
            if (t->onAttach)
                t->onAttach();
            t->noteThread("attached"); // the callback has returned
            return OSTRAX_OK;
        };
        device.enumerate_properties = [](ostrax_device *d, ostrax_client *c, ostrax_property *request) {
            TestDevice *t = self(d);
            t->noteThread("enumerate");
            if (t->onEnumerate) {
                t->onEnumerate(c, request);
            } else {
                for (ostrax_property *p : t->properties) {
                    if (ostrax_property_match(p, request))
                        ostrax_define_property(d, p, nullptr);
                }
            }
            t->noteThread("enumerated"); // the callback has returned
            return OSTRAX_OK;
        };
        device.change_property = [](ostrax_device *d, ostrax_client *c, ostrax_property *request) {
            TestDevice *t = self(d);
            t->noteThread("change");
            if (t->onChange)
                t->onChange(c, request);
            t->noteThread("changed"); // the callback has returned
            return OSTRAX_OK;
        };
        device.enable_blob = [](ostrax_device *d, ostrax_client *c, ostrax_property *p, ostrax_blob_mode mode) {
            TestDevice *t = self(d);
            t->noteThread("enable_blob");
            if (t->onEnableBlob)
                t->onEnableBlob(c, p, mode);
            return OSTRAX_OK;
        };
        device.detach = [](ostrax_device *d) {
            TestDevice *t = self(d);
            t->noteThread("detach");
            if (t->onDetach)
                t->onDetach();
            return OSTRAX_OK;
        };
    }

    ostrax_device device;
    std::vector<ostrax_property *> properties;
    std::function<void()> onAttach, onDetach;
    std::function<void(ostrax_client *, ostrax_property *)> onEnumerate, onChange;
    std::function<void(ostrax_client *, ostrax_property *, ostrax_blob_mode)> onEnableBlob;

    // (callback, thread) in call order.
    std::vector<std::pair<std::string, std::thread::id>> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    size_t callCount(const std::string &callback) const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto &call : m_calls)
            n += call.first == callback;
        return n;
    }

private:
    static TestDevice *self(ostrax_device *d) { return static_cast<TestDevice *>(d->private_data); }
    void noteThread(const char *callback)
    {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(callback, std::this_thread::get_id());
    }

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_calls;
};

} // namespace coretest
