#include "StatusIcon.h"

#include <QHash>
#include <QPainter>

namespace widgets {

StatusIcon::StatusIcon(QWidget *parent)
    : QWidget(parent)
{
}

void StatusIcon::setImage(const QString &name, const QImage &image)
{
    // Each conversion makes a new pixmap, which would count as a change: the image it
    // came from is compared instead.
    if (name == m_name && !m_pixmap.isNull() && image.cacheKey() == m_imageKey)
        return;
    // States and lights come from a handful of shared images, and a light that changes
    // with every update would convert one each time: each image is converted once.
    static QHash<qint64, QPixmap> converted;
    constexpr qsizetype kConvertedKept = 64;
    auto found = converted.constFind(image.cacheKey());
    if (found == converted.cend()) {
        if (converted.size() >= kConvertedKept)
            converted.clear();
        found = converted.insert(image.cacheKey(), QPixmap::fromImage(image));
    }
    setImage(name, *found);
    m_imageKey = image.cacheKey();
}

void StatusIcon::setImage(const QString &name, const QPixmap &pixmap)
{
    // Refreshes set the same light again and again; only a change needs a repaint.
    const bool same = name == m_name && pixmap.cacheKey() == m_pixmap.cacheKey();
    m_imageKey = 0;
    m_name = name;
    m_pixmap = pixmap;
    if (!same)
        update();
}

void StatusIcon::clearImage()
{
    setImage(QString(), QPixmap());
}

QSize StatusIcon::sizeHint() const
{
    if (m_pixmap.isNull())
        return QSize(16, 16);
    return (QSizeF(m_pixmap.size()) / m_pixmap.devicePixelRatio()).toSize();
}

void StatusIcon::paintEvent(QPaintEvent *)
{
    if (m_pixmap.isNull())
        return;
    const QSizeF natural = QSizeF(m_pixmap.size()) / m_pixmap.devicePixelRatio();
    QSizeF drawn = natural;
    if (natural.width() > width() || natural.height() > height())
        drawn = natural.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    QRectF target(QPointF(0, 0), drawn);
    target.moveCenter(QRectF(rect()).center());
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, m_pixmap, QRectF(m_pixmap.rect()));
}

} // namespace widgets
