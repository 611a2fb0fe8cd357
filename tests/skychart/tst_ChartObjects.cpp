// tst_ChartObjects.cpp: what a chart loads from small catalogue tables of our own
// (magnitude limits, sizes, names, the Milky Way walk, figures resolved to stars), how
// the built-in tables load, and the recomputation of every position for a place.
#include "ChartObjects.h"
#include "SkyPositions.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <cmath>
#include <vector>

using namespace skychart;

namespace {

// Builds a catalogue star whose other fields are zeroed; the name pointer is stored as given, so
// it must stay valid until loading.
ostrax_star_record star(int32_t hip, float vmag, const char *name = nullptr, double ra = 6, double dec = 20)
{
    ostrax_star_record record{};
    record.hip = hip;
    record.ra = ra;
    record.dec = dec;
    record.vmag = vmag;
    record.name = name;
    return record;
}

// Every deep-sky record sits at the same place, 0.7 and 41.3; only magnitude, dimensions and names
// vary.
ostrax_dso_record dso(const char *id, float vmag, float dim1, float dim2, const char *name)
{
    ostrax_dso_record record{};
    record.id = id;
    record.ra = 0.7;
    record.dec = 41.3;
    record.vmag = vmag;
    record.dim1 = dim1;
    record.dim2 = dim2;
    record.name = name;
    return record;
}

// A table of the few records given, closed by its end record.
struct Tables
{
    std::vector<ostrax_star_record> stars;
    std::vector<ostrax_dso_record> dsos;
    // Each entry is one pair from the Milky Way table; {255, 255} closes an outline, and {0, 0}
    // right after one ends the table.
    std::vector<std::array<float, 2>> milkyway;
    // Per figure: its number of lines, then for each line its star count followed by that many HIP
    // numbers.
    std::vector<int> figures;
    // How many figures the loader produces, whatever the figures vector holds.
    int figureCount = 0;

    // Appends the zero end record to the star and deep-sky lists before taking their pointers,
    // because push_back may move the storage; every call appends one more record, which sits
    // behind the first end and is never reached. The Tables object must outlive the returned view.
    CatalogTables tables()
    {
        stars.push_back(ostrax_star_record{});
        dsos.push_back(ostrax_dso_record{});
        CatalogTables t;
        t.stars = stars.data();
        t.dsos = dsos.data();
        // The elements of a std::array<float, 2> lie back to back, so the vector can be read as an
        // array of two-float pairs.
        t.milkyway = reinterpret_cast<const float(*)[2]>(milkyway.data());
        // The Milky Way and figure tables get no end record appended; their sizes bound the walk
        // instead.
        t.milkywayPairs = milkyway.size();
        t.figures = figures.data();
        t.figuresSize = figures.size();
        t.figureCount = figureCount;
        return t;
    }
};

// Lists the ids of a figure line's entries, so that lines can be compared by star number.
std::vector<int32_t> hips(const Polyline &polyline)
{
    std::vector<int32_t> numbers;
    for (const MapEntryPtr &entry : polyline)
        numbers.push_back(entry->id);
    return numbers;
}

} // namespace

class tst_ChartObjects : public QObject
{
    Q_OBJECT
private slots:
    void starMagnitudeLimits_data();
    void starMagnitudeLimits();
    void sizesFromMagnitudesAndDimensions_data();
    void sizesFromMagnitudesAndDimensions();
    void deepSkyNamesAndMagnitudes_data();
    void deepSkyNamesAndMagnitudes();
    void solarSystemTable();
    void milkyWayWalk();
    void figuresResolveToBrightStars();
    void emptyCataloguesLoadNothing();
    void builtInTablesLoad();
    void recomputationMatchesTheStarAndPlanetRules();
    void throttle_data();
    void throttle();
    void hourAngle_data();
    void hourAngle();
};

