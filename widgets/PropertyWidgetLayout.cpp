/*
 * Turns a property's item count, label length, type and host into a widget's column count, height
 * and cell frames. Frames are y-up, so row 0 sits highest at h - 60 and each later row sits 25
 * lower.
 */
#include "PropertyWidgetLayout.h"

#include <ostrax/ostrax.h>

namespace widgets {

int columnCount(qsizetype n, qsizetype longestLabel, HostKind host)
{
    if (n == 1)
        return 1;
    // Long labels get one column, except with 20 or more items in the dashboard or an Other host.
    if (longestLabel > 26 && (n < 20 || host == HostKind::None || host == HostKind::ControlPanel))
        return 1;
    // Example: 45 items with 15-unit labels give 2 columns in the dashboard but 3 in the control
    // panel.
    if ((longestLabel >= 14 && (n < 40 || host == HostKind::Dashboard)) || n == 2)
        return 2;
    return 3;
}

double widgetHeight(const HeightInput &input)
{
    const double n = double(input.itemCount);
    switch (input.type) {
    case OSTRAX_TYPE_SWITCH:
    case OSTRAX_TYPE_LIGHT: {
        const qsizetype columns = input.columns > 0 ? input.columns : 1;
        // Rounds up: 7 lights in 3 columns make 3 rows, so 3 * 25 + 40 = 115.
        const qsizetype rows = (input.itemCount + columns - 1) / columns;
        return double(rows) * kRowPitch + kHeaderAndMargins;
    }
    case OSTRAX_TYPE_BLOB:
        return input.readOnly ? 365 : 95;
    default:
        break;
    }
    // Example: a writable two-item mount property gives 2 * 25 + 40 + 30 = 120, plus 320 for the
    // chart.
    const double base = n * kRowPitch + kHeaderAndMargins + (input.readOnly ? 0 : 30);
    if (input.name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
        return base + 320;
    if (input.name == QLatin1String("AGENT_GUIDER_STATS"))
        return base + 190;
    if (input.hasScriptItem)
        return base + 175;
    return base;
}

QRectF switchFrame(int r, int columns, double h)
{
    switch (columns) {
    case 3:
        return QRectF(5 + 127 * (r % 3), h - 60 - kRowPitch * (r / 3), 126, 20);
    case 2:
        return QRectF(5 + 191 * (r % 2), h - 60 - kRowPitch * (r / 2), 189, 20);
    default:
        return QRectF(5, h - 60 - kRowPitch * r, 380, 20);
    }
}

QRectF lightImageFrame(int r, int columns, double h)
{
    switch (columns) {
    case 3:
        return QRectF(2 + 127 * (r % 3), h - 60 - kRowPitch * (r / 3), 18, 20);
    case 2:
        return QRectF(2 + 190 * (r % 2), h - 60 - kRowPitch * (r / 2), 18, 20);
    default:
        return QRectF(2, h - 60 - kRowPitch * r, 18, 20);
    }
}

QRectF lightLabelFrame(int r, int columns, double h)
{
    switch (columns) {
    case 3:
        return QRectF(25 + 127 * (r % 3), h - 61 - kRowPitch * (r / 3), 100, 20);
    case 2:
        return QRectF(25 + 190 * (r % 2), h - 61 - kRowPitch * (r / 2), 165, 20);
    default:
        return QRectF(25, h - 61 - kRowPitch * r, 350, 20);
    }
}

} // namespace widgets
