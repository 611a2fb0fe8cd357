// Instants for the sky calls: the caller's UTC time (or now) and the Julian dates of
// the time scales ERFA and libnova need.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>

namespace ostrax::sky {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A UTC instant as Unix time split into whole seconds and the fraction of the next.
struct Instant {
    int64_t second = 0;
    double fraction = 0.0; // [0, 1)
};

// The given time, or the real-time clock's now when time is null. False for a time whose
// nanoseconds lie outside [0, 1e9).
bool instantFrom(const timespec *time, Instant &instant);

// One instant as two-part Julian dates.
struct Scales {
    double utc1 = 0, utc2 = 0; // UTC in ERFA's quasi-JD form (leap-second days stretched)
    double ut11 = 0, ut12 = 0; // UT1, taken as UTC: no dut1 table is kept
    double tt1 = 0, tt2 = 0;   // Terrestrial Time
};

// False when ERFA cannot place the date (before -4799 or absurdly far ahead). Dates past
// ERFA's leap-second table count as valid: they only make its last offset "dubious".
bool scalesAt(const Instant &instant, Scales &scales);

// UTC as ERFA's quasi-JD only (cheaper than scalesAt when that is all a call needs).
bool utcAt(const Instant &instant, double &utc1, double &utc2);

} // namespace ostrax::sky
