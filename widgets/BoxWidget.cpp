#include "BoxWidget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace widgets {

QColor RgbaF::toColor() const
{
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}

BoxWidget::BoxWidget(QWidget *parent)
    : YUpCanvas(parent)
    , m_contentView(new YUpCanvas(this))
{
    frameSizeChanged();
}

void BoxWidget::setFillColor(const RgbaF &fill)
{
    if (fill == m_fill)
        return;
    m_fill = fill;
    update();
}

void BoxWidget::setFillAlpha(double alpha)
{
    RgbaF fill = m_fill;
    fill.alpha = alpha;
    setFillColor(fill);
}

void BoxWidget::frameSizeChanged()
{
    const double w = std::max(0.0, width() - 2 * kContentInset);
    const double h = std::max(0.0, height() - 2 * kContentInset);
    setChildFrame(m_contentView, QRectF(kContentInset, kContentInset, w, h));
}

void BoxWidget::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    // A value changing inside the box repaints only the part under it, far from the
    // round corners: there a plain fill gives the same pixels as the path, for much less.
    const int r = int(std::ceil(kCornerRadius));
    const QRect part = event->rect();
    if (rect().adjusted(r, 0, -r, 0).contains(part) || rect().adjusted(0, r, 0, -r).contains(part)) {
        painter.fillRect(rect(), m_fill.toColor());
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, m_fill.toColor());
}

} // namespace widgets
