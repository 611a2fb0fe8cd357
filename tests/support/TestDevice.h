// TestDevice.h: an in-process bus device for the tests and benchmarks, driven through
// the framework's device API. It owns the records the test makes with it, defines those
// listed in `properties` to whoever enumerates, records every callback with its thread,
// every change request (with the client and thread it came from) and every BLOB mode,
// and runs the test's hooks inside the callbacks. With Answer::Echo it applies each
// change request (BLOBs aside) to the listed record of that name and sends it back as
// an update, as a real device does. Header-only; needs only the C header.
#pragma once

#include <ostrax/ostrax.h>

#include "Polling.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class TestDevice
{
public:
    // What the device does with a change request besides recording it.
    enum class Answer { Nothing, Echo };

    struct Change
    {
        std::string property;
        int type = 0;
        std::vector<std::string> items;
        std::vector<std::string> texts;
        std::vector<double> numbers;
        std::vector<bool> switches;
        std::vector<std::string> blobs; // bytes ("" for none)
        std::vector<std::string> formats;
        std::string client;
        bool clientIsRemote = false;
        std::thread::id thread;
    };
    struct BlobMode
    {
        std::string property;
        ostrax_blob_mode mode;
    };

    explicit TestDevice(const char *name, uint32_t version = OSTRAX_VERSION, Answer answer = Answer::Nothing)
        : m_answer(answer)
    {
        std::strncpy(m_device.name, name, sizeof m_device.name - 1);
        m_device.version = version;
        m_device.private_data = this;
        m_device.attach = [](ostrax_device *d) {
            TestDevice *t = self(d);
            t->noteCall("attach");
            if (t->onAttach)
                t->onAttach();
            t->noteCall("attached"); // the callback has returned
            return OSTRAX_OK;
        };
        m_device.enumerate_properties = [](ostrax_device *d, ostrax_client *c, ostrax_property *request) {
            TestDevice *t = self(d);
            t->noteCall("enumerate");
            if (t->onEnumerate) {
                t->onEnumerate(c, request);
            } else {
                std::lock_guard lock(t->m_valuesMutex);
                for (ostrax_property *p : t->properties) {
                    if (ostrax_property_match(p, request))
                        ostrax_define_property(d, p, nullptr);
                }
            }
            t->noteCall("enumerated"); // the callback has returned
            return OSTRAX_OK;
        };
        m_device.change_property = [](ostrax_device *d, ostrax_client *c, ostrax_property *request) {
            TestDevice *t = self(d);
            t->noteCall("change");
            t->recordChange(c, request);
            if (t->onChange)
                t->onChange(c, request);
            if (t->m_answer == Answer::Echo)
                t->echo(request);
            t->noteCall("changed"); // the callback has returned
            return OSTRAX_OK;
        };
        m_device.enable_blob = [](ostrax_device *d, ostrax_client *c, ostrax_property *p, ostrax_blob_mode mode) {
            TestDevice *t = self(d);
            t->noteCall("enable_blob");
            {
                std::lock_guard lock(t->m_mutex);
                t->m_blobModes.push_back({p ? p->name : "", mode});
            }
            if (t->onEnableBlob)
                t->onEnableBlob(c, p, mode);
            return OSTRAX_OK;
        };
        m_device.detach = [](ostrax_device *d) {
            TestDevice *t = self(d);
            t->noteCall("detach");
            if (t->onDetach)
                t->onDetach();
            return OSTRAX_OK;
        };
    }
    // Detaches when attach() attached it; releases the records made with it.
    ~TestDevice()
    {
        if (m_attached)
            ostrax_detach_device(&m_device);
        for (ostrax_property *property : m_owned)
            ostrax_release_property(property);
    }
    TestDevice(const TestDevice &) = delete;
    TestDevice &operator=(const TestDevice &) = delete;

    // True when the framework took the device; it is then detached on destruction.
    bool attach()
    {
        m_attached = ostrax_attach_device(&m_device) == OSTRAX_OK;
        return m_attached;
    }
    ostrax_device *device() { return &m_device; }
    const char *name() const { return m_device.name; }

    // Defined on enumerate when they match the request (unless onEnumerate is set).
    // Fill it before attaching; afterwards change values under valuesLock().
    std::vector<ostrax_property *> properties;
    // Hooks run inside the callbacks, on the framework's device thread.
    std::function<void()> onAttach, onDetach;
    std::function<void(ostrax_client *, ostrax_property *)> onEnumerate, onChange;
    std::function<void(ostrax_client *, ostrax_property *, ostrax_blob_mode)> onEnableBlob;

    // Records owned by the device and released with it: fill the items, then define or
    // list them in properties.
    ostrax_property *text(const char *name, const char *group, int32_t count)
    {
        return keep(ostrax_init_text_property(m_device.name, name, group, name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, count));
    }
    ostrax_property *number(const char *name, const char *group, int32_t count)
    {
        return keep(ostrax_init_number_property(m_device.name, name, group, name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, count));
    }
    ostrax_property *switches(const char *name, const char *group, int32_t count,
                              ostrax_switch_rule rule = OSTRAX_RULE_ONE_OF_MANY)
    {
        return keep(ostrax_init_switch_property(m_device.name, name, group, name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                                rule, count));
    }
    ostrax_property *lights(const char *name, const char *group, int32_t count)
    {
        return keep(ostrax_init_light_property(m_device.name, name, group, name, OSTRAX_STATE_IDLE, count));
    }
    ostrax_property *blob(const char *name, const char *group, int32_t count)
    {
        return keep(ostrax_init_blob_property(m_device.name, name, group, name, OSTRAX_STATE_IDLE, OSTRAX_PERM_RO, count));
    }
    // Takes a record made elsewhere into the device's keeping.
    ostrax_property *keep(ostrax_property *property)
    {
        if (property)
            m_owned.push_back(property);
        return property;
    }

    // Held while the listed records are defined or echoed: a test changing their values
    // from its own thread holds it too.
    std::unique_lock<std::mutex> valuesLock() { return std::unique_lock(m_valuesMutex); }

    // Any thread.
    // (callback, thread) in call order; "attached", "enumerated" and "changed" mark
    // the returns of the callbacks that run hooks.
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
    // The thread the attach callback ran on; a default id before it ran.
    std::thread::id attachThread() const
    {
        std::lock_guard lock(m_mutex);
        for (const auto &call : m_calls) {
            if (call.first == "attach")
                return call.second;
        }
        return {};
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
    bool waitForChanges(size_t atLeast, Timeout timeout = 10000ms) const
    {
        return waitUntil([&] { return changeCount() >= atLeast; }, timeout);
    }
    std::vector<BlobMode> blobModes() const
    {
        std::lock_guard lock(m_mutex);
        return m_blobModes;
    }

private:
    static TestDevice *self(ostrax_device *d) { return static_cast<TestDevice *>(d->private_data); }

    void noteCall(const char *callback)
    {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(callback, std::this_thread::get_id());
    }

    void recordChange(const ostrax_client *client, const ostrax_property *request)
    {
        Change change;
        change.property = request->name;
        change.type = request->type;
        change.client = client ? client->name : "";
        change.clientIsRemote = client && client->is_remote;
        change.thread = std::this_thread::get_id();
        for (int32_t i = 0; i < request->count; ++i) {
            const ostrax_item &item = request->items[i];
            change.items.emplace_back(item.name);
            switch (request->type) {
            case OSTRAX_TYPE_TEXT: {
                const char *value = ostrax_get_text_item_value(&item);
                change.texts.emplace_back(value ? value : "");
                break;
            }
            case OSTRAX_TYPE_NUMBER:
                change.numbers.push_back(item.number.value);
                break;
            case OSTRAX_TYPE_SWITCH:
                change.switches.push_back(item.sw.value);
                break;
            case OSTRAX_TYPE_BLOB:
                change.blobs.push_back(item.blob.value
                                           ? std::string(static_cast<const char *>(item.blob.value), size_t(item.blob.size))
                                           : std::string());
                change.formats.emplace_back(item.blob.format);
                break;
            default:
                break;
            }
        }
        std::lock_guard lock(m_mutex);
        m_changes.push_back(std::move(change));
    }

    void echo(const ostrax_property *request)
    {
        std::lock_guard lock(m_valuesMutex);
        for (ostrax_property *p : properties) {
            if (std::strcmp(p->name, request->name) != 0 || p->type == OSTRAX_TYPE_BLOB)
                continue;
            ostrax_property_copy_values(p, request, false);
            p->state = OSTRAX_STATE_OK;
            ostrax_update_property(&m_device, p, nullptr);
        }
    }

    ostrax_device m_device{};
    const Answer m_answer;
    bool m_attached = false;
    std::vector<ostrax_property *> m_owned;
    std::mutex m_valuesMutex; // held while the listed records are defined or echoed
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_calls; // guarded by m_mutex
    std::vector<Change> m_changes;                                // guarded by m_mutex
    std::vector<BlobMode> m_blobModes;                            // guarded by m_mutex
};

} // namespace testsupport
