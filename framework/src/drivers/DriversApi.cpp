// The C entry points of the driver family.
#include "Guarded.h"
#include "DriverSearchPath.h"
#include "LibraryDrivers.h"
#include "SubprocessTable.h"

#include <cstring>

using namespace ostrax;

extern "C" {

// Each entry point hands its work to capi::guarded, labelled with its own function name, and
// returns whatever that gives back.
OSTRAX_API ostrax_result ostrax_load_driver(const char *name, bool unique, ostrax_driver_entry **entry)
{
    return capi::guarded("ostrax_load_driver", [&] { return drivers::loadDriver(name, unique, entry); });
}

OSTRAX_API ostrax_result ostrax_remove_driver(ostrax_driver_entry *entry)
{
    return capi::guarded("ostrax_remove_driver", [&] { return drivers::removeDriver(entry); });
}

OSTRAX_API ostrax_result ostrax_find_driver_library(const char *name, char *path, size_t size)
{
    return capi::guarded("ostrax_find_driver_library", [&] {
        // The name is checked here as well, so an invalid name gives OSTRAX_INVALID_ARGUMENT
        // instead of the OSTRAX_NOT_FOUND that findDriverLibrary's empty result would map to.
        if (!name || !path || size == 0 || !drivers::isValidDriverName(name))
            return OSTRAX_INVALID_ARGUMENT;
        std::optional<std::string> found = drivers::findDriverLibrary(name);
        if (!found)
            return OSTRAX_NOT_FOUND;
        // The path and its terminator must both fit, so a 20-character path needs a size of 21 or
        // more. A buffer that is too small is left untouched.
        if (found->size() >= size)
            return OSTRAX_INVALID_ARGUMENT;
        // size() + 1 bytes are copied, so the terminating NUL comes along.
        std::memcpy(path, found->c_str(), found->size() + 1);
        return OSTRAX_OK;
    });
}

OSTRAX_API ostrax_result ostrax_start_subprocess(const char *path, ostrax_subprocess_entry **entry)
{
    return capi::guarded("ostrax_start_subprocess", [&] { return drivers::startSubprocess(path, entry); });
}

OSTRAX_API ostrax_result ostrax_kill_subprocess(ostrax_subprocess_entry *entry)
{
    return capi::guarded("ostrax_kill_subprocess", [&] { return drivers::killSubprocess(entry); });
}
}
