// tst_GraphView.cpp: the drift graph's history, window, modes, scale and drawing. The
// drawing checks look up single pixels at places computed from the graph's geometry
// (y up, centre line H/2, time plot from H + 10), with distinct colours per layer.
#include "AppValues.h"
#include "GraphScale.h"
#include "GraphView.h"

#include <QLabel>
#include <QtTest>

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const QColor kBlue(0, 0, 255);     // graphColor1: first components
const QColor kRed(255, 0, 0);      // graphColor2: second components
const QColor kGreen(0, 255, 0);    // markerColor: newest dot
const QColor kPurple(128, 0, 128); // text colour: the other dots

// A graph of the property widget's size: H = 150, time plot from x0 = 160, P = 217.
struct Fixture
{
    GraphView view;
    QLabel label;

    Fixture()
    {
        setGraphColor1(kBlue);
        setGraphColor2(kRed);
        setMarkerColor(kGreen);
        QPalette palette = view.palette();
        palette.setColor(QPalette::Text, kPurple);
        view.setPalette(palette);
        view.resize(377, 150);
        view.scaleField = &label;
    }

    void addXY(double x, double y, double dithering = 0)
    {
        view.addSample(x, y, 0, 0, 0, 0, dithering);
    }

    // The pixel under a y-up point of the view.
    QColor at(const QImage &image, double x, double yUp) const
    {
        return image.pixelColor(int(std::floor(x)), int(std::floor(view.height() - yUp)));
    }
};

// A one-point line at an integer y covers two pixel rows at half strength each; the
// colour shows as the channel that dominates.
bool tinted(const QColor &c, const QColor &towards)
{
    const int own = towards == kBlue ? c.blue() : towards == kRed ? c.red() : c.green();
    const int others = towards == kBlue  ? std::max(c.red(), c.green())
                       : towards == kRed ? std::max(c.green(), c.blue())
                                         : std::max(c.red(), c.blue());
    return own - others > 60;
}

bool lineNear(const QImage &image, int x, int yQt, const QColor &towards)
{
    for (int y = yQt - 1; y <= yQt; ++y) {
        if (tinted(image.pixelColor(x, y), towards))
            return true;
    }
    return false;
}

} // namespace

class tst_GraphView : public QObject
{
    Q_OBJECT
private slots:
    void historyKeepsTheNewest401();
    void zoomStepsBetween25And400();
    void modeSelectsTheList();
    void scaleRule_data();
    void scaleRule();
    void scaleComesFromTheDrawnWindow_data();
    void scaleComesFromTheDrawnWindow();
    void emptyGraphLeavesTheLabel();
    void legendNamesTheComponentsInTheirColours();
    void paintShowsEachLayerInItsColour();
    void correctionsAreStepsDriftsAreLines();
    void nanDriftTakesNoSlotButItsDitheringDoes();
    void squareViewDrawsOnlyTheChosenPlot();
    void shortHistoryUsesTheLeftSlots();
    void screenshot();
};

void tst_GraphView::historyKeepsTheNewest401()
{
    GraphView view;
    for (int i = 0; i < 401; ++i)
        view.addSample(i, -i, 10 + i, -10 - i, 20 + i, -20 - i, i % 2);
    QCOMPARE(view.driftsXY().size(), 401);
    QCOMPARE(view.driftsEQ().size(), 401);
    QCOMPARE(view.corrections().size(), 401);
    QCOMPARE(view.ditherings().size(), 401);

    view.addSample(401, -401, 411, -411, 421, -421, 7);
    QCOMPARE(view.driftsXY().size(), 401);
    QCOMPARE(view.ditherings().size(), 401);
    // The oldest sample left all four lists together; the lists still line up.
    QCOMPARE(view.driftsXY().first(), QPointF(1, -1));
    QCOMPARE(view.driftsEQ().first(), QPointF(11, -11));
    QCOMPARE(view.corrections().first(), QPointF(21, -21));
    QCOMPARE(view.ditherings().first(), 1.0);
    QCOMPARE(view.driftsXY().last(), QPointF(401, -401));
    QCOMPARE(view.ditherings().last(), 7.0);

    view.clearHistory();
    QVERIFY(view.driftsXY().isEmpty() && view.driftsEQ().isEmpty()
            && view.corrections().isEmpty() && view.ditherings().isEmpty());
}