void tst_ChartObjects::starMagnitudeLimits_data()
{
    QTest::addColumn<float>("vmag");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("inFigures");
    // Stars load below magnitude 8 and enter the figures below 6.6; at both limits the value
    // itself is excluded.
    QTest::newRow("7.99: loaded, too faint for the figures") << 7.99f << true << false;
    QTest::newRow("8.0: not loaded") << 8.0f << false << false;
    // 6.6f is slightly under the decimal 6.6, yet it stays out of the figures, so the figure cut
    // does not compare against 6.6 as a double.
    QTest::newRow("6.6 as a float: loaded, not in the figures") << 6.6f << true << false;
    QTest::newRow("6.59: loaded and in the figures") << 6.59f << true << true;
    QTest::newRow("-1.46: Sirius") << -1.46f << true << true;
    // NaN fails every comparison, so the star is not loaded.
    QTest::newRow("NaN magnitude: not loaded") << std::nanf("") << false << false;
}

void tst_ChartObjects::starMagnitudeLimits()
{
    QFETCH(float, vmag);
    QFETCH(bool, loaded);
    QFETCH(bool, inFigures);
    Tables t;
    t.stars = {star(100, vmag, "Test")};
    // One figure with one line made of one star, HIP 100.
    t.figures = {1, 1, 100};
    t.figureCount = 1;
    const ChartObjects objects = loadChartObjects(t.tables());
    // size_t(loaded) turns the expectation into a count of zero or one.
    QCOMPARE(objects.stars.size(), size_t(loaded));
    QCOMPARE(objects.figures.size(), size_t(1));
    QCOMPARE(objects.figures[0].size(), size_t(1)); // the polyline stays, empty or not
    QCOMPARE(objects.figures[0][0].size(), size_t(inFigures));
    if (inFigures)
        QCOMPARE(objects.figures[0][0][0].get(), objects.stars[0].get()); // shared, not copied
}

void tst_ChartObjects::sizesFromMagnitudesAndDimensions_data()
{
    QTest::addColumn<float>("mag");
    QTest::addColumn<float>("arcminutes");
    QTest::addColumn<double>("degrees");
    // With no arcminutes given, the size is 1/1.4^mag degrees, capped at 1: 1.4^5 = 5.37824, and
    // 1/5.37824 ≈ 0.18593.
    QTest::newRow("magnitude 5: 1/1.4^5") << 5.0f << 0.0f << 0.18593;
    QTest::newRow("magnitude 0: exactly 1") << 0.0f << 0.0f << 1.0;
    // A negative magnitude gives more than one, since 1.4^1.46 ≈ 1.63, and the cap brings the size
    // down to 1.
    QTest::newRow("magnitude -1.46: capped at 1") << -1.46f << 0.0f << 1.0;
    QTest::newRow("magnitude 10: 1/1.4^10") << 10.0f << 0.0f << 0.034572;
    // Given arcminutes take precedence over the magnitude: 30 / 60 = 0.5 degrees.
    QTest::newRow("30 arcminutes given: half a degree") << 3.0f << 30.0f << 0.5;
}

void tst_ChartObjects::sizesFromMagnitudesAndDimensions()
{
    QFETCH(float, mag);
    QFETCH(float, arcminutes);
    QFETCH(double, degrees);
    const MapEntryPtr entry = MapEntry::initWithCatalogData(1, std::nullopt, 1, 2, 0, 0, 0, 0, mag, arcminutes);
    // If the 1e-4 degree tolerance is missed, the message shows the computed diameter.
    QVERIFY2(std::fabs(entry->diameter - degrees) < 1e-4, qPrintable(QString::number(entry->diameter)));
    QCOMPARE(entry->ra, 0.0); // places wait for an update
    QVERIFY(!entry->visible);
}

