// A one-line label that truncates its text with an ellipsis at the tail, in the
// middle or at the head when it does not fit, as QLabel never does. Rich text and word
// wrap are not supported. Lives on the main thread.
#pragma once

#include <QFont>
#include <QLabel>

#include <optional>

namespace widgets {

class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget *parent = nullptr);
    explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);

    // Qt::ElideRight truncates the tail, ElideMiddle the middle, ElideLeft the head;
    // ElideNone draws the text clipped. Tail by default.
    Qt::TextElideMode elideMode() const { return m_elideMode; }
    void setElideMode(Qt::TextElideMode mode);

    // The text as it is drawn at the current width.
    QString displayedText() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Qt::TextElideMode m_elideMode = Qt::ElideRight;
    // The last elided text and what it was made from.
    mutable std::optional<QString> m_elided;
    mutable QString m_elidedFrom;
    mutable int m_elidedWidth = -1;
    mutable Qt::TextElideMode m_elidedMode = Qt::ElideRight;
    mutable QFont m_elidedFont;
    mutable int m_elidedAdvance = 0;
};

} // namespace widgets
