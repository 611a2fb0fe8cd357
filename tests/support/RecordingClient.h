// RecordingClient.h: an in-process bus client for the tests and benchmarks. It copies
// what each callback delivers (names, state, item values, BLOB bytes or sizes, the
// calling thread) into a list under a mutex, so a test thread can wait for an event with
// a bounded wait, and may run a test's hook inside every callback (a hop to a fake main
// thread). Header-only; needs only the C header.
#pragma once

#include <ostrax/ostrax.h>

#include "Polling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

enum class EventKind { Attach, Define, Update, Delete, Message, Detach };

// What one callback saw, copied while it ran. Item values are in record order, one list
// for the property's type (numbers for a number property, ...); the lookups by item name
// give NaN, "" or false for an item the event does not carry.
struct Recorded
{
    EventKind kind = EventKind::Attach;
    std::string device, name, group, message;
    ostrax_property_state state = OSTRAX_STATE_IDLE;
    ostrax_property_type type = OSTRAX_TYPE_NONE;
    ostrax_property_perm perm = OSTRAX_PERM_RO;
    ostrax_switch_rule rule = OSTRAX_RULE_NONE;
    int count = 0;
    bool deviceIsRemote = false;
    uint32_t deviceVersion = 0;
    std::thread::id thread;
    ostrax_property *record = nullptr; // the record the callback was given; valid only while the bus keeps it

    std::vector<std::string> items, labels;
    std::vector<double> numbers, targets, minimums, maximums; // number items
    std::vector<std::string> formats;                         // number and BLOB items
    std::vector<std::string> texts;                           // text items ("" for none)
    std::vector<bool> textIsNull;                             // text items without a value
    std::vector<bool> switches;                               // switch items
    std::vector<std::string> blobs;                           // BLOB bytes ("" for none; kept with BlobBytes::Kept)
    std::vector<uint64_t> blobSizes;                          // BLOB sizes; UINT64_MAX for none

    double number(const std::string &item) const { return at(numbers, item, std::nan("")); }
    double target(const std::string &item) const { return at(targets, item, std::nan("")); }
    std::string text(const std::string &item) const { return at(texts, item, std::string()); }
    std::string format(const std::string &item) const { return at(formats, item, std::string()); }
    std::string blob(const std::string &item) const { return at(blobs, item, std::string()); }
    bool on(const std::string &item) const { return at(switches, item, false); }

    // Of kind, for device (and the property name, when given).
    bool is(EventKind k, const std::string &d, const std::string &n = {}) const
    {
        return kind == k && device == d && (n.empty() || name == n);
    }

private:
    template <class List, class Value> Value at(const List &list, const std::string &item, Value fallback) const
    {
        auto found = std::find(items.begin(), items.end(), item);
        size_t index = size_t(found - items.begin());
        return found == items.end() || index >= list.size() ? fallback : Value(list[index]);
    }
};

// Whether BLOB values are copied into the record (tests comparing bytes) or only their
// sizes noted (tests that flood the bus with frames and must not pay for the copies).
enum class BlobBytes { Kept, SizesOnly };

