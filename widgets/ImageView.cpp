#include "ImageView.h"

#include <QPainter>

namespace widgets {

ImageView::ImageView(QWidget *parent)
    : QWidget(parent)
{
}

void ImageView::setImage(const QImage &image)
{
    // A deep copy first: the pixmap could otherwise share the pixels a later stretch
    // rewrites. Converted in place from the copy, so the pixels are copied once.
    m_pixmap = image.isNull() ? QPixmap() : QPixmap::fromImage(image.copy());
    update();
}

QRect ImageView::pictureRect() const
{
    if (m_pixmap.isNull())
        return QRect();
    const QSizeF picture = QSizeF(m_pixmap.size()) / m_pixmap.devicePixelRatio();
    QSizeF shown = picture;
    if (picture.width() > width() || picture.height() > height())
        shown = picture.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QPointF origin((width() - shown.width()) / 2, (height() - shown.height()) / 2);
    return QRectF(origin, shown).toRect();
}

void ImageView::paintEvent(QPaintEvent *)
{
    if (m_pixmap.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(pictureRect(), m_pixmap);
}

} // namespace widgets
