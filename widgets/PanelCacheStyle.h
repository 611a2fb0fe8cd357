// A style that draws the panel of a line edit once per look and size, then copies it:
// the value fields of property widgets repaint with every update, and the base style
// draws their rounded, anti-aliased panel from scratch each time (most of what a value
// field's repaint costs). The panel depends only on the style option (size, state,
// palette, direction, frame width), which makes the key. Everything else is the base
// style's. Main thread, as every style.
#pragma once

#include <QProxyStyle>

namespace widgets {

class PanelCacheStyle : public QProxyStyle
{
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget = nullptr) const override;
};

} // namespace widgets
