/*
 * Turns drift samples into the graph's scale: largestMagnitude feeds graphScale, whose S then sets
 * the ring count, the ring spacing and the label.
 */
#include "GraphScale.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace widgets {

double largestMagnitude(std::span<const QPointF> points)
{
    double largest = 0;
    for (const QPointF &point : points) {
        for (double value : {point.x(), point.y()}) {
            if (std::isfinite(value))
                largest = std::max(largest, std::fabs(value));
        }
    }
    return largest;
}

double graphScale(double largest)
{
    // The negated test also sends NaN to the smallest scale.
    if (!(largest > 0))
        return 0.1;
    if (largest < 0.5)
        return std::ceil(10 * largest) / 10;
    if (largest < 1)
        return 1;
    if (largest <= 10)
        return std::ceil(largest);
    return 10;
}

int ringCount(double scale)
{
    if (scale >= 1)
        return int(std::lround(scale));
    // S below 1 comes from ceil(10 m) / 10, so 0.3 gives lround(3.0000000000000004) = 3 rings;
    // rounding absorbs that error.
    return int(std::lround(10 * scale));
}

double ringStep(double scale)
{
    return scale >= 1 ? 1.0 : 0.1;
}

QString scaleText(double scale, GraphMode mode)
{
    QString text = QString::number(scale, 'g', QLocale::FloatingPointShortest);
    // Whole values such as 1 or 10 print without a point, so ".0" is added.
    if (!text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    text += mode == GraphMode::XY ? QStringLiteral("px") : QStringLiteral("\"");
    return text;
}

} // namespace widgets
