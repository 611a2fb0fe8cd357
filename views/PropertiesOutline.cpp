#include "PropertiesOutline.h"

#include "OSTRAXDevice.h"
#include "OSTRAXProperty.h"
#include "StatusImage.h"

#include "ostrax/ostrax.h"

#include "Assert.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QTreeView>

#include <algorithm>

namespace {

using Node = PropertiesOutline::Node;
using Kind = PropertiesOutline::Kind;

std::unique_ptr<Node> makeNode(Kind kind, const QString &key)
{
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->key = key;
    return n;
}

// A node gets its subtree before it is inserted: one insertion then announces a new
// device with its first group and property.
Node *adopt(Node *parent, std::unique_ptr<Node> child)
{
    child->parent = parent;
    child->row = int(parent->children.size());
    parent->children.push_back(std::move(child));
    return parent->children.back().get();
}

void renumber(std::vector<std::unique_ptr<Node>> &siblings, size_t from)
{
    for (size_t i = from; i < siblings.size(); ++i)
        siblings[i]->row = int(i);
}

} // namespace

const void *PropertiesOutline::Node::identity() const
{
    switch (kind) {
    case Kind::Device: return device.get();
    case Kind::Group: return group.get();
    case Kind::Property: return property.get();
    case Kind::Root: return nullptr;
    }
    return nullptr;
}

QString PropertiesOutline::Node::path() const
{
    QString text = key;
    for (const Node *up = parent; up && up->kind != Kind::Root; up = up->parent)
        text = up->key + u'\n' + text;
    return text;
}

PropertiesOutline::Node *PropertiesOutline::Node::child(const QString &childKey) const
{
    const auto at = std::lower_bound(children.cbegin(), children.cend(), childKey,
                                     [](const std::unique_ptr<Node> &c, const QString &k) { return c->key < k; });
    return at != children.cend() && (*at)->key == childKey ? at->get() : nullptr;
}

PropertiesOutline::PropertiesOutline(QObject *parent) : QAbstractItemModel(parent)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(kBatchMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &PropertiesOutline::applyPending);
    m_changeTimer.setSingleShot(true);
    m_changeTimer.setInterval(kFrameMs);
    connect(&m_changeTimer, &QTimer::timeout, this, &PropertiesOutline::refreshChanged);
}

PropertiesOutline::~PropertiesOutline() = default;

void PropertiesOutline::trackExpansion(QTreeView *view)
{
    // Kept by the user's own expanding and collapsing, not read back from the view: an
    // item that is gone for a while (a group emptied while its device is off) keeps its
    // state for when it returns. A removed row is not collapsed, so its name stays.
    m_view = view;
    connect(view, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        if (const Node *n = node(index))
            m_expanded.insert(n->path());
    });
    connect(view, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (const Node *n = node(index))
            m_expanded.remove(n->path());
    });
}

void PropertiesOutline::restoreExpansion(const Node *n)
{
    if (!m_view || n->kind == Kind::Property)
        return;
    if (n->kind != Kind::Root && m_expanded.contains(n->path()))
        m_view->expand(indexOf(n));
    for (const auto &child : n->children)
        restoreExpansion(child.get());
}

void PropertiesOutline::takeDisplay(Node *n)
{
    switch (n->kind) {
    case Kind::Device:
        // A remote device shows its server's alias when it has one.
        n->text = n->device->description();
        n->imageName = n->device->connected ? QStringLiteral("NSStatusAvailable") : QStringLiteral("NSStatusNone");
        break;
    case Kind::Group:
        n->text = n->group->name;
        break;
    case Kind::Property:
        n->text = n->property->description();
        n->imageName = statusImageName(n->property->state());
        n->secondary = n->property->property->perm != OSTRAX_PERM_RW;
        break;
    case Kind::Root:
        break;
    }
}

void PropertiesOutline::refresh(Node *n)
{
    const QString text = n->text;
    const QString imageName = n->imageName;
    const bool secondary = n->secondary;
    takeDisplay(n);
    if (n->text != text || n->imageName != imageName || n->secondary != secondary) {
        const QModelIndex index = indexOf(n);
        emit dataChanged(index, index);
    }
}

