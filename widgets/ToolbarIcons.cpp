/*
 * Supplies the pictures of the toolbar buttons: toolbarIcon asks the icon theme for a named icon
 * and falls back to a drawing made here. Every drawing goes through drawn, which prepares a
 * transparent 22 x 22 canvas with a black, round-capped 1.6 pen and no brush, so each draw
 * function only adds its shapes. The first toolbarIcon call sets up the theme search paths and
 * theme name once. swatchIcon reuses drawn for the colour buttons.
 */
#include "ToolbarIcons.h"

#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QStandardPaths>

#include <functional>

namespace widgets {

namespace {

// Drawn in a 22 x 22 square, the toolbar's icon size, at two resolutions.
constexpr int kSize = 22;

// Each pixmap has 22 × ratio device pixels but carries that ratio, so the draw functions always
// paint in 22 logical units: at ratio 2 the pixmap is 44 x 44, and a point at (11, 11) lands in
// its centre.
QIcon drawn(const std::function<void(QPainter &)> &draw)
{
    QIcon icon;
    for (qreal ratio : {1.0, 2.0}) {
        QPixmap pixmap(QSize(kSize, kSize) * ratio);
        pixmap.setDevicePixelRatio(ratio);
        // A new pixmap's contents are undefined; after the fill only the painted shapes are
        // opaque, which is where ToolbarButton's source-atop tint takes effect.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::black, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // A draw function may change pen and brush freely; a fresh painter is made for each ratio,
        // so nothing carries over to the next pixmap.
        draw(painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void drawLock(QPainter &painter)
{
    painter.setBrush(Qt::black);
    // The body is filled, and the brush is cleared again before the shackle so its arc stays an
    // open stroke.
    painter.drawRoundedRect(QRectF(5, 10, 12, 9), 1.5, 1.5);
    painter.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    shackle.moveTo(7.5, 10);
    shackle.lineTo(7.5, 7);
    // The negative sweep runs over the top of the 7 x 7 rectangle, from (7.5, 6.5) to (14.5, 6.5),
    // so the shackle is an arch whose legs meet the body's top edge at y 10.
    shackle.arcTo(QRectF(7.5, 3, 7, 7), 180, -180);
    shackle.lineTo(14.5, 10);
    painter.drawPath(shackle);
}

void drawColumnBreak(QPainter &painter)
{
    // Two columns side by side.
    painter.drawRoundedRect(QRectF(3.5, 4.5, 15, 13), 2, 2);
    // The divider sits at x 11, the square's centre, from the frame's top edge 4.5 to its bottom
    // edge 17.5.
    painter.drawLine(QPointF(11, 4.5), QPointF(11, 17.5));
}

void drawTrace(QPainter &painter)
{
    // An "i" in a circle, of strokes.
    painter.drawEllipse(QRectF(3, 3, 16, 16));
    painter.setBrush(Qt::black);
    // With no pen, the dot and stem keep exactly the given sizes instead of growing by half the
    // stroke width.
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(11, 7.5), 1.3, 1.3);
    painter.drawRoundedRect(QRectF(10, 9.8, 2, 6.2), 0.8, 0.8);
}

void drawChevron(QPainter &painter, bool up)
{
    QPen pen = painter.pen();
    pen.setWidthF(2);
    painter.setPen(pen);
    // For up, the tip is at y 7.5 and both ends at 14.5, so the chevron points up; the ends at x 5
    // and 17 centre it on x 11.
    const double tip = up ? 7.5 : 14.5;
    const double ends = up ? 14.5 : 7.5;
    painter.drawPolyline(QPolygonF({QPointF(5, ends), QPointF(11, tip), QPointF(17, ends)}));
}

void drawRemove(QPainter &painter)
{
    painter.drawEllipse(QRectF(3, 3, 16, 16));
    // A cross 6 units wide, centred on (11, 11) like the circle of radius 8 around it.
    painter.drawLine(QPointF(8, 8), QPointF(14, 14));
    painter.drawLine(QPointF(14, 8), QPointF(8, 14));
}

void drawControlPanel(QPainter &painter)
{
    // A list: bullets and lines.
    for (double y : {6.0, 11.0, 16.0}) {
        painter.drawLine(QPointF(8.5, y), QPointF(18, y));
        // save and restore keep the stroke pen for the next row's line.
        painter.save();
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QPointF(4.8, y), 1.4, 1.4);
        painter.restore();
    }
}

} // namespace

QString toolbarIconName(ToolbarIcon icon)
{
    // Each enumerator has a case; the trailing empty name is reached only by a value outside the
    // enum.
    switch (icon) {
    case ToolbarIcon::Lock:
        return QStringLiteral("changes-prevent-symbolic");
    case ToolbarIcon::ColumnBreak:
        return QStringLiteral("view-dual-symbolic");
    case ToolbarIcon::Trace:
        return QStringLiteral("help-about-symbolic");
    case ToolbarIcon::MoveUp:
        return QStringLiteral("go-up-symbolic");
    case ToolbarIcon::MoveDown:
        return QStringLiteral("go-down-symbolic");
    case ToolbarIcon::Remove:
        return QStringLiteral("edit-delete-symbolic");
    case ToolbarIcon::ControlPanel:
        return QStringLiteral("view-list-symbolic");
    }
    return {};
}

QIcon drawnToolbarIcon(ToolbarIcon icon)
{
    switch (icon) {
    case ToolbarIcon::Lock:
        return drawn(drawLock);
    case ToolbarIcon::ColumnBreak:
        return drawn(drawColumnBreak);
    case ToolbarIcon::Trace:
        return drawn(drawTrace);
    case ToolbarIcon::MoveUp:
        return drawn([](QPainter &painter) { drawChevron(painter, true); });
    case ToolbarIcon::MoveDown:
        return drawn([](QPainter &painter) { drawChevron(painter, false); });
    case ToolbarIcon::Remove:
        return drawn(drawRemove);
    case ToolbarIcon::ControlPanel:
        return drawn(drawControlPanel);
    }
    // Like the name, a null icon comes only from a value outside the enum.
    return {};
}

// Appends each existing icons folder under the generic data locations that is not already listed,
// keeping the existing order; the paths are reset only when one was added, and the theme name only
// when it is empty or hicolor.
void useSystemIconTheme()
{
    // Some platforms (offscreen, plain X servers) search only the resources.
    QStringList paths = QIcon::themeSearchPaths();
    bool added = false;
    for (const QString &data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QString icons = QDir(data).filePath(QStringLiteral("icons"));
        if (!paths.contains(icons) && QDir(icons).exists()) {
            paths.append(icons);
            added = true;
        }
    }
    if (added)
        QIcon::setThemeSearchPaths(paths);
    // A desktop's own theme is kept; without one, hicolor alone has no action icons.
    const QString theme = QIcon::themeName();
    if (theme.isEmpty() || theme == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
}

QIcon toolbarIcon(ToolbarIcon icon)
{
    // The comma operator runs useSystemIconTheme during the static's first, thread-safe
    // initialisation, before the first theme lookup; later calls skip it.
    static const bool themeReady = (useSystemIconTheme(), true);
    Q_UNUSED(themeReady);
    // fromTheme returns the drawn icon when the theme has no icon of that name; the drawing is
    // built on every call either way.
    return QIcon::fromTheme(toolbarIconName(icon), drawnToolbarIcon(icon));
}

QIcon swatchIcon(const QColor &colour)
{
    return drawn([colour](QPainter &painter) {
        // The grey pen of width 1 replaces drawn's black pen; the circle of radius 7 is centred on
        // (11, 11).
        painter.setBrush(colour);
        // A grey rim shows the swatch on light and dark toolbars alike.
        painter.setPen(QPen(QColor(128, 128, 128), 1));
        painter.drawEllipse(QRectF(4, 4, 14, 14));
    });
}

} // namespace widgets
