// The script editor's outline as a Qt item model: the scripting agents (devices whose
// name begins with "Scripting Agent", in the model's order), and under each its add
// entry (or an empty placeholder when it has none) followed by its scripts, in the
// order of the device's properties. Qt asks a model for rows at any time, so the tree
// is a snapshot taken at every reload, holding the model's objects (an object the bus
// removed stays valid until the next reload). A reload collapses a Qt tree view: the
// expanded agents are remembered by name and expanded again. Main thread.
#pragma once

#include "OSTRAX.h"

#include <QAbstractItemModel>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

class QTreeView;

class ScriptOutline : public QAbstractItemModel
{
    Q_OBJECT
public:
    // The name of the status image a script row shows, for tests.
    static constexpr int ImageNameRole = Qt::UserRole + 1;

    enum class Kind { Device, Property, Placeholder };
    struct Node
    {
        Kind kind = Kind::Placeholder;
        OSTRAX::DevicePtr device;     // the agent (for every kind)
        OSTRAX::PropertyPtr property; // Property rows only
        Node *parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children;
    };

    explicit ScriptOutline(QObject *parent = nullptr);
    ~ScriptOutline() override;

    // Follows the user's expanding and collapsing in the view, by agent name.
    void trackExpansion(QTreeView *view);
    // Takes a new snapshot of the model's agents and expands the remembered ones.
    void reload(OSTRAX *model, QTreeView *view);

    // The row of a property object, or an invalid index.
    QModelIndex indexOfProperty(const OSTRAX::Property *property) const;
    const Node *node(const QModelIndex &index) const;

    // The selected script: its row shows the agent's execution state while that is not
    // ok, so a running or failed run is seen where it was started.
    void setSelected(const OSTRAX::PropertyPtr &property);
    // Repaints the row of the property, when it has one.
    void refreshRow(const OSTRAX::Property *property);

    // Told when the user has edited a script row's name. The row keeps showing the old
    // name until the agent reports the new one.
    std::function<void(const OSTRAX::PropertyPtr &, const QString &)> renameRequested;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

private:
    StatusImage imageOf(const Node &node) const;

    OSTRAX *m_model = nullptr;
    std::vector<std::unique_ptr<Node>> m_agents;
    OSTRAX::PropertyPtr m_selected;
    QSet<QString> m_expanded;
    bool m_restoring = false;
};