void tst_ChartObjects::deepSkyNamesAndMagnitudes_data()
{
    QTest::addColumn<float>("vmag");
    QTest::addColumn<float>("dim1");
    QTest::addColumn<float>("dim2");
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("name");
    QTest::addColumn<float>("mag");
    QTest::addColumn<double>("diameter");
    // A common name is appended to the identifier after a comma; the size is the larger dimension
    // in degrees, 190 / 60 ≈ 3.17.
    QTest::newRow("with a common name") << 3.4f << 190.0f << 60.0f << "Andromeda Galaxy"
                                        << "M31, Andromeda Galaxy" << 3.4f << 190.0 / 60;
    QTest::newRow("empty common name: the identifier alone") << 7.0f << 30.0f << 12.0f << "" << "M31" << 7.0f << 0.5;
    // A stored magnitude of 0 is replaced by 10, and with no dimensions the size follows 1/1.4^10
    // ≈ 0.034572.
    QTest::newRow("magnitude 0 stored: shown as 10, size by magnitude")
        << 0.0f << 0.0f << 0.0f << "" << "M31" << 10.0f << 0.034572;
    // Here dim2 is the larger one: max(12, 30) / 60 = 0.5.
    QTest::newRow("the larger dimension is the size") << 5.0f << 12.0f << 30.0f << "" << "M31" << 5.0f << 0.5;
}

void tst_ChartObjects::deepSkyNamesAndMagnitudes()
{
    QFETCH(float, vmag);
    QFETCH(float, dim1);
    QFETCH(float, dim2);
    QFETCH(QString, commonName);
    QFETCH(QString, name);
    QFETCH(float, mag);
    QFETCH(double, diameter);
    // The record holds only a pointer, so the UTF-8 bytes are kept alive in common until the load
    // is done.
    const QByteArray common = commonName.toUtf8();
    Tables t;
    // NGC1 at magnitude 8.0 shows that deep-sky objects, like stars, are kept only below 8; NGC2
    // carries a null name.
    t.dsos = {dso("M31", vmag, dim1, dim2, common.constData()), dso("NGC1", 8.0f, 1, 1, ""),
              dso("NGC2", 3.0f, 1, 1, nullptr)};
    const ChartObjects objects = loadChartObjects(t.tables());
    QCOMPARE(objects.dsos.size(), size_t(2)); // magnitude 8 is left out
    QCOMPARE(*objects.dsos[0]->name, name);
    QCOMPARE(objects.dsos[0]->mag, mag);
    QVERIFY(std::fabs(objects.dsos[0]->diameter - diameter) < 1e-4);
    // Deep-sky entries get id 0 whatever their identifier is.
    QCOMPARE(objects.dsos[0]->id, 0);
    QCOMPARE(*objects.dsos[1]->name, QStringLiteral("NGC2")); // a null common name is an empty one
}

void tst_ChartObjects::solarSystemTable()
{
    // Even with no catalogue records, the ten solar-system bodies are built.
    const ChartObjects objects = loadChartObjects(Tables().tables());
    struct Row
    {
        int32_t id;
        const char *name;
        float mag;
        double diameter;
    };
    // Expected id, name, magnitude and size in degrees, in load order; id 3 does not appear.
    const Row rows[] = {{1, "Mercury", -2.6f, 1},   {2, "Venus", -4.9f, 1},      {4, "Mars", -3, 1},
                        {5, "Jupiter", -2.9f, 1},   {6, "Saturn", -0.25f, 1},    {7, "Uranus", 5.3f, 0.168},
                        {8, "Neptune", 7.8f, 0.0725}, {9, "Pluto", 13.65f, 0.0101}, {10, "Sun", -26, 5},
                        {11, "Moon", -12, 5}};
    QCOMPARE(objects.solarsys.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const MapEntry &body = *objects.solarsys[i];
        QCOMPARE(body.id, rows[i].id);
        QCOMPARE(*body.name, QString::fromLatin1(rows[i].name));
        QCOMPARE(body.mag, rows[i].mag);
        QVERIFY2(std::fabs(body.diameter - rows[i].diameter) < 5e-4, rows[i].name);
        // Placed by the planet rule at loading: its J2000 direction was filled in.
        QVERIFY2(body.j2kRA != 0 || body.j2kDec != 0, rows[i].name);
        // The horizontal place was computed as well, giving a finite altitude and azimuth.
        QVERIFY(std::isfinite(body.alt) && std::isfinite(body.az));
    }
}

