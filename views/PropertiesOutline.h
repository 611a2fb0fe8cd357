// The control panel's outline as a Qt item model: devices, their groups and the groups'
// properties, each level sorted by key. Qt asks a model for rows at any time, so the
// tree is a snapshot, taken at every reload, holding the model's objects (shared
// pointers: an object the bus removed stays valid until the next reload). A reload
// resets the model, which collapses a Qt tree view: the view's expansion is saved by
// name before and restored after. Main thread.
#pragma once

#include "OSTRAX.h"

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>
#include <vector>

class QTreeView;

class PropertiesOutline : public QAbstractItemModel
{
    Q_OBJECT
public:
    // The name of the status image a row shows ("NSStatusAvailable", ...), for tests.
    static constexpr int ImageNameRole = Qt::UserRole + 1;

    enum class Kind { Device, Group, Property };
    struct Node
    {
        Kind kind = Kind::Device;
        OSTRAX::DevicePtr device;
        OSTRAX::GroupPtr group;
        OSTRAX::PropertyPtr property;
        Node *parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children;
        const void *identity() const;
        // Device, group and property names: what stays expanded across reloads, so
        // that a group the bus deleted and defined again opens as it was.
        QString path() const;
    };

    explicit PropertiesOutline(QObject *parent = nullptr);
    ~PropertiesOutline() override;

    // Follows the user's expanding and collapsing in the view, by name.
    void trackExpansion(QTreeView *view);
    // Takes a new snapshot of the model's devices. With a view, the items expanded
    // before (by name) are expanded again.
    void reload(OSTRAX *model, QTreeView *view);

    // The index of a device, group or property object, or an invalid index.
    QModelIndex indexOfObject(const void *object) const;
    const Node *node(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    std::vector<std::unique_ptr<Node>> m_devices;
    QSet<QString> m_expanded;
    bool m_restoring = false;
};

// A selection model that asks before a user's selection is made; a refusal leaves the
// selection as it was. The owner's own selections pass unasked while `programmatic` is
// set.
class GuardedSelectionModel : public QItemSelectionModel
{
    Q_OBJECT
public:
    using QItemSelectionModel::QItemSelectionModel;

    std::function<bool(const QModelIndex &)> shouldSelect;
    bool programmatic = false;

    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override;
    void select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command) override;

private:
    bool allowed(const QModelIndexList &indexes, QItemSelectionModel::SelectionFlags command);
};
