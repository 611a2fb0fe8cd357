// tst_Sky.cpp: the framework's catalogues and astrometry, checked against published values
// and against independent pipelines (plain per-call ERFA for stars, ERFA's planetary and
// lunar theories for the bodies libnova computes), never against the code under test.
#include <ostrax/ostrax.h>

#include <QtTest>

#include <erfa.h>
#include <erfam.h>
#include <libnova/libnova.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kArcsec = 1.0 / 3600.0; // degrees

// Builds a timespec from UTC calendar fields with timegm, so the local time zone plays no part.
// The fraction of the second becomes nanoseconds: a second of 7.25 gives tm_sec 7 and tv_nsec
// 250000000.
timespec utcInstant(int year, int month, int day, int hour, int minute, double second)
{
    tm civil{};
    civil.tm_year = year - 1900;
    civil.tm_mon = month - 1;
    civil.tm_mday = day;
    civil.tm_hour = hour;
    civil.tm_min = minute;
    const double whole = std::floor(second);
    civil.tm_sec = static_cast<int>(whole);
    timespec t{};
    // timegm normalises out-of-range fields, so utcInstant(2024, 2, 29, ...) and similar calendar
    // edges come out as ordinary Unix seconds.
    t.tv_sec = timegm(&civil);
    t.tv_nsec = static_cast<long>(std::llround((second - whole) * 1e9));
    return t;
}

// ERFA's two-part UTC and TT for an instant, derived from the calendar, not from Unix days.
struct Dates {
    // Each pair is a two-part Julian date whose parts sum to the date, in the layout ERFA's
    // time-scale routines take.
    double utc1, utc2, tt1, tt2;
};

// Goes back from Unix seconds to calendar fields so that eraDtf2d can handle UTC's leap seconds
// itself. Then it steps UTC to TAI (leap seconds) and TAI to TT (a fixed 32.184 s). Both
// referenceStar and referenceBody take their times from here.
Dates datesOf(const timespec &t)
{
    tm civil{};
    // The nanoseconds are added back as a fraction of tm_sec, so 250000000 ns becomes 0.25 s of
    // the UTC seconds field.
    gmtime_r(&t.tv_sec, &civil);
    Dates d{};
    eraDtf2d("UTC", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday, civil.tm_hour,
             civil.tm_min, civil.tm_sec + t.tv_nsec * 1e-9, &d.utc1, &d.utc2);
    double tai1 = 0, tai2 = 0;
    eraUtctai(d.utc1, d.utc2, &tai1, &tai2);
    eraTaitt(tai1, tai2, &d.tt1, &d.tt2);
    return d;
}

// Angle between two places, in arcseconds (right ascensions in hours, declinations in degrees).
double separationArcsec(double ra1, double dec1, double ra2, double dec2)
{
    return eraSeps(ra1 * 15 * ERFA_DD2R, dec1 * ERFA_DD2R, ra2 * 15 * ERFA_DD2R, dec2 * ERFA_DD2R)
           * ERFA_DR2AS;
}

// A sky position in the units ostrax_topo_star and ostrax_eq2hor take and give, so reference and
// result can be compared directly.
struct Place {
    double ra;  // hours
    double dec; // degrees
};

// The uncached reference: one full eraAtco13 per star, as a caller without a context would.
Place referenceStar(const timespec &t, double ra, double dec, double latitude, double longitude,
                    double elevation, double pmRa, double pmDec, double parallax, double rv)
{
    const Dates d = datesOf(t);
    const double dc = dec * ERFA_DD2R;
    double aob, zob, hob, dob, rob, eo;
    eraAtco13(ra * 15 * ERFA_DD2R, dc, pmRa * ERFA_DMAS2R / std::cos(dc), pmDec * ERFA_DMAS2R,
              parallax / 1000.0, rv, d.utc1, d.utc2, 0.0, longitude * ERFA_DD2R,
              latitude * ERFA_DD2R, elevation, 0, 0, 0, 0, 0, 0, &aob, &zob, &hob, &dob, &rob, &eo);
    // rob is measured from the CIO; subtracting the equation of the origins eo gives right
    // ascension from the true equinox of date. eraAnp wraps it into [0, 2pi) before the conversion
    // to hours.
    return {eraAnp(rob - eo) * ERFA_DR2D / 15.0, dob * ERFA_DR2D};
}

enum class Frame {
    Apparent,    // true equator and equinox of date, with aberration
    Astrometric, // ICRS axes, light time only
};

// The place of a body built from ERFA alone: eraEpv00 for the Earth, eraPlan94 for the
// planets, eraMoon98 for the Moon, light time, aberration and precession-nutation (light
// bending is left out: at most a few arcseconds next to the Sun). With geocentric set the
// observer stands at the Earth's centre. Bodies: Mercury to Neptune (ids 1 to 8 as in
// eraPlan94), the Sun (10) and the Moon (11).
Place referenceBody(const timespec &t, int body, double latitude, double longitude,
                    double elevation, bool geocentric = false, Frame frame = Frame::Apparent)
{
    const Dates d = datesOf(t);
    eraASTROM astrom;
    double eo;
    // Only astrom's barycentric observer position (eb), velocity in units of c (v), Sun distance
    // (em) and bm1 are used from this call. Its eo and the zero DUT1, polar motion and pressure do
    // not affect the result.
    eraApco13(d.utc1, d.utc2, 0.0, longitude * ERFA_DD2R, latitude * ERFA_DD2R, elevation, 0, 0,
              0, 0, 0, 0, &astrom, &eo);
    double pvh[2][3], pvb[2][3];
    // eraEpv00 takes TT and gives the Earth's heliocentric (pvh) and barycentric (pvb) position
    // and velocity, in au and au/day.
    eraEpv00(d.tt1, d.tt2, pvh, pvb);
    double observer[3] = {0, 0, 0}; // geocentric position of the observer, au
    // astrom.eb minus the Earth's barycentric position leaves the site's offset from the
    // geocentre. That offset is about 4.3e-5 au, since 6378 km / 1.496e8 km ≈ 4.3e-5.
    if (!geocentric)
        eraPmp(astrom.eb, pvb[0], observer);
    // The speed of light in au per day: 299792458 × 86400 / 1.495978707e11 ≈ 173.14.
    const double lightAuPerDay = ERFA_CMPS * ERFA_DAYSEC / ERFA_DAU;

    double direction[3];
    if (body == OSTRAX_MOON) {
        // eraMoon98 is geocentric (GCRS) already: no annual aberration to add.
        double tau = 0, pv[2][3], v[3] = {0, 0, 0}, distance;
        // Light-time loop: each pass evaluates the Moon at TT minus the last light time. The
        // Moon's light time is about 1.3 s, so three passes settle it.
        for (int i = 0; i < 3; ++i) {
            eraMoon98(d.tt1, d.tt2 - tau, pv);
            eraPmp(pv[0], observer, v);
            tau = eraPm(v) / lightAuPerDay;
        }
        // eraPn splits the vector into its length and a unit vector. The Moon branch gives the
        // same direction for either Frame, because no aberration is added here.
        eraPn(v, &distance, direction);
    } else {
        double fromSun[3]; // heliocentric observer
        // The observer's heliocentric position is the Earth's heliocentric position plus the site
        // offset. The observer stays at t while the body is taken at t - tau.
        eraPpp(pvh[0], observer, fromSun);
        // pv starts at zero, so for the Sun (no eraPlan94 call) the body stays at the heliocentre
        // and v is just the vector from the observer to the Sun. The four passes then change
        // nothing for the Sun.
        double tau = 0, v[3] = {0, 0, 0}, pv[2][3] = {{0, 0, 0}, {0, 0, 0}};
        for (int i = 0; i < 4; ++i) {
            if (body != OSTRAX_SUN)
                eraPlan94(d.tt1, d.tt2 - tau, body, pv);
            eraPmp(pv[0], fromSun, v);
            // tau is in days. A planet 5 au away gives 5 / 173.14 ≈ 0.029 d, about 42 minutes, and
            // the next pass moves the planet back by that much.
            tau = eraPm(v) / lightAuPerDay;
        }
        double unit[3], distance;
        eraPn(v, &distance, unit);
        if (frame == Frame::Astrometric) {
            eraCp(unit, direction);
        } else {
            double velocity[3], sunDistance, bm1;
            if (geocentric) {
                // For a geocentric observer the Earth's barycentric velocity in au/day is divided
                // by c to get v/c. About 0.0172 / 173.14 ≈ 9.9e-5, which gives the familiar 20" of
                // annual aberration. bm1 is sqrt(1 - v²), as in astrom.bm1.
                eraSxp(1.0 / lightAuPerDay, pvb[1], velocity);
                const double speed = eraPm(velocity);
                sunDistance = eraPm(pvh[0]);
                bm1 = std::sqrt(1 - speed * speed);
            } else {
                // The topocentric values from eraApco13 already include the site's diurnal
                // velocity.
                eraCp(astrom.v, velocity);
                sunDistance = astrom.em;
                bm1 = astrom.bm1;
            }
            // eraAb applies aberration to the light-time-corrected direction, with the Sun
            // distance used in its small relativistic term.
            eraAb(unit, velocity, sunDistance, bm1, direction);
        }
    }
    double ra, dec;
    if (frame == Frame::Apparent) {
        double rnpb[3][3], ofDate[3];
        // eraPnm06a is the bias-precession-nutation matrix from GCRS to the true equator and
        // equinox of date. Applying it makes the Apparent place comparable with an of-date RA and
        // Dec.
        eraPnm06a(d.tt1, d.tt2, rnpb);
        eraRxp(rnpb, direction, ofDate);
        eraC2s(ofDate, &ra, &dec);
    } else {
        eraC2s(direction, &ra, &dec);
    }
    return {eraAnp(ra) * ERFA_DR2D / 15.0, dec * ERFA_DR2D};
}