void tst_GraphView::zoomStepsBetween25And400()
{
    GraphView view;
    QCOMPARE(view.showCount(), 50);
    QCOMPARE(view.minZoom(), 25);
    QCOMPARE(view.maxZoom(), 400);
    QVERIFY(view.zoomIn());
    QCOMPARE(view.showCount(), 25);
    QVERIFY(!view.zoomIn());
    QCOMPARE(view.showCount(), 25);
    QList<int> seen;
    while (view.zoomOut())
        seen.append(view.showCount());
    QCOMPARE(seen, QList<int>({50, 100, 200, 400}));
    QCOMPARE(view.showCount(), 400);
    QVERIFY(view.zoomIn());
    QCOMPARE(view.showCount(), 200);
}

void tst_GraphView::modeSelectsTheList()
{
    GraphView view;
    view.addSample(1, 2, 3, 4, 5, 6, 0);
    QCOMPARE(view.mode(), GraphView::Mode::XY);
    QCOMPARE(view.currentSamples().last(), QPointF(1, 2));
    view.setMode(GraphView::Mode::EQ);
    QCOMPARE(view.currentSamples().last(), QPointF(3, 4));
    view.setMode(GraphView::Mode::Corr);
    QCOMPARE(view.currentSamples().last(), QPointF(5, 6));
    // A number is no mode: only the three exist.
    static_assert(!std::is_convertible_v<int, GraphView::Mode>);
    view.setMode(GraphView::Mode::XY);
    QCOMPARE(view.currentSamples().last(), QPointF(1, 2));
}

void tst_GraphView::scaleRule_data()
{
    QTest::addColumn<double>("largest");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("rings");
    QTest::addColumn<QString>("xyLabel");
    QTest::addColumn<QString>("eqLabel");
    QTest::newRow("nothing") << 0.0 << 0.1 << 1 << "0.1px" << "0.1\"";
    QTest::newRow("NaN only") << kNaN << 0.1 << 1 << "0.1px" << "0.1\"";
    QTest::newRow("tiny") << 0.01 << 0.1 << 1 << "0.1px" << "0.1\"";
    QTest::newRow("exactly a tenth") << 0.3 << 0.3 << 3 << "0.3px" << "0.3\"";
    QTest::newRow("just above a tenth") << 0.30001 << 0.4 << 4 << "0.4px" << "0.4\"";
    QTest::newRow("0.42 gives five dotted rings") << 0.42 << 0.5 << 5 << "0.5px" << "0.5\"";
    QTest::newRow("0.5 gives one ring") << 0.5 << 1.0 << 1 << "1.0px" << "1.0\"";
    QTest::newRow("0.99") << 0.99 << 1.0 << 1 << "1.0px" << "1.0\"";
    QTest::newRow("one") << 1.0 << 1.0 << 1 << "1.0px" << "1.0\"";
    QTest::newRow("3.2 gives four rings") << 3.2 << 4.0 << 4 << "4.0px" << "4.0\"";
    QTest::newRow("ten") << 10.0 << 10.0 << 10 << "10.0px" << "10.0\"";
    QTest::newRow("25 stays at ten") << 25.0 << 10.0 << 10 << "10.0px" << "10.0\"";
}

void tst_GraphView::scaleRule()
{
    QFETCH(double, largest);
    QFETCH(double, scale);
    QFETCH(int, rings);
    QFETCH(QString, xyLabel);
    QFETCH(QString, eqLabel);
    const QPointF points[] = {{largest, -largest / 2}, {kNaN, 0}};
    const double s = widgets::graphScale(widgets::largestMagnitude(points));
    QCOMPARE(s, scale);
    QCOMPARE(widgets::ringCount(s), rings);
    QCOMPARE(widgets::scaleText(s, widgets::GraphMode::XY), xyLabel);
    QCOMPARE(widgets::scaleText(s, widgets::GraphMode::EQ), eqLabel);
    QCOMPARE(widgets::scaleText(s, widgets::GraphMode::Corr), eqLabel);
}

void tst_GraphView::scaleComesFromTheDrawnWindow_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("label");
    QTest::newRow("XY: only the newest 50 count") << 0 << "0.5px";
    QTest::newRow("EQ: the larger coordinate counts") << 1 << "4.0\"";
    QTest::newRow("Corr: capped at ten") << 2 << "10.0\"";
}

void tst_GraphView::scaleComesFromTheDrawnWindow()
{
    QFETCH(int, mode);
    QFETCH(QString, label);
    Fixture f;
    // 70 old samples far out, then 50 small ones: the old ones lie outside the window.
    for (int i = 0; i < 70; ++i)
        f.view.addSample(25, 25, 0, 0, 0, 0, 0);
    for (int i = 0; i < 50; ++i)
        f.view.addSample(0.42, -0.1, 0.5, -3.2, 25, kNaN, 0);
    f.view.setMode(GraphView::Mode(mode));
    f.view.grab();
    QCOMPARE(f.label.text(), label);
    QCOMPARE(widgets::scaleText(f.view.currentScale(), GraphView::Mode(mode)), label);
}

