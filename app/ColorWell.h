// ColorWell: a button that shows a colour as a swatch; clicking it opens a colour
// chooser whose choice the well takes at once. It only holds the colour: the
// preferences decide when it is stored and applied. Main thread.
#pragma once

#include <QColor>
#include <QColorDialog>
#include <QPointer>
#include <QToolButton>



class ColorWell : public QToolButton
{
    Q_OBJECT
public:
    explicit ColorWell(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    // The chooser while it is open, else null.
    QColorDialog *chooser() const { return m_chooser; }

    QSize sizeHint() const override;

signals:
    void colorChanged(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void openChooser();

    QColor m_color{Qt::white};
    QPointer<QColorDialog> m_chooser;
};
