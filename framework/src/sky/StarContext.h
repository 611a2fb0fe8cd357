// The star-independent part of ERFA's ICRS-to-observed transformation, one per thread.
#pragma once

#include "SkyTime.h"

#include <erfa.h>

namespace ostrax::sky {

struct StarContext {
    bool valid = false;
    double latitude = 0, longitude = 0, elevation = 0;
    int64_t second = 0;
    eraASTROM astrom{};
    double equationOfOrigins = 0; // ERA - GST: CIO-based right ascension minus equinox-based
};

// This thread's context for the place (degrees, metres) at the start of the instant's
// second, rebuilt only when the place or the second changes; within a second the context
// moves by microarcseconds. Null when ERFA cannot place the date. Refraction is off.
StarContext *starContext(const Instant &instant, double latitude, double longitude,
                         double elevation);

// The apparent topocentric place of date (right ascension in hours from the equinox,
// declination in degrees) of an ICRS place in radians with ERFA's motions: dRA/dt and
// dDec/dt in radians per year, parallax in arcseconds, radial velocity in km/s.
void apparentPlace(StarContext &context, double rc, double dc, double pr, double pd,
                   double parallax, double rv, double &ra, double &dec);

// The same from a CIRS place (radians): what is left once aberration, light bending and
// precession-nutation have been applied.
void apparentFromIntermediate(StarContext &context, double ri, double di, double &ra,
                              double &dec);

} // namespace ostrax::sky
