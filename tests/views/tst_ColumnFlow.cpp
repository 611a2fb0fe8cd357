// The column flow of the property views as a table: columns filled top down, a new
// column on overflow and after a break, a widget taller than the view, and the gap a
// drag opens under the pointer. Coordinates are y-up, as the views use them.
#include "ColumnFlow.h"

#include <QtTest>

using views::FlowItem;
using views::flowColumns;

namespace {

constexpr double kMargin = 5;
constexpr double kWidth = 400;

using Frames = QList<QRectF>; // a null rectangle for an item without a frame

// Optional frames become null rectangles so that a whole layout compares against one Frames value.
Frames framesOf(const views::FlowResult &result)
{
    Frames frames;
    for (const auto &frame : result.frames)
        frames.append(frame.value_or(QRectF()));
    return frames;
}

FlowItem item(double h, bool breakAfter = false, bool dragged = false)
{
    return FlowItem{QSizeF(kWidth, h), breakAfter, dragged, QSizeF(kWidth, h)};
}

} // namespace

// QFETCH and addColumn need these types registered with the meta-type system; QList<QRectF>
// already is.
Q_DECLARE_METATYPE(std::vector<FlowItem>)
Q_DECLARE_METATYPE(std::optional<QPointF>)

class tst_ColumnFlow : public QObject
{
    Q_OBJECT
private slots:
    void flow_data();
    void flow();
};

void tst_ColumnFlow::flow_data()
{
    QTest::addColumn<std::vector<FlowItem>>("items");
    QTest::addColumn<double>("height");
    QTest::addColumn<std::optional<QPointF>>("pointer");
    QTest::addColumn<Frames>("frames");
    QTest::addColumn<int>("above"); // -1: none
    QTest::addColumn<bool>("dragged");
    QTest::addColumn<double>("lastColumnX");

    // The second column's left edge: one column width plus one margin, 405; a column n over starts
    // at n times this.
    const double second = kMargin + kWidth;
    // Stacked down from the top at y 200: 200 - 40 = 160, then 160 - 5 - 40... rather 160 - 5 - 60
    // = 95.
    QTest::newRow("one column, top down") << std::vector<FlowItem>{item(40), item(60)} << 200.0
                                          << std::optional<QPointF>()
                                          << Frames{QRectF(0, 160, kWidth, 40), QRectF(0, 95, kWidth, 60)} << -1
                                          << false << 0.0;
    // The second 100 would end at 50 - 5 - 100 = -55, below the view, so it starts column two at y
    // 50.
    QTest::newRow("overflow starts the next column")
        << std::vector<FlowItem>{item(100), item(100)} << 150.0 << std::optional<QPointF>()
        << Frames{QRectF(0, 50, kWidth, 100), QRectF(second, 50, kWidth, 100)} << -1 << false << second;
    // 45 lands at 55 and 40 at 55 - 5 - 40 = 10, still within the view, so both share column zero.
    QTest::newRow("exactly fitting stays")
        << std::vector<FlowItem>{item(45), item(40)} << 100.0 << std::optional<QPointF>()
        << Frames{QRectF(0, 55, kWidth, 45), QRectF(0, 10, kWidth, 40)} << -1 << false << 0.0;
    QTest::newRow("a break moves the next one over")
        << std::vector<FlowItem>{item(40, true), item(40), item(40)} << 500.0 << std::optional<QPointF>()
        << Frames{QRectF(0, 460, kWidth, 40), QRectF(second, 460, kWidth, 40), QRectF(second, 415, kWidth, 40)}
        << -1 << false << second;
    // Each 300-high widget gets a column of its own, from 405 on, with its top at 200 and its
    // bottom at -100; column zero stays empty, and the 20-high one follows at 1215.
    QTest::newRow("taller than the view: a column each")
        << std::vector<FlowItem>{item(300), item(300), item(20)} << 200.0 << std::optional<QPointF>()
        << Frames{QRectF(second, -100, kWidth, 300), QRectF(2 * second, -100, kWidth, 300),
                  QRectF(3 * second, 180, kWidth, 20)}
        << -1 << false << 3 * second;
    // Pointer y 130 lies in the second widget's unshifted slot 115..155, so that widget and the
    // ones after it move down 50 to leave the gap, and above reports 1.
    QTest::newRow("pointer over a widget opens the gap above it")
        << std::vector<FlowItem>{item(40), item(40), item(40)} << 200.0
        << std::optional<QPointF>(QPointF(10, 130))
        << Frames{QRectF(0, 160, kWidth, 40), QRectF(0, 65, kWidth, 40), QRectF(0, 20, kWidth, 40)} << 1
        << false << 0.0;
    // The dragged widget gets no frame while the widget after it sits at 65, as if the gap were
    // still open; no gap is reported through above.
    QTest::newRow("dragged widget over its own slot keeps the gap there")
        << std::vector<FlowItem>{item(40), item(40, false, true), item(40)} << 200.0
        << std::optional<QPointF>(QPointF(10, 130))
        << Frames{QRectF(0, 160, kWidth, 40), QRectF(), QRectF(0, 65, kWidth, 40)} << -1 << false << 0.0;
    // x 900 lies past the right edge of column two at 805, so the slot closes, the third widget
    // moves up to 115 and dragged comes back true.
    QTest::newRow("dragged widget away from its slot closes it")
        << std::vector<FlowItem>{item(40), item(40, false, true), item(40)} << 200.0
        << std::optional<QPointF>(QPointF(900, 10))
        << Frames{QRectF(0, 160, kWidth, 40), QRectF(), QRectF(0, 115, kWidth, 40)} << -1 << true << 0.0;
    QTest::newRow("no drag: the active widget takes its slot")
        << std::vector<FlowItem>{item(40), item(40, false, true)} << 200.0 << std::optional<QPointF>()
        << Frames{QRectF(0, 160, kWidth, 40), QRectF(0, 115, kWidth, 40)} << -1 << false << 0.0;
    QTest::newRow("nothing") << std::vector<FlowItem>{} << 200.0 << std::optional<QPointF>() << Frames{} << -1
                             << false << 0.0;
}

void tst_ColumnFlow::flow()
{
    QFETCH(std::vector<FlowItem>, items);
    QFETCH(double, height);
    QFETCH(std::optional<QPointF>, pointer);
    QFETCH(Frames, frames);
    QFETCH(int, above);
    QFETCH(bool, dragged);
    QFETCH(double, lastColumnX);

    const views::FlowResult result = flowColumns(items, height, kMargin, kWidth, pointer);
    QCOMPARE(framesOf(result), frames);
    // An empty optional maps to -1, matching the table's "none".
    QCOMPARE(result.above ? int(*result.above) : -1, above);
    QCOMPARE(result.dragged, dragged);
    QCOMPARE(result.lastColumnX, lastColumnX);
}

// No application object is made, since the flow works on plain sizes and points.
QTEST_APPLESS_MAIN(tst_ColumnFlow)
#include "tst_ColumnFlow.moc"
