/*
 * Fits, keeps and paints one preview picture, or a message in its place, and runs picture jobs one
 * at a time. fittedPicture may run on any thread and returns an RGB32 copy no larger than the
 * view's device pixels. showFitted turns that copy into the pixmap on the main thread, and
 * paintEvent draws it into pictureRect, which is worked out from the unfitted size.
 * requestPictureJob and pictureJobFinished keep one job running and at most one waiting.
 */
#include "ImageView.h"

#include "Assert.h"
#include "Dispatch.h"
#include "LogColor.h"
#include "MainThread.h"

#include <QPainter>

namespace widgets {

ImageView::ImageView(QWidget *parent)
    : QWidget(parent)
{
}

QImage ImageView::fittedPicture(const QImage &picture, const QSize &devicePixels)
{
    if (picture.isNull())
        return {};
    QImage fitted;
    // Only a side larger than the box scales: 6000 x 4000 into 758 x 600 gives 758 x 505.
    // expandedTo keeps a zero-sized box at least 1 x 1.
    if (picture.width() > devicePixels.width() || picture.height() > devicePixels.height())
        fitted = picture.scaled(devicePixels.expandedTo(QSize(1, 1)), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    else
        fitted = picture.copy(); // the stretch rewrites the pixels of the picture it handed out
    // The pixmap's own format, so that the main thread does not convert it.
    return fitted.convertToFormat(QImage::Format_RGB32);
}

QSize ImageView::devicePixelSize() const
{
    // The logical size times the pixel ratio: 379 x 300 at ratio 2 gives 758 x 600.
    return (QSizeF(size()) * devicePixelRatioF()).toSize();
}

void ImageView::setImage(const QImage &image)
{
    showFitted(fittedPicture(image, devicePixelSize()), image.size());
}

void ImageView::showFitted(const QImage &fitted, const QSize &pictureSize)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    m_pixmap = fitted.isNull() ? QPixmap() : QPixmap::fromImage(fitted);
    m_pictureSize = fitted.isNull() ? QSize() : pictureSize;
    m_message.clear();
    update();
}

void ImageView::showMessage(const QString &text)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    m_pixmap = QPixmap();
    m_pictureSize = QSize();
    m_message = text;
    update();
}

QRect ImageView::pictureRect() const
{
    if (m_pixmap.isNull())
        return QRect();
    const QSizeF picture(m_pictureSize);
    QSizeF shown = picture;
    // Works from the unfitted size: 6000 x 4000 in a 379 x 300 view shows as 379 x 252.7, centred
    // at about (0, 24, 379, 253).
    if (picture.width() > width() || picture.height() > height())
        shown = picture.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QPointF origin((width() - shown.width()) / 2, (height() - shown.height()) / 2);
    return QRectF(origin, shown).toRect();
}

void ImageView::requestPictureJob(std::function<void(quint64 ticket)> start)
{
    SOFT_ASSERT(platform::isMainThread(), return);
    const quint64 ticket = takeTicket();
    // The ticket is taken now, so a waiting job keeps the order of its request. A newer request
    // replaces the waiting one, which then never runs.
    if (m_jobRunning) {
        m_waitingJob = std::move(start);
        m_waitingTicket = ticket;
        return;
    }
    m_jobRunning = true;
    start(ticket);
}

void ImageView::pictureJobFinished()
{
    SOFT_ASSERT(platform::isMainThread(), return);
    if (!m_waitingJob) {
        m_jobRunning = false;
        return;
    }
    // Emptied before next runs, so a request made inside next waits instead of being lost;
    // m_jobRunning stays true for it.
    std::function<void(quint64)> next = std::exchange(m_waitingJob, nullptr);
    next(m_waitingTicket);
}

void ImageView::paintEvent(QPaintEvent *)
{
    if (!m_message.isEmpty()) {
        QPainter painter(this);
        painter.setPen(logColorValue(LogColor::SystemRed));
        painter.drawText(rect().adjusted(12, 12, -12, -12), Qt::AlignCenter | Qt::TextWordWrap, m_message);
        return;
    }
    if (m_pixmap.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(pictureRect(), m_pixmap);
}

} // namespace widgets
