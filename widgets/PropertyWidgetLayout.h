// The geometry of a property widget as pure functions: the widget's height for a
// property, the number of columns of switch and light widgets, and the frames of their
// cells. Frames are y-up, in the widget's content view. The widget builds its rows with
// these; the tests check the numbers here apart from any widget.
#pragma once

#include <QRectF>
#include <QString>

namespace widgets {

// Where a widget sits while it is built: the kind of view that holds it, or none. The
// column rule treats the dashboard and the control panel differently.
enum class HostKind { None, ControlPanel, Dashboard, Other };

// The row pitch and the header's height.
inline constexpr double kRowPitch = 25;
inline constexpr double kHeaderAndMargins = 40;

// Columns of a switch or light widget with n items whose longest label has
// longestLabel UTF-16 units: one for a single item or for long labels (unless there
// are many items in the dashboard), two for medium labels or two items (three in the
// control panel once there are 40 or more), else three.
int columnCount(qsizetype n, qsizetype longestLabel, HostKind host);

struct HeightInput
{
    int32_t type = 0;         // ostrax_property_type
    bool readOnly = false;
    QString name;             // the property's name
    qsizetype itemCount = 0;
    bool hasScriptItem = false;
    int columns = 1;          // for switch and light widgets
};

// The widget's full height for a property: rows of 25 under a 40-point header and
// margin, 30 more for the Set row of writable properties, and room for the special
// blocks (chart 320, drift graph 190, script field 175); fixed for BLOBs (365
// read-only, 95 otherwise).
double widgetHeight(const HeightInput &input);

// The base line of row r in a widget of height h.
inline double rowY(double h, int r)
{
    return h - 60 - kRowPitch * r;
}

// The frame of the switch button of item r with c columns.
QRectF switchFrame(int r, int columns, double h);
// The light's image view (18 x 20) and its label, one point lower.
QRectF lightImageFrame(int r, int columns, double h);
QRectF lightLabelFrame(int r, int columns, double h);

} // namespace widgets
