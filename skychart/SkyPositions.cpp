/*
 * Computes where the chart objects stand for an observer and writes the results back into them.
 * computePositions walks each list (stars, deep-sky objects, solar-system bodies, and the
 * milky-way polylines flattened) and fills a Positions in the same order. installPositions pairs
 * results with entries by index. UpdateThrottle gates recomputations and hourAngle wraps a time
 * difference into one day.
 */
#include "SkyPositions.h"

#include <cmath>

namespace skychart {

bool ObserverPlace::isFinite() const
{
    return std::isfinite(latitude) && std::isfinite(longitude) && std::isfinite(elevation);
}

Positions computePositions(const ChartObjects &objects, const ObserverPlace &place, const MapEntryPtr &selection,
                           const MapEntry *selectionCopy, bool isPlanet)
{
    const double lat = place.latitude, lon = place.longitude, elev = place.elevation;
    Positions positions;
    positions.place = place;
    positions.stars.reserve(objects.stars.size());
    for (const MapEntryPtr &star : objects.stars)
        positions.stars.push_back(star->starPlace(lat, lon, elev));
    positions.dsos.reserve(objects.dsos.size());
    for (const MapEntryPtr &dso : objects.dsos)
        positions.dsos.push_back(dso->starPlace(lat, lon, elev));
    positions.solarsys.reserve(objects.solarsys.size());
    for (const MapEntryPtr &body : objects.solarsys)
        positions.solarsys.push_back(body->planetPlace(lat, lon, elev));
    // Points are appended polyline by polyline; installPositions walks the polylines in this same
    // order to match them back.
    for (const Polyline &polyline : objects.milkyway) {
        for (const MapEntryPtr &point : polyline)
            positions.milkyway.push_back(point->starPlace(lat, lon, elev));
    }
    // Both are needed: the copy is read here, while the shared entry is only stored for
    // installPositions. A non-planet keeps the copy's J2000 coordinates and gets only its place
    // recomputed.
    if (selection && selectionCopy) {
        positions.selection = selection;
        positions.selectionPlace = isPlanet ? selectionCopy->planetPlace(lat, lon, elev)
                                            : MapEntry::PlanetPlace{selectionCopy->j2kRA, selectionCopy->j2kDec,
                                                                    selectionCopy->starPlace(lat, lon, elev)};
    }
    return positions;
}

void installPositions(const Positions &positions, const ChartObjects &objects)
{
    // An index pairs a result with its entry only while the lengths agree; on a mismatch the whole
    // list is skipped.
    if (positions.stars.size() == objects.stars.size()) {
        for (size_t i = 0; i < objects.stars.size(); ++i)
            objects.stars[i]->setPlace(positions.stars[i]);
    }
    if (positions.dsos.size() == objects.dsos.size()) {
        for (size_t i = 0; i < objects.dsos.size(); ++i)
            objects.dsos[i]->setPlace(positions.dsos[i]);
    }
    if (positions.solarsys.size() == objects.solarsys.size()) {
        for (size_t i = 0; i < objects.solarsys.size(); ++i) {
            MapEntry &body = *objects.solarsys[i];
            // planetPlace yields fresh J2000 coordinates for a body, so they are written along
            // with the place.
            body.j2kRA = positions.solarsys[i].j2kRA;
            body.j2kDec = positions.solarsys[i].j2kDec;
            body.setPlace(positions.solarsys[i].place);
        }
    }
    // For example, polylines of 3 and 4 points need exactly 7 milky-way results.
    size_t n = 0;
    for (const Polyline &polyline : objects.milkyway)
        n += polyline.size();
    if (n == positions.milkyway.size()) {
        size_t i = 0;
        for (const Polyline &polyline : objects.milkyway) {
            for (const MapEntryPtr &point : polyline)
                point->setPlace(positions.milkyway[i++]);
        }
    }
    if (positions.selection) {
        // A body of the lists was written above already; a search result only here.
        MapEntry &selection = *positions.selection;
        selection.j2kRA = positions.selectionPlace.j2kRA;
        selection.j2kDec = positions.selectionPlace.j2kDec;
        selection.setPlace(positions.selectionPlace.place);
    }
}

bool UpdateThrottle::admit(const ObserverPlace &place, double now)
{
    // Trace with last = P and lastUpdate = 100: admit(P, 103) returns false; admit(P, 105) returns
    // true and stamps 105; admit(Q, 106) returns true, keeps the stamp at 105 and sets last to Q.
    if (place == last) {
        if (now - lastUpdate < kInterval)
            return false;
        lastUpdate = now;
    }
    last = place;
    return true;
}

double hourAngle(double lst, double ra)
{
    // Adding 24 keeps a negative difference within the day: lst 1 and ra 23 give 2 hours.
    return std::fmod(lst - ra + 24.0, 24.0);
}

} // namespace skychart