void tst_ChartObjects::milkyWayWalk()
{
    Tables t;
    // Two outlines, an end pair straight after a separator, and pairs after the end.
    t.milkyway = {{1, 10}, {2, 20}, {255, 255}, {3, 30}, {255, 255}, {0, 0}, {4, 40}, {255, 255}};
    ChartObjects objects = loadChartObjects(t.tables());
    QCOMPARE(objects.milkyway.size(), size_t(2));
    QCOMPARE(objects.milkyway[0].size(), size_t(2));
    QCOMPARE(objects.milkyway[1].size(), size_t(1));
    QCOMPARE(objects.milkyway[1][0]->j2kRA, 3.0);
    // Milky Way points carry magnitude 0, so 1/1.4^0 gives exactly 1.
    QVERIFY(objects.milkyway[0][0]->diameter == 1.0f); // magnitude 0, no size

    // An outline still open at the end is dropped; a table without an end pair stops at
    // its last pair.
    t.milkyway = {{1, 10}, {255, 255}, {2, 20}, {3, 30}};
    // tables() appends a second end record to stars and dsos; the first one still ends both lists.
    objects = loadChartObjects(t.tables());
    QCOMPARE(objects.milkyway.size(), size_t(1));
}

void tst_ChartObjects::figuresResolveToBrightStars()
{
    Tables t;
    // HIP 2 at 6.7 and HIP 4 at 7.0 load but are too faint for the figures; HIP 3 appears twice.
    t.stars = {star(1, 2.0f), star(2, 6.7f), star(3, 3.0f), star(3, 4.0f, "later"), star(4, 7.0f)};
    // Figure 0: one line 1-2-3 (2 is too faint: 1 joins 3); figure 1: no lines; figure 2:
    // a line of faint or unknown stars only, and a line of one star.
    t.figures = {1, 3, 1, 2, 3, /**/ 0, /**/ 2, 2, 4, 99, 1, 1};
    t.figureCount = 3;
    const ChartObjects objects = loadChartObjects(t.tables());
    QCOMPARE(objects.stars.size(), size_t(5)); // both records of HIP 3 stay in the list
    QCOMPARE(objects.figures.size(), size_t(3));
    QCOMPARE(hips(objects.figures[0][0]), (std::vector<int32_t>{1, 3}));
    // The later record of a number wins the lookup.
    QCOMPARE(objects.figures[0][0][1].get(), objects.stars[3].get());
    QVERIFY(objects.figures[1].empty());
    QCOMPARE(objects.figures[2].size(), size_t(2));
    // A line whose stars are all dropped remains as an empty polyline.
    QVERIFY(objects.figures[2][0].empty());
    QCOMPARE(hips(objects.figures[2][1]), (std::vector<int32_t>{1}));

    // A table cut short never reads past its end.
    t.figures = {2, 5, 1, 3};
    t.figureCount = 88;
    const ChartObjects cut = loadChartObjects(t.tables());
    // figureCount alone decides how many figures there are, whether read or not.
    QCOMPARE(cut.figures.size(), size_t(88));
    QCOMPARE(hips(cut.figures[0][0]), (std::vector<int32_t>{1, 3}));
}

void tst_ChartObjects::emptyCataloguesLoadNothing()
{
    CatalogTables none; // null tables: empty catalogues
    none.figureCount = 2;
    const ChartObjects objects = loadChartObjects(none);
    QVERIFY(objects.stars.empty() && objects.dsos.empty() && objects.milkyway.empty());
    // The solar system does not depend on the tables.
    QCOMPARE(objects.solarsys.size(), size_t(10));
    QCOMPARE(objects.figures.size(), size_t(2));
}

