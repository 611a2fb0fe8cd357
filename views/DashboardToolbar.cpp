/*
 * Adds the dashboard's toolbar items as four labelled groups: workspaces, layout, colours and
 * panels. Each group is a row widget with a tight horizontal layout, wrapped in a ToolbarItem and
 * appended to the toolbar. Every button is parented to its row, so the toolbar owns all of them.
 * The returned struct only holds pointers for the composition root to connect. Tag 1 marks the
 * checkable buttons (workspaces, lock, break), and tag 0 marks the one-shot actions.
 */
#include "DashboardToolbar.h"

#include "ToolbarButton.h"
#include "ToolbarIcons.h"
#include "ToolbarItem.h"

#include <QHBoxLayout>
#include <QToolBar>

#include <algorithm>

namespace {

constexpr int kIcon = 22;
// This caps a workspace button's minimum width, so a long title can shrink down to about this
// size.
constexpr int kWorkspaceMinimumWidth = 48;

ToolbarButton *makeButton(QWidget *row, const QString &toolTip, const QIcon &icon, int tag)
{
    auto *button = new ToolbarButton(row);
    button->setToolTip(toolTip);
    button->setIcon(icon);
    button->setIconSize(QSize(kIcon, kIcon));
    button->setFlat(true);
    button->setTag(tag);
    // Only tag 1 makes the button checkable, so lock and break act as toggles.
    if (tag == 1)
        button->setCheckable(true);
    // The row must come from makeRow; a widget without a layout has nothing to add the button to.
    row->layout()->addWidget(button);
    return button;
}

QWidget *makeRow(QToolBar *toolbar)
{
    auto *row = new QWidget(toolbar);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    return row;
}

void addItem(QToolBar *toolbar, const QString &label, QWidget *row)
{
    auto *item = new widgets::ToolbarItem(label, toolbar);
    item->setView(row);
    toolbar->addWidget(item);
}

} // namespace

void DashboardToolbar::letTitleGiveWay(QAbstractButton *workspaceButton)
{
    // A layout never makes a widget narrower than its minimum, which a push button
    // takes from its whole title unless one is set.
    workspaceButton->setMinimumWidth(std::min(kWorkspaceMinimumWidth, workspaceButton->sizeHint().width()));
}

DashboardToolbar DashboardToolbar::build(QToolBar *toolbar)
{
    DashboardToolbar bar;

    QWidget *workspaces = makeRow(toolbar);
    for (int n = 1; n <= kWorkspaceCount; ++n) {
        auto *button = new ToolbarButton(workspaces);
        // These object names let the buttons be found by name as workspace1Button through
        // workspace8Button.
        button->setObjectName(QStringLiteral("workspace%1Button").arg(n));
        // This matches defaultWorkspaceTitle, and setWorkspaceTitles later replaces it with any
        // stored title.
        button->setText(QStringLiteral("Workspace #%1").arg(n));
        button->setToolTip(QStringLiteral("Workspace %1").arg(n));
        button->setCheckable(true);
        button->setTag(1);
        button->setFlat(true);
        button->setElideMode(Qt::ElideMiddle);
        // This runs after setText, so the size hint is that of the title.
        letTitleGiveWay(button);
        workspaces->layout()->addWidget(button);
        bar.workspaceButtons[size_t(n - 1)] = button;
    }
    addItem(toolbar, QStringLiteral("Workspaces"), workspaces);

    QWidget *layout = makeRow(toolbar);
    using widgets::ToolbarIcon;
    using widgets::toolbarIcon;
    bar.lockButton = makeButton(layout, QStringLiteral("Lock the layout"), toolbarIcon(ToolbarIcon::Lock), 1);
    bar.breakButton = makeButton(layout, QStringLiteral("Column break after the widget"),
                                 toolbarIcon(ToolbarIcon::ColumnBreak), 1);
    bar.infoButton = makeButton(layout, QStringLiteral("Trace the selected properties"), toolbarIcon(ToolbarIcon::Trace), 0);
    bar.upButton = makeButton(layout, QStringLiteral("Move up"), toolbarIcon(ToolbarIcon::MoveUp), 0);
    bar.downButton = makeButton(layout, QStringLiteral("Move down"), toolbarIcon(ToolbarIcon::MoveDown), 0);
    bar.deleteButton = makeButton(layout, QStringLiteral("Remove"), toolbarIcon(ToolbarIcon::Remove), 0);
    addItem(toolbar, QStringLiteral("Layout"), layout);

    QWidget *colours = makeRow(toolbar);
    // The channels are fractions from 0 to 1, and the order is the one the colour buttons keep.
    const std::array<std::pair<const char *, QColor>, 7> presets{{
        {"Gray", QColor::fromRgbF(0.5f, 0.5f, 0.5f)},
        {"Red", QColor::fromRgbF(0.8f, 0.1f, 0.1f)},
        {"Green", QColor::fromRgbF(0.1f, 0.7f, 0.1f)},
        {"Blue", QColor::fromRgbF(0.1f, 0.3f, 0.9f)},
        {"Yellow", QColor::fromRgbF(0.9f, 0.8f, 0.1f)},
        {"Magenta", QColor::fromRgbF(0.8f, 0.1f, 0.8f)},
        {"Cyan", QColor::fromRgbF(0.1f, 0.8f, 0.8f)},
    }};
    for (size_t i = 0; i < presets.size(); ++i) {
        bar.colourButtons[i] = makeButton(colours, QString::fromLatin1(presets[i].first),
                                          widgets::swatchIcon(presets[i].second), 0);
        bar.colourButtons[i]->setTemplateImage(false); // each in its own colour
    }
    addItem(toolbar, QStringLiteral("Colours"), colours);

    QWidget *panels = makeRow(toolbar);
    bar.controlPanelButton = makeButton(panels, QStringLiteral("Control Panel"), toolbarIcon(ToolbarIcon::ControlPanel), 0);
    addItem(toolbar, QStringLiteral("Panels"), panels);
    // The struct is returned by value; it only copies pointers to widgets the toolbar owns.
    return bar;
}
