// An in-process bus device for tests, driven through the framework's device API: it
// defines, updates and deletes its properties and sends messages when the test says
// so, and records the change requests and BLOB modes that clients send it (those
// arrive on the device's own framework thread).
#pragma once

#include <ostrax/ostrax.h>

#include <QByteArray>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

class TestDevice
{
public:
    struct Change
    {
        std::string property;
        int type = 0;
        std::vector<std::string> names;
        std::vector<std::string> texts;
        std::vector<double> numbers;
        std::vector<bool> switches;
        std::vector<QByteArray> blobs;
        std::vector<std::string> formats;
    };
    struct BlobMode
    {
        std::string property;
        ostrax_blob_mode mode;
    };

    explicit TestDevice(const char *name, uint32_t version = OSTRAX_VERSION)
    {
        std::strncpy(m_device.name, name, sizeof m_device.name - 1);
        m_device.version = version;
        m_device.private_data = this;
        m_device.attach = [](ostrax_device *) { return OSTRAX_OK; };
        m_device.enumerate_properties = [](ostrax_device *, ostrax_client *, ostrax_property *) { return OSTRAX_OK; };
        m_device.change_property = [](ostrax_device *device, ostrax_client *, ostrax_property *request) {
            self(device)->record(request);
            return OSTRAX_OK;
        };
        m_device.enable_blob = [](ostrax_device *device, ostrax_client *, ostrax_property *property,
                                  ostrax_blob_mode mode) {
            TestDevice *test = self(device);
            std::lock_guard lock(test->m_mutex);
            test->m_blobModes.push_back({property ? property->name : "", mode});
            return OSTRAX_OK;
        };
        m_device.detach = [](ostrax_device *) { return OSTRAX_OK; };
    }
    ~TestDevice()
    {
        if (m_attached)
            ostrax_detach_device(&m_device);
        for (ostrax_property *property : m_properties)
            ostrax_release_property(property);
    }
    TestDevice(const TestDevice &) = delete;
    TestDevice &operator=(const TestDevice &) = delete;

    bool attach()
    {
        m_attached = ostrax_attach_device(&m_device) == OSTRAX_OK;
        return m_attached;
    }
    ostrax_device *device() { return &m_device; }
    const char *name() const { return m_device.name; }

    // Records owned by the device, released with it; fill the items, then define.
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

    // Any thread.
    std::vector<Change> changes() const
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    std::vector<BlobMode> blobModes() const
    {
        std::lock_guard lock(m_mutex);
        return m_blobModes;
    }

private:
    static TestDevice *self(ostrax_device *device) { return static_cast<TestDevice *>(device->private_data); }

    ostrax_property *keep(ostrax_property *property)
    {
        if (property)
            m_properties.push_back(property);
        return property;
    }

    void record(const ostrax_property *request)
    {
        Change change;
        change.property = request->name;
        change.type = request->type;
        for (int32_t i = 0; i < request->count; ++i) {
            const ostrax_item &item = request->items[i];
            change.names.emplace_back(item.name);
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
                                           ? QByteArray(static_cast<const char *>(item.blob.value), qsizetype(item.blob.size))
                                           : QByteArray());
                change.formats.emplace_back(item.blob.format);
                break;
            default:
                break;
            }
        }
        std::lock_guard lock(m_mutex);
        m_changes.push_back(std::move(change));
    }

    ostrax_device m_device{};
    bool m_attached = false;
    std::vector<ostrax_property *> m_properties;
    mutable std::mutex m_mutex;
    std::vector<Change> m_changes;     // guarded by m_mutex
    std::vector<BlobMode> m_blobModes; // guarded by m_mutex
};