// Linear scan up to the record with hip 0 that ends the list. It returns null when the star is
// absent or the catalogue pointer is null.
const ostrax_star_record *findStar(int32_t hip)
{
    for (const ostrax_star_record *s = ostrax_get_star_data(); s && s->hip; ++s)
        if (s->hip == hip)
            return s;
    return nullptr;
}

// Scans up to the record whose id is null. Matching is an exact string compare, so spacing or case
// variants are not found.
const ostrax_dso_record *findDso(const char *id)
{
    for (const ostrax_dso_record *d = ostrax_get_dso_data(); d && d->id; ++d)
        if (qstrcmp(d->id, id) == 0)
            return d;
    return nullptr;
}

} // namespace

// Qt Test runs each private slot as a test. Each slot ending in _data fills a table, and the slot
// of the same name without _data runs once per row and reads it through QFETCH.
class tst_Sky : public QObject
{
    Q_OBJECT
private slots:
    void starCatalogueStructure();
    void knownStars_data();
    void knownStars();
    void dsoCatalogueStructure();
    void knownDeepSkyObjects_data();
    void knownDeepSkyObjects();

    void siderealTimeAtJ2000();
    void siderealTimeAgreesWithLibnova_data();
    void siderealTimeAgreesWithLibnova();
    void siderealTimeStaysInRange();
    void horizontalGeometry_data();
    void horizontalGeometry();
    void polarisStandsAtTheLatitude_data();
    void polarisStandsAtTheLatitude();

    void starMatchesUncachedErfa_data();
    void starMatchesUncachedErfa();
    void starCacheFollowsPlaceAndTime();
    void starsFromManyThreads();
    void poleStaysFinite();
    void nullTimeMeansNow();

    void bodiesAgreeWithErfa_data();
    void bodiesAgreeWithErfa();
    void moonParallax_data();
    void moonParallax();
    void bodiesFromManyThreads();
    void plutoIsPlausible();
    void unknownBodyLeavesOutputsAlone_data();
    void unknownBodyLeavesOutputsAlone();
    void nonFiniteInputGivesNaN_data();
    void nonFiniteInputGivesNaN();
    void badTimesGiveNaN_data();
    void badTimesGiveNaN();
};

// ---- catalogues ---------------------------------------------------------------------------

void tst_Sky::starCatalogueStructure()
{
    const ostrax_star_record *stars = ostrax_get_star_data();
    QVERIFY(stars);
    // A second call must return the same pointer, so the catalogue is shared and not rebuilt.
    QCOMPARE(ostrax_get_star_data(), stars); // built once, same records every time
    // The chart steps through the list with a 72-byte stride (also asserted in the header).
    QCOMPARE(reinterpret_cast<const char *>(&stars[1]) - reinterpret_cast<const char *>(&stars[0]),
             ptrdiff_t(72));
    QSet<int32_t> seen;
    int total = 0, below8 = 0, below66 = 0, named = 0, withParallax = 0, withPm = 0;
    // The loop stops at the terminating record with hip 0, which is therefore not counted in
    // total.
    for (const ostrax_star_record *s = stars; s->hip; ++s, ++total) {
        // Hipparcos numbers must be positive and each may appear once; the failure message names
        // the offending number.
        QVERIFY2(s->hip > 0 && !seen.contains(s->hip), qPrintable(QString::number(s->hip)));
        seen.insert(s->hip);
        QVERIFY2(s->ra >= 0 && s->ra < 24 && s->dec >= -90 && s->dec <= 90,
                 qPrintable(QString::number(s->hip)));
        // The magnitude range is (-2, 8]. Together with the counts below, this shows the catalogue
        // is cut at V 8.
        QVERIFY(s->vmag <= 8.0f && s->vmag > -2.0f);
        // The catalogue carries no radial velocities, so every rv is exactly zero. Callers
        // elsewhere in this file pass 0 for rv to match.
        QCOMPARE(s->rv, 0.0f);
        below8 += s->vmag < 8.0f;
        below66 += s->vmag < 6.6f;
        named += s->name != nullptr;
        withParallax += s->parallax != 0.0f;
        withPm += s->pm_ra != 0.0f || s->pm_dec != 0.0f;
        // A name, when present, must not be an empty string.
        if (s->name)
            QVERIFY(*s->name);
    }
    // Every Hipparcos star to V 8 (the chart's limit is "below 8.0").
    QVERIFY2(below8 > 40000, qPrintable(QString::number(below8)));
    // The count of stars brighter than 6.6 shows the bright end is complete, not only the faint
    // bulk.
    QVERIFY2(below66 > 9000, qPrintable(QString::number(below66)));
    QVERIFY2(named > 400, qPrintable(QString::number(named)));
    // Integer arithmetic: with total 40000 this needs more than 39600 stars with a parallax.
    QVERIFY(withParallax > total * 99 / 100);
    QVERIFY(withPm > total * 99 / 100);
}

