// CtrlPanelController: the control panel, a tool window with an outline of everything
// on the bus (devices, their groups, the groups' properties) and a ControlPanelView
// showing the widgets of the selected group, or of the single selected property.
// Widgets built here carry the dashboard view, so their Pin button copies them there.
// It follows the bus: every definition, change and deletion updates the outline's rows
// in place (the user's scroll position, expansion and selection stay as they are),
// shown widgets are refreshed, properties of the shown group defined later are
// inserted in name order, and a shown property that was deleted comes back into view
// when a property of its name is defined again. It also asks for BLOB delivery
// of every BLOB property when "enableBLOBTransfer" is on. Main thread.
//
// A device may define a thousand properties of the shown group in one burst, delivered
// in one turn of the event loop. Making a widget there for each would freeze the panel
// for that long: they wait in name order and are made in the next turns, a few
// milliseconds' worth at a time. Clicking a group makes its first widgets at once.
#pragma once

#include "OSTRAXController.h"

#include <QPointer>
#include <QString>

#include <map>

class ControlPanelView;
class GuardedSelectionModel;
class PropertiesOutline;
class PropertiesView;
class QModelIndex;
class QTimer;
class QTreeView;
class QWidget;

class CtrlPanelController : public OSTRAXController
{
    Q_OBJECT
public:
    explicit CtrlPanelController(QObject *parent = nullptr);
    ~CtrlPanelController() override;

    OSTRAX::GroupPtr selectedGroup;
    OSTRAX::PropertyPtr selectedProperty;
    QPointer<QWidget> panel;
    QPointer<QTreeView> propertiesOutlineView;
    QPointer<PropertiesView> propertiesView;
    QPointer<PropertiesView> dashboardView;
    QString reselectName;

    // The outline's model, made here and given to the view in awakeFromNib.
    PropertiesOutline *outline() const { return m_outline; }

    // Widget name of a property: "<property> @ <device>".
    static QString widgetName(const OSTRAX::PropertyPtr &property);

    void awakeFromNib() override;
    // Shows the panel; it hides while the application is inactive when "hidePanels" is
    // on (the default).
    void show();
    void showSelection();
    void selectPropertyRow();
    void reselectProperty(const OSTRAX::PropertyPtr &property);
    // The user clicked the item's row: true lets the row become selected.
    bool shouldSelectItem(const QModelIndex &index);

    void propertyDefined(const OSTRAX::PropertyPtr &property) override;
    void propertyChanged(const OSTRAX::PropertyPtr &property) override;
    void propertyDeleted(const OSTRAX::PropertyPtr &property) override;
    // A server alias may have changed: devices and widget titles show it.
    void serversChanged() override;

    // Whether the panel hides while the application is inactive, as show() set it.
    bool hidesOnDeactivate() const { return m_hidesOnDeactivate; }

private:
    // Selects the object's row when it has one (every ancestor expanded), without
    // scrolling the outline: the user's scroll position is theirs.
    void selectRow(const void *object);
    void makeWidget(const OSTRAX::PropertyPtr &property, qsizetype index);
    void makeWidgetInNameOrder(const OSTRAX::PropertyPtr &property);
    // Makes waiting widgets in name order, at most atMost of them and for no longer than
    // budgetMs; the rest wait for the next turn.
    void makeWaitingWidgets(int atMost, qint64 budgetMs);
    void applicationStateChanged();

    PropertiesOutline *m_outline;
    // Properties of the shown group waiting for their widget, by widget name.
    std::map<QString, OSTRAX::PropertyPtr> m_waiting;
    QTimer *m_makeTimer;
    GuardedSelectionModel *m_selection = nullptr;
    bool m_hidesOnDeactivate = true;
    bool m_hiddenByDeactivation = false;
};
