#include "PinImages.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace widgets {

namespace {

QPixmap drawPin(int size, qreal ratio, bool crossed, const QColor &color)
{
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size / 16.0;
    painter.scale(s, s);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // Head, collar and needle of a push pin, upright in a 16 x 16 square.
    painter.drawRoundedRect(QRectF(5, 1.5, 6, 2), 1, 1);
    QPainterPath body;
    body.moveTo(6, 3.5);
    body.lineTo(10, 3.5);
    body.lineTo(10.5, 8);
    body.lineTo(12.5, 10);
    body.lineTo(3.5, 10);
    body.lineTo(5.5, 8);
    body.closeSubpath();
    painter.drawPath(body);
    painter.drawRect(QRectF(7.5, 10, 1, 5));
    if (crossed) {
        QPen pen(color, 1.5);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawLine(QPointF(2, 2), QPointF(14, 14));
    }
    return pixmap;
}

} // namespace

QIcon pinImage(const QString &name)
{
    const bool crossed = name == QLatin1String("Unpin");
    if (!crossed && name != QLatin1String("Pin"))
        return QIcon();
    const QColor color = QApplication::palette().color(QPalette::ButtonText);
    // Drawn once per look: every widget of a view with a thousand properties asks for one,
    // and drawing them took a third of the time it takes to make a widget.
    static QHash<QPair<bool, QRgb>, QIcon> drawn;
    const QPair<bool, QRgb> key(crossed, color.rgba());
    if (const auto found = drawn.constFind(key); found != drawn.cend())
        return *found;
    QIcon icon;
    for (qreal ratio : {1.0, 2.0})
        icon.addPixmap(drawPin(16, ratio, crossed, color));
    drawn.insert(key, icon);
    return icon;
}

} // namespace widgets
