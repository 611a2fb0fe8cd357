// PropertyWidget: the all-sky chart of "MOUNT_EQUATORIAL_COORDINATES". This file is
// the one place where the chart plugs in. Until it does, a writable mount-coordinates
// widget keeps the chart's room (its height already counts the 320 points: the
// selection label, the chart's scroll view and its bottom row of controls) and these
// steps do nothing; the coordinates' rows, Set and Reset work as for any number
// property.
//
// What goes here with the chart (frames y-up, in the content view):
// - buildChartBlock, once, with the first target field of a writable property:
//   entryNameLabel, an ElidedLabel (7, 27, 377, 20) in the small system font showing
//   "No selection"; a QScrollArea (7, 55, 377, 290) whose document is a 1024 x 1024
//   chart stored in mapView, with this widget as its delegate; push buttons "+"
//   (5, 5, 25, 20) zoomInAction, "-" (35, 5, 25, 20) zoomOutAction, "Pos" (65, 5, 50, 20)
//   centerPositionAction, "Sel" (120, 5, 50, 20) centerSelectionAction; the object
//   search field (175, 5, 100, 20) targeting the chart, set as its objectSearch; then,
//   0.1 s later on the main queue (runAfter, then runOnMainAsync), the chart's start:
//   zoom from doubleDefault("zoom", 10), rotation from doubleDefault("rotation", 0),
//   then updateChartPosition.
// - updateChartPosition, on every refresh: a map entry at RA (hours) and DEC (degrees);
//   with GEOGRAPHIC_COORDINATES' LATITUDE and LONGITUDE (ELEVATION or 0) the chart's
//   location and then the entry's star place; MOUNT_HORIZONTAL_COORDINATES' ALT and AZ
//   replace the entry's; the entry becomes the chart's position and the overlay
//   redraws; the chart recentres on it while the property is BUSY, or when it has no
//   centre yet.
// - zoomChart: the chart's zoom = log2(its frame width) + step (the chart refuses
//   values outside 9 <= z < 13).
// - The chart's selection callback: entryNameLabel shows the object's name, or "HIP"
//   and its number; the RA and DEC target fields get the object's apparent place in
//   sexagesimal text and turn orange, to be sent by Set. No selection empties the label
//   and keeps the targets.
#include "PropertyWidget.h"

void PropertyWidget::buildChartBlock()
{
}

void PropertyWidget::updateChartPosition(const OSTRAX::Property &p)
{
    Q_UNUSED(p);
    if (!mapView)
        return;
}

void PropertyWidget::zoomChart(double step)
{
    Q_UNUSED(step);
    if (!mapView)
        return;
}

void PropertyWidget::centerPositionAction()
{
    if (!mapView)
        return;
}

void PropertyWidget::centerSelectionAction()
{
    if (!mapView)
        return;
}
