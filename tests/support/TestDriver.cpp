// TestDriver.cpp: a library driver for the tests of the driver loader. drivers.cmake
// builds it in variants that each break one rule (ABI, name, failing load, missing
// descriptor); the plain one attaches two devices and on unload detaches only the
// first, so the loader has to detach the other.
#include <ostrax/ostrax.h>

#include <atomic>
#include <cstring>

#ifndef TEST_DRIVER_DESCRIPTOR_NAME
#define TEST_DRIVER_DESCRIPTOR_NAME TEST_DRIVER_NAME
#endif
#ifndef TEST_DRIVER_ABI
#define TEST_DRIVER_ABI OSTRAX_DRIVER_ABI
#endif
#ifndef TEST_DRIVER_BUS_VERSION
#define TEST_DRIVER_BUS_VERSION OSTRAX_VERSION
#endif

namespace {

std::atomic<int> g_loads{0};
std::atomic<bool> g_refuseUnload{false};

// One device with one read-only number, COUNT: how many times load has run in this
// process (the library is never closed, so the count survives a remove).
struct CountingDevice
{
    ostrax_device device;
    ostrax_property *loads;
};

CountingDevice g_kept;
[[maybe_unused]] CountingDevice g_leftover;

ostrax_result attachDevice(ostrax_device *device)
{
    auto *self = static_cast<CountingDevice *>(device->private_data);
    self->loads = ostrax_init_number_property(device->name, "LOADS", "Main", "Loads", OSTRAX_STATE_OK, OSTRAX_PERM_RO, 1);
    if (!self->loads)
        return OSTRAX_NO_RESOURCES;
    ostrax_init_number_item(&self->loads->items[0], "COUNT", "Count", "%.0f", 0, 1e9, 1, g_loads.load());
    ostrax_define_property(device, self->loads, nullptr);
    return OSTRAX_OK;
}

ostrax_result enumerateProperties(ostrax_device *device, ostrax_client *, ostrax_property *request)
{
    auto *self = static_cast<CountingDevice *>(device->private_data);
    if (self->loads && ostrax_property_match(self->loads, request))
        ostrax_define_property(device, self->loads, nullptr);
    return OSTRAX_OK;
}

ostrax_result detachDevice(ostrax_device *device)
{
    auto *self = static_cast<CountingDevice *>(device->private_data);
    ostrax_release_property(self->loads);
    self->loads = nullptr;
    return OSTRAX_OK;
}

ostrax_result attach(CountingDevice &self, const char *suffix)
{
    std::memset(static_cast<void *>(&self.device), 0, sizeof self.device);
    self.loads = nullptr;
    std::strncpy(self.device.name, TEST_DRIVER_DEVICE, OSTRAX_NAME_SIZE - 16);
    std::strcat(self.device.name, suffix);
    self.device.version = OSTRAX_VERSION;
    self.device.private_data = &self;
    self.device.attach = attachDevice;
    self.device.enumerate_properties = enumerateProperties;
    self.device.detach = detachDevice;
    return ostrax_attach_device(&self.device);
}

ostrax_result load(ostrax_driver_entry *)
{
    ++g_loads;
    ostrax_result result = attach(g_kept, " Device");
#ifdef TEST_DRIVER_FAIL_LOAD
    // Fails after attaching a device: the loader must take that device back.
    return result == OSTRAX_OK ? OSTRAX_NOT_READY : result;
#else
    if (result == OSTRAX_OK)
        result = attach(g_leftover, " Leftover");
    return result;
#endif
}

ostrax_result unload(ostrax_driver_entry *)
{
    if (g_refuseUnload)
        return OSTRAX_ACCESS_DENIED;
    return ostrax_detach_device(&g_kept.device);
}

const ostrax_driver_descriptor g_descriptor = {
    TEST_DRIVER_ABI, TEST_DRIVER_BUS_VERSION, TEST_DRIVER_DESCRIPTOR_NAME, "Test driver", "1.0", load, unload,
};

} // namespace

extern "C" {

#ifndef TEST_DRIVER_NO_SYMBOL
OSTRAX_API const ostrax_driver_descriptor *ostrax_driver_descriptor_v1(void)
{
    return &g_descriptor;
}
#else
OSTRAX_API const ostrax_driver_descriptor *some_other_symbol(void)
{
    return &g_descriptor;
}
#endif

// For the tests, found with dlopen(RTLD_NOLOAD) and dlsym: make unload refuse.
OSTRAX_API void ostrax_test_driver_refuse_unload(bool refuse)
{
    g_refuseUnload = refuse;
}
}
