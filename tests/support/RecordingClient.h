// RecordingClient.h: an in-process bus client for framework tests. It copies what each
// callback delivers (names, state, item values, BLOB bytes) into a list under a
// mutex, so a test thread can wait for an event with a bounded wait. LogCapture does
// the same for the framework's log lines. Header-only; needs only the C header.
#pragma once

#include <ostrax/ostrax.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ostraxtest {

enum class EventKind { Attach, Define, Update, Delete, Message, Detach };

struct Recorded
{
    EventKind kind = EventKind::Attach;
    std::string device, name, group, message;
    ostrax_property_state state = OSTRAX_STATE_IDLE;
    ostrax_property_type type = OSTRAX_TYPE_NONE;
    ostrax_property_perm perm = OSTRAX_PERM_RO;
    ostrax_switch_rule rule = OSTRAX_RULE_NONE;
    bool deviceIsRemote = false;
    uint32_t deviceVersion = 0;
    std::vector<std::string> items; // item names in record order
    std::map<std::string, std::string> labels, texts, formats;
    std::map<std::string, double> numbers, targets, minimums, maximums;
    std::map<std::string, bool> switches;
    std::map<std::string, std::string> blobs; // bytes, for BLOB items that carried a value
    const ostrax_property *record = nullptr;  // the framework's record (define only)

private:
    template <class Map, class Value> static Value find(const Map &map, const std::string &key, Value fallback)
    {
        auto found = map.find(key);
        return found == map.end() ? fallback : found->second;
    }

public:

    // Lookups that do not insert: NaN, "" or false when the item is missing.
    double number(const std::string &item) const { return find(numbers, item, std::nan("")); }
    double target(const std::string &item) const { return find(targets, item, std::nan("")); }
    std::string text(const std::string &item) const { return find(texts, item, std::string()); }
    std::string format(const std::string &item) const { return find(formats, item, std::string()); }
    std::string blob(const std::string &item) const { return find(blobs, item, std::string()); }
    bool on(const std::string &item) const { return find(switches, item, false); }

    bool is(EventKind k, const std::string &d, const std::string &n = {}) const
    {
        return kind == k && device == d && (n.empty() || name == n);
    }
};

class RecordingClient
{
public:
    explicit RecordingClient(const char *name = "test client")
    {
        std::strncpy(m_client.name, name, sizeof m_client.name - 1);
        m_client.version = OSTRAX_VERSION;
        m_client.context = this;
        m_client.attach = [](ostrax_client *c) { return self(c)->record(EventKind::Attach, nullptr, nullptr, nullptr); };
        m_client.detach = [](ostrax_client *c) { return self(c)->record(EventKind::Detach, nullptr, nullptr, nullptr); };
        m_client.define_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->record(EventKind::Define, d, p, m);
        };
        m_client.update_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->record(EventKind::Update, d, p, m);
        };
        m_client.delete_property = [](ostrax_client *c, ostrax_device *d, ostrax_property *p, const char *m) {
            return self(c)->record(EventKind::Delete, d, p, m);
        };
        m_client.send_message = [](ostrax_client *c, ostrax_device *d, const char *m) {
            return self(c)->record(EventKind::Message, d, nullptr, m);
        };
    }

    ostrax_client *client() { return &m_client; }

    // Detaches and waits for the detach callback: no callback reaches this object after
    // it returns true. Call it before the object goes away.
    bool detachAndWait(int timeoutMs = 10000)
    {
        ostrax_result detached = ostrax_detach_client(&m_client);
        if (detached == OSTRAX_NOT_FOUND)
            return true; // never attached
        if (detached != OSTRAX_OK)
            return false;
        return waitFor([](const Recorded &e) { return e.kind == EventKind::Detach; }, timeoutMs);
    }

    // Index of the next event; pass it to waitFor to look only at later events.
    size_t mark()
    {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }

    // Waits up to timeoutMs for an event at index >= since that matches.
    bool waitFor(const std::function<bool(const Recorded &)> &match, int timeoutMs = 10000,
                 Recorded *found = nullptr, size_t since = 0)
    {
        std::unique_lock lock(m_mutex);
        size_t next = since;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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

    size_t count(const std::function<bool(const Recorded &)> &match, size_t since = 0)
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (size_t i = since; i < m_events.size(); ++i)
            n += match(m_events[i]) ? 1 : 0;
        return n;
    }

    std::vector<Recorded> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    static RecordingClient *self(ostrax_client *client) { return static_cast<RecordingClient *>(client->context); }

    ostrax_result record(EventKind kind, ostrax_device *device, ostrax_property *property, const char *message)
    {
        Recorded event;
        event.kind = kind;
        if (device) {
            event.device = device->name;
            event.deviceIsRemote = device->is_remote;
            event.deviceVersion = device->version;
        }
        if (message)
            event.message = message;
        if (property) {
            if (!device)
                event.device = property->device;
            event.name = property->name;
            event.group = property->group;
            event.state = property->state;
            event.type = property->type;
            event.perm = property->perm;
            event.rule = property->rule;
            if (kind == EventKind::Define)
                event.record = property;
            for (int32_t i = 0; i < property->count; ++i) {
                const ostrax_item &item = property->items[i];
                std::string name = item.name;
                event.items.push_back(name);
                event.labels[name] = item.label;
                switch (property->type) {
                case OSTRAX_TYPE_TEXT: {
                    const char *text = ostrax_get_text_item_value(&item);
                    event.texts[name] = text ? text : "";
                    break;
                }
                case OSTRAX_TYPE_NUMBER:
                    event.numbers[name] = item.number.value;
                    event.targets[name] = item.number.target;
                    event.minimums[name] = item.number.min;
                    event.maximums[name] = item.number.max;
                    event.formats[name] = item.number.format;
                    break;
                case OSTRAX_TYPE_SWITCH:
                    event.switches[name] = item.sw.value;
                    break;
                case OSTRAX_TYPE_BLOB:
                    event.formats[name] = item.blob.format;
                    if (kind == EventKind::Update && item.blob.value)
                        event.blobs[name].assign(static_cast<const char *>(item.blob.value), item.blob.size);
                    break;
                default:
                    break;
                }
            }
        }
        // Notified under the lock: once a waiter saw the detach, this thread is done
        // with the object, which may then go away.
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
        return OSTRAX_OK;
    }

    ostrax_client m_client{};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Recorded> m_events;
};

// The framework's log lines, kept for the test. Install once per process.
class LogCapture
{
public:
    static LogCapture &instance()
    {
        static LogCapture *capture = new LogCapture; // the handler may run at exit
        return *capture;
    }

    void install() { ostrax_log_message_handler = [](const char *line) { instance().add(line); }; }

    bool waitFor(const std::function<bool(const std::string &)> &match, int timeoutMs = 10000)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string &line : m_lines) {
                if (match(line))
                    return true;
            }
            return false;
        });
    }

    bool waitForText(const std::string &text, int timeoutMs = 10000)
    {
        return waitFor([&](const std::string &line) { return line.find(text) != std::string::npos; }, timeoutMs);
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    void add(const char *line)
    {
        if (!line)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_lines.emplace_back(line);
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

} // namespace ostraxtest
