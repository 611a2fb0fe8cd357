// Shared behaviour of the simulated devices: records, callbacks, ticker, connection,
// port and configuration properties.
#include "SimulatorDevice.h"

#include <cstring>

namespace ostrax::simulators {

namespace {

// runTicker waits at most this long between ticks; a notify from attach() or detach() ends the
// wait early, so stopping never takes a full interval.
constexpr std::chrono::milliseconds kTickInterval{100};
// Port text before any save: m_savedPort starts as this, DEVICE_PORT is built from m_savedPort,
// and CONFIG DEFAULT puts this back.
constexpr const char *kDefaultPort = "/dev/ttyUSB0";
// What a refresh "finds": a simulator has no hardware, so the list is fixed.
constexpr const char *kPorts[] = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0"};

// A null item and a null text both give the empty string, so callers can build a std::string from
// the result without checks.
const char *textOf(const ostrax_item *item)
{
    const char *text = item ? ostrax_get_text_item_value(item) : nullptr;
    return text ? text : "";
}

// Gets the object back through private_data, which the constructor sets to this, so every static
// callback reaches its own instance.
SimulatorDevice *self(ostrax_device *device)
{
    return static_cast<SimulatorDevice *>(device->private_data);
}

} // namespace

// The name is cut to OSTRAX_NAME_SIZE - 1 bytes; m_device is value-initialised, so the last byte
// stays zero and terminates the string.
SimulatorDevice::SimulatorDevice(const char *name, Ports ports) : m_ports(ports), m_savedPort(kDefaultPort)
{
    std::strncpy(m_device.name, name, OSTRAX_NAME_SIZE - 1);
    m_device.version = OSTRAX_VERSION;
    m_device.private_data = this;
    m_device.attach = attachCallback;
    m_device.enumerate_properties = enumerateCallback;
    m_device.change_property = changeCallback;
    m_device.detach = detachCallback;
}

SimulatorDevice::~SimulatorDevice()
{
    // detach() ran; only records never handed to the framework can be left.
    for (const Owned &owned : m_properties)
        ostrax_release_property(owned.record);
}

// The ticker starts first but does nothing while m_properties is empty; if the framework refuses
// the device, the thread is stopped and joined before returning, so DriverSlot can delete the
// object.
ostrax_result SimulatorDevice::attach()
{
    m_ticker = std::thread([this] { runTicker(); });
    ostrax_result result = ostrax_attach_device(&m_device);
    if (result != OSTRAX_OK) {
        {
            // The flag is set under m_mutex so the ticker cannot check it and then start waiting
            // after the notify has been sent.
            std::lock_guard lock(m_mutex);
            m_tickerStop = true;
        }
        m_tickerWake.notify_all();
        m_ticker.join();
    }
    return result;
}

ostrax_result SimulatorDevice::detach()
{
    {
        std::lock_guard lock(m_mutex);
        m_tickerStop = true;
    }
    m_tickerWake.notify_all();
    // attach() always starts the thread, but after a failed attach or a second detach it is
    // already joined and no longer joinable.
    if (m_ticker.joinable())
        m_ticker.join();
    return ostrax_detach_device(&m_device);
}

void SimulatorDevice::runTicker()
{
    // The lock is held the whole time except inside wait_for, so tick() always runs under m_mutex,
    // as the subclasses expect.
    std::unique_lock lock(m_mutex);
    while (!m_tickerStop) {
        m_tickerWake.wait_for(lock, kTickInterval);
        // The stop flag is checked again after waking, so a stop that arrived during the wait
        // gives no last tick; nothing ticks before the attach callback built the records or after
        // the detach callback released them.
        if (!m_tickerStop && !m_released && !m_properties.empty())
            tick(Clock::now());
    }
}

// ---- records and helpers -----------------------------------------------------------

ostrax_property *SimulatorDevice::add(ostrax_property *property, Visibility visibility)
{
    // A null record is dropped; a kept one is released later by detachCallback, or by the
    // destructor if the framework never received it.
    if (property)
        m_properties.push_back(Owned{property, visibility});
    return property;
}

bool SimulatorDevice::isVisible(const Owned &owned) const
{
    // Always records are visible whatever the state; WhileConnected ones only while m_connected is
    // true.
    return owned.visibility == Visibility::Always || m_connected;
}

void SimulatorDevice::update(ostrax_property *property, const char *message)
{
    // After the detach callback the records are gone, so updates are dropped; the message goes
    // through "%s" so a '%' in it is never read as a format.
    if (!property || m_released)
        return;
    if (message)
        ostrax_update_property(&m_device, property, "%s", message);
    else
        ostrax_update_property(&m_device, property, nullptr);
}

void SimulatorDevice::message(const char *text)
{
    ostrax_send_message(&m_device, "%s", text);
}

ostrax_item *SimulatorDevice::item(ostrax_property *property, const char *name)
{
    if (!property)
        return nullptr;
    // Linear search by item name; null when the property is null or has no item of that name.
    for (int32_t i = 0; i < property->count; ++i) {
        if (std::strcmp(property->items[i].name, name) == 0)
            return &property->items[i];
    }
    return nullptr;
}

const ostrax_item *SimulatorDevice::requestedItem(const ostrax_property *request, const char *name)
{
    // The cast only lets item() be reused; the result is handed back as const.
    return item(const_cast<ostrax_property *>(request), name);
}

double SimulatorDevice::requestedNumber(const ostrax_property *request, const char *name, double fallback)
{
    const ostrax_item *asked = requestedItem(request, name);
    // For example, a request that names only some of a property's items gives fallback for each of
    // the others.
    return asked ? asked->number.value : fallback;
}

const ostrax_item *SimulatorDevice::switchedOn(const ostrax_property *request)
{
    // The request must not be null; the first item turned on wins, even if the request turns on
    // several.
    for (int32_t i = 0; i < request->count; ++i) {
        if (request->items[i].sw.value)
            return &request->items[i];
    }
    return nullptr;
}

void SimulatorDevice::clearSwitches(ostrax_property *property)
{
    for (int32_t i = 0; i < property->count; ++i)
        property->items[i].sw.value = false;
}

void SimulatorDevice::buildCommonProperties()
{
    ostrax_property *info = add(ostrax_init_text_property(name(), "INFO", "General", "Device info", OSTRAX_STATE_OK,
                                                          OSTRAX_PERM_RO, 2),
                                Visibility::Always);
    if (info) {
        ostrax_init_text_item(&info->items[0], "DEVICE_NAME", "Device name", "%s", name());
        ostrax_init_text_item(&info->items[1], "DEVICE_VERSION", "Device version", "%s", "1.0");
    }
    // CONNECTION opens the "Main" group, where a client looks first and where the
    // device's own principal controls join it once connected; the rest is "General".
    m_connection = add(ostrax_init_switch_property(name(), "CONNECTION", "Main", "Connection", OSTRAX_STATE_OK,
                                                   OSTRAX_PERM_RW, OSTRAX_RULE_ONE_OF_MANY, 2),
                       Visibility::Always);
    if (m_connection) {
        ostrax_init_switch_item(&m_connection->items[0], "CONNECTED", "Connected", false);
        ostrax_init_switch_item(&m_connection->items[1], "DISCONNECTED", "Disconnected", true);
    }
    // A device without a port stops here, so m_port, m_portList and m_config stay null and their
    // handlers are never reached.
    if (m_ports == Ports::None)
        return;
    m_port = add(ostrax_init_text_property(name(), "DEVICE_PORT", "General", "Device port", OSTRAX_STATE_OK,
                                           OSTRAX_PERM_RW, 1),
                 Visibility::Always);
    if (m_port)
        ostrax_init_text_item(&m_port->items[0], "PORT", "Port", "%s", m_savedPort.c_str());
    // With the three fixed ports DEVICE_PORTS has four items: REFRESH at index 0, then the ports
    // at 1 to 3.
    constexpr int32_t portCount = int32_t(std::size(kPorts));
    m_portList = add(ostrax_init_switch_property(name(), "DEVICE_PORTS", "General", "Available ports",
                                                 OSTRAX_STATE_OK, OSTRAX_PERM_RW, OSTRAX_RULE_AT_MOST_ONE,
                                                 1 + portCount),
                     Visibility::Always);
    if (m_portList) {
        // The first item asks for a new search; the others are the ports found.
        ostrax_init_switch_item(&m_portList->items[0], "REFRESH", "Refresh", false);
        for (int32_t i = 0; i < portCount; ++i)
            ostrax_init_switch_item(&m_portList->items[1 + i], kPorts[i], kPorts[i], false);
    }
    m_config = add(ostrax_init_switch_property(name(), "CONFIG", "General", "Configuration", OSTRAX_STATE_OK,
                                               OSTRAX_PERM_RW, OSTRAX_RULE_AT_MOST_ONE, 3),
                   Visibility::Always);
    if (m_config) {
        ostrax_init_switch_item(&m_config->items[0], "LOAD", "Load", false);
        ostrax_init_switch_item(&m_config->items[1], "SAVE", "Save", false);
        ostrax_init_switch_item(&m_config->items[2], "DEFAULT", "Default", false);
    }
}

// ---- callbacks (device thread) -------------------------------------------------------

ostrax_result SimulatorDevice::attachCallback(ostrax_device *device)
{
    SimulatorDevice *simulator = self(device);
    {
        // Building the records and clearing m_released under the lock keeps the ticker from seeing
        // a half-built list; the scope ends before enumerateCallback, which takes the same
        // non-recursive mutex.
        std::lock_guard lock(simulator->m_mutex);
        simulator->buildCommonProperties();
        simulator->buildProperties();
        simulator->m_released = false;
    }
    return enumerateCallback(device, nullptr, nullptr);
}

ostrax_result SimulatorDevice::enumerateCallback(ostrax_device *device, ostrax_client *, ostrax_property *request)
{
    SimulatorDevice *simulator = self(device);
    std::lock_guard lock(simulator->m_mutex);
    if (simulator->m_released)
        return OSTRAX_OK;
    for (const Owned &owned : simulator->m_properties) {
        if (simulator->isVisible(owned) && ostrax_property_match(owned.record, request))
            ostrax_define_property(device, owned.record, nullptr);
    }
    return OSTRAX_OK;
}

ostrax_result SimulatorDevice::changeCallback(ostrax_device *device, ostrax_client *, ostrax_property *request)
{
    SimulatorDevice *simulator = self(device);
    // A null request is ignored before locking.
    if (!request)
        return OSTRAX_OK;
    std::lock_guard lock(simulator->m_mutex);
    if (simulator->m_released)
        return OSTRAX_OK;
    for (const Owned &owned : simulator->m_properties) {
        ostrax_property *property = owned.record;
        // Records are matched by name among the visible ones only, so a WhileConnected property
        // sent while disconnected is ignored as if it did not exist.
        if (std::strcmp(property->name, request->name) != 0 || !simulator->isVisible(owned))
            continue;
        // A wrong type or a read-only property drops the request without a reply or change; only
        // the first record of that name is ever handled.
        if (property->type != request->type || property->perm == OSTRAX_PERM_RO)
            return OSTRAX_OK;
        if (property == simulator->m_connection)
            simulator->changeConnection(request);
        else if (property == simulator->m_port)
            simulator->changePort(request);
        else if (property == simulator->m_portList)
            simulator->changePorts(request);
        else if (property == simulator->m_config)
            simulator->changeConfig(request);
        else
            simulator->changeProperty(property, request);
        return OSTRAX_OK;
    }
    return OSTRAX_OK;
}

ostrax_result SimulatorDevice::detachCallback(ostrax_device *device)
{
    SimulatorDevice *simulator = self(device);
    std::lock_guard lock(simulator->m_mutex);
    for (const Owned &owned : simulator->m_properties)
        ostrax_release_property(owned.record);
    simulator->m_properties.clear();
    // The handlers test these pointers, so they are cleared along with the records they point to.
    simulator->m_connection = simulator->m_port = simulator->m_portList = simulator->m_config = nullptr;
    simulator->m_released = true;
    return OSTRAX_OK;
}

// ---- common properties ---------------------------------------------------------------

void SimulatorDevice::changeConnection(const ostrax_property *request)
{
    // CONNECTION is ONE_OF_MANY, so after the copy the CONNECTED item alone tells the wanted
    // state; asking for the current state only echoes the property back.
    ostrax_property_copy_values(m_connection, request, false);
    bool wanted = item(m_connection, "CONNECTED")->sw.value;
    if (wanted == m_connected) {
        update(m_connection);
        return;
    }
    if (wanted) {
        // The client sees BUSY first; m_connected is set before the hook and the definitions, so
        // the new records count as visible, and they are defined in the order they were added.
        m_connection->state = OSTRAX_STATE_BUSY;
        update(m_connection);
        m_connected = true;
        connected(true);
        for (const Owned &owned : m_properties) {
            if (owned.visibility == Visibility::WhileConnected)
                ostrax_define_property(&m_device, owned.record, nullptr);
        }
        m_connection->state = OSTRAX_STATE_OK;
        // With a port this gives for example "Connected on /dev/ttyUSB0"; without one just
        // "Connected".
        std::string text = std::string("Connected") + (m_port ? std::string(" on ") + textOf(&m_port->items[0]) : "");
        update(m_connection, text.c_str());
        return;
    }
    // Connected records are deleted in reverse order of definition, and the hook runs only after
    // they are gone.
    for (auto owned = m_properties.rbegin(); owned != m_properties.rend(); ++owned) {
        if (owned->visibility == Visibility::WhileConnected)
            ostrax_delete_property(&m_device, owned->record, nullptr);
    }
    m_connected = false;
    connected(false);
    m_connection->state = OSTRAX_STATE_OK;
    update(m_connection, "Disconnected");
}

void SimulatorDevice::changePort(const ostrax_property *request)
{
    ostrax_property_copy_values(m_port, request, false);
    m_port->state = OSTRAX_STATE_OK;
    update(m_port);
}

void SimulatorDevice::changePorts(const ostrax_property *request)
{
    const ostrax_item *chosen = switchedOn(request);
    clearSwitches(m_portList);
    m_portList->state = OSTRAX_STATE_OK;
    // REFRESH and names not in the list change no port; choosing "/dev/ttyACM0" copies that name
    // into DEVICE_PORT and updates it.
    if (chosen && std::strcmp(chosen->name, "REFRESH") != 0 && item(m_portList, chosen->name) && m_port) {
        ostrax_set_text_value(&m_port->items[0], "%s", chosen->name);
        m_port->state = OSTRAX_STATE_OK;
        update(m_port);
    }
    // The switches are always cleared, so the list acts as a row of buttons; only REFRESH gets a
    // message.
    update(m_portList, chosen && std::strcmp(chosen->name, "REFRESH") == 0 ? "Ports refreshed" : nullptr);
}

void SimulatorDevice::changeConfig(const ostrax_property *request)
{
    const ostrax_item *chosen = switchedOn(request);
    clearSwitches(m_config);
    m_config->state = OSTRAX_STATE_OK;
    const char *text = nullptr;
    if (chosen && std::strcmp(chosen->name, "SAVE") == 0) {
        // SAVE works even without a DEVICE_PORT record, then storing the empty string; LOAD and
        // DEFAULT need the record, and without it they call no hook and CONFIG is echoed with no
        // message.
        m_savedPort = textOf(m_port ? &m_port->items[0] : nullptr);
        saveConfig();
        text = "Configuration saved";
    } else if (chosen && std::strcmp(chosen->name, "LOAD") == 0 && m_port) {
        ostrax_set_text_value(&m_port->items[0], "%s", m_savedPort.c_str());
        loadConfig();
        update(m_port);
        text = "Configuration loaded";
    } else if (chosen && std::strcmp(chosen->name, "DEFAULT") == 0 && m_port) {
        ostrax_set_text_value(&m_port->items[0], "%s", kDefaultPort);
        defaultConfig();
        update(m_port);
        text = "Default configuration restored";
    }
    update(m_config, text);
}

} // namespace ostrax::simulators
