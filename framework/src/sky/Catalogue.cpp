// The star and deep-sky catalogues. The generated tables in framework/data hold them in
// a packed form (integers in fixed units, texts as offsets into one pool), which keeps
// the library small and free of relocations; the 72-byte records the chart reads are
// built from them once, at the first call, and live as long as the process.
#include <ostrax/ostrax.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// The chart reads these fields at fixed offsets too (the header asserts the others).
static_assert(offsetof(ostrax_star_record, pm_dec) == 28);
static_assert(offsetof(ostrax_star_record, parallax) == 32);
static_assert(offsetof(ostrax_star_record, rv) == 36);
static_assert(offsetof(ostrax_dso_record, dim2) == 40);

namespace {

struct PackedStar {
    int32_t hip;
    int32_t hd;
    int32_t ra;       // 1e-4 degree
    int32_t dec;      // 1e-4 degree
    int32_t pmRa;     // 0.01 mas/yr, mu_alpha * cos(dec)
    int32_t pmDec;    // 0.01 mas/yr
    int32_t parallax; // 0.01 mas
    int16_t vmag;     // 0.01 mag
    int16_t bv;       // 0.001 mag, kUnknownBv when the source has none
    uint16_t name;    // offset into kStarText; 0 = no name
};
static_assert(sizeof(PackedStar) == 36);
constexpr int16_t kUnknownBv = -32768;

struct PackedDso {
    uint32_t id;   // offset into kDsoText
    uint32_t type; // offset into kDsoText
    int32_t ra;    // 1e-6 degree
    int32_t dec;   // 1e-6 degree
    float vmag;    // 0 when the source has none
    float dim1, dim2; // arcminutes
    uint32_t name; // offset into kDsoText; 0 = the empty text
};
static_assert(sizeof(PackedDso) == 32);

#include "sky_dsos.inc"
#include "sky_stars.inc"

std::vector<ostrax_star_record> buildStars()
{
    std::vector<ostrax_star_record> records;
    records.reserve(std::size(kStars) + 1);
    for (const PackedStar &s : kStars) {
        ostrax_star_record r{};
        r.hip = s.hip;
        r.hd = s.hd;
        r.ra = s.ra / 150000.0; // 1e-4 degree to hours
        r.dec = s.dec / 10000.0;
        r.pm_ra = static_cast<float>(s.pmRa / 100.0);
        r.pm_dec = static_cast<float>(s.pmDec / 100.0);
        r.parallax = static_cast<float>(s.parallax / 100.0);
        r.rv = 0.0f; // no source of the catalogue carries radial velocities
        r.vmag = static_cast<float>(s.vmag / 100.0);
        r.bv = s.bv == kUnknownBv ? NAN : static_cast<float>(s.bv / 1000.0);
        r.name = s.name ? kStarText + s.name : nullptr;
        records.push_back(r);
    }
    records.push_back(ostrax_star_record{}); // hip 0 ends the list
    return records;
}

std::vector<ostrax_dso_record> buildDsos()
{
    std::vector<ostrax_dso_record> records;
    records.reserve(std::size(kDsos) + 1);
    for (const PackedDso &d : kDsos) {
        ostrax_dso_record r{};
        r.id = kDsoText + d.id;
        r.type = kDsoText + d.type;
        r.ra = d.ra / 15000000.0; // 1e-6 degree to hours
        r.dec = d.dec / 1000000.0;
        r.vmag = d.vmag;
        r.dim1 = d.dim1;
        r.dim2 = d.dim2;
        r.position_angle = 0.0f; // not in the source
        r.name = kDsoText + d.name;
        records.push_back(r);
    }
    records.push_back(ostrax_dso_record{}); // a null identifier ends the list
    return records;
}

// Built once under the magic-static guard; a failed allocation leaves the catalogue
// empty (null), which callers treat as "no catalogue".
template <typename Record, typename Build>
const Record *buildOnce(Build build)
{
    try {
        static const std::vector<Record> records = build();
        return records.data();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace

extern "C" {

OSTRAX_API const ostrax_star_record *ostrax_get_star_data(void)
{
    return buildOnce<ostrax_star_record>(buildStars);
}

OSTRAX_API const ostrax_dso_record *ostrax_get_dso_data(void)
{
    return buildOnce<ostrax_dso_record>(buildDsos);
}
}
