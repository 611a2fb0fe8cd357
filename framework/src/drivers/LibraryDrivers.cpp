// Library driver registry: search, check, dlopen, load and remove.
#include "LibraryDrivers.h"

#include "Bus.h"
#include "DriverSearchPath.h"
#include "ElfCheck.h"
#include "Lifecycle.h"
#include "Locking.h"
#include "Log.h"
#include "Text.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <vector>

namespace ostrax::drivers {

namespace {

// Component label used on every log line from this file.
constexpr const char *kComponent = "Drivers";

// There is one record per driver name ever asked for. It is created on the first load and never
// deleted, so a pointer to its entry stays valid.
struct DriverRecord
{
    ostrax_driver_entry entry{}; // handed out; stable for the life of the process
    // Guarded by the registry mutex.
    bool busy = false;           // a load or remove runs
    void *handle = nullptr;      // from dlopen; never closed
    // Holds the devices the driver attached during load; removal detaches those still attached.
    std::vector<core::Bus::AttachedDevice> devices; // attached while load ran
};

struct Registry
{
    std::mutex mutex;
    // Keyed by driver name, so each name has at most one record.
    std::map<std::string, DriverRecord *> drivers; // guarded by mutex; records immortal
    bool hookInstalled = false;                    // guarded by mutex
};

Registry &registry()
{
    // Allocated and never deleted, so no destructor at exit frees records whose entries the
    // application may still hold.
    static Registry *instance = new Registry; // immortal: entries outlive everything
    return *instance;
}

void setLoaded(ostrax_driver_entry &entry, bool loaded)
{
    // A release store, so a thread reading loaded with acquire ordering also sees the writes made
    // before it, such as the descriptor and path.
    __atomic_store_n(&entry.loaded, loaded, __ATOMIC_RELEASE);
}

// Searches by address, so a pointer not handed out by this registry gives nullptr; the caller
// holds the mutex.
DriverRecord *recordOf(Registry &drivers, const ostrax_driver_entry *entry)
{
    for (const auto &named : drivers.drivers) {
        if (&named.second->entry == entry)
            return named.second;
    }
    return nullptr;
}

// Opens the library and checks its descriptor; OSTRAX_OK with the descriptor set.
ostrax_result openLibrary(const std::string &name, DriverRecord &record)
{
    std::optional<std::string> path = findDriverLibrary(name);
    if (!path) {
        core::logFormat(OSTRAX_LOG_INFO, kComponent, "%s: not found in the driver folders", name.c_str());
        return OSTRAX_NOT_FOUND;
    }
    std::string why;
    // The ELF check runs before dlopen, so a foreign file gets OSTRAX_UNSUPPORTED with a readable
    // reason and is never mapped.
    switch (checkElf(*path, why)) {
    case ElfVerdict::Loadable:
        break;
    case ElfVerdict::Foreign:
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s: %s", path->c_str(), why.c_str());
        return OSTRAX_UNSUPPORTED;
    case ElfVerdict::NotLibrary:
    case ElfVerdict::Unreadable:
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s: %s", path->c_str(), why.c_str());
        return OSTRAX_IO_ERROR;
    }
    // The found path is recorded in the entry before the remaining checks, which may still fail.
    core::copyField(record.entry.path, *path);
    // A handle from an earlier load is reused, because libraries are never closed; loading again
    // after a removal only asks the descriptor again.
    if (!record.handle) {
        void *handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *error = ::dlerror();
            core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s", error ? error : "dlopen failed");
            return OSTRAX_IO_ERROR;
        }
        record.handle = handle; // the record is ours alone while it is busy
    }
    ::dlerror();
    // dlerror was cleared just above. A missing symbol and a descriptor function returning null
    // both end in OSTRAX_IO_ERROR.
    auto describe = reinterpret_cast<ostrax_driver_descriptor_fn>(::dlsym(record.handle, OSTRAX_DRIVER_SYMBOL));
    const ostrax_driver_descriptor *descriptor = describe ? describe() : nullptr;
    if (!descriptor) {
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s: no driver descriptor (%s)", path->c_str(),
                        OSTRAX_DRIVER_SYMBOL);
        return OSTRAX_IO_ERROR;
    }
    // The high byte of bus_version must equal the framework's major version. For example, 0x0203
    // has major 2 and fits only when OSTRAX_VERSION_MAJOR is 2.
    if (descriptor->abi != OSTRAX_DRIVER_ABI || (descriptor->bus_version >> 8) != OSTRAX_VERSION_MAJOR) {
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s: driver ABI %u for bus %x, this framework has ABI %d for bus %x",
                        path->c_str(), descriptor->abi, descriptor->bus_version, OSTRAX_DRIVER_ABI, OSTRAX_VERSION);
        return OSTRAX_UNSUPPORTED;
    }
    // The descriptor must carry the exact name that was asked for and must have a load function;
    // unload may be absent.
    if (!descriptor->name || name != descriptor->name || !descriptor->load) {
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s: the descriptor names driver \"%s\"", path->c_str(),
                        descriptor->name ? descriptor->name : "");
        return OSTRAX_INVALID_ARGUMENT;
    }
    record.entry.descriptor = descriptor;
    return OSTRAX_OK;
}