void tst_Sky::knownStars_data()
{
    // Each row gives a Hipparcos number, a name or an empty string, a place, motions, parallax and
    // V magnitude. knownStars checks these against the catalogue.
    QTest::addColumn<int>("hip");
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("ra");  // J2000 hours (SIMBAD)
    QTest::addColumn<double>("dec"); // J2000 degrees
    QTest::addColumn<double>("pmRa"); // mas/yr, mu_alpha * cos(dec)
    QTest::addColumn<double>("pmDec");
    QTest::addColumn<double>("parallax"); // mas
    QTest::addColumn<double>("vmag");

    // Hipparcos (1997) proper motions and parallaxes, SIMBAD places; the 2007 reduction
    // differs by less than the tolerances.
    QTest::newRow("Vega") << 91262 << "Vega" << (18 + 36 / 60.0 + 56.336 / 3600)
                          << (38 + 47 / 60.0 + 1.28 / 3600) << 201.02 << 287.46 << 128.93 << 0.03;
    // Southern declinations negate the whole sum, -(d + m/60 + s/3600), so minutes and seconds
    // carry the sign too.
    QTest::newRow("Sirius") << 32349 << "Sirius" << (6 + 45 / 60.0 + 8.917 / 3600)
                            << -(16 + 42 / 60.0 + 58.02 / 3600) << -546.01 << -1223.08 << 379.21
                            << -1.46;
    QTest::newRow("Polaris") << 11767 << "Polaris" << (2 + 31 / 60.0 + 49.09 / 3600)
                             << (89 + 15 / 60.0 + 50.79 / 3600) << 44.22 << -11.74 << 7.56 << 2.0;
    // An empty QString for the name makes knownStars skip the name check for this star.
    QTest::newRow("61 Cyg A, large proper motion")
        << 104214 << QString() << (21 + 6 / 60.0 + 53.94 / 3600) << (38 + 44 / 60.0 + 57.9 / 3600)
        << 4107.4 << 3143.7 << 287.1 << 5.21;
    QTest::newRow("Achernar, far south") << 7588 << "Achernar" << (1 + 37 / 60.0 + 42.845 / 3600)
                                         << -(57 + 14 / 60.0 + 12.31 / 3600) << 88.02 << -40.08
                                         << 22.68 << 0.46;
}

void tst_Sky::knownStars()
{
    QFETCH(int, hip);
    QFETCH(QString, name);
    QFETCH(double, ra);
    QFETCH(double, dec);
    QFETCH(double, pmRa);
    QFETCH(double, pmDec);
    QFETCH(double, parallax);
    QFETCH(double, vmag);
    const ostrax_star_record *s = findStar(hip);
    QVERIFY(s);
    // Rows without a name check only position, motion, parallax and magnitude.
    if (!name.isEmpty())
        QCOMPARE(QString::fromUtf8(s->name), name);
    // The catalogue's place (XHIP) against SIMBAD to 1", and motions and parallaxes to a
    // few per cent: catches unit, scale and sign slips (arcsec for mas, RA in degrees, ...).
    QVERIFY2(separationArcsec(s->ra, s->dec, ra, dec) < 1.0,
             qPrintable(QString::number(separationArcsec(s->ra, s->dec, ra, dec))));
    // The tolerance is 5% of the published value plus 5 mas/yr. For 61 Cyg A's 4107.4 that allows
    // 210.4 mas/yr; for Vega's 201.02 it allows 15.1.
    QVERIFY2(std::fabs(s->pm_ra - pmRa) < 0.05 * std::fabs(pmRa) + 5, qPrintable(QString::number(s->pm_ra)));
    QVERIFY2(std::fabs(s->pm_dec - pmDec) < 0.05 * std::fabs(pmDec) + 5, qPrintable(QString::number(s->pm_dec)));
    // Parallax has a purely relative 5% bound, which assumes the published parallax is positive.
    QVERIFY2(std::fabs(s->parallax - parallax) < 0.05 * parallax, qPrintable(QString::number(s->parallax)));
    QVERIFY2(std::fabs(s->vmag - vmag) < 0.1, qPrintable(QString::number(s->vmag)));
}

void tst_Sky::dsoCatalogueStructure()
{
    const ostrax_dso_record *dsos = ostrax_get_dso_data();
    QVERIFY(dsos);
    QCOMPARE(ostrax_get_dso_data(), dsos);
    // The deep-sky records must share the star records' 72-byte stride.
    QCOMPARE(reinterpret_cast<const char *>(&dsos[1]) - reinterpret_cast<const char *>(&dsos[0]),
             ptrdiff_t(72));
    QSet<QByteArray> ids;
    int total = 0, messier = 0, unknownMagnitude = 0, keptByChart = 0;
    // The loop ends at the record whose id is null.
    for (const ostrax_dso_record *d = dsos; d->id; ++d, ++total) {
        const QByteArray id(d->id);
        QVERIFY2(!ids.contains(id), id.constData());
        ids.insert(id);
        // An id is M, NGC or IC followed by a number without leading zeros and an optional letter,
        // with no blank: "NGC224" passes, "NGC 224" and "M031" fail.
        QVERIFY2(QRegularExpression(QStringLiteral("^(M|NGC|IC)[1-9][0-9]*[A-Z]?$"))
                     .match(QString::fromLatin1(id)).hasMatch(), id.constData());
        QVERIFY2(d->name, id.constData()); // "" when there is no common name, never null
        QVERIFY(d->ra >= 0 && d->ra < 24 && d->dec >= -90 && d->dec <= 90);
        QVERIFY2(d->vmag >= 0 && d->vmag < 30, id.constData()); // 0 = unknown, no 999
        QVERIFY(d->dim1 >= 0 && d->dim2 >= 0);
        messier += id.startsWith('M');
        unknownMagnitude += d->vmag == 0;
        // A magnitude of 0 (unknown) also counts as below 8, so objects of unknown brightness
        // count as kept.
        keptByChart += d->vmag < 8.0f;
    }
    QVERIFY2(total > 10000, qPrintable(QString::number(total)));
    // A range rather than exactly 110 allows for a few Messier objects being absent or filed under
    // another id.
    QVERIFY2(messier >= 105 && messier <= 110, qPrintable(QString::number(messier)));
    QVERIFY(unknownMagnitude > 0);
    QVERIFY2(keptByChart > 300, qPrintable(QString::number(keptByChart)));
}

void tst_Sky::knownDeepSkyObjects_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<double>("ra");  // J2000 hours
    QTest::addColumn<double>("dec"); // J2000 degrees
    // The check below takes the larger of the two dimensions.
    QTest::addColumn<double>("minimumSize"); // arcminutes, larger dimension
    QTest::addColumn<double>("tolerance");   // arcseconds: large nebulae have loose centres

    // The expected name string itself carries the NGC number for Messier objects that have one.
    QTest::newRow("M31 keeps its NGC number") << "M31" << "NGC224, Andromeda Galaxy"
                                              << (0 + 42 / 60.0 + 44.3 / 3600)
                                              << (41 + 16 / 60.0 + 9.0 / 3600) << 100.0 << 60.0;
    // A 1800" tolerance (half a degree) fits a nebula whose centre is loosely defined.
    QTest::newRow("NGC7000") << "NGC7000" << "North America Nebula" << (20 + 59 / 60.0 + 17.1 / 3600)
                             << (44 + 31 / 60.0 + 44.0 / 3600) << 60.0 << 1800.0;
    QTest::newRow("M45 has its own entry") << "M45" << "Pleiades" << (3 + 47 / 60.0 + 24.0 / 3600)
                                           << (24 + 7 / 60.0) << 60.0 << 600.0;
    QTest::newRow("M13") << "M13" << "NGC6205, Great Star Cluster in Hercules"
                         << (16 + 41 / 60.0 + 41.24 / 3600) << (36 + 27 / 60.0 + 35.5 / 3600) << 10.0
                         << 60.0;
}

void tst_Sky::knownDeepSkyObjects()
{
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(double, ra);
    QFETCH(double, dec);
    QFETCH(double, minimumSize);
    QFETCH(double, tolerance);
    // Ids are plain ASCII, so the Latin-1 bytes match the catalogue's strings.
    const ostrax_dso_record *d = findDso(id.toLatin1().constData());
    QVERIFY(d);
    QCOMPARE(QString::fromUtf8(d->name), name);
    QVERIFY2(separationArcsec(d->ra, d->dec, ra, dec) < tolerance,
             qPrintable(QString::number(separationArcsec(d->ra, d->dec, ra, dec))));
    QVERIFY(std::max(d->dim1, d->dim2) >= minimumSize);
    QVERIFY(QByteArray(d->type).size() > 0);
    // This same check runs for every row; it does not depend on the row's data.
    QVERIFY(!findDso("M 31")); // never with a blank
}

// ---- sidereal time and horizontal coordinates ---------------------------------------------

