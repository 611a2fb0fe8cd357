// The picture of a BLOB preview: one picture, scaled down proportionally to fit and
// centred, never scaled up, the way an image view shows a picture by default. The view
// keeps its own copy as a pixmap of at most its own size in device pixels: a camera
// frame of 6000 x 4000 is fitted on a background thread (fittedPicture), so that the
// main thread only turns a small picture into a pixmap. Lives on the main thread.
//
// Pictures are made by background jobs, one job at a time per view: a job asked for
// while one runs waits, and only the newest waiting job runs when the running one has
// finished (the frames of those in between are out of date by then). Each job takes a
// ticket when it is asked for, and a picture is shown only when its ticket is newer
// than the shown one's, so an older frame never replaces a newer one.
//
// When there is no picture to show because the data could not be made into one, the
// view shows the reason instead, as wrapped text in the error colour.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <functional>

namespace widgets {

class ImageView : public QWidget
{
    Q_OBJECT
public:
    explicit ImageView(QWidget *parent = nullptr);

    // Any thread: a copy of picture scaled down to fit devicePixels (never up), with its
    // own pixels, so a later rewrite of the picture's pixels leaves it alone.
    static QImage fittedPicture(const QImage &picture, const QSize &devicePixels);
    // The box a picture is fitted into for this view: its size in device pixels.
    QSize devicePixelSize() const;

    // Shows image, fitting it here; a null image empties the view. For small pictures
    // (a large one is fitted off the main thread and shown with showFitted).
    void setImage(const QImage &image);
    // Shows a picture of pictureSize pixels already fitted by fittedPicture; a null
    // picture empties the view.
    void showFitted(const QImage &fitted, const QSize &pictureSize);
    // Shows text (why there is no picture) in place of a picture; empty text empties the view.
    void showMessage(const QString &text);
    QString message() const { return m_message; }
    // The picture shown, as the view's own (fitted) copy; null when the view is empty.
    QImage image() const { return m_pixmap.toImage(); }
    bool hasImage() const { return !m_pixmap.isNull(); }
    // The size of the picture shown before it was fitted; empty when the view is empty.
    QSize pictureSize() const { return m_pictureSize; }

    // Where the picture is drawn inside the view, in Qt coordinates.
    QRect pictureRect() const;

    // Tickets: taken in order; isNewerThanShown(t) until a picture of ticket t or later
    // has been shown (or the view emptied for it with noteShown).
    quint64 takeTicket() { return ++m_ticket; }
    bool isNewerThanShown(quint64 ticket) const { return ticket > m_shownTicket; }
    void noteShown(quint64 ticket) { m_shownTicket = std::max(m_shownTicket, ticket); }

    // Picture jobs: start(ticket) is called at once when no job runs, else when the
    // running one calls pictureJobFinished (a job still waiting then is dropped).
    // start runs on the main thread and hands its work to a background thread.
    void requestPictureJob(std::function<void(quint64 ticket)> start);
    void pictureJobFinished();
    bool isPictureJobRunning() const { return m_jobRunning; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_pixmap;
    QSize m_pictureSize;
    QString m_message;
    quint64 m_ticket = 0;
    quint64 m_shownTicket = 0;
    bool m_jobRunning = false;
    std::function<void(quint64)> m_waitingJob;
    quint64 m_waitingTicket = 0;
};

} // namespace widgets
