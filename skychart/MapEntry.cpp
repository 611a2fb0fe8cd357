/*
 * Builds chart entries and places them. The factories fill the catalogue fields once. The star and
 * planet rules pass those fields to the framework's astrometry calls, which return the apparent
 * place and the altitude and azimuth. Each rule is a const computation paired with an update that
 * writes the result through setPlace.
 */
#include "MapEntry.h"

#include <ostrax/ostrax.h>

#include <algorithm>
#include <cmath>

MapEntryPtr MapEntry::init()
{
    return std::make_shared<MapEntry>();
}

MapEntryPtr MapEntry::initWithCoordinates(double ra, double dec)
{
    auto entry = std::make_shared<MapEntry>();
    entry->j2kRA = ra;
    entry->j2kDec = dec;
    return entry;
}

MapEntryPtr MapEntry::initWithCatalogData(int32_t id, std::optional<QString> name, double ra, double dec,
                                          float pmra, float pmdec, float px, float rv, float mag,
                                          float diameter)
{
    auto entry = std::make_shared<MapEntry>();
    entry->id = id;
    entry->name = std::move(name);
    entry->j2kRA = ra;
    entry->j2kDec = dec;
    entry->promora = pmra;
    entry->promodec = pmdec;
    entry->px = px;
    entry->rv = rv;
    // The magnitude also drives the size rule below: Mercury at -2.6 gets 1 degree, Uranus at 5.3
    // about 0.17 and Pluto at 13.65 about 0.01. The 300 arcminutes of the Sun and the Moon become
    // 5 degrees.
    entry->mag = mag;
    // Arcminutes to degrees; without a size, brighter objects are drawn larger, up to
    // one degree for magnitude 0 and brighter.
    entry->diameter = diameter != 0 ? diameter / 60.0f : float(std::min(1.0, 1.0 / std::pow(1.4, double(mag))));
    return entry;
}

MapEntry::Place MapEntry::starPlace(double latitude, double longitude, double elevation) const
{
    Place place;
    place.ra = j2kRA;
    place.dec = j2kDec;
    // The framework turns the J2000 place into the apparent topocentric one in place, using the
    // motions, parallax and radial velocity. The altitude and azimuth then come from that result.
    ostrax_topo_star(nullptr, &place.ra, &place.dec, latitude, longitude, elevation, double(promora),
                     double(promodec), double(px), double(rv));
    ostrax_eq2hor(nullptr, latitude, longitude, elevation, place.ra, place.dec, &place.alt, &place.az);
    return place;
}

MapEntry::PlanetPlace MapEntry::planetPlace(double latitude, double longitude, double elevation) const
{
    // An unknown body leaves its places as they were.
    PlanetPlace result{j2kRA, j2kDec, {ra, dec, alt, az}};
    // Both places are written into the result, so the entry stays untouched until updatePlanet
    // installs them.
    ostrax_topo_planet(nullptr, id, &result.j2kRA, &result.j2kDec, &result.place.ra, &result.place.dec,
                       latitude, longitude, elevation);
    ostrax_eq2hor(nullptr, latitude, longitude, elevation, result.place.ra, result.place.dec,
                  &result.place.alt, &result.place.az);
    return result;
}

void MapEntry::setPlace(const Place &place)
{
    ra = place.ra;
    dec = place.dec;
    alt = place.alt;
    az = place.az;
}

void MapEntry::updateStar(double latitude, double longitude, double elevation)
{
    setPlace(starPlace(latitude, longitude, elevation));
}

void MapEntry::updatePlanet(double latitude, double longitude, double elevation)
{
    const PlanetPlace result = planetPlace(latitude, longitude, elevation);
    j2kRA = result.j2kRA;
    j2kDec = result.j2kDec;
    setPlace(result.place);
}