void tst_Sky::siderealTimeAtJ2000()
{
    // Published: GMST at 2000-01-01 12:00 UT1 is 18.697374558 h. The framework takes UT1 as
    // UTC and returns apparent sidereal time, so add the equation of the equinoxes, here from
    // the low-precision nutation series (accurate to 0.5").
    const timespec t = utcInstant(2000, 1, 1, 12, 0, 0);
    // T is taken as exactly zero at the instant; the TT-UT difference of about a minute changes T
    // by about 2e-8 and is ignored.
    const double T = 0.0; // Julian centuries from J2000.0
    const double omega = (125.04452 - 1934.136261 * T) * ERFA_DD2R;
    const double sunL = (280.4665 + 36000.7698 * T) * ERFA_DD2R;
    const double moonL = (218.3165 + 481267.8813 * T) * ERFA_DD2R;
    // Worked at T = 0: -17.20 sin(125.04°) ≈ -14.09", +0.47 from the Sun term, -0.22 from the Moon
    // term, -0.20 from the 2Ω term, so dpsi ≈ -14.04".
    const double dpsi = -17.20 * std::sin(omega) - 1.32 * std::sin(2 * sunL)
                        - 0.23 * std::sin(2 * moonL) + 0.21 * std::sin(2 * omega); // arcsec
    const double epsilon = 23.4392911 * ERFA_DD2R;
    // dpsi·cos(epsilon) in arcseconds, divided by 15 for seconds of time and by 3600 for hours.
    // Here -14.04 × 0.9175 ≈ -12.88", which is about -0.86 s added to GMST.
    const double equationOfEquinoxes = dpsi * std::cos(epsilon) / 15.0 / 3600.0; // hours
    const double expected = 18.697374558 + equationOfEquinoxes;
    // East longitudes add: 90 degrees east is six hours later, 75 west five hours earlier.
    const struct {
        double longitude, hours;
    } cases[] = {{0.0, 0.0}, {90.0, 6.0}, {-75.0, -5.0}, {120.0, 8.0}, {-180.0, -12.0}};
    for (const auto &c : cases) {
        // std::remainder wraps the difference into [-12, 12] hours, so results near 0 h and 24 h
        // compare correctly. The tolerance is 0.02 s of time.
        const double error = std::remainder(ostrax_lst(&t, c.longitude) - (expected + c.hours), 24.0);
        QVERIFY2(std::fabs(error) < 0.02 / 3600,
                 qPrintable(QStringLiteral("longitude %1: off by %2 s").arg(c.longitude).arg(error * 3600)));
    }
}

void tst_Sky::siderealTimeAgreesWithLibnova_data()
{
    QTest::addColumn<qint64>("unixTime");
    QTest::addColumn<double>("longitude");
    // Rows hold whole Unix seconds; the test adds a quarter second so the fractional part goes
    // through both sides.
    QTest::newRow("1995, Greenwich") << qint64(utcInstant(1995, 3, 20, 3, 0, 0).tv_sec) << 0.0;
    QTest::newRow("2025, Munich") << qint64(utcInstant(2025, 6, 21, 22, 17, 45).tv_sec) << 11.58;
    QTest::newRow("2031, Santiago") << qint64(utcInstant(2031, 11, 2, 4, 59, 59).tv_sec) << -70.65;
    QTest::newRow("2040, date line") << qint64(utcInstant(2040, 1, 1, 0, 0, 1).tv_sec) << 180.0;
}

void tst_Sky::siderealTimeAgreesWithLibnova()
{
    QFETCH(qint64, unixTime);
    QFETCH(double, longitude);
    const timespec t{static_cast<time_t>(unixTime), 250000000};
    // 2440587.5 is the Julian date at the Unix epoch. Adding Unix seconds / 86400 counts days
    // without leap seconds, as Unix time does. The 0.25 matches the 250000000 ns in t.
    const double jd = 2440587.5 + (unixTime + 0.25) / 86400.0;
    // libnova gives Greenwich apparent sidereal time in hours. Adding longitude/15 and 48 keeps
    // fmod's argument positive: at -70.65° the shift is -4.71 h.
    double expected = std::fmod(ln_get_apparent_sidereal_time(jd) + longitude / 15.0 + 48.0, 24.0);
    double got = ostrax_lst(&t, longitude);
    double diff = std::remainder(got - expected, 24.0);
    // libnova's shorter nutation series drifts by a few hundredths of a second.
    QVERIFY2(std::fabs(diff) < 0.15 / 3600, qPrintable(QString::number(diff * 3600) + " s"));
}

void tst_Sky::siderealTimeStaysInRange()
{
    // The list includes longitudes outside ±180, both signed zeros, a value just above 0 and 1e6
    // degrees (2777 turns plus 280°). Each must still give a result in [0, 24).
    const double longitudes[] = {-720.0, -180.0, -0.0, 0.0, 1e-12, 179.999999, 180.0, 359.9999999,
                                 360.0, 1e6};
    timespec t = utcInstant(2024, 2, 29, 0, 0, 0);
    for (int step = 0; step < 200; ++step) {
        // 200 steps of 433 s cover 86600 s, a little more than one sidereal day of 86164 s, so
        // every hour of local sidereal time is visited.
        t.tv_sec += 433; // walks through every phase of the sidereal day
        for (double longitude : longitudes) {
            const double lst = ostrax_lst(&t, longitude);
            QVERIFY2(lst >= 0.0 && lst < 24.0, qPrintable(QString::number(lst, 'g', 17)));
        }
    }
}

void tst_Sky::horizontalGeometry_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("hourAngle"); // hours
    QTest::addColumn<double>("dec");
    QTest::addColumn<double>("alt");
    QTest::addColumn<double>("az"); // NaN: undefined (the zenith)

    // On the meridian at declination = latitude: the zenith.
    QTest::newRow("zenith, Munich") << 48.14 << 0.0 << 48.14 << 90.0 << kNaN;
    QTest::newRow("zenith, Sydney") << -33.87 << 0.0 << -33.87 << 90.0 << kNaN;
    QTest::newRow("zenith, equator") << 0.0 << 0.0 << 0.0 << 90.0 << kNaN;
    // Azimuth counts from north through east.
    QTest::newRow("meridian south of zenith") << 50.0 << 0.0 << 20.0 << 60.0 << 180.0;
    QTest::newRow("meridian north of zenith") << 20.0 << 0.0 << 50.0 << 60.0 << 0.0;
    QTest::newRow("rising on the equator: east") << 45.0 << -6.0 << 0.0 << 0.0 << 90.0;
    QTest::newRow("setting on the equator: west") << 45.0 << 6.0 << 0.0 << 0.0 << 270.0;
    // Lower culmination: altitude = latitude - (90 - dec) = 60 - 10 = 50, due north.
    QTest::newRow("lower culmination of the pole's neighbour") << 60.0 << 12.0 << 80.0 << 50.0 << 0.0;
    // At the pole the hour angle has no effect: the altitude equals the latitude and the azimuth
    // is north for any of the 3.7 h.
    QTest::newRow("celestial pole") << 52.0 << 3.7 << 90.0 << 52.0 << 0.0;
    QTest::newRow("southern sky, south celestial pole") << -30.0 << 0.0 << -90.0 << 30.0 << 180.0;
}

