// SimulatorDevice: the base of our simulator drivers' devices. It speaks only the C
// interface of libostrax, as any library driver does, and carries what every
// simulated device shares: INFO, CONNECTION (properties that exist only while
// connected are defined on connect and deleted on disconnect) and, for devices with a
// port, DEVICE_PORT, DEVICE_PORTS and CONFIG.
//
// DESIGN, threads
// - The framework calls the device's callbacks on the device's own thread; a ticker
//   thread of ours moves simulated time forward (slews, exposures, guiding frames)
//   every 100 ms.
// - One mutex, m_mutex, guards every record and all simulated state. It is held while
//   we call ostrax_define/update/delete_property, which read our records on the
//   calling thread and only queue: the framework never calls back into us from
//   inside those calls, so holding it there cannot deadlock.
// - detach() stops the ticker before the device is detached, so no tick can touch
//   a record after the framework's detach callback released it.
#pragma once

#include <ostrax/ostrax.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrax::simulators {

using Clock = std::chrono::steady_clock;

class SimulatorDevice
{
public:
    enum class Ports { None, Serial };

    SimulatorDevice(const char *name, Ports ports);
    virtual ~SimulatorDevice();
    SimulatorDevice(const SimulatorDevice &) = delete;
    SimulatorDevice &operator=(const SimulatorDevice &) = delete;

    // Starts the ticker and attaches the device (its attach callback follows on the
    // device's thread).
    ostrax_result attach();
    // Stops the ticker and detaches the device; returns when the framework has run
    // the detach callback.
    ostrax_result detach();

protected:
    // m_mutex is held in every method below.

    // Makes the device's own records with add(); called once, in the attach callback.
    virtual void buildProperties() = 0;
    // A client asks for a change of one of the device's own properties (those added
    // by the subclass). request is valid during the call only.
    virtual void changeProperty(ostrax_property *property, const ostrax_property *request) = 0;
    // Simulated time moves on; now is the ticker's clock.
    virtual void tick(Clock::time_point now) { (void)now; }
    // Just before the connected properties are defined, and after they were deleted.
    virtual void connected(bool on) { (void)on; }
    // CONFIG: remember, restore or reset the device's own settings (the port is the
    // base's).
    virtual void saveConfig() {}
    virtual void loadConfig() {}
    virtual void defaultConfig() {}

    enum class Visibility { Always, WhileConnected };
    // Takes ownership of a record made by ostrax_init_*_property; NULL is ignored
    // (and leaves the device without that property).
    ostrax_property *add(ostrax_property *property, Visibility visibility);

    void update(ostrax_property *property, const char *message = nullptr);
    void message(const char *text);
    bool isConnected() const { return m_connected; }
    const char *name() const { return m_device.name; }

    static ostrax_item *item(ostrax_property *property, const char *name);
    static const ostrax_item *requestedItem(const ostrax_property *request, const char *name);
    // The number asked for, or fallback when the request does not name the item.
    static double requestedNumber(const ostrax_property *request, const char *name, double fallback);
    // The switch that the request turns on, in the property's item order; NULL if none.
    static const ostrax_item *switchedOn(const ostrax_property *request);
    // A switch property with every item off.
    static void clearSwitches(ostrax_property *property);

    std::mutex m_mutex;

private:
    struct Owned
    {
        ostrax_property *record;
        Visibility visibility;
    };

    static ostrax_result attachCallback(ostrax_device *device);
    static ostrax_result enumerateCallback(ostrax_device *device, ostrax_client *client, ostrax_property *request);
    static ostrax_result changeCallback(ostrax_device *device, ostrax_client *client, ostrax_property *request);
    static ostrax_result detachCallback(ostrax_device *device);

    void buildCommonProperties();
    bool isVisible(const Owned &owned) const;
    void changeConnection(const ostrax_property *request);
    void changePort(const ostrax_property *request);
    void changePorts(const ostrax_property *request);
    void changeConfig(const ostrax_property *request);
    void runTicker();

    ostrax_device m_device{};
    const Ports m_ports;
    // Guarded by m_mutex.
    std::vector<Owned> m_properties; // in definition order
    ostrax_property *m_connection = nullptr;
    ostrax_property *m_port = nullptr;
    ostrax_property *m_portList = nullptr;
    ostrax_property *m_config = nullptr;
    bool m_connected = false;
    bool m_released = false; // the records are gone (detached, or never built)
    std::string m_savedPort;

    std::thread m_ticker;
    std::condition_variable m_tickerWake;
    bool m_tickerStop = false; // guarded by m_mutex
};

// The load and unload of a driver with one device of type T. A plain pointer on
// purpose: a device still loaded when the process exits is never destroyed, so no
// thread of it is joined (or terminated) during exit.
template <class T> class DriverSlot
{
public:
    ostrax_result load()
    {
        if (m_device)
            return OSTRAX_ALREADY_EXISTS;
        m_device = new T();
        ostrax_result result = m_device->attach();
        if (result != OSTRAX_OK) {
            delete m_device;
            m_device = nullptr;
        }
        return result;
    }
    ostrax_result unload()
    {
        if (!m_device)
            return OSTRAX_OK;
        m_device->detach();
        delete m_device;
        m_device = nullptr;
        return OSTRAX_OK;
    }

private:
    T *m_device = nullptr;
};

// The load and unload entries of a driver library with one device of type T, for its
// descriptor.
template <class T> struct DriverEntries
{
    static ostrax_result load(ostrax_driver_entry *) { return slot.load(); }
    static ostrax_result unload(ostrax_driver_entry *) { return slot.unload(); }

    static inline DriverSlot<T> slot;
};

} // namespace ostrax::simulators