void PropertiesOutline::refreshDevices()
{
    for (const auto &device : m_root.children)
        refresh(device.get());
}

void PropertiesOutline::forget(const Node *n)
{
    const auto at = m_byObject.constFind(n->identity());
    if (at != m_byObject.cend() && at.value() == n)
        m_byObject.erase(at);
    for (const auto &child : n->children)
        forget(child.get());
}

void PropertiesOutline::reload(OSTRAX *model)
{
    m_bus = model;
    m_flushTimer.stop();
    m_pending.clear();
    m_changeTimer.stop();
    m_changed.clear();
    beginResetModel();
    m_root.children.clear();
    m_byObject.clear();
    if (model) {
        // QMap iterates by key: the plain character-code order the outline wants.
        for (const OSTRAX::DevicePtr &device : std::as_const(model->devices)) {
            if (device->groups.isEmpty())
                continue; // nothing to show; its first property brings it in
            Node *deviceNode = adopt(&m_root, makeNode(Kind::Device, device->name));
            deviceNode->device = device;
            takeDisplay(deviceNode);
            m_byObject.insert(device.get(), deviceNode);
            for (auto g = device->groups.cbegin(); g != device->groups.cend(); ++g) {
                Node *groupNode = adopt(deviceNode, makeNode(Kind::Group, g.key()));
                groupNode->group = g.value();
                takeDisplay(groupNode);
                m_byObject.insert(g.value().get(), groupNode);
                for (auto p = g.value()->properties.cbegin(); p != g.value()->properties.cend(); ++p) {
                    Node *propertyNode = adopt(groupNode, makeNode(Kind::Property, p.key()));
                    propertyNode->property = p.value();
                    takeDisplay(propertyNode);
                    m_byObject.insert(p.value().get(), propertyNode);
                }
            }
        }
    }
    endResetModel();
    restoreExpansion(&m_root);
}