void tst_ChartObjects::builtInTablesLoad()
{
    const ChartObjects objects = loadChartObjects(builtInTables());
    // The catalogue sizes get lower bounds only, while the Milky Way outlines and the 88 figures
    // get exact counts.
    QVERIFY(objects.stars.size() > 40000);
    QVERIFY(objects.dsos.size() > 400);
    QCOMPARE(objects.milkyway.size(), size_t(10));
    QCOMPARE(objects.milkyway[0].size(), size_t(5470));
    QCOMPARE(objects.figures.size(), size_t(88));
    // The magnitude limit below 8 holds for the built-in stars too.
    for (const MapEntryPtr &s : objects.stars)
        QVERIFY(s->mag < 8.0f);
    // Sirius by its number, with its name, placed for latitude and longitude 0.
    const auto sirius = std::find_if(objects.stars.begin(), objects.stars.end(),
                                     [](const MapEntryPtr &s) { return s->id == 32349; });
    QVERIFY(sirius != objects.stars.end());
    QCOMPARE((*sirius)->name.value_or(QString()), QStringLiteral("Sirius"));
    // Placing a copy again with updateStar(0, 0, 0) must move its declination by less than 1e-6.
    MapEntry expected = **sirius;
    expected.updateStar(0, 0, 0);
    QVERIFY(std::fabs((*sirius)->dec - expected.dec) < 1e-6);
}

void tst_ChartObjects::recomputationMatchesTheStarAndPlanetRules()
{
    Tables t;
    t.stars = {star(1, 2.0f, "A", 5.5, -5), star(2, 4.0f, "B", 18.6, 38.8)};
    t.dsos = {dso("M31", 3.4f, 190, 60, "Andromeda Galaxy")};
    t.milkyway = {{1, 10}, {2, 20}, {255, 255}, {0, 0}};
    const ChartObjects objects = loadChartObjects(t.tables());
    // A search result in no list, selected, with motions of its own.
    const MapEntryPtr result = MapEntry::initWithCatalogData(0, "Barnard's Star", 17.963, 4.693, -802.8f, 10362.5f,
                                                             547.4f, -110.6f, 9.5f, 0);
    // Latitude 48.14, longitude 11.58 and elevation 520: the place every entry is recomputed for.
    const ObserverPlace place{48.14, 11.58, 520};
    // A copy of the search result, taken before computing, is passed alongside the shared pointer.
    const MapEntry copy = *result;
    // computePositions only returns the new values; installPositions below writes them into the
    // entries.
    const Positions positions = computePositions(objects, place, result, &copy, false);
    // Nothing is written before the install.
    QCOMPARE(result->ra, 0.0);
    installPositions(positions, objects);

    // Each entry is compared with a copy recomputed by the star or planet rule, within 0.01
    // degrees in altitude and declination.
    const auto check = [&](const MapEntry &entry, bool planet) {
        MapEntry expected = entry;
        planet ? expected.updatePlanet(place.latitude, place.longitude, place.elevation)
               : expected.updateStar(place.latitude, place.longitude, place.elevation);
        // The same calls a moment apart: within a few arcseconds.
        QVERIFY2(std::fabs(entry.alt - expected.alt) < 0.01 && std::fabs(entry.dec - expected.dec) < 0.01,
                 qPrintable(entry.name.value_or("?")));
    };
    for (const MapEntryPtr &s : objects.stars)
        check(*s, false);
    check(*objects.dsos[0], false);
    check(*objects.milkyway[0][1], false);
    for (const MapEntryPtr &body : objects.solarsys)
        check(*body, true);
    // The search result is placed by the star rule even though it belongs to no list.
    check(*result, false);
    QVERIFY(result->ra != 0);

    // A result made for other lists is not installed.
    Positions stray = positions;
    // With one star dropped, the result's star list is shorter than objects.stars, so nothing is
    // installed; the 1234 marker shows that the first star was not written.
    stray.stars.pop_back();
    stray.stars.front().alt = 1234;
    installPositions(stray, objects);
    QVERIFY(objects.stars[0]->alt != 1234);
}