void tst_Sky::horizontalGeometry()
{
    QFETCH(double, latitude);
    QFETCH(double, hourAngle);
    QFETCH(double, dec);
    QFETCH(double, alt);
    QFETCH(double, az);
    const double longitudes[] = {0.0, 11.6, -122.4};
    const timespec times[] = {utcInstant(2000, 1, 1, 12, 0, 0), utcInstant(2026, 8, 12, 21, 30, 15.5)};
    for (const timespec &t : times) {
        for (double longitude : longitudes) {
            // Chooses the RA that puts the object at the wanted hour angle. Adding 48 keeps fmod
            // positive: LST 2 and HA 6 give fmod(44, 24) = 20 h.
            const double ra = std::fmod(ostrax_lst(&t, longitude) - hourAngle + 48.0, 24.0);
            double gotAlt = kNaN, gotAz = kNaN;
            // A tolerance of 1e-6 degrees at 1500 m means the altitude has to follow from pure
            // spherical geometry, with no refraction or dip for the elevation.
            ostrax_eq2hor(&t, latitude, longitude, 1500.0, ra, dec, &gotAlt, &gotAz);
            QVERIFY2(std::fabs(gotAlt - alt) < 1e-6, qPrintable(QString::number(gotAlt, 'g', 12)));
            // Zenith rows store NaN for azimuth because it is undefined there, so only the
            // altitude is checked.
            if (!std::isnan(az)) {
                QVERIFY2(gotAz >= 0 && gotAz < 360, qPrintable(QString::number(gotAz)));
                // remainder lets 359.9999999 count as a match for 0.
                QVERIFY2(std::fabs(std::remainder(gotAz - az, 360.0)) < 1e-6,
                         qPrintable(QString::number(gotAz, 'g', 12)));
            }
        }
    }
}

void tst_Sky::polarisStandsAtTheLatitude_data()
{
    QTest::addColumn<double>("latitude");
    QTest::addColumn<double>("longitude");
    QTest::addColumn<qint64>("unixTime");
    QTest::newRow("Tromso") << 69.65 << 18.96 << qint64(utcInstant(2024, 12, 21, 18, 0, 0).tv_sec);
    QTest::newRow("Munich") << 48.14 << 11.58 << qint64(utcInstant(2025, 3, 1, 2, 0, 0).tv_sec);
    QTest::newRow("Tucson") << 32.22 << -110.97 << qint64(utcInstant(2030, 7, 14, 5, 45, 0).tv_sec);
    // Just south of the equator Polaris sits within about a degree of the horizon, which tests low
    // altitudes against the latitude.
    QTest::newRow("Quito") << -0.18 << -78.47 << qint64(utcInstant(2026, 1, 9, 3, 0, 0).tv_sec);
}

void tst_Sky::polarisStandsAtTheLatitude()
{
    QFETCH(double, latitude);
    QFETCH(double, longitude);
    QFETCH(qint64, unixTime);
    const ostrax_star_record *polaris = findStar(11767);
    QVERIFY(polaris);
    const timespec t{static_cast<time_t>(unixTime), 0};
    // Over a sidereal day Polaris circles the pole at about 0.7 degrees.
    for (int hour = 0; hour < 24; hour += 3) {
        const timespec at{t.tv_sec + hour * 3600, 0};
        double ra = polaris->ra, dec = polaris->dec, alt = kNaN, az = kNaN;
        // ostrax_topo_star overwrites ra and dec in place with the topocentric place of date for
        // the given instant and site.
        ostrax_topo_star(&at, &ra, &dec, latitude, longitude, 0.0, polaris->pm_ra, polaris->pm_dec,
                         polaris->parallax, polaris->rv);
        ostrax_eq2hor(&at, latitude, longitude, 0.0, ra, dec, &alt, &az);
        QVERIFY2(std::fabs(alt - latitude) < 1.0, qPrintable(QString::number(alt)));
        // Polaris swings in azimuth by roughly its polar distance divided by cos(latitude). At
        // 69.65° the bound is 1.5 / 0.348 ≈ 4.3°.
        QVERIFY2(std::fabs(std::remainder(az, 360.0)) < 1.5 / std::cos(latitude * ERFA_DD2R),
                 qPrintable(QString::number(az)));
    }
}

// ---- stars --------------------------------------------------------------------------------

void tst_Sky::starMatchesUncachedErfa_data()
{
    QTest::addColumn<double>("ra");
    QTest::addColumn<double>("dec");
    QTest::addColumn<double>("pmRa");
    QTest::addColumn<double>("pmDec");
    QTest::addColumn<double>("parallax");
    QTest::addColumn<double>("rv");

    // Rows cover a fast, nearby star, zero motion and parallax, a negative parallax, places near
    // both poles where dividing by cos(dec) is steep, and RA 0 where right ascension wraps.
    QTest::newRow("Vega") << 18.6156489 << 38.7836889 << 200.94 << 286.23 << 130.23 << -13.9;
    QTest::newRow("Barnard's star, fast and near") << 17.9634 << 4.6933 << -798.58 << 10328.12
                                                   << 548.31 << -110.6;
    QTest::newRow("no motion, no parallax") << 5.5 << -5.4 << 0.0 << 0.0 << 0.0 << 0.0;
    QTest::newRow("negative parallax") << 12.0 << 10.0 << 1.0 << -2.0 << -1.5 << 0.0;
    QTest::newRow("near the north pole") << 2.53 << 89.9 << 44.0 << -11.7 << 7.5 << 0.0;
    QTest::newRow("near the south pole") << 21.1 << -88.95 << 26.0 << 5.0 << 12.0 << 0.0;
    QTest::newRow("ra 0") << 0.0 << 30.0 << 5.0 << 5.0 << 5.0 << 0.0;
}

void tst_Sky::starMatchesUncachedErfa()
{
    QFETCH(double, ra);
    QFETCH(double, dec);
    QFETCH(double, pmRa);
    QFETCH(double, pmDec);
    QFETCH(double, parallax);
    QFETCH(double, rv);
    struct Where {
        double latitude, longitude, elevation;
    };
    // Sites include the origin at sea level and a high-Arctic one, each with its own elevation in
    // metres.
    const Where places[] = {{48.14, 11.58, 520}, {-24.63, -70.4, 2635}, {0, 0, 0}, {78.2, 15.6, 10}};
    // Times include fractional seconds, so nanoseconds have to reach the astrometry.
    const timespec times[] = {utcInstant(2000, 1, 1, 12, 0, 0), utcInstant(2025, 12, 14, 21, 3, 7.25),
                              utcInstant(2041, 6, 30, 23, 59, 59.9)};
    for (const timespec &t : times) {
        for (const Where &w : places) {
            double r = ra, d = dec;
            ostrax_topo_star(&t, &r, &d, w.latitude, w.longitude, w.elevation, pmRa, pmDec,
                             parallax, rv);
            const Place expected = referenceStar(t, ra, dec, w.latitude, w.longitude,
                                                 w.elevation, pmRa, pmDec, parallax, rv);
            // The arcsecond separation is converted to milliarcseconds; the framework must agree
            // with one plain eraAtco13 call to under 1 mas.
            const double mas = separationArcsec(r, d, expected.ra, expected.dec) * 1000;
            QVERIFY2(mas < 1.0, qPrintable(QStringLiteral("%1 mas").arg(mas)));
            QVERIFY(r >= 0 && r < 24);
        }
    }
}

void tst_Sky::starCacheFollowsPlaceAndTime()
{
    // Alternating places, elevations and times on one thread: a context reused for the
    // wrong key shows as parallax/aberration-sized errors (arcseconds), far above 1 mas.
    const ostrax_star_record *vega = findStar(91262);
    QVERIFY(vega);
    const timespec t0 = utcInstant(2025, 1, 1, 0, 0, 0);
    for (int i = 0; i < 40; ++i) {
        // i = 7 gives 2 × 7 h = 14 h later and 0.3 s. Latitude flips on every call, so no two
        // consecutive calls share a site.
        const timespec t{t0.tv_sec + (i % 5) * 3600 * 7, (i % 3) * 300000000L};
        const double latitude = (i % 2) ? 51.5 : -33.9;
        const double longitude = (i % 4 < 2) ? -0.1 : 151.2;
        // Elevation cycles 0, 2000 and 4000 m out of step with the time and place periods.
        const double elevation = (i % 3) * 2000.0;
        double ra = vega->ra, dec = vega->dec;
        ostrax_topo_star(&t, &ra, &dec, latitude, longitude, elevation, vega->pm_ra,
                         vega->pm_dec, vega->parallax, 0);
        const Place expected = referenceStar(t, vega->ra, vega->dec, latitude, longitude, elevation,
                                             vega->pm_ra, vega->pm_dec, vega->parallax, 0);
        QVERIFY2(separationArcsec(ra, dec, expected.ra, expected.dec) < 0.001,
                 qPrintable(QString::number(i)));
    }
}

