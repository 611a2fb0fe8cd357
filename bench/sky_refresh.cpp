// sky_refresh: the cost of one sky-chart refresh on one core.
//
// A refresh moves every catalogue star below magnitude 8, the deep-sky objects the chart
// keeps and every Milky Way point to the observer's sky: ostrax_topo_star, then
// ostrax_eq2hor, with the time "now", as the chart does. The anchor is the same work with
// ERFA's one-call eraAtco13 per point (no cached context), measured in the same run.
// Goal: a refresh under 50 ms, so the chart's 5-second throttle never limits smoothness.
#include "MilkyWayOutline.h"

#include <ostrax/ostrax.h>

#include <erfa.h>
#include <erfam.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Builds one list of chart points, then times the refresh over it. main runs refreshCached once
// unmeasured and fifteen times measured, keeps the median, runs refreshUncached once, then times
// the bodies from OSTRAX_MERCURY to OSTRAX_MOON. It prints the per-point costs, their ratio and
// whether the median is under 50 ms. Both refreshes write into result vectors sized to the point
// list beforehand, one slot per point, and nothing reads those results afterwards.
struct Point {
    double ra, dec; // J2000 hours, degrees
    double pmRa, pmDec, parallax, rv;
};

struct Result {
    double ra, dec, alt, az;
};

// The observer's site for every call: latitude and longitude in degrees and elevation in metres,
// which eraAtco13 receives with the angles converted to radians.
constexpr double kLatitude = 48.14, kLongitude = 11.58, kElevation = 520.0;

// Fills the list in three runs: stars, then deep-sky objects, then Milky Way points. Each count is
// the growth of the list since the previous run, and each catalogue walk stops at a null table or
// at a record whose hip or id is zero.
std::vector<Point> chartPoints(size_t &stars, size_t &dsos, size_t &milkyWay)
{
    std::vector<Point> points;
    for (const ostrax_star_record *s = ostrax_get_star_data(); s && s->hip; ++s)
        if (s->vmag < 8.0f)
            points.push_back({s->ra, s->dec, s->pm_ra, s->pm_dec, s->parallax, s->rv});
    stars = points.size();
    for (const ostrax_dso_record *d = ostrax_get_dso_data(); d && d->id; ++d)
        if (d->vmag < 8.0f)
            points.push_back({d->ra, d->dec, 0, 0, 0, 0});
    dsos = points.size() - stars;
    for (const auto &pair : skychart::MILKYWAY) {
        // A 0/0 pair ends the outline; a 255/255 pair is read but adds no point.
        if (pair[0] == 0.0f && pair[1] == 0.0f)
            break;
        if (pair[0] != 255.0f || pair[1] != 255.0f)
            points.push_back({pair[0], pair[1], 0, 0, 0, 0});
    }
    milkyWay = points.size() - stars - dsos;
    return points;
}

double milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double refreshCached(const std::vector<Point> &points, std::vector<Result> &out)
{
    const auto start = std::chrono::steady_clock::now();
    // Each result starts as the J2000 place and is overwritten in place by ostrax_topo_star before
    // ostrax_eq2hor reads it.
    for (size_t i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        Result &r = out[i];
        r.ra = p.ra;
        r.dec = p.dec;
        ostrax_topo_star(nullptr, &r.ra, &r.dec, kLatitude, kLongitude, kElevation, p.pmRa,
                         p.pmDec, p.parallax, p.rv);
        ostrax_eq2hor(nullptr, kLatitude, kLongitude, kElevation, r.ra, r.dec, &r.alt, &r.az);
    }
    return milliseconds(start);
}

double refreshUncached(const std::vector<Point> &points, std::vector<Result> &out)
{
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < points.size(); ++i) {
        const Point &p = points[i];
        timespec now{};
        // The clock is read and converted to a UTC date for every point, so each point carries
        // that conversion as well as eraAtco13.
        clock_gettime(CLOCK_REALTIME, &now);
        tm civil{};
        gmtime_r(&now.tv_sec, &civil);
        double utc1, utc2;
        eraDtf2d("UTC", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday, civil.tm_hour,
                 civil.tm_min, civil.tm_sec + now.tv_nsec * 1e-9, &utc1, &utc2);
        const double dc = p.dec * ERFA_DD2R;
        const double cosDec = std::cos(dc);
        double aob, zob, hob, dob, rob, eo;
        // Proper motion in RA is converted to radians and divided by cos(dec), and is zero near a
        // pole where cos(dec) is at most 1e-12; parallax goes from milliarcseconds to arcseconds.
        eraAtco13(p.ra * 15 * ERFA_DD2R, dc, cosDec > 1e-12 ? p.pmRa * ERFA_DMAS2R / cosDec : 0,
                  p.pmDec * ERFA_DMAS2R, p.parallax / 1000, p.rv, utc1, utc2, 0.0,
                  kLongitude * ERFA_DD2R, kLatitude * ERFA_DD2R, kElevation, 0, 0, 0, 0, 0, 0,
                  &aob, &zob, &hob, &dob, &rob, &eo);
        // rob minus eo gives the equinox-based RA, which eraAnp keeps in 0..2π before it becomes
        // hours; altitude is 90° minus the zenith distance, so a zob of 0.5 rad gives 61.35°.
        out[i] = {eraAnp(rob - eo) * ERFA_DR2D / 15, dob * ERFA_DR2D, 90 - zob * ERFA_DR2D,
                  aob * ERFA_DR2D};
    }
    return milliseconds(start);
}

} // namespace

int main()
{
    size_t stars = 0, dsos = 0, milkyWay = 0;
    const std::vector<Point> points = chartPoints(stars, dsos, milkyWay);
    std::vector<Result> cached(points.size()), uncached(points.size());
    std::printf("sky_refresh: %zu points (%zu stars below 8 mag, %zu deep-sky objects, %zu "
                "Milky Way points)\n", points.size(), stars, dsos, milkyWay);

    refreshCached(points, cached); // warm-up: catalogue pages, first contexts
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i)
        runs.push_back(refreshCached(points, cached));
    std::sort(runs.begin(), runs.end());
    // Of the 15 sorted runs this is the middle one, index 7.
    const double cachedMs = runs[runs.size() / 2];
    const double uncachedMs = refreshUncached(points, uncached);

    const auto bodyStart = std::chrono::steady_clock::now();
    for (int body = OSTRAX_MERCURY; body <= OSTRAX_MOON; ++body) {
        double j2000Ra, j2000Dec, ra, dec, alt, az;
        if (ostrax_topo_planet(nullptr, body, &j2000Ra, &j2000Dec, &ra, &dec, kLatitude,
                               kLongitude, kElevation) == OSTRAX_OK)
            ostrax_eq2hor(nullptr, kLatitude, kLongitude, kElevation, ra, dec, &alt, &az);
    }
    const double bodiesMs = milliseconds(bodyStart);

    std::printf("sky_refresh: cached refresh %.1f ms (median of %zu; %.2f us per point)\n",
                cachedMs, runs.size(), cachedMs * 1000 / double(points.size()));
    std::printf("sky_refresh: uncached eraAtco13 %.1f ms (%.2f us per point)\n", uncachedMs,
                uncachedMs * 1000 / double(points.size()));
    std::printf("sky_refresh: ratio uncached / cached = %.0f\n", uncachedMs / cachedMs);
    std::printf("sky_refresh: ten solar-system bodies %.1f ms\n", bodiesMs);
    std::printf("sky_refresh: goal < 50 ms per refresh: %s\n", cachedMs < 50 ? "met" : "MISSED");
    return 0;
}
