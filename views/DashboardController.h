// DashboardController: the main window's dashboard, eight workspaces of pinned property
// widgets. A workspace is a stored list of widget names with their column breaks and
// colours (written by the dashboard view on every layout); it is rebuilt when the bus
// client is attached and whenever the user picks another workspace, and its widgets
// follow the bus: built when their property is defined, refreshed on updates, emptied
// back to a placeholder when it goes. Main thread.
#pragma once

#include "OSTRAXController.h"
#include "PinnedWorkspace.h"

#include <QPointer>

#include <array>

class DashboardView;
class PropertiesView;
class PropertyWidget;
class QAbstractButton;
class QMainWindow;

class DashboardController : public OSTRAXController
{
    Q_OBJECT
public:
    explicit DashboardController(QObject *parent = nullptr);

    qint64 workspace = 1;
    QPointer<QMainWindow> window;
    QPointer<DashboardView> propertiesView;
    QPointer<PropertiesView> ctrlPanelPropertiesView;
    std::array<QPointer<QAbstractButton>, kWorkspaceCount> workspaceButtons; // workspace1Button ... workspace8Button

    // The fixed title of workspace n: "Workspace #n".
    static QString defaultWorkspaceTitle(int n);

    void awakeFromNib() override;
    void setWorkspaceTitles();
    void selectWorkspace(qint64 n);
    void loadWorkspace();
    void workspaceAction(int n) { selectWorkspace(n); }

    void clientAttached() override;
    void propertyDefined(const OSTRAX::PropertyPtr &property) override;
    void propertyChanged(const OSTRAX::PropertyPtr &property) override;
    void propertyDeleted(const OSTRAX::PropertyPtr &property) override;
    // A server alias may have changed: widget titles show it.
    void serversChanged() override;

private:
    PropertyWidget *widgetFor(const OSTRAX::PropertyPtr &property) const;
};
