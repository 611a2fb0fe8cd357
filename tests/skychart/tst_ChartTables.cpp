// tst_ChartTables.cpp: the chart's built-in Milky Way outline and constellation figures,
// walked the way the chart loads them, and checked against the framework's star catalogue.
#include "ConstellationFigures.h"
#include "MilkyWayOutline.h"

#include <ostrax/ostrax.h>

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

struct Point {
    float ra;  // hours
    float dec; // degrees
};
using Polyline = std::vector<Point>;

// The chart's walk: (0, 0) ends the table (tested first), (255, 255) closes a polyline, an
// open polyline at the end is dropped. limit guards against a missing end pair.
std::vector<Polyline> walkMilkyWay(size_t limit, bool &ended)
{
    std::vector<Polyline> polylines;
    Polyline current;
    ended = false;
    for (size_t i = 0; i < limit; ++i) {
        const float ra = skychart::MILKYWAY[i][0], dec = skychart::MILKYWAY[i][1];
        if (ra == 0.0f && dec == 0.0f) {
            ended = i + 1 == limit;
            break;
        }
        if (ra == 255.0f && dec == 255.0f) {
            polylines.push_back(current);
            current.clear();
            continue;
        }
        current.push_back({ra, dec});
    }
    return polylines;
}

double separationDegrees(double ra1, double dec1, double ra2, double dec2)
{
    const double d2r = M_PI / 180.0;
    const double a1 = ra1 * 15 * d2r, a2 = ra2 * 15 * d2r, d1 = dec1 * d2r, d2 = dec2 * d2r;
    const double c = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(a1 - a2);
    return std::acos(std::clamp(c, -1.0, 1.0)) / d2r;
}

// FIGURES unflattened: per figure its polyline count, per polyline its length and numbers.
std::vector<std::vector<std::vector<int>>> figures(bool &exact)
{
    const size_t size = std::size(skychart::FIGURES);
    std::vector<std::vector<std::vector<int>>> out;
    size_t i = 0;
    exact = false;
    for (int f = 0; f < skychart::kFigureCount; ++f) {
        if (i >= size)
            return out;
        const int lines = skychart::FIGURES[i++];
        std::vector<std::vector<int>> figure;
        for (int l = 0; l < lines; ++l) {
            if (i >= size)
                return out;
            const int length = skychart::FIGURES[i++];
            if (length < 0 || i + size_t(length) > size)
                return out;
            figure.emplace_back(skychart::FIGURES + i, skychart::FIGURES + i + length);
            i += size_t(length);
        }
        out.push_back(figure);
    }
    exact = i == size;
    return out;
}

std::map<int, const ostrax_star_record *> catalogue()
{
    std::map<int, const ostrax_star_record *> stars;
    for (const ostrax_star_record *s = ostrax_get_star_data(); s && s->hip; ++s)
        stars[s->hip] = s;
    return stars;
}

} // namespace

class tst_ChartTables : public QObject
{
    Q_OBJECT
private slots:
    void milkyWayLayout();
    void milkyWayOutlinesAreContinuous();
    void figuresLayout();
    void figuresResolveToBrightCatalogueStars();
    void figuresInAlphabeticalOrder_data();
    void figuresInAlphabeticalOrder();
};

void tst_ChartTables::milkyWayLayout()
{
    // 10,137 pairs of 32-bit floats: 10,126 points, 10 separators and the end pair.
    QCOMPARE(sizeof(skychart::MILKYWAY), size_t(81096));
    const size_t pairs = std::size(skychart::MILKYWAY);
    QCOMPARE(pairs, size_t(10137));
    bool ended = false;
    const std::vector<Polyline> polylines = walkMilkyWay(pairs, ended);
    QVERIFY(ended); // the end pair is the last one, and nothing before it ends the walk
    const std::vector<size_t> expected = {5470, 3683, 347, 56, 65, 50, 103, 54, 145, 153};
    std::vector<size_t> sizes;
    for (const Polyline &p : polylines)
        sizes.push_back(p.size());
    QCOMPARE(sizes, expected);
    float minRa = 99, maxRa = -99, minDec = 99, maxDec = -99;
    for (const Polyline &p : polylines) {
        for (const Point &q : p) {
            minRa = std::min(minRa, q.ra);
            maxRa = std::max(maxRa, q.ra);
            minDec = std::min(minDec, q.dec);
            maxDec = std::max(maxDec, q.dec);
        }
    }
    QVERIFY2(minRa >= 0.0f && minRa < 0.01f, qPrintable(QString::number(minRa)));
    QVERIFY2(maxRa < 24.0f && maxRa > 23.99f, qPrintable(QString::number(maxRa)));
    QVERIFY2(std::fabs(minDec + 74.9f) < 0.001f, qPrintable(QString::number(minDec)));
    QVERIFY2(std::fabs(maxDec - 66.946f) < 0.001f, qPrintable(QString::number(maxDec)));
}

