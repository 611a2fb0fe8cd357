// A scripting agent for tests, an in-process bus device driven through the framework's
// device API. It keeps scripts in memory and publishes them the way agents do: one text
// property "AGENT_SCRIPTING_SCRIPT_<n>" per script (items "NAME" and "SCRIPT", labelled
// with the script's name), the add property "AGENT_SCRIPTING_ADD_SCRIPT" and four switch
// properties with one item per script, named like the script's property: execute,
// delete, run on load, run on unload. It answers every request as an agent would, but
// runs nothing: an execute request is noted and reported busy, then ok.
//
// Threads: the framework calls the device on its own thread; the test's helpers may be
// called from any thread. Both go through one mutex, which is held while the device
// publishes (the framework copies what it is given and calls nothing back).
#pragma once

#include <ostrax/ostrax.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TestScriptingAgent
{
public:
    struct Script
    {
        std::string property; // "AGENT_SCRIPTING_SCRIPT_<n>"
        std::string name;
        std::string text;
        bool onLoad = false;
        bool onUnload = false;
    };

    explicit TestScriptingAgent(const char *name = "Scripting Agent")
    {
        std::strncpy(m_device.name, name, sizeof m_device.name - 1);
        m_device.version = OSTRAX_VERSION;
        m_device.private_data = this;
        m_device.attach = [](ostrax_device *device) {
            TestScriptingAgent *self = agent(device);
            std::lock_guard lock(self->m_mutex);
            self->publishAll();
            return OSTRAX_OK;
        };
        m_device.enumerate_properties = [](ostrax_device *device, ostrax_client *, ostrax_property *request) {
            TestScriptingAgent *self = agent(device);
            std::lock_guard lock(self->m_mutex);
            for (ostrax_property *property : self->records()) {
                if (ostrax_property_match(property, request))
                    ostrax_define_property(device, property, nullptr);
            }
            return OSTRAX_OK;
        };
        m_device.change_property = [](ostrax_device *device, ostrax_client *, ostrax_property *request) {
            TestScriptingAgent *self = agent(device);
            std::lock_guard lock(self->m_mutex);
            self->change(*request);
            return OSTRAX_OK;
        };
        m_device.detach = [](ostrax_device *) { return OSTRAX_OK; };
    }
    ~TestScriptingAgent()
    {
        detach();
        std::lock_guard lock(m_mutex);
        for (ostrax_property *property : records())
            ostrax_release_property(property);
    }
    TestScriptingAgent(const TestScriptingAgent &) = delete;
    TestScriptingAgent &operator=(const TestScriptingAgent &) = delete;

    // Any thread. Scripts added before attach are published with the rest.
    bool attach()
    {
        m_attached = ostrax_attach_device(&m_device) == OSTRAX_OK;
        return m_attached;
    }
    void detach()
    {
        if (m_attached)
            ostrax_detach_device(&m_device);
        m_attached = false;
    }
    const char *name() const { return m_device.name; }

    // Any thread: what the agent holds now.
    std::vector<Script> scripts() const
    {
        std::lock_guard lock(m_mutex);
        return m_scripts;
    }
    // The length of a script's text in bytes (no copy of a long text); 0 when it is gone.
    size_t textSize(const std::string &property) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = std::find_if(m_scripts.begin(), m_scripts.end(),
                                        [&](const Script &script) { return script.property == property; });
        return found == m_scripts.end() ? 0 : found->text.size();
    }
    // The scripts whose execution was asked for, in order.
    std::vector<std::string> executed() const
    {
        std::lock_guard lock(m_mutex);
        return m_executed;
    }

    // Any thread: a script as if a client had added it; returns its property name.
    std::string addScript(const std::string &name, const std::string &text, bool onLoad = false,
                          bool onUnload = false)
    {
        std::lock_guard lock(m_mutex);
        return add(name, text, onLoad, onUnload);
    }
    // Any thread: the agent changes a script's text by itself (another client stored it).
    void replaceText(const std::string &property, const std::string &text)
    {
        std::lock_guard lock(m_mutex);
        if (Script *script = find(property)) {
            script->text = text;
            publishScript(*script, false);
        }
    }
    // Any thread: a message from the agent, as it reports a failed run.
    void sendMessage(const std::string &text)
    {
        ostrax_send_message(&m_device, "%s", text.c_str());
    }