// Detaches the devices in the list that are still attached under their names.
void detachLeftovers(const std::vector<core::Bus::AttachedDevice> &devices, const char *driver)
{
    core::Bus &bus = core::Bus::instance();
    for (const core::Bus::AttachedDevice &attached : devices) {
        // Each device is checked under the name it was attached with, so one the driver already
        // detached is skipped.
        if (!bus.isAttached(attached.device, attached.name))
            continue;
        core::logFormat(OSTRAX_LOG_DEBUG, kComponent, "%s: detaching %s, which the driver left attached", driver,
                        attached.name.c_str());
        bus.detachDevice(attached.device);
    }
}

// Installed around a driver's load so the devices it attaches are recorded.
class AttachRecording
{
public:
    // Points the bus's attachment recording at devices for this object's lifetime. The destructor
    // resets it to nullptr, even when the scope is left by an exception.
    explicit AttachRecording(std::vector<core::Bus::AttachedDevice> &devices)
    {
        core::Bus::recordAttachments(&devices);
    }
    ~AttachRecording() { core::Bus::recordAttachments(nullptr); }
};

} // namespace

ostrax_result loadDriver(const char *name, bool unique, ostrax_driver_entry **entry)
{
    if (!name || !isValidDriverName(name))
        return OSTRAX_INVALID_ARGUMENT;
    Registry &drivers = registry();
    DriverRecord *record;
    {
        core::Guard guard(drivers.mutex);
        // The shutdown hook is registered at most once, on the first load, so removeAllDrivers
        // runs at shutdown.
        if (!drivers.hookInstalled) {
            drivers.hookInstalled = true;
            core::addShutdownHook(removeAllDrivers);
        }
        auto found = drivers.drivers.find(name);
        if (found == drivers.drivers.end()) {
            record = new DriverRecord;
            core::copyField(record->entry.name, name);
            drivers.drivers.emplace(name, record);
        } else {
            record = found->second;
        }
        // An already loaded driver hands back its existing entry, and unique decides between
        // OSTRAX_ALREADY_EXISTS and OSTRAX_OK.
        if (record->entry.loaded) {
            if (entry)
                *entry = &record->entry;
            return unique ? OSTRAX_ALREADY_EXISTS : OSTRAX_OK;
        }
        // Another thread is loading or removing this driver, so the call is refused at once
        // instead of waiting.
        if (record->busy)
            return OSTRAX_NOT_READY;
        // busy makes this thread the record's only user while the mutex is released for the slow
        // part.
        record->busy = true;
    }
    // On every failure after this point, busy is cleared under the mutex, so a later call may try
    // again.
    auto done = [&](ostrax_result result) {
        core::Guard guard(drivers.mutex);
        record->busy = false;
        return result;
    };
    ostrax_result opened = openLibrary(name, *record);
    if (opened != OSTRAX_OK)
        return done(opened);

    std::vector<core::Bus::AttachedDevice> devices;
    ostrax_result loaded;
    {
        // Recording covers only the driver's load call; devices attached outside this scope are
        // not in the list.
        AttachRecording recording(devices);
        core::checkCallOut("driver load");
        loaded = record->entry.descriptor->load(&record->entry);
    }
    if (loaded != OSTRAX_OK) {
        // Half a driver helps nobody: take back what it attached before it failed.
        detachLeftovers(devices, name);
        core::logFormat(OSTRAX_LOG_ERROR, kComponent, "%s: load failed with %d", name, int(loaded));
        // "Already" from a driver's load must not read as "loaded" to the caller.
        return done(loaded == OSTRAX_ALREADY_EXISTS ? OSTRAX_FAILED : loaded);
    }
    {
        core::Guard guard(drivers.mutex);
        // Setting loaded and clearing busy happen in one locked step, so no caller sees a loaded
        // driver still marked busy.
        record->devices = std::move(devices);
        setLoaded(record->entry, true);
        record->busy = false;
    }
    core::logFormat(OSTRAX_LOG_INFO, kComponent, "%s loaded", name);
    if (entry)
        *entry = &record->entry;
    return OSTRAX_OK;
}

