// The objects one chart shows, loaded once from the catalogue tables and never rebuilt:
// catalogue stars and deep-sky objects brighter than magnitude 8, the ten solar-system
// bodies, the constellation figures resolved to the star list's own entries, and the
// Milky Way outline. Only the entries' positions change afterwards.
//
// The tables are parameters, so a test can load a few records of its own the way the
// built-in catalogues are loaded.
#pragma once

#include "MapEntry.h"

#include <cstddef>
#include <vector>

struct ostrax_star_record;
struct ostrax_dso_record;

namespace skychart {

using Polyline = std::vector<MapEntryPtr>;
using Figure = std::vector<Polyline>;

struct ChartObjects
{
    std::vector<MapEntryPtr> stars;    // catalogue order
    std::vector<MapEntryPtr> dsos;     // catalogue order
    std::vector<MapEntryPtr> solarsys; // Mercury .. Pluto, Sun, Moon
    std::vector<Figure> figures;       // one per constellation, even when empty
    std::vector<Polyline> milkyway;

    bool isSolarSystemEntry(const MapEntry *entry) const;
};

// The tables to load. stars ends at HIP 0 and dsos at a null identifier (either may be
// null: an empty catalogue). milkyway holds pairs of J2000 hours and degrees, (255, 255)
// closing a polyline and (0, 0) ending the table; no pair past milkywayPairs is read.
// figures is flattened: per figure its polyline count, per polyline its length and HIP
// numbers; figureCount figures, none read past figuresSize.
struct CatalogTables
{
    const ostrax_star_record *stars = nullptr;
    const ostrax_dso_record *dsos = nullptr;
    const float (*milkyway)[2] = nullptr;
    size_t milkywayPairs = 0;
    const int *figures = nullptr;
    size_t figuresSize = 0;
    int figureCount = 0;
};

// The framework's catalogues and the program's own Milky Way and figure tables.
CatalogTables builtInTables();

// Loads every list and places each entry for latitude, longitude and elevation 0 now.
// Calling thread; reads the tables only while it runs and keeps no pointer into them.
ChartObjects loadChartObjects(const CatalogTables &tables);

} // namespace skychart
