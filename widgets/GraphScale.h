// The automatic scale of the drift graph, apart from any drawing: from the largest
// drift to the scale S (the value at the outer grid ring), the rings to draw and the
// label text. Pure functions.
#pragma once

#include <QPointF>
#include <QString>

#include <span>

namespace widgets {

// Which list the drift graph draws: drift in camera pixels, drift in right ascension and
// declination, or the corrections sent to the mount.
enum class GraphMode { XY, EQ, Corr };

// The largest absolute coordinate of the points; values that are not finite are
// skipped. 0 when no finite value is left.
double largestMagnitude(std::span<const QPointF> points);

// S for the largest magnitude m: 0.1 for m = 0, tenths up to 0.5 below 0.5, 1 below 1,
// whole units up to 10, and 10 above.
double graphScale(double largest);

// The number of grid rings for S: S whole-unit rings from 1 on, tenths below it.
int ringCount(double scale);
// The spacing of the rings in scale units: 1 from S = 1 on, 0.1 below.
double ringStep(double scale);

// The label text: S as the shortest decimal that reads back as the same number, always
// with a fraction ("0.3", "1.0", "10.0"), then "px" in mode XY (camera pixels) or a
// double quote (arc seconds) in the other modes.
QString scaleText(double scale, GraphMode mode);

} // namespace widgets
