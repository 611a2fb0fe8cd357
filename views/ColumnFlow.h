// The column flow of a property view: widgets stacked top down in columns of one widget
// width, a new column where the next widget does not fit under the last or where a
// widget asks for a break after it; while the user drags a widget, the room under the
// pointer opens into a gap where it would drop. Pure arithmetic, so the flow is tested
// apart from any widget.
//
// Coordinates are the view's y-up ones: y grows upwards from the bottom edge, and a
// frame's origin is its bottom-left corner.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace views {

// The room opened under the pointer for the widget being dragged.
inline constexpr double kDragGap = 50.0;

struct FlowItem
{
    QSizeF size;                // the widget's frame size
    bool breakAfter = false;    // the next widget starts a new column
    bool beingDragged = false;  // follows the pointer, so takes no slot of its own
    // The dragged widget's uncollapsed size: the slot it left is that big.
    QSizeF slotSize;
};

struct FlowResult
{
    // Each item's frame; none for the one being dragged.
    std::vector<std::optional<QRectF>> frames;
    // The item the gap opened above, if the pointer is over one.
    std::optional<size_t> above;
    // The dragged item's pointer left its own slot.
    bool dragged = false;
    // The left edge of the last column.
    double lastColumnX = 0;
};

// Flows items into a view of the given height, columns columnWidth wide and margin apart
// (also the room above the first widget of a column); dragPoint is where the pointer
// holds a dragged widget, if one is.
FlowResult flowColumns(const std::vector<FlowItem> &items, double height, double margin, double columnWidth,
                       const std::optional<QPointF> &dragPoint);

} // namespace views
