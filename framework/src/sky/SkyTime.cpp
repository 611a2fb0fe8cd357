#include "SkyTime.h"

#include <erfa.h>

namespace ostrax::sky {

namespace {
constexpr double kUnixEpochJd = 2440587.5;
}

bool instantFrom(const timespec *time, Instant &instant)
{
    timespec now{};
    if (!time) {
        clock_gettime(CLOCK_REALTIME, &now);
        time = &now;
    }
    if (time->tv_nsec < 0 || time->tv_nsec >= 1000000000L)
        return false;
    instant.second = static_cast<int64_t>(time->tv_sec);
    instant.fraction = static_cast<double>(time->tv_nsec) * 1e-9;
    return true;
}

bool utcAt(const Instant &instant, double &utc1, double &utc2)
{
    // Calendar date and time of day first, so eraDtf2d can stretch a leap-second day the
    // way eraUtctai expects; a plain day fraction would be off by up to a second there.
    int64_t days = instant.second / 86400;
    int64_t secondOfDay = instant.second % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    int year = 0, month = 0, day = 0;
    double dayFraction = 0;
    if (eraJd2cal(kUnixEpochJd, static_cast<double>(days), &year, &month, &day, &dayFraction) != 0)
        return false;
    const int hour = static_cast<int>(secondOfDay / 3600);
    const int minute = static_cast<int>(secondOfDay / 60 % 60);
    const double seconds = static_cast<double>(secondOfDay % 60) + instant.fraction;
    return eraDtf2d("UTC", year, month, day, hour, minute, seconds, &utc1, &utc2) >= 0;
}

bool scalesAt(const Instant &instant, Scales &scales)
{
    if (!utcAt(instant, scales.utc1, scales.utc2))
        return false;
    double tai1 = 0, tai2 = 0;
    if (eraUtctai(scales.utc1, scales.utc2, &tai1, &tai2) < 0)
        return false;
    if (eraTaitt(tai1, tai2, &scales.tt1, &scales.tt2) < 0)
        return false;
    return eraUtcut1(scales.utc1, scales.utc2, 0.0, &scales.ut11, &scales.ut12) >= 0;
}

} // namespace ostrax::sky
