/*
 * Paints the sound button's icon by drawing each size into its own transparent pixmap on a shared
 * 24-unit grid: the loudspeaker body is filled, then either two arcs or a cross is stroked.
 * soundImage reads the palette's button text colour on every call, so only icons made after a
 * palette change take the new colour.
 */
#include "SoundImages.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace {

QPixmap drawSound(SoundImage which, int side, const QColor &ink)
{
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // For example, side 48 scales by 2.0, so the grid point (12, 19.5) lands at pixel (24, 39).
    painter.scale(side / 24.0, side / 24.0); // drawn on a 24 x 24 grid

    QPainterPath speaker;
    speaker.moveTo(3, 9);
    speaker.lineTo(7, 9);
    speaker.lineTo(12, 4.5);
    speaker.lineTo(12, 19.5);
    speaker.lineTo(7, 15);
    speaker.lineTo(3, 15);
    speaker.closeSubpath();
    painter.fillPath(speaker, ink);

    QPen pen(ink, 1.8, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (which == SoundImage::SoundOn) {
        // Qt angles are in sixteenths of a degree: starting at -50° and sweeping 100° draws the
        // right-facing wave. The rectangles centre the arcs at (13, 12) and (14.5, 12).
        painter.drawArc(QRectF(9.5, 8.5, 7, 7), -50 * 16, 100 * 16);
        painter.drawArc(QRectF(8, 5, 13, 14), -50 * 16, 100 * 16);
    } else {
        painter.drawLine(QPointF(15, 9), QPointF(21, 15));
        painter.drawLine(QPointF(21, 9), QPointF(15, 15));
    }
    return pixmap;
}

} // namespace

QIcon soundImage(SoundImage which)
{
    const QColor ink = QGuiApplication::palette().color(QPalette::ButtonText);
    QIcon icon;
    // Four drawn sizes, so a toolbar takes a pixmap drawn at or near its size rather than a scaled
    // one.
    for (int side : {16, 24, 32, 48})
        icon.addPixmap(drawSound(which, side, ink));
    return icon;
}

QString soundImageName(SoundImage which)
{
    return which == SoundImage::SoundOn ? QStringLiteral("SoundOn") : QStringLiteral("SoundOff");
}
