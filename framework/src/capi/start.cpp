// Start, shutdown, USB events and the master token.
#include "Guarded.h"
#include "Lifecycle.h"
#include "Log.h"
#include "Token.h"

using namespace ostrax;

extern "C" {

OSTRAX_API ostrax_result ostrax_start(void)
{
    return capi::guarded("ostrax_start", [] { return core::start(); });
}

OSTRAX_API void ostrax_shutdown(void)
{
    capi::guarded("ostrax_shutdown", [] {
        core::shutdown();
        return OSTRAX_OK;
    });
}

// Hot-plug events are not watched yet: devices are found when a driver connects.
OSTRAX_API ostrax_result ostrax_start_usb_event_handler(void)
{
    core::logLine(OSTRAX_LOG_INFO, "USB event handling", "not available");
    return OSTRAX_OK;
}

OSTRAX_API uint64_t ostrax_get_master_token(void)
{
    return core::masterToken();
}

OSTRAX_API void ostrax_set_master_token(uint64_t token)
{
    capi::guarded("ostrax_set_master_token", [&] {
        core::setMasterToken(token);
        return OSTRAX_OK;
    });
}
}
