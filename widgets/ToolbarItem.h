// One item of the main window's toolbar: a view (usually a row of buttons) above a
// label, shown according to the toolbar's display mode, plus an optional menu form: a
// menu command with a submenu that stands in for the view when the toolbar shows
// labels only. Display modes keep the numbers stored in the settings ("ToolbarMode"):
// 0 default, 1 icon and label, 2 icon only, 3 label only. Lives on the main thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QToolBar;
class QToolButton;

namespace widgets {

enum class ToolbarDisplayMode { Default = 0, IconAndLabel = 1, IconOnly = 2, LabelOnly = 3 };

// The mode for a stored number; nothing for a number outside 0 to 3.
std::optional<ToolbarDisplayMode> toolbarDisplayModeFromNumber(qint64 number);
// Qt's button style for the same mode (its values differ from ours: never cast).
Qt::ToolButtonStyle toolButtonStyle(ToolbarDisplayMode mode);

class ToolbarItem : public QWidget
{
    Q_OBJECT
public:
    explicit ToolbarItem(const QString &label, QWidget *parent = nullptr);

    QString label() const;
    void setLabel(const QString &label);

    // The item's view, owned by the item; none until set. Replacing it deletes the old.
    QWidget *view() const { return m_view; }
    void setView(QWidget *view);

    // The command that represents the item in menus, or none. The item takes ownership
    // of the action and of its submenu; replacing it deletes the old ones.
    QAction *menuFormRepresentation() const { return m_menuForm; }
    void setMenuFormRepresentation(QAction *action);

    ToolbarDisplayMode displayMode() const { return m_mode; }
    void setDisplayMode(ToolbarDisplayMode mode);

    // The button standing in for the view in label-only mode; it pops up the menu form.
    QToolButton *labelButton() const { return m_labelButton; }

private:
    void updateVisibility();

    QPointer<QWidget> m_view;
    QLabel *m_label;
    QToolButton *m_labelButton;
    QPointer<QAction> m_menuForm;
    ToolbarDisplayMode m_mode = ToolbarDisplayMode::Default;
};

// Applies a stored display mode to the toolbar and to every ToolbarItem on it;
// returns false and changes nothing for a number outside 0 to 3.
bool setToolbarDisplayMode(QToolBar *toolbar, qint64 number);
// The mode last applied with setToolbarDisplayMode; Default when none was.
ToolbarDisplayMode toolbarDisplayMode(const QToolBar *toolbar);

} // namespace widgets
