// Apparent topocentric places of stars (ERFA), sidereal time and horizontal coordinates.
//
// The chart recomputes some 50,000 points per refresh from its main thread and a
// background queue at once. Everything that does not depend on the star (precession,
// nutation, the Earth's position and velocity, the observer's place, the Earth rotation
// angle) is eraApco13's star-independent context, which costs over a hundred times a star's
// own transformation. Each thread keeps the last one it built, keyed on the place and
// the whole second of the time; within a second the context changes by microarcseconds.
// Sidereal time is cached the same way and advanced at the sidereal rate within the
// second, because the Earth turns 15 arcseconds in one.
#include <ostrax/ostrax.h>

#include "SkyTime.h"
#include "StarContext.h"

#include <erfa.h>
#include <erfam.h>

#include <cmath>
#include <initializer_list>

using ostrax::sky::Instant;
using ostrax::sky::kNaN;
using ostrax::sky::StarContext;

namespace {

constexpr double kMasToRadians = ERFA_DAS2R / 1000.0;
constexpr double kHoursToRadians = ERFA_D2PI / 24.0;
constexpr double kRadiansToHours = 24.0 / ERFA_D2PI;
// Sidereal radians per SI second of UT1.
constexpr double kSiderealRate = ERFA_D2PI * 1.00273781191135448 / 86400.0;

bool allFinite(std::initializer_list<double> values)
{
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

} // namespace

namespace ostrax::sky {

namespace {
thread_local StarContext t_starContext;
}

StarContext *starContext(const Instant &instant, double latitude, double longitude,
                         double elevation)
{
    StarContext &c = t_starContext;
    if (c.valid && c.second == instant.second && c.latitude == latitude
        && c.longitude == longitude && c.elevation == elevation)
        return &c;
    c.valid = false;
    double utc1 = 0, utc2 = 0;
    if (!utcAt(Instant{instant.second, 0.0}, utc1, utc2))
        return nullptr;
    // dut1 0, no polar motion; pressure 0 switches refraction off, as the chart wants
    // geometric altitudes.
    const int status = eraApco13(utc1, utc2, 0.0, longitude * ERFA_DD2R, latitude * ERFA_DD2R,
                                 elevation, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, &c.astrom,
                                 &c.equationOfOrigins);
    if (status < 0) // +1 only says the leap-second table may be out of date
        return nullptr;
    c.latitude = latitude;
    c.longitude = longitude;
    c.elevation = elevation;
    c.second = instant.second;
    c.valid = true;
    return &c;
}

void apparentPlace(StarContext &context, double rc, double dc, double pr, double pd,
                   double parallax, double rv, double &ra, double &dec)
{
    double ri = 0, di = 0;
    eraAtciq(rc, dc, pr, pd, parallax, rv, &context.astrom, &ri, &di);
    apparentFromIntermediate(context, ri, di, ra, dec);
}

void apparentFromIntermediate(StarContext &context, double ri, double di, double &ra,
                              double &dec)
{
    double aob = 0, zob = 0, hob = 0, dob = 0, rob = 0;
    eraAtioq(ri, di, &context.astrom, &aob, &zob, &hob, &dob, &rob);
    // rob is reckoned from the CIO; sidereal time and the chart reckon from the equinox.
    double hours = eraAnp(rob - context.equationOfOrigins) * kRadiansToHours;
    if (hours >= 24.0)
        hours -= 24.0;
    ra = hours;
    dec = dob * ERFA_DR2D;
}

} // namespace ostrax::sky

namespace {

struct SiderealCache {
    bool valid = false;
    int64_t second = 0;
    double gast = 0; // Greenwich apparent sidereal time at the start of the second, radians
};

thread_local SiderealCache t_sidereal;

// Greenwich apparent sidereal time in radians (not normalised), or NaN.
double greenwichSidereal(const Instant &instant)
{
    SiderealCache &c = t_sidereal;
    if (!c.valid || c.second != instant.second) {
        c.valid = false;
        ostrax::sky::Scales s;
        if (!ostrax::sky::scalesAt(Instant{instant.second, 0.0}, s))
            return kNaN;
        c.gast = eraGst06a(s.ut11, s.ut12, s.tt1, s.tt2);
        c.second = instant.second;
        c.valid = true;
    }
    return c.gast + instant.fraction * kSiderealRate;
}

} // namespace

extern "C" {

OSTRAX_API void ostrax_topo_star(const struct timespec *time, double *ra, double *dec,
                                 double latitude, double longitude, double elevation,
                                 double pm_ra, double pm_dec, double parallax, double rv)
{
    if (!ra || !dec)
        return;
    Instant instant;
    StarContext *c = nullptr;
    if (allFinite({*ra, *dec, latitude, longitude, elevation, pm_ra, pm_dec, parallax, rv})
        && ostrax::sky::instantFrom(time, instant))
        c = ostrax::sky::starContext(instant, latitude, longitude, elevation);
    if (!c) {
        *ra = *dec = kNaN;
        return;
    }
    const double rc = *ra * kHoursToRadians;
    const double dc = *dec * ERFA_DD2R;
    // The catalogue's proper motion in right ascension is mu_alpha * cos(dec); ERFA wants
    // dRA/dt. At the poles the right ascension rate is undefined: leave it out there.
    const double cosDec = std::cos(dc);
    const double pr = std::fabs(cosDec) > 1e-12 ? pm_ra * kMasToRadians / cosDec : 0.0;
    const double pd = pm_dec * kMasToRadians;
    ostrax::sky::apparentPlace(*c, rc, dc, pr, pd, parallax / 1000.0, rv, *ra, *dec);
}

OSTRAX_API void ostrax_eq2hor(const struct timespec *time, double latitude, double longitude,
                              double elevation, double ra, double dec, double *alt, double *az)
{
    double gast = kNaN;
    Instant instant;
    if (allFinite({latitude, longitude, elevation, ra, dec}) && ostrax::sky::instantFrom(time, instant))
        gast = greenwichSidereal(instant);
    double a = kNaN, z = kNaN;
    if (std::isfinite(gast)) {
        const double hourAngle = gast + longitude * ERFA_DD2R - ra * kHoursToRadians;
        eraHd2ae(hourAngle, dec * ERFA_DD2R, latitude * ERFA_DD2R, &z, &a);
        a *= ERFA_DR2D;
        z *= ERFA_DR2D; // from north through east
        if (z >= 360.0) // eraHd2ae turns -1e-17 into 2pi
            z -= 360.0;
    }
    if (alt)
        *alt = a;
    if (az)
        *az = z;
}

OSTRAX_API double ostrax_lst(const struct timespec *time, double longitude)
{
    Instant instant;
    if (!std::isfinite(longitude) || !ostrax::sky::instantFrom(time, instant))
        return kNaN;
    const double gast = greenwichSidereal(instant);
    if (!std::isfinite(gast))
        return kNaN;
    double hours = eraAnp(gast + longitude * ERFA_DD2R) * kRadiansToHours;
    if (hours >= 24.0) // eraAnp's 2pi - epsilon can round up to 24 hours
        hours -= 24.0;
    return hours;
}
}