void tst_ChartTables::milkyWayOutlinesAreContinuous()
{
    // Neighbouring points of an outline lie close together and each ring closes on itself:
    // a slip in the longitude-to-hours conversion shows as jumps across the sky.
    bool ended = false;
    const std::vector<Polyline> polylines = walkMilkyWay(std::size(skychart::MILKYWAY), ended);
    for (const Polyline &p : polylines) {
        QVERIFY(p.size() >= 2);
        QCOMPARE(p.front().ra, p.back().ra);
        QCOMPARE(p.front().dec, p.back().dec);
        for (size_t i = 1; i < p.size(); ++i) {
            const double step = separationDegrees(p[i - 1].ra, p[i - 1].dec, p[i].ra, p[i].dec);
            QVERIFY2(step < 5.0, qPrintable(QStringLiteral("step of %1 degrees at %2").arg(step).arg(i)));
        }
    }
}

void tst_ChartTables::figuresLayout()
{
    bool exact = false;
    const auto all = figures(exact);
    QCOMPARE(int(all.size()), 88);
    QVERIFY(exact); // the counts account for every number of the table
    int numbers = 0, nonEmpty = 0;
    for (const auto &figure : all) {
        nonEmpty += !figure.empty();
        for (const auto &line : figure) {
            QVERIFY(line.size() >= 2); // a stick needs two ends
            for (int hip : line) {
                QVERIFY(hip > 0 && hip < 120000);
                ++numbers;
            }
        }
    }
    QVERIFY2(nonEmpty >= 80, qPrintable(QString::number(nonEmpty)));
    QVERIFY2(numbers > 500, qPrintable(QString::number(numbers)));
}

void tst_ChartTables::figuresResolveToBrightCatalogueStars()
{
    // The chart resolves figure numbers through its stars below magnitude 6.6 and skips the
    // rest; nearly all must resolve, and a stick never spans a large part of the sky.
    const auto stars = catalogue();
    QVERIFY(!stars.empty());
    bool exact = false;
    int numbers = 0, unresolved = 0;
    for (const auto &figure : figures(exact)) {
        for (const auto &line : figure) {
            for (size_t i = 0; i < line.size(); ++i) {
                ++numbers;
                const auto found = stars.find(line[i]);
                QVERIFY2(found != stars.end(), qPrintable(QString::number(line[i])));
                unresolved += found->second->vmag >= 6.6f;
                if (i > 0) {
                    const ostrax_star_record *a = stars.at(line[i - 1]), *b = found->second;
                    const double span = separationDegrees(a->ra, a->dec, b->ra, b->dec);
                    QVERIFY2(span < 45, qPrintable(QStringLiteral("%1-%2: %3 degrees")
                                                       .arg(a->hip).arg(b->hip).arg(span)));
                }
            }
        }
    }
    QVERIFY2(unresolved * 100 <= numbers, qPrintable(QString::number(unresolved)));
}

void tst_ChartTables::figuresInAlphabeticalOrder_data()
{
    QTest::addColumn<int>("figure");
    QTest::addColumn<QList<int>>("stars");
    QTest::newRow("Andromeda: Alpheratz, Mirach") << 0 << QList<int>{677, 5447};
    QTest::newRow("Crux: Acrux, Gacrux") << 29 << QList<int>{60718, 61084};
    QTest::newRow("Lyra: Vega") << 51 << QList<int>{91262};
    QTest::newRow("Orion: Betelgeuse, Rigel") << 59 << QList<int>{27989, 24436};
    QTest::newRow("Ursa Major: Dubhe, Alkaid") << 82 << QList<int>{54061, 67301};
    QTest::newRow("Vulpecula, the last") << 87 << QList<int>{95771};
}

void tst_ChartTables::figuresInAlphabeticalOrder()
{
    QFETCH(int, figure);
    QFETCH(QList<int>, stars);
    bool exact = false;
    const auto all = figures(exact);
    QVERIFY(figure < int(all.size()));
    QSet<int> members;
    for (const auto &line : all[size_t(figure)])
        for (int hip : line)
            members.insert(hip);
    for (int hip : stars)
        QVERIFY2(members.contains(hip), qPrintable(QString::number(hip)));
}

QTEST_APPLESS_MAIN(tst_ChartTables)
#include "tst_ChartTables.moc"
