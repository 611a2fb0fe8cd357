// Recomputing where every chart object stands for an observer, in two steps so that the
// main thread never waits for the astrometry: computePositions fills fresh values on a
// background thread, reading only the entries' catalogue fields (which never change),
// and installPositions writes them into the shared entries on the main thread, between
// two drawings. Drawing, hit testing, search and selection thus always see one
// coherent sky, the previous one or the new one.
//
// Also here: the 5-second throttle for an unchanged place, and the hour angle shown for
// the selection.
#pragma once

#include "ChartObjects.h"

#include <memory>
#include <vector>

namespace skychart {

struct ObserverPlace
{
    double latitude = 0;  // degrees
    double longitude = 0; // degrees, east positive
    double elevation = 0; // as the bus gives it
    bool operator==(const ObserverPlace &) const = default;
    bool isFinite() const;
};

// The result of one recomputation, in the order of the lists it was made from.
struct Positions
{
    ObserverPlace place;
    std::vector<MapEntry::Place> stars;
    std::vector<MapEntry::Place> dsos;
    std::vector<MapEntry::PlanetPlace> solarsys;
    std::vector<MapEntry::Place> milkyway; // every polyline's points, one after another
    // The selection as it was when the recomputation began: it may be a search result
    // that is in no list.
    MapEntryPtr selection;
    MapEntry::PlanetPlace selectionPlace;
};

// Any thread. objects' lists are only read (the entries' catalogue fields). selection,
// when given, is a copy of the selected entry made on its owner's thread; isPlanet asks
// for the planet rule for it.
Positions computePositions(const ChartObjects &objects, const ObserverPlace &place, const MapEntryPtr &selection,
                           const MapEntry *selectionCopy, bool isPlanet);

// The thread that owns the entries (the main thread). Lists whose length does not match
// are left alone.
void installPositions(const Positions &positions, const ChartObjects &objects);

// Whether a recomputation is due: always for a new place (the stamp stays as it was),
// and for the place of the last one only when 5 seconds have passed since the stamp,
// which is then moved to now. Not thread-safe: one owner thread.
class UpdateThrottle
{
public:
    static constexpr double kInterval = 5.0; // seconds

    // now: seconds since 1970.
    bool admit(const ObserverPlace &place, double now);

    ObserverPlace last;     // the place of the last admitted recomputation
    double lastUpdate = 0;  // seconds since 1970; 0 until the first stamp
};

// The hour angle in hours, within [0, 24), of an object at right ascension ra (hours)
// when the local sidereal time is lst (hours).
double hourAngle(double lst, double ra);

} // namespace skychart