void tst_GraphView::emptyGraphLeavesTheLabel()
{
    Fixture f;
    f.label.setText(QStringLiteral("2.0px"));
    f.view.grab();
    QCOMPARE(f.label.text(), QStringLiteral("2.0px"));
    f.addXY(0.05, 0);
    f.view.grab();
    QCOMPARE(f.label.text(), QStringLiteral("0.1px"));
    // A cleared graph draws its axes only and keeps the last label.
    f.view.clearHistory();
    f.view.grab();
    QCOMPARE(f.label.text(), QStringLiteral("0.1px"));
}

void tst_GraphView::legendNamesTheComponentsInTheirColours()
{
    using Names = std::array<QString, 2>;
    QCOMPARE(GraphView::componentNames(GraphView::Mode::XY), (Names{"x", "y"}));
    QCOMPARE(GraphView::componentNames(GraphView::Mode::EQ), (Names{"RA", "DEC"}));
    QCOMPARE(GraphView::componentNames(GraphView::Mode::Corr), (Names{"RA", "DEC"}));

    // In the top-left corner: the first name in graphColor1 above the second in
    // graphColor2, with samples or without.
    Fixture f;
    const auto countTinted = [](const QImage &image, const QRect &area, const QColor &towards) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += tinted(image.pixelColor(x, y), towards);
        return n;
    };
    const QRect first(0, 0, 40, 13), second(0, 13, 40, 12);
    for (int mode : {int(GraphView::Mode::XY), int(GraphView::Mode::EQ)}) {
        f.view.setMode(GraphView::Mode(mode));
        for (int samples : {0, 1}) {
            if (samples)
                f.view.addSample(0.5, -0.5, 3, -3, 1, -1, 0);
            const QImage image = f.view.grab().toImage();
            const QString context = QStringLiteral("mode %1, %2 samples").arg(mode).arg(samples);
            QVERIFY2(countTinted(image, first, kBlue) >= 4, qPrintable(context));
            QVERIFY2(countTinted(image, second, kRed) >= 4, qPrintable(context));
            QVERIFY2(countTinted(image, first, kRed) == 0, qPrintable(context));
            QVERIFY2(countTinted(image, second, kBlue) == 0, qPrintable(context));
        }
        f.view.clearHistory();
    }
}

void tst_GraphView::paintShowsEachLayerInItsColour()
{
    Fixture f;
    // Scale 1, so k = 70: 0.5 lies 35 points from the centre line.
    f.addXY(0.5, -0.5, 1);
    for (int i = 0; i < 3; ++i)
        f.addXY(0.5, -0.5);
    f.addXY(-0.3, 0.2);
    const QImage image = f.view.grab().toImage();
    const double H = 150, x0 = 160, p = 217.0 / 50;

    // Scatter: older dots in the text colour, the second coordinate drawn downward;
    // the newest in the marker colour.
    QCOMPARE(f.at(image, H / 2 + 35, H / 2 + 35), kPurple);
    QCOMPARE(f.at(image, H / 2 - 21, H / 2 - 14), kGreen);
    // Scatter axes: horizontal in graphColor1, vertical in graphColor2.
    QVERIFY(lineNear(image, 20, 75, kBlue));
    QVERIFY(tinted(image.pixelColor(75, 20), kRed) || tinted(image.pixelColor(74, 20), kRed));

    // Time plot: first components up at 110, second ones down at 40 (y up).
    QVERIFY(lineNear(image, int(x0 + 1.5 * p), int(H - 110), kBlue));
    QVERIFY(lineNear(image, int(x0 + 1.5 * p), int(H - 40), kRed));
    // Nothing drawn beyond the fifth slot.
    QVERIFY(!lineNear(image, int(x0 + 10 * p), int(H - 110), kBlue));

    // The first sample was taken while dithering: its slot is tinted grey.
    const QColor window = image.pixelColor(int(x0 + 10 * p), int(H - 20));
    const QColor dither = f.at(image, x0 + p / 2, 20);
    QVERIFY2(dither != window, qPrintable(dither.name()));
    const double expected = 0.2 * 128 + 0.8 * window.red();
    QVERIFY2(std::abs(dither.red() - expected) <= 3, qPrintable(dither.name()));
}