private:
    static TestScriptingAgent *agent(ostrax_device *device)
    {
        return static_cast<TestScriptingAgent *>(device->private_data);
    }

    static const char *text(const ostrax_property &request, const char *item)
    {
        for (int32_t i = 0; i < request.count; ++i) {
            if (std::strcmp(request.items[i].name, item) == 0) {
                const char *value = ostrax_get_text_item_value(&request.items[i]);
                return value ? value : "";
            }
        }
        return nullptr;
    }

    // ---- everything below runs with m_mutex held ----------------------------------------

    std::vector<ostrax_property *> records() const
    {
        std::vector<ostrax_property *> all;
        if (m_add)
            all.push_back(m_add);
        for (const auto &entry : m_scriptRecords)
            all.push_back(entry.second);
        for (ostrax_property *property : m_switches) {
            if (property)
                all.push_back(property);
        }
        return all;
    }

    Script *find(const std::string &property)
    {
        auto found = std::find_if(m_scripts.begin(), m_scripts.end(),
                                  [&](const Script &script) { return script.property == property; });
        return found == m_scripts.end() ? nullptr : &*found;
    }

    std::string add(const std::string &name, const std::string &text, bool onLoad, bool onUnload)
    {
        Script script{"AGENT_SCRIPTING_SCRIPT_" + std::to_string(++m_counter), name, text, onLoad, onUnload};
        m_scripts.push_back(script);
        if (m_attached) {
            publishScript(m_scripts.back(), true);
            publishSwitches();
        }
        return script.property;
    }

    void publishAll()
    {
        if (!m_add) {
            m_add = ostrax_init_text_property(m_device.name, "AGENT_SCRIPTING_ADD_SCRIPT", "Scripts", "Add script",
                                              OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 2);
            ostrax_init_text_item(&m_add->items[0], "NAME", "Name", "%s", "");
            ostrax_init_text_item(&m_add->items[1], "SCRIPT", "Script", "%s", "");
        }
        ostrax_define_property(&m_device, m_add, nullptr);
        for (Script &script : m_scripts)
            publishScript(script, true);
        publishSwitches();
    }

    // Defines the script's property (a new one, or one with a new label) or updates it.
    void publishScript(const Script &script, bool define)
    {
        ostrax_property *&record = m_scriptRecords[script.property];
        if (!record) {
            record = ostrax_init_text_property(m_device.name, script.property.c_str(), "Scripts", script.name.c_str(),
                                               OSTRAX_STATE_OK, OSTRAX_PERM_RW, 2);
            ostrax_init_text_item(&record->items[0], "NAME", "Name", "%s", script.name.c_str());
            ostrax_init_text_item(&record->items[1], "SCRIPT", "Script", "%s", script.text.c_str());
            define = true;
        } else {
            std::strncpy(record->label, script.name.c_str(), sizeof record->label - 1);
            ostrax_set_text_value(&record->items[0], "%s", script.name.c_str());
            ostrax_set_text_value(&record->items[1], "%s", script.text.c_str());
        }
        if (define)
            ostrax_define_property(&m_device, record, nullptr);
        else
            ostrax_update_property(&m_device, record, nullptr);
    }

    // The four switch properties hold one item per script, so each change of the list
    // makes them anew (the framework sends a property with other items as a new one).
    void publishSwitches()
    {
        static const char *const names[4] = {"AGENT_SCRIPTING_EXECUTE_SCRIPT", "AGENT_SCRIPTING_DELETE_SCRIPT",
                                             "AGENT_SCRIPTING_ON_LOAD_SCRIPT", "AGENT_SCRIPTING_ON_UNLOAD_SCRIPT"};
        static const char *const labels[4] = {"Execute", "Delete", "Run on load", "Run on unload"};
        for (int k = 0; k < 4; ++k) {
            ostrax_property *old = m_switches[k];
            m_switches[k] = nullptr;
            if (!m_scripts.empty()) {
                ostrax_property *fresh = ostrax_init_switch_property(
                    m_device.name, names[k], "Scripts", labels[k], old ? old->state : OSTRAX_STATE_OK,
                    OSTRAX_PERM_RW, OSTRAX_RULE_ANY_OF_MANY, int32_t(m_scripts.size()));
                for (size_t i = 0; i < m_scripts.size(); ++i) {
                    const Script &script = m_scripts[i];
                    const bool value = k == 2 ? script.onLoad : k == 3 ? script.onUnload : false;
                    ostrax_init_switch_item(&fresh->items[i], script.property.c_str(), script.name.c_str(), value);
                }
                ostrax_define_property(&m_device, fresh, nullptr);
                m_switches[k] = fresh;
            } else if (old) {
                ostrax_delete_property(&m_device, old, nullptr);
            }
            if (old)
                ostrax_release_property(old);
        }
    }

    void change(const ostrax_property &request)
    {
        const std::string property = request.name;
        if (property == "AGENT_SCRIPTING_ADD_SCRIPT") {
            const char *name = text(request, "NAME");
            const char *source = text(request, "SCRIPT");
            add(name ? name : "Script", source ? source : "", false, false);
            ostrax_update_property(&m_device, m_add, nullptr);
            return;
        }
        if (Script *script = find(property)) {
            const char *name = text(request, "NAME");
            const char *source = text(request, "SCRIPT");
            if (source)
                script->text = source;
            if (name && script->name != name) {
                script->name = name;
                publishScript(*script, true); // a new label goes out as a definition
                publishSwitches();
            } else {
                publishScript(*script, false);
            }
            return;
        }
        for (int k = 0; k < 4; ++k) {
            ostrax_property *switches = m_switches[k];
            if (!switches || property != switches->name)
                continue;
            for (int32_t i = 0; i < request.count; ++i)
                changeSwitch(k, request.items[i].name, request.items[i].sw.value);
            return;
        }
    }

    void changeSwitch(int k, const std::string &scriptProperty, bool value)
    {
        Script *script = find(scriptProperty);
        if (!script)
            return;
        ostrax_property *switches = m_switches[k];
        switch (k) {
        case 0: // execute: noted, reported busy and then done; nothing runs
            if (!value)
                return;
            m_executed.push_back(scriptProperty);
            switches->state = OSTRAX_STATE_BUSY;
            ostrax_update_property(&m_device, switches, nullptr);
            switches->state = OSTRAX_STATE_OK;
            ostrax_update_property(&m_device, switches, nullptr);
            return;
        case 1: { // delete
            if (!value)
                return;
            ostrax_property *record = m_scriptRecords[scriptProperty];
            m_scriptRecords.erase(scriptProperty);
            m_scripts.erase(std::find_if(m_scripts.begin(), m_scripts.end(),
                                         [&](const Script &s) { return s.property == scriptProperty; }));
            if (record) {
                ostrax_delete_property(&m_device, record, nullptr);
                ostrax_release_property(record);
            }
            publishSwitches();
            return;
        }
        default: // the two flags
            (k == 2 ? script->onLoad : script->onUnload) = value;
            for (int32_t i = 0; i < switches->count; ++i) {
                if (scriptProperty == switches->items[i].name)
                    switches->items[i].sw.value = value;
            }
            ostrax_update_property(&m_device, switches, nullptr);
            return;
        }
    }

    ostrax_device m_device{};
    std::atomic<bool> m_attached{false};
    mutable std::mutex m_mutex;
    // Guarded by m_mutex:
    std::vector<Script> m_scripts;
    std::map<std::string, ostrax_property *> m_scriptRecords;
    ostrax_property *m_add = nullptr;
    ostrax_property *m_switches[4] = {nullptr, nullptr, nullptr, nullptr};
    std::vector<std::string> m_executed;
    int m_counter = 0;
};