void PropertiesOutline::sync(OSTRAX *model, const OSTRAX::PropertyPtr &property)
{
    SOFT_ASSERT(property && property->device, return);
    m_bus = model;
    if (apply(property, Structure::Keep))
        return;
    // Rows to insert or remove wait a moment: a view lays its whole tree out again after
    // each structural change, so a device defining hundreds of properties at once would
    // cost that many layouts. A burst comes in as a few batches instead.
    m_pending.push_back(property);
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void PropertiesOutline::syncChanged(OSTRAX *model, const OSTRAX::PropertyPtr &property)
{
    SOFT_ASSERT(property && property->device, return);
    // The row of a property already shown is found by its object, and taken again with
    // the display frame, with every other row changed before it. Should the bus model
    // hold another object under its name by now, that one's own definition is on its way
    // and moves the row to it. Only CONNECTION changes what the device's row shows.
    if (const auto at = m_byObject.constFind(property.get());
        at != m_byObject.cend() && at.value()->kind == Kind::Property && at.value()->property == property) {
        m_bus = model;
        Node *n = at.value();
        // A row not drawn is taken now, while the record is there, and announced by
        // nobody: the view reads it when its group opens. An update brings a state, never
        // a label or a permission (a definition does, and takes the whole row).
        if (isUnderCollapsed(n))
            n->imageName = statusImageName(property->state());
        else
            m_changed.insert(property.get());
        if (property->name == u"CONNECTION")
            m_changed.insert(n->parent->parent->identity());
        if (!m_changed.isEmpty() && !m_changeTimer.isActive())
            m_changeTimer.start();
        return;
    }
    sync(model, property);
}

bool PropertiesOutline::isUnderCollapsed(const Node *n) const
{
    if (!m_view)
        return false;
    for (const Node *up = n->parent; up && up->kind != Kind::Root; up = up->parent) {
        if (!m_view->isExpanded(indexOf(up)))
            return true;
    }
    return false;
}

void PropertiesOutline::refreshChanged()
{
    m_changeTimer.stop();
    // Row by row: a view repaints one row for a row announced, but its whole viewport for
    // a span of rows.
    for (const void *object : std::exchange(m_changed, {})) {
        if (Node *n = m_byObject.value(object))
            refresh(n);
    }
}

void PropertiesOutline::applyPending()
{
    m_flushTimer.stop();
    const std::vector<OSTRAX::PropertyPtr> pending = std::exchange(m_pending, {});
    // Each one is brought in line with the bus model as it is now, so their order and
    // repetitions do not matter.
    for (const OSTRAX::PropertyPtr &property : pending)
        apply(property, Structure::Change);
}

bool PropertiesOutline::apply(const OSTRAX::PropertyPtr &property, Structure structure)
{
    // The bus model as it is now, which may be ahead of this event: a whole device is
    // taken out of it at once while its properties' deletions are told one by one.
    const QString &deviceName = property->device->name;
    const OSTRAX::DevicePtr device = m_bus ? m_bus->devices.value(deviceName) : nullptr;
    const OSTRAX::GroupPtr group = device ? device->groups.value(property->group) : nullptr;
    const OSTRAX::PropertyPtr current = group ? group->properties.value(property->name) : nullptr;

    Node *deviceNode = m_root.child(deviceName);
    Node *groupNode = deviceNode ? deviceNode->child(property->group) : nullptr;
    Node *propertyNode = groupNode ? groupNode->child(property->name) : nullptr;

    // A node keeps its row when the bus model files a new object under its name (a
    // device or property defined again before its deletion was told).
    const auto point = [this](Node *n, auto &slot, const auto &object) {
        if (slot == object)
            return;
        const auto at = m_byObject.constFind(n->identity());
        if (at != m_byObject.cend() && at.value() == n)
            m_byObject.erase(at);
        slot = object;
        m_byObject.insert(n->identity(), n);
    };

    if (propertyNode && current) {
        // The row stays: only what it and its device's row show may have changed
        // (CONNECTION changes the device's status image).
        point(deviceNode, deviceNode->device, device);
        refresh(deviceNode);
        point(groupNode, groupNode->group, group);
        point(propertyNode, propertyNode->property, current);
        refresh(propertyNode);
        return true;
    }
    if (structure == Structure::Keep)
        return false;

    if (!current) {
        // Gone from the bus model: its row goes, and with it a group or device the bus
        // model no longer has or that has no rows left.
        if (propertyNode)
            remove(propertyNode);
        if (groupNode && (!group || groupNode->children.empty()))
            remove(groupNode);
        if (deviceNode && (!device || deviceNode->children.empty())) {
            remove(deviceNode);
        } else if (deviceNode) {
            point(deviceNode, deviceNode->device, device);
            refresh(deviceNode);
        }
        return true;
    }

    if (!deviceNode) {
        auto made = makeNode(Kind::Device, deviceName);
        made->device = device;
        Node *g = adopt(made.get(), makeNode(Kind::Group, group->name));
        g->group = group;
        Node *p = adopt(g, makeNode(Kind::Property, current->name));
        p->property = current;
        insert(&m_root, std::move(made));
        return true;
    }
    point(deviceNode, deviceNode->device, device);
    refresh(deviceNode);
    if (!groupNode) {
        auto made = makeNode(Kind::Group, group->name);
        made->group = group;
        Node *p = adopt(made.get(), makeNode(Kind::Property, current->name));
        p->property = current;
        insert(deviceNode, std::move(made));
        return true;
    }
    point(groupNode, groupNode->group, group);
    auto made = makeNode(Kind::Property, current->name);
    made->property = current;
    insert(groupNode, std::move(made));
    return true;
}

void PropertiesOutline::insert(Node *parent, std::unique_ptr<Node> n)
{
    // Everything it shows is taken before the rows are announced: a view asks at once.
    const std::function<void(Node *)> prepare = [&](Node *m) {
        takeDisplay(m);
        m_byObject.insert(m->identity(), m);
        for (const auto &child : m->children)
            prepare(child.get());
    };
    prepare(n.get());

    std::vector<std::unique_ptr<Node>> &siblings = parent->children;
    const auto at = std::lower_bound(siblings.begin(), siblings.end(), n->key,
                                     [](const std::unique_ptr<Node> &c, const QString &k) { return c->key < k; });
    const int row = int(at - siblings.begin());
    n->parent = parent;
    Node *inserted = n.get();
    beginInsertRows(indexOf(parent), row, row);
    siblings.insert(at, std::move(n));
    renumber(siblings, size_t(row));
    endInsertRows();
    restoreExpansion(inserted);
}

void PropertiesOutline::remove(Node *n)
{
    Node *parent = n->parent;
    const int row = n->row;
    emit rowAboutToBeRemoved(indexOf(n));
    beginRemoveRows(indexOf(parent), row, row);
    forget(n);
    std::vector<std::unique_ptr<Node>> &siblings = parent->children;
    siblings.erase(siblings.begin() + row);
    renumber(siblings, size_t(row));
    endRemoveRows();
}

const PropertiesOutline::Node *PropertiesOutline::node(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<const Node *>(index.internalPointer()) : nullptr;
}

QModelIndex PropertiesOutline::indexOf(const Node *n) const
{
    if (!n || n->kind == Kind::Root)
        return {};
    return createIndex(n->row, 0, const_cast<Node *>(n));
}

QModelIndex PropertiesOutline::indexOfObject(const void *object)
{
    applyPending();
    return object ? indexOf(m_byObject.value(object)) : QModelIndex();
}

QModelIndex PropertiesOutline::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    const Node *owner = parent.isValid() ? node(parent) : &m_root;
    if (row >= int(owner->children.size()))
        return {};
    return createIndex(row, 0, owner->children[size_t(row)].get());
}