void tst_GraphView::correctionsAreStepsDriftsAreLines()
{
    Fixture f;
    f.view.zoomIn(); // 25 slots: p = 8.68
    f.view.addSample(0.5, 0, 0, 0, 0.5, 0, 0);
    f.view.addSample(-0.5, 0, 0, 0, -0.5, 0, 0);
    const double H = 150, x0 = 160, p = 217.0 / 25;
    const int middle = int(x0 + p / 2);

    f.view.setMode(GraphView::Mode::Corr);
    QImage image = f.view.grab().toImage();
    // The first correction holds its level for a whole slot...
    QVERIFY(lineNear(image, middle, int(H - 110), kBlue));
    // ...then drops to the second one, which holds for the next slot.
    QVERIFY(lineNear(image, int(x0 + 1.5 * p), int(H - 40), kBlue));

    f.view.setMode(GraphView::Mode::XY);
    image = f.view.grab().toImage();
    // Drifts are joined directly: half a slot in, the line is near the centre.
    QVERIFY(!lineNear(image, middle, int(H - 110), kBlue));
    QVERIFY(!lineNear(image, int(x0 + 1.5 * p), int(H - 40), kBlue));
}

void tst_GraphView::nanDriftTakesNoSlotButItsDitheringDoes()
{
    Fixture f;
    f.addXY(0.5, -0.5);
    f.addXY(kNaN, kNaN, 1);
    f.addXY(0.5, -0.5);
    f.addXY(0.5, -0.5);
    const QImage image = f.view.grab().toImage();
    const double H = 150, x0 = 160, p = 217.0 / 50;
    // Three drawn samples take slots 0 to 2: the line ends at x0 + 2p.
    QVERIFY(lineNear(image, int(x0 + 1.5 * p), int(H - 110), kBlue));
    QVERIFY(!lineNear(image, int(x0 + 2.5 * p), int(H - 110), kBlue));
    // The dithering of the NaN sample still fills the second slot.
    const QColor window = image.pixelColor(int(x0 + 10 * p), int(H - 20));
    QVERIFY(f.at(image, x0 + 1.5 * p, 20) != window);
    QCOMPARE(f.at(image, x0 + 0.5 * p, 20), window);
    QCOMPARE(f.label.text(), QStringLiteral("1.0px"));
}

void tst_GraphView::squareViewDrawsOnlyTheChosenPlot()
{
    Fixture f;
    f.view.resize(150, 150);
    for (int i = 0; i < 3; ++i)
        f.addXY(0.5, -0.5);
    f.addXY(-0.3, 0.2);
    const QPoint newest(75 - 21, int(150 - (75 - 14)));

    f.view.setType(GraphView::Scatter);
    QImage image = f.view.grab().toImage();
    QCOMPARE(image.pixelColor(newest), kGreen);
    // No time plot: the second component's line (y up 40, from x = 0 to 2p = 6) is
    // absent.
    QVERIFY(!lineNear(image, 4, 110, kRed));

    f.view.setType(GraphView::Time);
    image = f.view.grab().toImage();
    QVERIFY(image.pixelColor(newest) != kGreen);
    // The time plot spans the whole width from x0 = 0.
    QVERIFY(lineNear(image, 4, 110, kRed));
}

void tst_GraphView::shortHistoryUsesTheLeftSlots()
{
    Fixture f;
    for (int i = 0; i < 30; ++i)
        f.addXY(0.5, -0.5);
    const QImage image = f.view.grab().toImage();
    const double H = 150, x0 = 160, p = 217.0 / 50;
    QVERIFY(lineNear(image, int(x0 + 28.5 * p), int(H - 110), kBlue));
    QVERIFY(!lineNear(image, int(x0 + 30.5 * p), int(H - 110), kBlue));
}

void tst_GraphView::screenshot()
{
    // For people: a graph with some guiding in it, saved when OSTRAX_SCREENSHOT_DIR is
    // set. It checks nothing beyond the picture being made.
    Fixture f;
    setGraphColor1(QColor(0, 122, 255));
    setGraphColor2(QColor(255, 59, 48));
    setMarkerColor(QColor(52, 199, 89));
    for (int i = 0; i < 60; ++i) {
        const double x = 0.3 * std::sin(i / 5.0);
        const double y = 0.25 * std::cos(i / 7.0);
        f.view.addSample(x, y, 0.8 * x, 0.9 * y, -0.5 * x, -0.4 * y, (i / 10) % 3 == 1);
    }
    const QImage image = f.view.grab().toImage();
    QVERIFY(!image.isNull());
    const QByteArray dir = qgetenv("OSTRAX_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        QVERIFY(image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/graph.png")));
}

QTEST_MAIN(tst_GraphView)
#include "tst_GraphView.moc"
