#include "YUpCanvas.h"

#include <QChildEvent>
#include <QResizeEvent>

#include <cmath>

namespace widgets {

YUpCanvas::YUpCanvas(QWidget *parent)
    : QWidget(parent)
{
}

QRect YUpCanvas::toQt(const QRectF &frame, double containerHeight)
{
    const int left = int(std::lround(frame.x()));
    const int right = int(std::lround(frame.x() + frame.width()));
    const int top = int(std::lround(containerHeight - (frame.y() + frame.height())));
    const int bottom = int(std::lround(containerHeight - frame.y()));
    return QRect(QPoint(left, top), QSize(right - left, bottom - top));
}

QPointF YUpCanvas::fromQt(const QPointF &point, double containerHeight)
{
    return QPointF(point.x(), containerHeight - point.y());
}

void YUpCanvas::setChildFrame(QWidget *child, const QRectF &frame)
{
    if (!child)
        return;
    bool show = false;
    if (child->parentWidget() != this) {
        // setParent hides the widget; a subview is visible unless it was hidden on purpose.
        show = !(child->testAttribute(Qt::WA_WState_ExplicitShowHide) && child->testAttribute(Qt::WA_WState_Hidden));
        child->setParent(this);
    }
    m_frames.insert(child, frame);
    applyFrame(child, frame);
    // Placed before it is shown: shown first, it would be sized to its hint for nothing.
    if (show)
        child->show();
}

QRectF YUpCanvas::childFrame(const QWidget *child) const
{
    return m_frames.value(child);
}

bool YUpCanvas::hasChildFrame(const QWidget *child) const
{
    return m_frames.contains(child);
}

QSizeF YUpCanvas::frameSizeF() const
{
    return QSizeF(width(), height());
}

void YUpCanvas::setFrameSize(const QSizeF &size)
{
    resize(int(std::lround(size.width())), int(std::lround(size.height())));
    layoutChildren();
}

void YUpCanvas::layoutChildren()
{
    m_laidOutWidth = width();
    m_laidOutHeight = height();
    frameSizeChanged();
    for (auto it = m_frames.cbegin(); it != m_frames.cend(); ++it)
        applyFrame(static_cast<QWidget *>(const_cast<QObject *>(it.key())), it.value());
}

void YUpCanvas::frameSizeChanged()
{
}

void YUpCanvas::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Resizes from outside (a scroll area, a layout) still re-place the children; the
    // explicit path has done it already.
    if (width() != m_laidOutWidth || height() != m_laidOutHeight)
        layoutChildren();
}

void YUpCanvas::childEvent(QChildEvent *event)
{
    // Also sent while a child is being destroyed: only the key is used, never the object.
    if (event->type() == QEvent::ChildRemoved)
        m_frames.remove(event->child());
    QWidget::childEvent(event);
}

void YUpCanvas::applyFrame(QWidget *child, const QRectF &frame)
{
    child->setGeometry(toQt(frame, height()));
    // height() is current right after setGeometry, even for a hidden canvas.
    if (auto *canvas = qobject_cast<YUpCanvas *>(child))
        canvas->layoutChildren();
}

} // namespace widgets
