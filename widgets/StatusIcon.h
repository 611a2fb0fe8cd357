// The small image view of a state light: shows one named status image
// ("NSStatusAvailable", "NSStatusPartiallyAvailable", "NSStatusUnavailable",
// "NSStatusNone"), scaled down proportionally when it does not fit and centred. The
// pictures come from the bus model with their names; the view keeps the name, so code
// and tests can ask which state is shown. Lives on the main thread.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace widgets {

class StatusIcon : public QWidget
{
    Q_OBJECT
public:
    explicit StatusIcon(QWidget *parent = nullptr);

    // Shows image under the given name. A null image shows nothing but keeps the name,
    // as a view whose named image is missing does.
    void setImage(const QString &name, const QImage &image);
    void setImage(const QString &name, const QPixmap &pixmap);
    // Shows nothing and forgets the name.
    void clearImage();

    QString imageName() const { return m_name; }
    QPixmap pixmap() const { return m_pixmap; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    QPixmap m_pixmap;
    qint64 m_imageKey = 0; // the QImage m_pixmap was made from, when it came from one
};

} // namespace widgets
