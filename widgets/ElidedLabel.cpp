#include "ElidedLabel.h"

#include <QPaintEvent>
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
    // Labels next to changing values are repainted with them many times a second, their
    // own text unchanged: the eliding, which measures the text, is done once per change.
    const int available = contentsRect().width() - 2 * margin();
    const QFont currentFont = font();
    if (m_elided && m_elidedFrom == text() && m_elidedWidth == available && m_elidedMode == m_elideMode
        && m_elidedFont == currentFont)
        return *m_elided;
    // A label shows one line, as the single-line fields it stands in for.
    QString line = text();
    line.replace(u'\n', u' ');
    m_elided = fontMetrics().elidedText(line, m_elideMode, available);
    m_elidedAdvance = fontMetrics().horizontalAdvance(*m_elided);
    m_elidedFrom = text();
    m_elidedWidth = available;
    m_elidedMode = m_elideMode;
    m_elidedFont = currentFont;
    return *m_elided;
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Any width will do: the text shrinks to fit.
    return QSize(0, QLabel::minimumSizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    // A neighbour's repaint can reach into the label's empty end: the text is laid out
    // only when the part to paint meets it.
    const QString shown = displayedText();
    const Qt::Alignment aligned = QStyle::visualAlignment(layoutDirection(), alignment());
    // Generous by a few pixels for glyphs reaching past their advance.
    const QRect textRect = QStyle::alignedRect(layoutDirection(), aligned,
                                               QSize(m_elidedAdvance, fontMetrics().height()), area)
                               .adjusted(-3, -3, 3, 3);
    if (event->rect().intersects(textRect)) {
        painter.setClipRect(area);
        style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
        painter.setClipping(false);
    }
    // QLabel's frame, when one is set, is still drawn.
    drawFrame(&painter);
}

} // namespace widgets
