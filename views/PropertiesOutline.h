// The control panel's outline as a Qt item model: devices, their groups and the groups'
// properties, each level sorted by name. The model is kept in step with the bus one
// property at a time: every event brings that property's device, group and row in line
// with the bus model, inserting and removing rows with their begin/end calls and
// announcing a changed row only when what it shows changed. It never resets after the
// first load, so a view keeps its scroll position, expansion and selection while
// devices send updates. Rows to insert or remove are applied in batches a few
// milliseconds apart (a view lays its tree out again after each); a changed row at
// once. Main thread.
#pragma once

#include "OSTRAX.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QItemSelectionModel>
#include <QPointer>
#include <QSet>
#include <QTimer>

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

    enum class Kind { Root, Device, Group, Property };
    struct Node
    {
        Kind kind = Kind::Root;
        QString key; // the device's full name, the group's name or the property's name
        OSTRAX::DevicePtr device;
        OSTRAX::GroupPtr group;
        OSTRAX::PropertyPtr property;
        Node *parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children; // ascending by key
        // What the row shows, taken when it changes: a repaint reads no framework record
        // (the bus may already have deleted one whose deletion is still on its way).
        QString text;
        QString imageName;
        bool secondary = false; // read-only or write-only property: secondary label colour

        const void *identity() const;
        // Device, group and property names: what stays expanded while an item is gone,
        // so that a group the bus deleted and defined again opens as it was.
        QString path() const;
        // The child of that key, or null; a binary search.
        Node *child(const QString &childKey) const;
    };

    explicit PropertiesOutline(QObject *parent = nullptr);
    ~PropertiesOutline() override;

    // Follows the user's expanding and collapsing in the view, by name, and expands a
    // device or group that comes back under a name the user had expanded.
    void trackExpansion(QTreeView *view);
    // Loads the bus model's devices whole (a model reset): only before a view shows
    // anything, or to start over.
    void reload(OSTRAX *model);
    // Brings the rows of the property's device, of its group and of the property itself
    // in line with the bus model: a row that stays is refreshed now, rows to insert or
    // remove follow within kBatchMs (or at the next lookup by object). Costs a few name
    // lookups, whatever the number of rows.
    void sync(OSTRAX *model, const OSTRAX::PropertyPtr &property);
    // sync for a change of values or state: a row shown is taken again within kFrameMs,
    // with every other row changed meanwhile; a row under a collapsed device or group is
    // taken at once and announced to nobody.
    void syncChanged(OSTRAX *model, const OSTRAX::PropertyPtr &property);
    // Takes the rows changed since the last frame again, now.
    void refreshChanged();
    // Inserts and removes the rows that wait, now.
    void applyPending();
    // Takes every device row's text again: a server alias changed the names shown.
    void refreshDevices();
    static constexpr int kBatchMs = 30;
    static constexpr int kFrameMs = 16;

    // The index of a device, group or property object, or an invalid index; the rows
    // that wait are applied first.
    QModelIndex indexOfObject(const void *object);
    const Node *node(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    bool hasChildren(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

signals:
    // The row at index and its subtree are about to go, before any view hears of it.
    void rowAboutToBeRemoved(const QModelIndex &index);

private:
    enum class Structure { Keep, Change };
    // Brings the property's rows in line with the bus model as it is now. With Keep,
    // only a row that stays is refreshed, and false says that rows must come or go.
    bool apply(const OSTRAX::PropertyPtr &property, Structure structure);
    QModelIndex indexOf(const Node *n) const;
    // Announces a new node, with the subtree it already holds, at its place by key.
    void insert(Node *parent, std::unique_ptr<Node> n);
    // Announces the node's removal, with its subtree.
    void remove(Node *n);
    // Takes what the node's row shows again; announces the row when that changed.
    void refresh(Node *n);
    static void takeDisplay(Node *n);
    // True when a device or group above the node is collapsed in the view tracked: its
    // row is not drawn, and a change to it repaints nothing.
    bool isUnderCollapsed(const Node *n) const;
    // Drops the node and its subtree from the lookup by object.
    void forget(const Node *n);
    void restoreExpansion(const Node *n);

    OSTRAX *m_bus = nullptr;
    std::vector<OSTRAX::PropertyPtr> m_pending; // rows to insert or remove, not yet applied
    QTimer m_flushTimer;
    QSet<const void *> m_changed; // objects whose rows changed since the last frame
    QTimer m_changeTimer;
    Node m_root;
    // Every node by the bus model object it shows: the controller's lookups by object.
    QHash<const void *, Node *> m_byObject;
    QSet<QString> m_expanded;
    QPointer<QTreeView> m_view;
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
