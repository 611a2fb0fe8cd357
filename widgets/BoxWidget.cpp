#include "BoxWidget.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace widgets {

QColor RgbaF::toColor() const
{
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}

BoxWidget::BoxWidget(QWidget *parent)
    : AppKitCanvas(parent)
    , m_contentView(new AppKitCanvas(this))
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

void BoxWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, m_fill.toColor());
}

} // namespace widgets
