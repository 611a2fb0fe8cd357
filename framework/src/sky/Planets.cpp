// Sun, Moon, planets and Pluto: positions from libnova, the observer's parallax and the
// apparent place of date from ERFA.
//
// libnova's ln_get_<body>_equ_coords give geocentric places in the J2000 (FK5) frame with
// light time, not places of date: taken as apparent they would be off by the precession
// since 2000 (20 arcminutes by 2025). So each place becomes a vector at its Earth distance,
// the observer's geocentric position is taken off (which moves the Moon by up to a
// degree), and the topocentric direction goes through the same ICRS-to-apparent
// transformation as a star. ERFA has no Pluto, which is why libnova serves all ten bodies.
// libnova keeps the last result of each body and of the nutation in unguarded statics,
// so every call into it holds one lock; the chart makes ten such calls per refresh.
#include <ostrax/ostrax.h>

#include "SkyTime.h"
#include "StarContext.h"

#include <erfa.h>
#include <erfam.h>
#include <libnova/libnova.h>

#include <cmath>
#include <mutex>

using ostrax::sky::kNaN;

namespace {

constexpr double kKilometresPerAu = ERFA_DAU / 1000.0;

std::mutex g_libnova;

// Apparent geocentric place of date (degrees) and the distance in au, or false for a
// body the chart does not show (3 is the Earth).
bool geocentricPlace(int32_t body, double jde, ln_equ_posn &place, double &distance)
{
    switch (body) {
    case OSTRAX_MERCURY:
        ln_get_mercury_equ_coords(jde, &place);
        distance = ln_get_mercury_earth_dist(jde);
        return true;
    case OSTRAX_VENUS:
        ln_get_venus_equ_coords(jde, &place);
        distance = ln_get_venus_earth_dist(jde);
        return true;
    case OSTRAX_MARS:
        ln_get_mars_equ_coords(jde, &place);
        distance = ln_get_mars_earth_dist(jde);
        return true;
    case OSTRAX_JUPITER:
        ln_get_jupiter_equ_coords(jde, &place);
        distance = ln_get_jupiter_earth_dist(jde);
        return true;
    case OSTRAX_SATURN:
        ln_get_saturn_equ_coords(jde, &place);
        distance = ln_get_saturn_earth_dist(jde);
        return true;
    case OSTRAX_URANUS:
        ln_get_uranus_equ_coords(jde, &place);
        distance = ln_get_uranus_earth_dist(jde);
        return true;
    case OSTRAX_NEPTUNE:
        ln_get_neptune_equ_coords(jde, &place);
        distance = ln_get_neptune_earth_dist(jde);
        return true;
    case OSTRAX_PLUTO:
        ln_get_pluto_equ_coords(jde, &place);
        distance = ln_get_pluto_earth_dist(jde);
        return true;
    case OSTRAX_SUN:
        ln_get_solar_equ_coords(jde, &place);
        distance = ln_get_earth_solar_dist(jde);
        return true;
    case OSTRAX_MOON:
        ln_get_lunar_equ_coords(jde, &place);
        distance = ln_get_lunar_earth_dist(jde) / kKilometresPerAu;
        return true;
    default:
        return false;
    }
}

bool knownBody(int32_t body)
{
    return body >= OSTRAX_MERCURY && body <= OSTRAX_MOON && body != 3;
}

void store(double *out, double value)
{
    if (out)
        *out = value;
}

} // namespace

extern "C" {

OSTRAX_API ostrax_result ostrax_topo_planet(const struct timespec *time, int32_t body,
                                            double *j2000_ra, double *j2000_dec, double *ra,
                                            double *dec, double latitude, double longitude,
                                            double elevation)
{
    if (!knownBody(body))
        return OSTRAX_NOT_FOUND;
    ostrax::sky::Instant instant;
    ostrax::sky::Scales scales;
    ostrax::sky::StarContext *context = nullptr;
    if (std::isfinite(latitude) && std::isfinite(longitude) && std::isfinite(elevation)
        && ostrax::sky::instantFrom(time, instant) && ostrax::sky::scalesAt(instant, scales))
        context = ostrax::sky::starContext(instant, latitude, longitude, elevation);
    if (!context) {
        store(j2000_ra, kNaN);
        store(j2000_dec, kNaN);
        store(ra, kNaN);
        store(dec, kNaN);
        return OSTRAX_INVALID_ARGUMENT;
    }
    const double jde = scales.tt1 + scales.tt2; // libnova's theories run on TT
    ln_equ_posn geocentric{};
    double distance = 0;
    {
        std::lock_guard lock(g_libnova);
        geocentricPlace(body, jde, geocentric, distance);
    }
    double toBody[3];
    eraS2p(geocentric.ra * ERFA_DD2R, geocentric.dec * ERFA_DD2R, distance, toBody);

    // The observer's geocentric place in the GCRS (au), from the context's Earth rotation
    // angle and its celestial-to-intermediate matrix. The context is that of the whole
    // second; the observer moves less than half a kilometre within it.
    const double east = longitude * ERFA_DD2R;
    double terrestrial[2][3], cirs[3], observer[3];
    eraPvtob(east, latitude * ERFA_DD2R, elevation, 0.0, 0.0, 0.0, context->astrom.eral - east,
             terrestrial);
    eraSxp(1.0 / ERFA_DAU, terrestrial[0], cirs);
    eraTrxp(context->astrom.bpn, cirs, observer);
    double topocentric[3];
    eraPmp(toBody, observer, topocentric);

    // To the intermediate (CIRS) place. libnova's planets and Sun are astrometric: they
    // take aberration, light bending and precession-nutation like a star. Its Moon is
    // geocentric, where the Earth's orbital motion is no aberration: it only turns.
    double ra2000 = 0, dec2000 = 0, ri = 0, di = 0;
    if (body == OSTRAX_MOON) {
        double intermediate[3];
        eraRxp(context->astrom.bpn, topocentric, intermediate);
        eraC2s(intermediate, &ri, &di);
        // The J2000 place is what the star rule (no motion, no parallax) turns back into
        // the apparent place, as the chart does for a body chosen from its search.
        eraAticq(ri, di, &context->astrom, &ra2000, &dec2000);
    } else {
        eraC2s(topocentric, &ra2000, &dec2000);
        eraAtciq(ra2000, dec2000, 0.0, 0.0, 0.0, 0.0, &context->astrom, &ri, &di);
    }
    double apparentRa = kNaN, apparentDec = kNaN;
    ostrax::sky::apparentFromIntermediate(*context, ri, di, apparentRa, apparentDec);

    store(j2000_ra, eraAnp(ra2000) * ERFA_DR2D / 15.0);
    store(j2000_dec, dec2000 * ERFA_DR2D);
    store(ra, apparentRa);
    store(dec, apparentDec);
    return OSTRAX_OK;
}
}
