// The picture of a BLOB preview: one QImage, scaled down proportionally to fit and
// centred, never scaled up, the way an image view shows a picture by default. The view
// keeps its own copy as a pixmap, made at once on the main thread: pictures made on
// background threads arrive as QImages whose pixels a later stretch may rewrite.
// Lives on the main thread.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace widgets {

class ImageView : public QWidget
{
    Q_OBJECT
public:
    explicit ImageView(QWidget *parent = nullptr);

    // Shows image; a null image empties the view.
    void setImage(const QImage &image);
    // The picture shown, as the view's own copy; null when the view is empty.
    QImage image() const { return m_pixmap.toImage(); }
    bool hasImage() const { return !m_pixmap.isNull(); }

    // Where the picture is drawn inside the view, in Qt coordinates.
    QRect pictureRect() const;

    // Pictures are made by jobs that may finish out of order. Whoever starts making one
    // takes a ticket, and shows its picture only while its ticket is still the newest,
    // so an older frame never replaces a newer one.
    quint64 takeTicket() { return ++m_ticket; }
    bool isNewestTicket(quint64 ticket) const { return ticket == m_ticket; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_pixmap;
    quint64 m_ticket = 0;
};

} // namespace widgets
