// The chart's geometry, shared by drawing, hit testing and centring so the three can
// never disagree.
//
// Chart units are degrees of zenith distance: the zenith is the origin, the horizon the
// circle of radius 90, north (azimuth 0) on the negative y axis and east on the positive
// x axis. The view transform turns a chart point into a point of the view (Qt's y-down
// coordinates, in points): rotate by -rotation degrees (counter-clockwise positive, as
// seen with y up), scale by the view width / 210 with the flips, then move the origin to
// the middle of the view. The chart thus spans 210 units across the view: the horizon
// and a margin of 15 units on each side.
#pragma once

#include <QPointF>
#include <QTransform>

namespace skychart {

// Degrees across the view: the sky's 180 and a margin of 15 on each side.
inline constexpr double kChartSpan = 210.0;

// The chart point of an object at altitude alt and azimuth az (degrees). Objects below
// the horizon lie beyond radius 90.
QPointF chartPoint(double alt, double az);

struct ViewGeometry
{
    double width = 1024;            // the view's width and height in points
    double height = 1024;
    double rotation = 0;            // degrees
    double flipHorizontally = 1;    // -1 when mirrored left to right
    double flipVertically = 1;      // -1 when mirrored top to bottom

    // View points per chart degree.
    double rawScale() const { return width / kChartSpan; }
    // Chart to view points.
    QTransform transform() const;
    QPointF toView(const QPointF &chart) const;
    // View points back to the chart; the origin when the transform cannot be inverted.
    QPointF toChart(const QPointF &view) const;
};

bool isFinite(const QPointF &point);

} // namespace skychart
