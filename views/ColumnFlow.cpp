/*
 * Lays out property widgets in columns, top down, using y-up coordinates. One pass tracks y, the
 * top of the next slot, and x, the current column's left edge. It starts a new column after a
 * requested break, or when a widget would cross y = 0. While a drag is in progress, a gap of
 * kDragGap opens at the pointer, and the dragged item gets no frame.
 */
#include "ColumnFlow.h"

namespace views {

FlowResult flowColumns(const std::vector<FlowItem> &items, double height, double margin, double columnWidth,
                       const std::optional<QPointF> &dragPoint)
{
    FlowResult result;
    result.frames.resize(items.size());
    const double top = height - margin;
    double y = top;
    double x = 0;
    bool previousBreak = false;
    for (size_t i = 0; i < items.size(); ++i) {
        const FlowItem &item = items[i];
        const double h = item.size.height();
        // A widget taller than the room left moves on, even from an empty column.
        if (previousBreak || y - h < 0) {
            y = top;
            x = x + margin + columnWidth;
        }
        previousBreak = item.breakAfter;
        if (dragPoint && item.beingDragged) {
            const QRectF slot(x, y - kDragGap, item.slotSize.width(), item.slotSize.height());
            // The pointer is still over the slot it left, so the gap stays there and the flow
            // shifts by kDragGap. Its own height is never subtracted.
            if (slot.contains(*dragPoint)) {
                result.dragged = false;
                y = y - kDragGap;
            } else {
                result.dragged = true;
            }
            continue;
        }
        // Example: height 400, margin 10, a 100-high widget at the top gives a frame bottom of 390
        // - 100 + 10 = 300. Then y drops to 280.
        QRectF frame(QPointF(x, y - h + margin), item.size);
        if (dragPoint && frame.contains(*dragPoint)) {
            frame.translate(0, -kDragGap);
            y = y - kDragGap;
            // If the pointer is over several frames, the last one wins.
            result.above = i;
        }
        result.frames[i] = frame;
        y = y - (h + margin);
    }
    result.lastColumnX = x;
    return result;
}

} // namespace views
