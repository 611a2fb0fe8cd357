#include "ChartProjection.h"

#include <cmath>

namespace skychart {

QPointF chartPoint(double alt, double az)
{
    const double r = (1.0 - alt / 90.0) * 90.0;
    const double a = az * M_PI / 180.0;
    return {r * std::sin(a), -r * std::cos(a)};
}

QTransform ViewGeometry::transform() const
{
    // Written for a y-up view and turned into Qt's y-down one by the negated y scale: the
    // lower half of a y-up view is the lower half on screen too.
    QTransform t;
    t.translate(width / 2, height / 2);
    t.scale(rawScale() * flipHorizontally, -rawScale() * flipVertically);
    t.rotate(-rotation);
    return t;
}

QPointF ViewGeometry::toView(const QPointF &chart) const
{
    return transform().map(chart);
}

QPointF ViewGeometry::toChart(const QPointF &view) const
{
    bool invertible = false;
    const QTransform inverse = transform().inverted(&invertible);
    return invertible ? inverse.map(view) : QPointF();
}

bool isFinite(const QPointF &point)
{
    return std::isfinite(point.x()) && std::isfinite(point.y());
}

} // namespace skychart
