// The C edge: every extern "C" function runs its body through guarded(), so that no
// exception ever crosses into C callers; it becomes a result code and a log line.
#pragma once

#include "Log.h"

#include <ostrax/ostrax.h>

#include <cstring>
#include <exception>
#include <new>

namespace ostrax::capi {

// The number a C caller put into an enum argument. C allows any int there; reading it
// as the C++ enum first would already be undefined for values outside the enum, so
// it is read as bytes and range-checked before use.
template <class Enum> unsigned rawValue(const Enum &value)
{
    static_assert(sizeof(Enum) <= sizeof(unsigned));
    unsigned raw = 0;
    std::memcpy(&raw, &value, sizeof(Enum));
    return raw;
}

template <class T, class Body> T guardedValue(const char *function, T failed, Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        core::logFormat(OSTRAX_LOG_ERROR, "Framework", "%s: out of memory", function);
    } catch (const std::exception &error) {
        core::logFormat(OSTRAX_LOG_ERROR, "Framework", "%s: %s", function, error.what());
    } catch (...) {
        core::logFormat(OSTRAX_LOG_ERROR, "Framework", "%s failed", function);
    }
    return failed;
}

template <class Body> ostrax_result guarded(const char *function, Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        core::logFormat(OSTRAX_LOG_ERROR, "Framework", "%s: out of memory", function);
        return OSTRAX_NO_RESOURCES;
    } catch (const std::exception &error) {
        core::logFormat(OSTRAX_LOG_ERROR, "Framework", "%s: %s", function, error.what());
    } catch (...) {
        core::logFormat(OSTRAX_LOG_ERROR, "Framework", "%s failed", function);
    }
    return OSTRAX_FAILED;
}

} // namespace ostrax::capi
