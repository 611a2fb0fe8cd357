/*
 * Implements the toolbar item and the mapping of stored mode numbers. The item's vertical layout
 * holds the view (inserted at the top when set), the label button and the label; updateVisibility
 * picks which of them show for the current mode. setToolbarDisplayMode checks the number, sets the
 * toolbar's button style, records the mode in a dynamic property and passes it to each
 * ToolbarItem; toolbarDisplayMode reads that property back.
 */
#include "ToolbarItem.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace widgets {

namespace {

// The only record of the mode on the toolbar itself.
constexpr const char *kModeProperty = "toolbarDisplayMode";

} // namespace

std::optional<ToolbarDisplayMode> toolbarDisplayModeFromNumber(qint64 number)
{
    // Taking qint64 keeps an out-of-range stored value out of range: 4294967297 would become 1 as
    // an int, but here it gives nothing.
    switch (number) {
    case 0:
        return ToolbarDisplayMode::Default;
    case 1:
        return ToolbarDisplayMode::IconAndLabel;
    case 2:
        return ToolbarDisplayMode::IconOnly;
    case 3:
        return ToolbarDisplayMode::LabelOnly;
    default:
        return std::nullopt;
    }
}

Qt::ToolButtonStyle toolButtonStyle(ToolbarDisplayMode mode)
{
    switch (mode) {
    // Both modes draw toolbar buttons with text under the icon and both show the item's label.
    case ToolbarDisplayMode::Default:
    case ToolbarDisplayMode::IconAndLabel:
        return Qt::ToolButtonTextUnderIcon;
    case ToolbarDisplayMode::IconOnly:
        return Qt::ToolButtonIconOnly;
    case ToolbarDisplayMode::LabelOnly:
        return Qt::ToolButtonTextOnly;
    }
    return Qt::ToolButtonTextUnderIcon;
}

ToolbarItem::ToolbarItem(const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(label, this))
    , m_labelButton(new QToolButton(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 0, 2, 0);
    layout->setSpacing(1);
    m_label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_labelButton->setText(label);
    m_labelButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    m_labelButton->setPopupMode(QToolButton::InstantPopup);
    m_labelButton->setAutoRaise(true);
    layout->addWidget(m_labelButton, 0, Qt::AlignHCenter);
    layout->addWidget(m_label);
    // The initial Default mode shows the label and hides the label button.
    updateVisibility();
}

QString ToolbarItem::label() const
{
    return m_label->text();
}

void ToolbarItem::setLabel(const QString &label)
{
    m_label->setText(label);
    m_labelButton->setText(label);
}

void ToolbarItem::setView(QWidget *view)
{
    // Without this, setting the current view again would delete it and then insert the dead
    // pointer.
    if (view == m_view)
        return;
    // If the old view was destroyed elsewhere, the QPointer is null and this delete does nothing.
    delete m_view;
    m_view = view;
    if (view) {
        view->setParent(this);
        // Index 0 keeps the view above the label button and the label.
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, view, 0, Qt::AlignHCenter);
    }
    updateVisibility();
}

void ToolbarItem::setMenuFormRepresentation(QAction *action)
{
    if (action == m_menuForm)
        return;
    if (m_menuForm) {
        // The old submenu is deleted with its action, as ownership of both was taken.
        delete m_menuForm->menu();
        delete m_menuForm;
    }
    m_menuForm = action;
    if (action) {
        action->setParent(this);
        // Passing the menu's own flags keeps it a popup window; setParent with a parent alone
        // would strip the window type.
        if (QMenu *menu = action->menu())
            menu->setParent(this, menu->windowFlags());
    }
    m_labelButton->setMenu(action ? action->menu() : nullptr);
}

void ToolbarItem::setDisplayMode(ToolbarDisplayMode mode)
{
    m_mode = mode;
    updateVisibility();
}

void ToolbarItem::updateVisibility()
{
    // Default and IconAndLabel show view and label, IconOnly the view alone, LabelOnly only the
    // label button.
    const bool labelOnly = m_mode == ToolbarDisplayMode::LabelOnly;
    const bool showLabel = m_mode == ToolbarDisplayMode::Default
                           || m_mode == ToolbarDisplayMode::IconAndLabel;
    if (m_view)
        m_view->setVisible(!labelOnly);
    m_label->setVisible(showLabel);
    m_labelButton->setVisible(labelOnly);
}

bool setToolbarDisplayMode(QToolBar *toolbar, qint64 number)
{
    const std::optional<ToolbarDisplayMode> mode = toolbarDisplayModeFromNumber(number);
    // A null toolbar or a number outside 0 to 3 returns before anything changes.
    if (!toolbar || !mode)
        return false;
    toolbar->setToolButtonStyle(toolButtonStyle(*mode));
    toolbar->setProperty(kModeProperty, int(*mode));
    for (QAction *action : toolbar->actions()) {
        // Only actions added with a widget map to one; the cast skips plain actions and other
        // widgets.
        if (auto *item = qobject_cast<ToolbarItem *>(toolbar->widgetForAction(action)))
            item->setDisplayMode(*mode);
    }
    return true;
}

ToolbarDisplayMode toolbarDisplayMode(const QToolBar *toolbar)
{
    if (!toolbar)
        return ToolbarDisplayMode::Default;
    // A toolbar never set has no property, which reads as 0 and so gives Default.
    return toolbarDisplayModeFromNumber(toolbar->property(kModeProperty).toLongLong())
        .value_or(ToolbarDisplayMode::Default);
}

} // namespace widgets