QModelIndex PropertiesOutline::parent(const QModelIndex &child) const
{
    const Node *n = node(child);
    return n ? indexOf(n->parent) : QModelIndex();
}

int PropertiesOutline::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_root.children.size());
    if (parent.column() != 0)
        return 0;
    return int(node(parent)->children.size());
}

int PropertiesOutline::columnCount(const QModelIndex &) const
{
    return 1;
}

bool PropertiesOutline::hasChildren(const QModelIndex &parent) const
{
    // Devices and groups are expandable, properties are not.
    const Node *n = parent.isValid() ? node(parent) : &m_root;
    return n->kind != Kind::Property && !n->children.empty();
}

QVariant PropertiesOutline::data(const QModelIndex &index, int role) const
{
    const Node *n = node(index);
    if (!n)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return n->text;
    case Qt::ToolTipRole:
        // A device shown by its server's alias keeps its full name here.
        if (n->kind == Kind::Device)
            return n->text == n->key ? QVariant() : QVariant(n->key);
        return n->kind == Kind::Property ? n->key : QVariant();
    case Qt::DecorationRole: {
        if (n->imageName.isEmpty())
            return {};
        // One pixmap per image name for every row and repaint.
        static QHash<QString, QPixmap> pixmaps;
        auto at = pixmaps.find(n->imageName);
        if (at == pixmaps.end())
            at = pixmaps.insert(n->imageName, QPixmap::fromImage(statusImage(n->imageName)));
        return at.value();
    }
    case ImageNameRole:
        return n->imageName;
    case Qt::ForegroundRole: {
        QColor colour = QApplication::palette().color(QPalette::WindowText);
        if (n->secondary)
            colour.setAlphaF(0.55f); // the secondary label colour
        return colour;
    }
    default:
        return {};
    }
}

// ---- GuardedSelectionModel ------------------------------------------------------------------

bool GuardedSelectionModel::allowed(const QModelIndexList &indexes, QItemSelectionModel::SelectionFlags command)
{
    if (programmatic || !shouldSelect || !(command & (Select | Toggle)) || indexes.isEmpty())
        return true;
    // A click selects one row; its first index is the item asked about.
    return shouldSelect(indexes.first());
}

void GuardedSelectionModel::select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command)
{
    // The base class passes a one-row selection on to the overload below, which asks.
    QItemSelectionModel::select(index, command);
}

void GuardedSelectionModel::select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command)
{
    if (!allowed(selection.indexes(), command))
        return;
    QItemSelectionModel::select(selection, command);
}