void tst_Sky::starsFromManyThreads()
{
    // The chart computes from its main thread and a background queue at once, each for
    // its own place; every thread must get what a lone caller gets.
    const ostrax_star_record *stars = ostrax_get_star_data();
    QVERIFY(stars);
    const timespec t = utcInstant(2026, 3, 20, 20, 0, 0);
    constexpr int kThreads = 4, kStars = 3000;
    const double latitudes[kThreads] = {48.1, -33.9, 19.8, 64.1};
    const double longitudes[kThreads] = {11.6, 151.2, -155.5, -21.9};
    // The reference values come from the test thread before any worker starts, so each thread is
    // compared with a lone caller's output.
    std::vector<std::vector<Place>> expected(kThreads);
    for (int k = 0; k < kThreads; ++k) {
        for (int i = 0; i < kStars; ++i) {
            double ra = stars[i].ra, dec = stars[i].dec;
            ostrax_topo_star(&t, &ra, &dec, latitudes[k], longitudes[k], 100, stars[i].pm_ra,
                             stars[i].pm_dec, stars[i].parallax, 0);
            expected[k].push_back({ra, dec});
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        // Captures everything by reference except k, so each thread reads its own site and its own
        // expected row.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 5; ++round) {
                for (int i = 0; i < kStars; ++i) {
                    double ra = stars[i].ra, dec = stars[i].dec;
                    ostrax_topo_star(&t, &ra, &dec, latitudes[k], longitudes[k], 100,
                                     stars[i].pm_ra, stars[i].pm_dec, stars[i].parallax, 0);
                    double alt = 0, az = 0;
                    ostrax_eq2hor(&t, latitudes[k], longitudes[k], 100, ra, dec, &alt, &az);
                    // Exact equality: a result from several threads must match the single-threaded
                    // result bit for bit, not just closely.
                    if (ra != expected[k][i].ra || dec != expected[k][i].dec || !std::isfinite(alt))
                        ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // Read after every join, so all increments are visible.
    QCOMPARE(mismatches.load(), 0);
}

void tst_Sky::poleStaysFinite()
{
    // The chart's drawing places a point at each celestial pole with zero motions.
    const timespec t = utcInstant(2025, 9, 1, 22, 0, 0);
    for (double pole : {90.0, -90.0}) {
        for (double pmRa : {0.0, 50.0}) {
            double ra = 0.0, dec = pole;
            // pmRa is nonzero at dec ±90, where the RA rate from mu_alpha*cos(dec) cannot be
            // formed by division. The result must still be finite.
            ostrax_topo_star(&t, &ra, &dec, 47.0, 8.0, 400.0, pmRa, 0.0, 0.0, 0.0);
            QVERIFY2(std::isfinite(ra) && std::isfinite(dec), qPrintable(QString::number(pmRa)));
            // Precession since J2000 moves the pole of date by a fraction of a degree.
            QVERIFY2(std::fabs(dec - pole) < 0.5, qPrintable(QString::number(dec)));
        }
    }
}

void tst_Sky::nullTimeMeansNow()
{
    const ostrax_star_record *vega = findStar(91262);
    QVERIFY(vega);
    timespec before{}, after{};
    clock_gettime(CLOCK_REALTIME, &before);
    double ra = vega->ra, dec = vega->dec;
    // A null time makes each call read the current clock itself.
    ostrax_topo_star(nullptr, &ra, &dec, 40.0, -3.7, 650.0, vega->pm_ra, vega->pm_dec,
                     vega->parallax, 0);
    const double lst = ostrax_lst(nullptr, -3.7);
    double alt = kNaN, az = kNaN;
    ostrax_eq2hor(nullptr, 40.0, -3.7, 650.0, ra, dec, &alt, &az);
    clock_gettime(CLOCK_REALTIME, &after);
    // The reference uses the instant just before the calls. The calls happened within elapsed
    // seconds of it, well inside the 0.01" allowed for Vega.
    const Place expected = referenceStar(before, vega->ra, vega->dec, 40.0, -3.7, 650.0,
                                         vega->pm_ra, vega->pm_dec, vega->parallax, 0);
    QVERIFY(separationArcsec(ra, dec, expected.ra, expected.dec) < 0.01);
    const double elapsed = (after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) * 1e-9;
    const double lstBefore = ostrax_lst(&before, -3.7);
    // Sidereal time runs about 1.0027 times faster than clock time. A 0.2 s gap therefore allows
    // 0.2006 s plus 1 ms of rounding.
    QVERIFY2(std::fabs(std::remainder(lst - lstBefore, 24.0)) * 3600 <= elapsed * 1.003 + 1e-3,
             qPrintable(QString::number(lst - lstBefore)));
    double altBefore = kNaN, azBefore = kNaN;
    ostrax_eq2hor(&before, 40.0, -3.7, 650.0, ra, dec, &altBefore, &azBefore);
    // Altitude changes by at most about 15.04" per second of time. The bound uses 15.1" per second
    // over the elapsed time plus 0.01 s, converted to degrees.
    QVERIFY(std::fabs(alt - altBefore) < (elapsed + 0.01) * 15.1 / 3600);
}

// ---- Sun, Moon and planets ----------------------------------------------------------------

void tst_Sky::bodiesAgreeWithErfa_data()
{
    QTest::addColumn<int>("body");
    QTest::addColumn<qint64>("unixTime");
    QTest::addColumn<double>("tolerance"); // arcseconds
    // eraPlan94 is a mean-element theory: for the giant planets it strays further from
    // libnova's VSOP87 (up to 90" for Saturn over 1990-2050) than the chart could show.
    const struct {
        int body;
        const char *name;
        double tolerance;
    } bodies[] = {{OSTRAX_MERCURY, "Mercury", 60}, {OSTRAX_VENUS, "Venus", 60},
                  {OSTRAX_MARS, "Mars", 60},       {OSTRAX_JUPITER, "Jupiter", 100},
                  {OSTRAX_SATURN, "Saturn", 100},  {OSTRAX_URANUS, "Uranus", 100},
                  {OSTRAX_NEPTUNE, "Neptune", 60}, {OSTRAX_SUN, "Sun", 60},
                  {OSTRAX_MOON, "Moon", 60}};
    const timespec times[] = {utcInstant(2003, 8, 27, 10, 0, 0), utcInstant(2025, 12, 14, 21, 0, 0),
                              utcInstant(2036, 4, 2, 3, 30, 0)};
    // Nine bodies times three instants give 27 rows, named by body and Unix seconds.
    for (const auto &b : bodies)
        for (const timespec &t : times)
            QTest::addRow("%s %lld", b.name, static_cast<long long>(t.tv_sec))
                << b.body << qint64(t.tv_sec) << b.tolerance;
}

void tst_Sky::bodiesAgreeWithErfa()
{
    QFETCH(int, body);
    QFETCH(qint64, unixTime);
    QFETCH(double, tolerance);
    const timespec t{static_cast<time_t>(unixTime), 0};
    struct Where {
        double latitude, longitude, elevation;
    };
    // The three sites differ in hemisphere, longitude and elevation up to 4205 m, so topocentric
    // parallax matters for the Moon.
    for (const Where &w : {Where{48.14, 11.58, 520}, Where{-31.27, 149.06, 1165}, Where{19.82, -155.47, 4205}}) {
        double j2000Ra = kNaN, j2000Dec = kNaN, ra = kNaN, dec = kNaN;
        QCOMPARE(ostrax_topo_planet(&t, body, &j2000Ra, &j2000Dec, &ra, &dec, w.latitude,
                                    w.longitude, w.elevation),
                 OSTRAX_OK);
        // The reference uses ERFA theories only, so the tolerance absorbs the gap between the ERFA
        // series and libnova's.
        const Place expected = referenceBody(t, body, w.latitude, w.longitude, w.elevation);
        const double arcsec = separationArcsec(ra, dec, expected.ra, expected.dec);
        QVERIFY2(arcsec < tolerance, qPrintable(QStringLiteral("topocentric off by %1\"").arg(arcsec)));

        // The J2000 place is where the observer sees the body in the ICRS, light time
        // included, aberration (up to 20") not; and it is what the star rule turns back
        // into the apparent place, as the chart does for a body chosen from its search.
        const Place astrometric = referenceBody(t, body, w.latitude, w.longitude, w.elevation,
                                                false, Frame::Astrometric);
        const double j2000Off = separationArcsec(j2000Ra, j2000Dec, astrometric.ra, astrometric.dec);
        // For Saturn's 100" tolerance the J2000 place may be off by up to 121".
        QVERIFY2(j2000Off < tolerance + 21, qPrintable(QStringLiteral("J2000 off by %1\"").arg(j2000Off)));
        double backRa = j2000Ra, backDec = j2000Dec;
        // With zero motions, parallax and rv, the J2000 place is put through the star pipeline and
        // must land within 0.01" of the planet call's own apparent place. Stars and bodies must
        // therefore share the same aberration and precession-nutation.
        ostrax_topo_star(&t, &backRa, &backDec, w.latitude, w.longitude, w.elevation, 0, 0, 0, 0);
        const double roundTrip = separationArcsec(backRa, backDec, ra, dec);
        QVERIFY2(roundTrip < 0.01, qPrintable(QStringLiteral("star rule gives %1\" elsewhere").arg(roundTrip)));
        QVERIFY(j2000Ra >= 0 && j2000Ra < 24 && ra >= 0 && ra < 24);
    }
}

void tst_Sky::moonParallax_data()
{
    QTest::addColumn<qint64>("unixTime");
    QTest::newRow("2025-12-14") << qint64(utcInstant(2025, 12, 14, 0, 0, 0).tv_sec);
    QTest::newRow("2029-05-30") << qint64(utcInstant(2029, 5, 30, 0, 0, 0).tv_sec);
}

void tst_Sky::moonParallax()
{
    // Seen from the surface the Moon stands lower than from the Earth's centre by its
    // horizontal parallax times the cosine of its altitude (close to a degree near the
    // horizon), and not at all where it stands in the zenith.
    QFETCH(qint64, unixTime);
    const double latitude = 45.0, longitude = 7.0;
    bool checked = false;
    // Searches up to 48 hourly steps for a moment with the geocentric Moon between 10° and 60°
    // high. This avoids the horizon and the zenith, where the expected drop is least clean.
    for (int hour = 0; hour < 48 && !checked; ++hour) {
        const timespec t{static_cast<time_t>(unixTime + hour * 3600), 0};
        // With geocentric set, the latitude, longitude and elevation of zero are ignored.
        const Place geo = referenceBody(t, OSTRAX_MOON, 0, 0, 0, true);
        double geoAlt = kNaN, geoAz = kNaN;
        // eq2hor on the geocentric place gives the altitude the Moon would have from the
        // geocentre, which is the baseline for the drop.
        ostrax_eq2hor(&t, latitude, longitude, 0, geo.ra, geo.dec, &geoAlt, &geoAz);
        if (geoAlt < 10 || geoAlt > 60)
            continue;
        double j2000Ra, j2000Dec, ra = kNaN, dec = kNaN, alt = kNaN, az = kNaN;
        QCOMPARE(ostrax_topo_planet(&t, OSTRAX_MOON, &j2000Ra, &j2000Dec, &ra, &dec, latitude,
                                    longitude, 0),
                 OSTRAX_OK);
        ostrax_eq2hor(&t, latitude, longitude, 0, ra, dec, &alt, &az);
        const Dates d = datesOf(t);
        double pv[2][3];
        eraMoon98(d.tt1, d.tt2, pv);
        // Horizontal parallax is asin(Earth's equatorial radius / distance). At 384400 km it is
        // asin(0.01659) ≈ 0.951°, about 57'.
        const double horizontalParallax = std::asin(6378.137e3 / (eraPm(pv[0]) * ERFA_DAU)) * ERFA_DR2D;
        // At a geocentric altitude of 30°, 57' × cos 30° ≈ 49'. The check allows 1' either way.
        const double expectedDrop = horizontalParallax * std::cos(geoAlt * ERFA_DD2R);
        QVERIFY2(std::fabs((geoAlt - alt) - expectedDrop) < 1.0 / 60,
                 qPrintable(QStringLiteral("drop %1', expected %2'")
                                .arg((geoAlt - alt) * 60).arg(expectedDrop * 60)));
        // An azimuth tolerance of 1' of arc on the sky becomes 1'/cos(alt) in azimuth.
        QVERIFY(std::fabs(std::remainder(az - geoAz, 360.0)) < 1.0 / 60 / std::cos(geoAlt * ERFA_DD2R));

        // Under the Moon (geocentric zenith) the shift vanishes.
        const double gast = ostrax_lst(&t, 0.0);
        // Sub-lunar longitude = (RA - GAST) × 15, wrapped into ±180. RA 10 h with GAST 4 h gives
        // 90° east.
        const double subLongitude = std::remainder((geo.ra - gast) * 15.0, 360.0);
        double raZ, decZ;
        // The site is placed at latitude equal to the Moon's declination on the geocentric line.
        // The 60" bound leaves room for the site not lying exactly on that line.
        QCOMPARE(ostrax_topo_planet(&t, OSTRAX_MOON, &j2000Ra, &j2000Dec, &raZ, &decZ, geo.dec,
                                    subLongitude, 0),
                 OSTRAX_OK);
        QVERIFY2(separationArcsec(raZ, decZ, geo.ra, geo.dec) < 60,
                 qPrintable(QString::number(separationArcsec(raZ, decZ, geo.ra, geo.dec))));
        checked = true;
    }
    // Fails if no hour in the 48 had the Moon in the wanted altitude band.
    QVERIFY(checked);
}

void tst_Sky::bodiesFromManyThreads()
{
    // libnova remembers its last result per body in shared statics; callers on different
    // threads asking for different instants must still each get their own answer. (Not
    // bit for bit: libnova's iterations start from what it computed last, which moves the
    // Sun by microarcseconds.)
    constexpr int kThreads = 4;
    const timespec base = utcInstant(2027, 10, 5, 18, 0, 0);
    const int bodies[] = {OSTRAX_MOON, OSTRAX_SUN, OSTRAX_MARS, OSTRAX_PLUTO};
    // expected[k][b] holds the J2000 RA and Dec, then the of-date RA and Dec, for thread k and
    // body b.
    double expected[kThreads][4][4];
    for (int k = 0; k < kThreads; ++k) {
        // Threads are three days apart (259200 s), so each asks for a different instant and a
        // stale shared value would show.
        const timespec t{base.tv_sec + k * 86400 * 3, 0};
        for (int b = 0; b < 4; ++b) {
            double *e = expected[k][b];
            QCOMPARE(ostrax_topo_planet(&t, bodies[b], &e[0], &e[1], &e[2], &e[3], 35.0, 139.7, 40.0),
                     OSTRAX_OK);
        }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        threads.emplace_back([&, k] {
            const timespec t{base.tv_sec + k * 86400 * 3, 0};
            for (int round = 0; round < 100; ++round) {
                for (int b = 0; b < 4; ++b) {
                    double got[4];
                    ostrax_topo_planet(&t, bodies[b], &got[0], &got[1], &got[2], &got[3], 35.0,
                                       139.7, 40.0);
                    const double *e = expected[k][b];
                    // Written as !(x < 0.001) so that a NaN result also counts as a mismatch.
                    if (!(separationArcsec(got[0], got[1], e[0], e[1]) < 0.001)
                        || !(separationArcsec(got[2], got[3], e[2], e[3]) < 0.001))
                        ++mismatches;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(mismatches.load(), 0);
}

void tst_Sky::plutoIsPlausible()
{
    // ERFA has no Pluto. Pluto moves about two degrees a year along the ecliptic; in 2024 it
    // stood in Capricornus near 20h 10m, -23 degrees, about 35 au away (parallax < 0.5").
    const timespec t = utcInstant(2024, 7, 1, 0, 0, 0);
    double j2000Ra = kNaN, j2000Dec = kNaN, ra = kNaN, dec = kNaN;
    QCOMPARE(ostrax_topo_planet(&t, OSTRAX_PLUTO, &j2000Ra, &j2000Dec, &ra, &dec, 40, -100, 0),
             OSTRAX_OK);
    // 2 × 3600 = 7200": the J2000 place must lie within two degrees of the stated position.
    QVERIFY2(separationArcsec(j2000Ra, j2000Dec, 20.17, -23.0) < 2 * 3600,
             qPrintable(QStringLiteral("%1 %2").arg(j2000Ra).arg(j2000Dec)));
    // Of date, precession since 2000 moves it by about a third of a degree.
    const double drift = separationArcsec(ra, dec, j2000Ra, j2000Dec);
    // About 24 years of general precession at roughly 50" a year is about 1200". The 600" to 2400"
    // range keeps a loose margin on either side of that.
    QVERIFY2(drift > 600 && drift < 2400, qPrintable(QString::number(drift)));
}

void tst_Sky::unknownBodyLeavesOutputsAlone_data()
{
    QTest::addColumn<int>("body");
    // Rows are ids the call must reject: 3 (the Earth), 0, 12, a negative id and INT_MAX.
    QTest::newRow("Earth") << 3;
    QTest::newRow("zero") << 0;
    QTest::newRow("twelve") << 12;
    QTest::newRow("negative") << -1;
    QTest::newRow("huge") << INT_MAX;
}

void tst_Sky::unknownBodyLeavesOutputsAlone()
{
    QFETCH(int, body);
    const timespec t = utcInstant(2025, 1, 1, 0, 0, 0);
    // Distinct values preset in the outputs, so any write on the failure path shows up.
    double out[4] = {1.5, 2.5, 3.5, 4.5};
    QCOMPARE(ostrax_topo_planet(&t, body, &out[0], &out[1], &out[2], &out[3], 10, 20, 30),
             OSTRAX_NOT_FOUND);
    QCOMPARE(out[0], 1.5);
    QCOMPARE(out[1], 2.5);
    QCOMPARE(out[2], 3.5);
    QCOMPARE(out[3], 4.5);
    // Known bodies accept absent outputs.
    QCOMPARE(ostrax_topo_planet(&t, OSTRAX_SUN, nullptr, nullptr, &out[2], nullptr, 10, 20, 30),
             OSTRAX_OK);
    QVERIFY(out[2] != 3.5);
}

void tst_Sky::nonFiniteInputGivesNaN_data()
{
    // Indices follow the order of ostrax_topo_star's nine numeric arguments: 0 and 1 are the
    // place, 2 to 4 the site, 5 to 8 the motions, parallax and rv.
    QTest::addColumn<int>("argument"); // which of the nine numeric inputs is bad
    QTest::addColumn<double>("value");
    const char *names[] = {"ra", "dec", "latitude", "longitude", "elevation", "pm ra", "pm dec",
                           "parallax", "rv"};
    for (int i = 0; i < 9; ++i) {
        // Three rows per argument (NaN, +inf and -inf) give 27 rows.
        QTest::addRow("%s NaN", names[i]) << i << kNaN;
        QTest::addRow("%s +inf", names[i]) << i << kInf;
        QTest::addRow("%s -inf", names[i]) << i << -kInf;
    }
}

void tst_Sky::nonFiniteInputGivesNaN()
{
    QFETCH(int, argument);
    QFETCH(double, value);
    const timespec t = utcInstant(2025, 6, 1, 0, 0, 0);
    double in[9] = {10.0, 20.0, 45.0, 10.0, 100.0, 5.0, -5.0, 10.0, 0.0};
    in[argument] = value;
    double ra = in[0], dec = in[1];
    ostrax_topo_star(&t, &ra, &dec, in[2], in[3], in[4], in[5], in[6], in[7], in[8]);
    QVERIFY(std::isnan(ra) && std::isnan(dec));
    // A good call right after must not be spoiled by the bad one.
    double goodRa = 10.0, goodDec = 20.0;
    // The same instant and site with good values must still give finite output after the failed
    // call.
    ostrax_topo_star(&t, &goodRa, &goodDec, 45.0, 10.0, 100.0, 5.0, -5.0, 10.0, 0.0);
    QVERIFY(std::isfinite(goodRa) && std::isfinite(goodDec));

    // Indices 0 to 4 are exactly the RA, Dec and site that eq2hor takes, so only those rows apply
    // to it.
    if (argument <= 4) { // the inputs eq2hor and the planets share
        double alt = 0, az = 0;
        ostrax_eq2hor(&t, in[2], in[3], in[4], in[0], in[1], &alt, &az);
        QVERIFY(std::isnan(alt) && std::isnan(az));
    }
    // Only the site (indices 2 to 4) reaches the planet call. Every output must be NaN and the
    // status anything but OSTRAX_OK.
    if (argument >= 2 && argument <= 4) {
        double out[4] = {0, 0, 0, 0};
        QVERIFY(ostrax_topo_planet(&t, OSTRAX_MOON, &out[0], &out[1], &out[2], &out[3], in[2],
                                   in[3], in[4])
                != OSTRAX_OK);
        for (double v : out)
            QVERIFY(std::isnan(v));
    }
    // ostrax_lst takes only the longitude from these inputs, so only index 3 applies.
    if (argument == 3)
        QVERIFY(std::isnan(ostrax_lst(&t, value)));
}

void tst_Sky::badTimesGiveNaN_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<qint64>("nanoseconds");
    // Nanoseconds must lie in [0, 1e9): -1 and exactly 1e9 are both rejected.
    QTest::newRow("negative nanoseconds") << qint64(1700000000) << qint64(-1);
    QTest::newRow("a whole second of nanoseconds") << qint64(1700000000) << qint64(1000000000);
    // -3e14 s is about 9.5 million years before the Unix epoch (3e14 / 31557600 ≈ 9.5e6).
    QTest::newRow("before the calendar") << qint64(-300000000000000LL) << qint64(0);
    // The extreme values of a 64-bit count cannot map to a usable calendar date.
    QTest::newRow("far future") << qint64(LLONG_MAX) << qint64(0);
    QTest::newRow("far past") << qint64(LLONG_MIN) << qint64(0);
}

void tst_Sky::badTimesGiveNaN()
{
    QFETCH(qint64, seconds);
    QFETCH(qint64, nanoseconds);
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>(nanoseconds);
    double ra = 10.0, dec = 20.0;
    // Every entry point given the bad time must produce NaN, and the planet call must also return
    // a failure status.
    ostrax_topo_star(&t, &ra, &dec, 45.0, 10.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    QVERIFY(std::isnan(ra) && std::isnan(dec));
    QVERIFY(std::isnan(ostrax_lst(&t, 10.0)));
    double alt = 0, az = 0;
    ostrax_eq2hor(&t, 45.0, 10.0, 0.0, 1.0, 2.0, &alt, &az);
    QVERIFY(std::isnan(alt) && std::isnan(az));
    double out[4] = {0, 0, 0, 0};
    QVERIFY(ostrax_topo_planet(&t, OSTRAX_MARS, &out[0], &out[1], &out[2], &out[3], 45, 10, 0)
            != OSTRAX_OK);
    for (double v : out)
        QVERIFY(std::isnan(v));
}

// Runs the tests without a QApplication. The moc include is needed because a Q_OBJECT class is
// declared inside this .cpp file.
QTEST_APPLESS_MAIN(tst_Sky)
#include "tst_Sky.moc"