class RecordingClient
{
public:
    explicit RecordingClient(const char *name = "test client", BlobBytes blobBytes = BlobBytes::Kept)
        : m_blobBytes(blobBytes)
    {
        std::strncpy(m_client.name, name, sizeof m_client.name - 1);
        m_client.version = OSTRAX_VERSION;
        m_client.context = this;
        m_client.attach = [](ostrax_client *c) { return self(c)->note(EventKind::Attach, nullptr, nullptr, nullptr); };
        m_client.detach = [](ostrax_client *c) { return self(c)->note(EventKind::Detach, nullptr, nullptr, nullptr); };
        m_client.define_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->note(EventKind::Define, d, p, m);
        };
        m_client.update_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->note(EventKind::Update, d, p, m);
        };
        m_client.delete_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->note(EventKind::Delete, d, p, m);
        };
        m_client.send_message = [](ostrax_client *c, ostrax_device *d, const char *m) {
            return self(c)->note(EventKind::Message, d, nullptr, m);
        };
    }
    RecordingClient(const RecordingClient &) = delete;
    RecordingClient &operator=(const RecordingClient &) = delete;

    ostrax_client *client() { return &m_client; }

    // Runs inside every callback once it was recorded (a hop to a fake main thread); for
    // the detach callback before it is recorded, so that nothing touches this object
    // once a waiter has seen the detach. Set it before attaching.
    std::function<void(const Recorded &)> inside;

    // Detaches and waits for the detach callback: no callback reaches this object after
    // it returns true. True also when the client was never attached.
    bool detachAndWait(Timeout timeout = 10000ms)
    {
        const size_t since = mark(); // a client attached again had an earlier detach
        ostrax_result detached = ostrax_detach_client(&m_client);
        if (detached == OSTRAX_NOT_FOUND)
            return true;
        if (detached != OSTRAX_OK)
            return false;
        return waitFor([](const Recorded &e) { return e.kind == EventKind::Detach; }, timeout, nullptr, since);
    }

    // Index of the next event; pass it as since to look only at later events.
    size_t mark() const
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    std::vector<Recorded> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

    // Events from index since on that match.
    size_t count(const std::function<bool(const Recorded &)> &match, size_t since = 0) const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (size_t i = since; i < m_events.size(); ++i)
            n += match(m_events[i]) ? 1 : 0;
        return n;
    }
    // Events of kind; for device and name only those (empty: any).
    size_t count(EventKind kind, const std::string &device = {}, const std::string &name = {}) const
    {
        return count([&](const Recorded &e) { return matches(e, kind, device, name); });
    }
    bool any(const std::function<bool(const Recorded &)> &match) const { return count(match) > 0; }
    // Device-wide deletes (no property named).
    size_t deviceWideDeletes() const
    {
        return count([](const Recorded &e) { return e.kind == EventKind::Delete && e.name.empty(); });
    }

    // Waits up to timeout for an event at index >= since that matches; copies it to found.
    bool waitFor(const std::function<bool(const Recorded &)> &match, Timeout timeout = 10000ms,
                 Recorded *found = nullptr, size_t since = 0) const
    {
        std::unique_lock lock(m_mutex);
        size_t next = since;
        auto deadline = std::chrono::steady_clock::now() + timeout.value();
        for (;;) {
            for (; next < m_events.size(); ++next) {
                if (match(m_events[next])) {
                    if (found)
                        *found = m_events[next];
                    return true;
                }
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout && next == m_events.size())
                return false;
        }
    }
    // Waits until at least atLeast events of kind (for device and name) were recorded.
    bool waitFor(EventKind kind, const std::string &device = {}, const std::string &name = {}, size_t atLeast = 1,
                 Timeout timeout = 10000ms) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout.value(), [&] {
            size_t n = 0;
            for (const Recorded &e : m_events)
                n += matches(e, kind, device, name);
            return n >= atLeast;
        });
    }
    bool waitForDeviceWideDelete(size_t atLeast = 1, Timeout timeout = 10000ms) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout.value(), [&] {
            size_t n = 0;
            for (const Recorded &e : m_events)
                n += e.kind == EventKind::Delete && e.name.empty();
            return n >= atLeast;
        });
    }

    // The latest event of kind for device (empty: any) and name.
    bool last(EventKind kind, const std::string &device, const std::string &name, Recorded &out) const
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it) {
            if (matches(*it, kind, device, name)) {
                out = *it;
                return true;
            }
        }
        return false;
    }
    // The record of the latest define of device.name (device empty: any); null when none.
    ostrax_property *record(const std::string &device, const std::string &name) const
    {
        Recorded e;
        return last(EventKind::Define, device, name, e) ? e.record : nullptr;
    }

private:
    static RecordingClient *self(ostrax_client *client) { return static_cast<RecordingClient *>(client->context); }
    static bool matches(const Recorded &e, EventKind kind, const std::string &device, const std::string &name)
    {
        return e.kind == kind && (device.empty() || e.device == device) && (name.empty() || e.name == name);
    }

    ostrax_result note(EventKind kind, ostrax_device *device, ostrax_property *property, const char *message)
    {
        Recorded event;
        event.kind = kind;
        event.thread = std::this_thread::get_id();
        if (device) {
            event.device = device->name;
            event.deviceIsRemote = device->is_remote;
            event.deviceVersion = device->version;
        }
        if (message)
            event.message = message;
        if (property)
            copy(*property, event);
        if (kind == EventKind::Detach && inside)
            inside(event);
        {
            // Notified under the lock: once a waiter saw the detach, this thread is done
            // with the object, which may then go away.
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
            m_changed.notify_all();
        }
        if (kind != EventKind::Detach && inside)
            inside(event);
        return OSTRAX_OK;
    }

    void copy(const ostrax_property &property, Recorded &event) const
    {
        event.device = property.device;
        event.name = property.name;
        event.group = property.group;
        event.state = property.state;
        event.type = property.type;
        event.perm = property.perm;
        event.rule = property.rule;
        event.count = property.count;
        event.record = const_cast<ostrax_property *>(&property);
        for (int32_t i = 0; i < property.count; ++i) {
            const ostrax_item &item = property.items[i];
            event.items.emplace_back(item.name);
            event.labels.emplace_back(item.label);
            switch (property.type) {
            case OSTRAX_TYPE_TEXT: {
                const char *text = ostrax_get_text_item_value(&item);
                event.texts.emplace_back(text ? text : "");
                event.textIsNull.push_back(!text);
                break;
            }
            case OSTRAX_TYPE_NUMBER:
                event.numbers.push_back(item.number.value);
                event.targets.push_back(item.number.target);
                event.minimums.push_back(item.number.min);
                event.maximums.push_back(item.number.max);
                event.formats.emplace_back(item.number.format);
                break;
            case OSTRAX_TYPE_SWITCH:
                event.switches.push_back(item.sw.value);
                break;
            case OSTRAX_TYPE_BLOB:
                event.formats.emplace_back(item.blob.format);
                event.blobSizes.push_back(item.blob.value ? item.blob.size : UINT64_MAX);
                if (m_blobBytes == BlobBytes::Kept && item.blob.value)
                    event.blobs.emplace_back(static_cast<const char *>(item.blob.value), size_t(item.blob.size));
                else
                    event.blobs.emplace_back();
                break;
            default:
                break;
            }
        }
    }

    ostrax_client m_client{};
    const BlobBytes m_blobBytes;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Recorded> m_events; // guarded by m_mutex
};

} // namespace testsupport
