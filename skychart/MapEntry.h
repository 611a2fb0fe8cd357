// MapEntry: one object of the sky chart (a star, a deep-sky object, a solar-system body,
// a Milky Way point, the mount's position or a search result) with its J2000 place and
// its place in the observer's sky. Entries are shared, never copied: the constellation
// figures hold the star list's entries, and the selection, the centre and the mount
// position are references to entries.
//
// Every apparent place and horizontal position comes from the framework's astrometry
// calls with the time "now"; nothing here computes astronomy of its own.
//
// The update operations write the entry and belong to the thread that owns it (the
// main thread for a chart's entries). starPlace and planetPlace only read the catalogue
// fields, which never change once the entry is made, so a background recomputation may
// call them while the main thread draws.
#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class MapEntry;
using MapEntryPtr = std::shared_ptr<MapEntry>;

class MapEntry
{
public:
    // Where an entry stands for one observer: the apparent topocentric place (hours,
    // degrees) and the horizontal position (degrees). A body also gets its J2000
    // direction.
    struct Place
    {
        double ra = 0;
        double dec = 0;
        double alt = 0;
        double az = 0;
    };
    struct PlanetPlace
    {
        double j2kRA = 0;
        double j2kDec = 0;
        Place place;
    };

    int32_t id = 0;     // HIP number; 1..11 for a solar-system body; 0 otherwise
    double j2kRA = 0;   // hours
    double j2kDec = 0;  // degrees
    float promora = 0;  // mas/yr, mu_alpha * cos(dec)
    float promodec = 0; // mas/yr
    float px = 0;       // mas
    float rv = 0;       // km/s
    float mag = 0;
    float diameter = 0; // chart degrees
    std::optional<QString> name;
    double ra = 0;  // apparent topocentric, hours
    double dec = 0; // degrees
    double alt = 0; // degrees
    double az = 0;  // degrees from north through east
    // Drawn in the chart's last frame; only drawn entries can be picked with a click.
    bool visible = false;

    // Every number 0, no name.
    static MapEntryPtr init();
    // A J2000 place alone: the mount's position, the drawing's auxiliary points.
    static MapEntryPtr initWithCoordinates(double ra, double dec);
    // diameter in arcminutes; 0 asks for the magnitude rule, min(1, 1 / 1.4^mag) degrees.
    static MapEntryPtr initWithCatalogData(int32_t id, std::optional<QString> name, double ra, double dec,
                                           float pmra, float pmdec, float px, float rv, float mag,
                                           float diameter);

    // The star rule: the J2000 place with its motions to the apparent topocentric place,
    // then to altitude and azimuth.
    void updateStar(double latitude, double longitude, double elevation);
    // The planet rule: the body given by id, placed by the framework's ephemerides.
    void updatePlanet(double latitude, double longitude, double elevation);

    // The two rules without writing anything. Any thread.
    Place starPlace(double latitude, double longitude, double elevation) const;
    PlanetPlace planetPlace(double latitude, double longitude, double elevation) const;
    void setPlace(const Place &place);
};

Q_DECLARE_METATYPE(MapEntryPtr)