void tst_ChartObjects::throttle_data()
{
    QTest::addColumn<QList<double>>("times");      // seconds of each call
    QTest::addColumn<QList<int>>("places");        // 0: the first place, 1: another
    QTest::addColumn<QList<bool>>("admitted");
    // In the first row, 104.99 is 4.99 s after 100 and refused; 105 is exactly 5 s later, so it is
    // admitted and restamped; 109 is only 4 s after 105, and 110 is admitted again.
    QTest::addColumn<double>("stamp");             // lastUpdate after the calls
    // The first call for the zero place is a repeat of the initial place: stamped.
    QTest::newRow("one place: at most once per 5 s, stamped when let through")
        << QList<double>{100, 101, 104.99, 105, 109, 110} << QList<int>{0, 0, 0, 0, 0, 0}
        << QList<bool>{true, false, false, true, false, true} << 110.0;
    // A place other than the last admitted one passes at once without moving the stamp, so the
    // repeat at 102 is measured from 100 and refused.
    QTest::newRow("a new place always recomputes and keeps the stamp")
        << QList<double>{100, 101, 102} << QList<int>{0, 1, 1} << QList<bool>{true, true, false} << 100.0;
    // Only the last admitted place counts, so a return to place 0 is treated as new.
    QTest::newRow("back to an old place: recomputed as a new one")
        << QList<double>{100, 101, 102} << QList<int>{0, 1, 0} << QList<bool>{true, true, true} << 100.0;
    // 105 − 100 = 5 s since the first call's stamp, so the repeat of place 1 is admitted and
    // stamps 105.
    QTest::newRow("a new place, then the same once the old stamp is 5 s old")
        << QList<double>{100, 103, 105} << QList<int>{0, 1, 1} << QList<bool>{true, true, true} << 105.0;
}

void tst_ChartObjects::throttle()
{
    QFETCH(QList<double>, times);
    QFETCH(QList<int>, places);
    QFETCH(QList<bool>, admitted);
    QFETCH(double, stamp);
    // Choice 0 equals the throttle's initial place; choice 1 is a different place.
    const ObserverPlace choices[] = {{0, 0, 0}, {48.1, 11.6, 520}};
    UpdateThrottle throttle;
    for (qsizetype i = 0; i < times.size(); ++i)
        QVERIFY2(throttle.admit(choices[places[i]], times[i]) == admitted[i], qPrintable(QString("call %1").arg(i)));
    QCOMPARE(throttle.lastUpdate, stamp);
}

void tst_ChartObjects::hourAngle_data()
{
    QTest::addColumn<double>("lst");
    QTest::addColumn<double>("ra");
    QTest::addColumn<double>("hours");
    // The hour angle is LST minus RA, wrapped into 0 to 24 hours: 1 − 23 = −22, and adding 24
    // gives 2.
    QTest::newRow("LST 1 h, RA 23 h: 2 h") << 1.0 << 23.0 << 2.0;
    QTest::newRow("LST 23 h, RA 1 h: 22 h") << 23.0 << 1.0 << 22.0;
    QTest::newRow("on the meridian: 0") << 5.5 << 5.5 << 0.0;
    // 23.99 − 0 is already in range, so the wrap leaves it unchanged.
    QTest::newRow("RA 0, LST just below 24") << 23.99 << 0.0 << 23.99;
}

void tst_ChartObjects::hourAngle()
{
    QFETCH(double, lst);
    QFETCH(double, ra);
    QFETCH(double, hours);
    // A tolerance of 1e-9 hours leaves room only for rounding.
    QVERIFY(std::fabs(skychart::hourAngle(lst, ra) - hours) < 1e-9);
}

QTEST_GUILESS_MAIN(tst_ChartObjects)
#include "tst_ChartObjects.moc"
