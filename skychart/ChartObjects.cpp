/*
 * Turns the catalogue tables into the chart's object lists: stars and deep-sky objects filtered by
 * magnitude, the Milky Way split into polylines, the fixed solar-system bodies and the
 * constellation figures. Stars must load first, because loading them fills a number-to-entry
 * lookup that the figures are then resolved through. That way a figure point shares the star
 * list's entry. Each entry is placed once, at load time, for latitude, longitude and elevation 0.
 */
#include "ChartObjects.h"

#include "ConstellationFigures.h"
#include "MilkyWayOutline.h"

#include <ostrax/ostrax.h>

#include <QHash>

#include <iterator>

namespace skychart {

namespace {

// Stars and deep-sky objects fainter than this are left out of the chart.
constexpr float kFaintest = 8.0f;
// Only stars brighter than this make up the constellation figures.
constexpr float kFigureFaintest = 6.6f;

struct SolarSystemBody
{
    int32_t id;
    const char *name;
    float mag;
    float diameter; // arcminutes; 0: the magnitude rule
};

constexpr SolarSystemBody kSolarSystem[] = {
    {1, "Mercury", -2.6f, 0},  {2, "Venus", -4.9f, 0},    {4, "Mars", -3.0f, 0},
    {5, "Jupiter", -2.9f, 0},  {6, "Saturn", -0.25f, 0},  {7, "Uranus", 5.3f, 0},
    {8, "Neptune", 7.8f, 0},   {9, "Pluto", 13.65f, 0},   {10, "Sun", -26.0f, 300},
    {11, "Moon", -12.0f, 300},
};

void loadStars(const ostrax_star_record *records, ChartObjects &objects, QHash<int32_t, MapEntryPtr> &lookup)
{
    for (const ostrax_star_record *s = records; s && s->hip != 0; ++s) {
        // The negated comparison also skips a NaN magnitude. A star of magnitude 7 is listed; one
        // of magnitude 5 also enters the figure lookup.
        if (!(s->vmag < kFaintest))
            continue;
        std::optional<QString> name;
        if (s->name)
            name = QString::fromUtf8(s->name);
        MapEntryPtr entry = MapEntry::initWithCatalogData(s->hip, std::move(name), s->ra, s->dec, s->pm_ra,
                                                          s->pm_dec, s->parallax, s->rv, s->vmag, 0);
        entry->updateStar(0, 0, 0);
        objects.stars.push_back(entry);
        // A later record of the same number wins the lookup; both stay in the list.
        if (s->vmag < kFigureFaintest)
            lookup.insert(s->hip, entry);
    }
}

void loadDeepSky(const ostrax_dso_record *records, ChartObjects &objects)
{
    for (const ostrax_dso_record *d = records; d && d->id; ++d) {
        // The limit is tested before the missing-magnitude substitution, so an object stored as 0
        // passes and is then given 10.
        if (!(d->vmag < kFaintest))
            continue;
        QString name = QString::fromUtf8(d->id);
        if (d->name && d->name[0] != '\0')
            name += QStringLiteral(", ") + QString::fromUtf8(d->name);
        // Objects without a catalogued magnitude are stored as 0 and shown as faint ones.
        const float mag = d->vmag == 0.0f ? 10.0f : d->vmag;
        // The larger of the two dimensions, in arcminutes, becomes the drawn size.
        MapEntryPtr entry = MapEntry::initWithCatalogData(0, name, d->ra, d->dec, 0, 0, 0, 0, mag,
                                                          std::max(d->dim1, d->dim2));
        entry->updateStar(0, 0, 0);
        objects.dsos.push_back(entry);
    }
}

void loadMilkyWay(const float (*pairs)[2], size_t count, ChartObjects &objects)
{
    Polyline current;
    for (size_t i = 0; pairs && i < count; ++i) {
        const float ra = pairs[i][0], dec = pairs[i][1];
        if (ra == 0.0f && dec == 0.0f)
            break; // an outline still open here is dropped
        // Each closing marker pushes the polyline gathered so far, even an empty one when two
        // markers follow each other. Points left open when the count runs out are not pushed.
        if (ra == 255.0f && dec == 255.0f) {
            objects.milkyway.push_back(std::move(current));
            current = Polyline();
            continue;
        }
        MapEntryPtr point = MapEntry::initWithCatalogData(0, std::nullopt, ra, dec, 0, 0, 0, 0, 0, 0);
        point->updateStar(0, 0, 0);
        current.push_back(point);
    }
}

void loadSolarSystem(ChartObjects &objects)
{
    for (const SolarSystemBody &body : kSolarSystem) {
        MapEntryPtr entry = MapEntry::initWithCatalogData(body.id, QString::fromLatin1(body.name), 0, 0, 0, 0, 0,
                                                          0, body.mag, body.diameter);
        // The planet rule picks the body by id and writes back the J2000 place it gets from the
        // framework in place of the 0 given here.
        entry->updatePlanet(0, 0, 0);
        objects.solarsys.push_back(entry);
    }
}

void loadFigures(const CatalogTables &tables, const QHash<int32_t, MapEntryPtr> &lookup, ChartObjects &objects)
{
    size_t i = 0;
    // Reads the flattened table through one cursor shared by all figures. Once the table runs out,
    // every later read fails and the remaining figures come out empty.
    const auto next = [&](int &value) {
        if (!tables.figures || i >= tables.figuresSize)
            return false;
        value = tables.figures[i++];
        return true;
    };
    for (int f = 0; f < tables.figureCount; ++f) {
        Figure figure;
        int lines = 0;
        if (next(lines)) {
            // For {2, 3, 10, 20, 30, 2, 40, 50} this makes one figure with the polylines 10-20-30
            // and 40-50.
            for (int l = 0; l < lines; ++l) {
                int length = 0;
                if (!next(length))
                    break;
                Polyline polyline;
                for (int n = 0; n < length; ++n) {
                    int hip = 0;
                    if (!next(hip))
                        break;
                    // Stars fainter than the figure limit are skipped; the rest join up.
                    if (MapEntryPtr star = lookup.value(hip))
                        polyline.push_back(star);
                }
                // A polyline cut short by the table's end, or with none of its stars in the
                // lookup, is still kept.
                figure.push_back(std::move(polyline));
            }
        }
        objects.figures.push_back(std::move(figure));
    }
}

} // namespace

bool ChartObjects::isSolarSystemEntry(const MapEntry *entry) const
{
    // Compares pointers, so only the list's own entries match; a copy of a body does not.
    for (const MapEntryPtr &body : solarsys) {
        if (body.get() == entry)
            return true;
    }
    return false;
}

CatalogTables builtInTables()
{
    CatalogTables tables;
    tables.stars = ostrax_get_star_data();
    tables.dsos = ostrax_get_dso_data();
    tables.milkyway = MILKYWAY;
    // The counts come from the arrays' own sizes, so reads stop at the arrays' ends.
    tables.milkywayPairs = std::size(MILKYWAY);
    tables.figures = FIGURES;
    tables.figuresSize = std::size(FIGURES);
    tables.figureCount = kFigureCount;
    return tables;
}

ChartObjects loadChartObjects(const CatalogTables &tables)
{
    ChartObjects objects;
    QHash<int32_t, MapEntryPtr> lookup;
    loadStars(tables.stars, objects, lookup);
    loadDeepSky(tables.dsos, objects);
    loadMilkyWay(tables.milkyway, tables.milkywayPairs, objects);
    loadSolarSystem(objects);
    loadFigures(tables, lookup, objects);
    return objects;
}

} // namespace skychart
