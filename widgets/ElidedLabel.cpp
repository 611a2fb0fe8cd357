#include "ElidedLabel.h"

#include <QPainter>
#include <QStyle>

namespace widgets {

ElidedLabel::ElidedLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
}

ElidedLabel::ElidedLabel(const QString &text, QWidget *parent)
    : ElidedLabel(parent)
{
    setText(text);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    if (mode == m_elideMode)
        return;
    m_elideMode = mode;
    update();
}

QString ElidedLabel::displayedText() const
{
    // A label shows one line, as the single-line fields it stands in for.
    QString line = text();
    line.replace(u'\n', u' ');
    const int available = contentsRect().width() - 2 * margin();
    return fontMetrics().elidedText(line, m_elideMode, available);
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Any width will do: the text shrinks to fit.
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    painter.setClipRect(area);
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(),
                          displayedText(), foregroundRole());
    // QLabel's frame, when one is set, is still drawn.
    painter.setClipping(false);
    drawFrame(&painter);
}

} // namespace widgets
