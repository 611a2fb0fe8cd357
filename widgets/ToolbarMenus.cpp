#include "ToolbarMenus.h"

#include "ToolbarButton.h"
#include "ToolbarItem.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QLayout>
#include <QMenu>
#include <QPointer>
#include <QToolBar>

namespace {

// Keeps a command's enabled state equal to its button's, including changes that come
// from a disabled parent. Owned by the command; Qt drops the filter when either dies.
class EnabledMirror : public QObject
{
public:
    EnabledMirror(QAbstractButton *button, QAction *action)
        : QObject(action)
        , m_action(action)
    {
        action->setEnabled(button->isEnabled());
        button->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::EnabledChange)
            m_action->setEnabled(static_cast<QWidget *>(watched)->isEnabled());
        return false;
    }

private:
    QAction *m_action;
};

// The view's subviews in their visible order: the layout's when there is one.
QList<QWidget *> subviews(QWidget *view)
{
    QList<QWidget *> result;
    if (QLayout *layout = view->layout()) {
        for (int i = 0; i < layout->count(); ++i) {
            if (QWidget *widget = layout->itemAt(i)->widget())
                result.append(widget);
        }
        return result;
    }
    return view->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
}

QAction *commandFor(QAbstractButton *button, QMenu *submenu)
{
    auto *action = new QAction(button->toolTip(), submenu);
    const QPointer<QAbstractButton> target(button);
    const bool toggle = buttonTag(button) == 1;
    QObject::connect(action, &QAction::triggered, button, [target, action, toggle] {
        if (!target)
            return;
        target->click();
        // QAction flipped its own state on the trigger; the button has the last word.
        if (toggle)
            action->setChecked(target->isChecked());
    });
    new EnabledMirror(button, action);
    if (toggle) {
        action->setCheckable(true);
        action->setChecked(button->isChecked());
        QObject::connect(button, &QAbstractButton::toggled, action, &QAction::setChecked);
    }
    return action;
}

void setupMenuForm(widgets::ToolbarItem *item)
{
    if (!item->view()) {
        item->setMenuFormRepresentation(nullptr);
        return;
    }
    if (item->label().isEmpty())
        return;
    auto *submenu = new QMenu(item);
    auto *menuItem = new QAction(item->label(), item);
    menuItem->setMenu(submenu);
    for (QWidget *subview : subviews(item->view())) {
        auto *button = qobject_cast<QAbstractButton *>(subview);
        if (!button || button->toolTip().isEmpty() || buttonTag(button) < 0)
            continue;
        submenu->addAction(commandFor(button, submenu));
    }
    item->setMenuFormRepresentation(menuItem);
}

} // namespace

void setupToolbarMenus(QToolBar *toolbar)
{
    if (!toolbar)
        return;
    for (QAction *action : toolbar->actions()) {
        if (auto *item = qobject_cast<widgets::ToolbarItem *>(toolbar->widgetForAction(action)))
            setupMenuForm(item);
    }
}
