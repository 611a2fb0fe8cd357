// A push button that shows its on state in the accent colour: when it is checked and
// its tag is 1 (a toggle), its title and its image are drawn in the palette's active
// Highlight colour (Qt 6.4 has no accent role), disabled or not; otherwise the image is
// drawn as a template, in the button text colour. An image that is no template (a
// colour swatch) keeps its own colours in every state. Used for toolbar toggles and the switch items of
// property widgets. The tint is applied to a copy of the style option at each paint;
// the widget's own icon and palette are never touched, which would schedule another
// paint from inside paintEvent. Lives on the main thread.
#pragma once

#include <QPushButton>

class QAbstractButton;
class QStyleOptionButton;
class QStylePainter;

// The tag of any button: a ToolbarButton's own, else the dynamic property "tag"; 0
// when neither is set. Tag 1 marks a toggle; a negative tag keeps a button out of the
// toolbar's menu form.
int buttonTag(const QAbstractButton *button);

class ToolbarButton : public QPushButton
{
    Q_OBJECT
public:
    explicit ToolbarButton(QWidget *parent = nullptr);
    explicit ToolbarButton(const QString &text, QWidget *parent = nullptr);

    int tag() const { return m_tag; }
    // Also mirrored into the property "tag", so code that sees a plain button reads it.
    void setTag(int tag);

    // Whether the next paint draws in the accent colour: checked with tag 1.
    bool isAccented() const;

    // Whether the image is a template, drawn in one colour where it is opaque (the
    // default), or a picture shown as it is.
    bool isTemplateImage() const { return m_templateImage; }
    void setTemplateImage(bool templateImage);

    // How a title that does not fit is truncated; ElideNone (the default) leaves it to
    // the style.
    void setElideMode(Qt::TextElideMode mode);
    // Qt::AlignLeft puts image and title at the left edge, as switch buttons have them;
    // anything else keeps the style's centred content (the default).
    void setContentAlignment(Qt::Alignment alignment);
    // The title as the next paint draws it, truncated to the current width.
    QString displayedTitle() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int contentWidthForTitle(const QStyleOptionButton &option) const;
    void paintLeftAligned(QStylePainter &painter, const QStyleOptionButton &option);

    int m_tag = 0;
    bool m_templateImage = true;
    Qt::TextElideMode m_elideMode = Qt::ElideNone;
    Qt::Alignment m_alignment = Qt::AlignCenter;
};