ostrax_result removeDriver(ostrax_driver_entry *entry)
{
    if (!entry)
        return OSTRAX_INVALID_ARGUMENT;
    Registry &drivers = registry();
    DriverRecord *record;
    {
        core::Guard guard(drivers.mutex);
        record = recordOf(drivers, entry);
        if (!record)
            return OSTRAX_INVALID_ARGUMENT;
        // Removing a driver that is not loaded succeeds and does nothing.
        if (!record->entry.loaded)
            return OSTRAX_OK;
        if (record->busy)
            return OSTRAX_NOT_READY;
        record->busy = true;
    }
    // name points into the never-freed entry, so it stays valid after the mutex is released.
    const char *name = record->entry.name;
    ostrax_result unloaded = OSTRAX_OK;
    // A driver without unload counts as having unloaded, and its recorded devices are still
    // detached below.
    if (record->entry.descriptor->unload) {
        core::checkCallOut("driver unload");
        unloaded = record->entry.descriptor->unload(&record->entry);
    }
    std::vector<core::Bus::AttachedDevice> devices;
    {
        core::Guard guard(drivers.mutex);
        record->busy = false;
        // A refusal clears busy and leaves the driver loaded, with its device list intact. The
        // lock is released before logging.
        if (unloaded != OSTRAX_OK) {
            guard.unlock();
            core::logFormat(OSTRAX_LOG_INFO, kComponent, "%s refused to unload (%d)", name, int(unloaded));
            return unloaded;
        }
        // The list is taken out and busy set again, so detaching runs without the lock while no
        // load or remove of this driver can start.
        devices.swap(record->devices);
        record->busy = true;
    }
    detachLeftovers(devices, name);
    {
        core::Guard guard(drivers.mutex);
        // loaded turns false only after the leftover devices are detached, so a new load cannot
        // begin while old devices remain.
        setLoaded(record->entry, false);
        record->busy = false;
    }
    core::logFormat(OSTRAX_LOG_INFO, kComponent, "%s unloaded", name);
    return OSTRAX_OK;
}

void removeAllDrivers()
{
    // Entries are gathered under the mutex and removed after it is released, because removeDriver
    // takes the mutex itself.
    std::vector<ostrax_driver_entry *> loaded;
    {
        Registry &drivers = registry();
        core::Guard guard(drivers.mutex);
        for (const auto &named : drivers.drivers) {
            if (named.second->entry.loaded)
                loaded.push_back(&named.second->entry);
        }
    }
    for (ostrax_driver_entry *entry : loaded) {
        // Any result other than OSTRAX_OK lands below, including OSTRAX_NOT_READY for a driver
        // that is busy.
        if (removeDriver(entry) == OSTRAX_OK)
            continue;
        // The bus is emptied next whatever the driver says, so its devices go anyway.
        Registry &drivers = registry();
        core::Guard guard(drivers.mutex);
        DriverRecord *record = recordOf(drivers, entry);
        // The recorded devices are dropped without detaching, and the entry is marked unloaded;
        // because the library stays open, a later load calls the driver's load again.
        record->devices.clear();
        setLoaded(*entry, false);
    }
}

} // namespace ostrax::drivers
