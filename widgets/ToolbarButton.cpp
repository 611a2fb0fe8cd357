#include "ToolbarButton.h"

#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QVariant>

#include <algorithm>

namespace {

// Between image and title, as the styles space them.
constexpr int kIconSpacing = 4;

// The icon painted in one colour where it is opaque (source-atop), which is how a
// template image is drawn and how the on state is tinted.
// With keepWhenDisabled the same picture also serves the disabled mode, which QIcon
// would otherwise grey out.
QIcon tintedIcon(const QIcon &icon, const QSize &size, qreal ratio, const QColor &color, bool keepWhenDisabled)
{
    QPixmap pixmap = icon.pixmap(size, ratio);
    if (pixmap.isNull())
        return icon;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(pixmap.deviceIndependentSize())), color);
    painter.end();
    QIcon tinted(pixmap);
    if (keepWhenDisabled)
        tinted.addPixmap(pixmap, QIcon::Disabled);
    return tinted;
}

// A picture as a disabled button shows it: its own colours, faded. Qt's disabled mode
// would turn it grey, and every colour button would look alike again.
QIcon fadedIcon(const QIcon &icon, const QSize &size, qreal ratio)
{
    const QPixmap source = icon.pixmap(size, ratio);
    if (source.isNull())
        return icon;
    QPixmap faded(source.size());
    faded.setDevicePixelRatio(source.devicePixelRatio());
    faded.fill(Qt::transparent);
    QPainter painter(&faded);
    painter.setOpacity(0.4);
    painter.drawPixmap(0, 0, source);
    painter.end();
    QIcon result(faded);
    result.addPixmap(faded, QIcon::Disabled);
    return result;
}

} // namespace

int buttonTag(const QAbstractButton *button)
{
    if (!button)
        return 0;
    if (auto *toolbarButton = qobject_cast<const ToolbarButton *>(button))
        return toolbarButton->tag();
    return button->property("tag").toInt();
}

ToolbarButton::ToolbarButton(QWidget *parent)
    : QPushButton(parent)
{
}

ToolbarButton::ToolbarButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
}

void ToolbarButton::setTag(int tag)
{
    m_tag = tag;
    setProperty("tag", tag);
    update();
}

bool ToolbarButton::isAccented() const
{
    return isChecked() && m_tag == 1;
}

void ToolbarButton::setTemplateImage(bool templateImage)
{
    m_templateImage = templateImage;
    update();
}

void ToolbarButton::setElideMode(Qt::TextElideMode mode)
{
    m_elideMode = mode;
    update();
}

void ToolbarButton::setContentAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

QString ToolbarButton::displayedTitle() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    if (m_elideMode == Qt::ElideNone)
        return option.text;
    return fontMetrics().elidedText(option.text, m_elideMode, contentWidthForTitle(option));
}

int ToolbarButton::contentWidthForTitle(const QStyleOptionButton &option) const
{
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const int iconWidth = option.icon.isNull() ? 0 : option.iconSize.width() + kIconSpacing;
    return std::max(0, contents.width() - iconWidth);
}

void ToolbarButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The colour group follows the button's state, so a disabled button keeps its
    // dimmed text; except the on state of a toggle, which stays in the accent colour:
    // the switch that is on in a one-of-many property cannot be pressed, and which one
    // it is must still read at a glance.
    const bool accented = isAccented();
    const QColor color = accented ? palette().color(QPalette::Active, QPalette::Highlight)
                                  : palette().color(QPalette::ButtonText);
    option.palette.setColor(QPalette::ButtonText, color);
    if (!option.icon.isNull() && m_templateImage)
        option.icon = tintedIcon(option.icon, option.iconSize, devicePixelRatioF(), color, accented);
    else if (!option.icon.isNull() && !isEnabled())
        option.icon = fadedIcon(option.icon, option.iconSize, devicePixelRatioF());
    option.text = displayedTitle();
    if (m_alignment & Qt::AlignLeft)
        paintLeftAligned(painter, option);
    else
        painter.drawControl(QStyle::CE_PushButton, option);
}

void ToolbarButton::paintLeftAligned(QStylePainter &painter, const QStyleOptionButton &option)
{
    // The styles centre a push button's content; draw the bevel through the style and
    // place image and title ourselves.
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    QRect area = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    if (!option.icon.isNull()) {
        const QIcon::Mode mode = isEnabled() || isAccented() ? QIcon::Normal : QIcon::Disabled;
        const QPixmap pixmap = option.icon.pixmap(option.iconSize, devicePixelRatioF(), mode,
                                                  isChecked() ? QIcon::On : QIcon::Off);
        const QRect iconArea(area.left(), area.top(), option.iconSize.width(), area.height());
        style()->drawItemPixmap(&painter, iconArea, Qt::AlignCenter, pixmap);
        area.setLeft(area.left() + option.iconSize.width() + kIconSpacing);
    }
    style()->drawItemText(&painter, area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic,
                          option.palette, isEnabled(), option.text, QPalette::ButtonText);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}
