// ostrax_test_server: another instance of our bus in a process of its own, for tests
// of one framework mirroring another. It runs libostrax's local server on a free
// loopback port with one in-process device, "Test Device", and prints
// "PORT <n>" on stdout once it listens. It stops when stdin closes.
//
//   ostrax_test_server [--token N]
//
// The device's properties echo every change they are asked for (state Ok), so a
// client sees its own request come back as an update:
//   GREETING (text, item TEXT), VALUE (number, item X), POWER (switch, ON/OFF),
//   DATA (BLOB, item FRAME).
#include <ostrax/ostrax.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kDevice = "Test Device";

std::mutex g_mutex; // the records below; callbacks run on the device's executor,
                    // requests may come from several connections
ostrax_property *g_greeting = nullptr;
ostrax_property *g_value = nullptr;
ostrax_property *g_power = nullptr;
ostrax_property *g_data = nullptr;

ostrax_result attachDevice(ostrax_device *device)
{
    std::lock_guard lock(g_mutex);
    g_greeting = ostrax_init_text_property(kDevice, "GREETING", "Main", "Greeting", OSTRAX_STATE_IDLE,
                                           OSTRAX_PERM_RW, 1);
    ostrax_init_text_item(&g_greeting->items[0], "TEXT", "Text", "%s", "hello");
    g_value = ostrax_init_number_property(kDevice, "VALUE", "Main", "Value", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 1);
    ostrax_init_number_item(&g_value->items[0], "X", "X", "%g", -1000, 1000, 0, 1);
    g_power = ostrax_init_switch_property(kDevice, "POWER", "Main", "Power", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW,
                                          OSTRAX_RULE_ONE_OF_MANY, 2);
    ostrax_init_switch_item(&g_power->items[0], "ON", "On", false);
    ostrax_init_switch_item(&g_power->items[1], "OFF", "Off", true);
    g_data = ostrax_init_blob_property(kDevice, "DATA", "Main", "Data", OSTRAX_STATE_IDLE, OSTRAX_PERM_RW, 1);
    ostrax_init_blob_item(&g_data->items[0], "FRAME", "Frame");
    for (ostrax_property *property : {g_greeting, g_value, g_power, g_data})
        ostrax_define_property(device, property, nullptr);
    return OSTRAX_OK;
}

ostrax_result enumerateProperties(ostrax_device *device, ostrax_client *, ostrax_property *request)
{
    std::lock_guard lock(g_mutex);
    for (ostrax_property *property : {g_greeting, g_value, g_power, g_data}) {
        if (property && ostrax_property_match(property, request))
            ostrax_define_property(device, property, nullptr);
    }
    return OSTRAX_OK;
}

ostrax_result changeProperty(ostrax_device *device, ostrax_client *, ostrax_property *request)
{
    std::lock_guard lock(g_mutex);
    for (ostrax_property *property : {g_greeting, g_value, g_power, g_data}) {
        if (!property || std::strcmp(property->name, request->name) != 0)
            continue;
        ostrax_property_copy_values(property, request, false);
        property->state = OSTRAX_STATE_OK;
        ostrax_update_property(device, property, nullptr);
    }
    return OSTRAX_OK;
}

ostrax_result detachDevice(ostrax_device *)
{
    return OSTRAX_OK;
}

void announcePort(int32_t clients)
{
    static bool announced = false;
    if (announced || clients != 0)
        return;
    announced = true;
    std::printf("PORT %" PRId32 "\n", ostrax_server_tcp_port);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t token = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) {
            token = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--token N]\n", argv[0]);
            return 2;
        }
    }
    if (ostrax_start() != OSTRAX_OK)
        return 1;
    ostrax_set_master_token(token);
    static ostrax_device device{};
    std::strcpy(device.name, kDevice);
    device.version = OSTRAX_VERSION;
    device.attach = attachDevice;
    device.enumerate_properties = enumerateProperties;
    device.change_property = changeProperty;
    device.detach = detachDevice;
    if (ostrax_attach_device(&device) != OSTRAX_OK)
        return 1;

    ostrax_server_tcp_port = -1; // any free port; the server writes back the one it bound
    ostrax_result served = OSTRAX_OK;
    std::thread server([&] { served = ostrax_server_start(announcePort); });
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ostrax_server_shutdown();
    server.join();
    return served == OSTRAX_OK ? 0 : 1;
}
