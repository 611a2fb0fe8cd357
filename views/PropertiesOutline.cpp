#include "PropertiesOutline.h"

#include "OSTRAXDevice.h"
#include "OSTRAXProperty.h"
#include "StatusImage.h"

#include "ostrax/ostrax.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QSet>
#include <QTreeView>

const void *PropertiesOutline::Node::identity() const
{
    switch (kind) {
    case Kind::Device: return device.get();
    case Kind::Group: return group.get();
    case Kind::Property: return property.get();
    }
    return nullptr;
}

QString PropertiesOutline::Node::path() const
{
    switch (kind) {
    case Kind::Device: return device->name;
    case Kind::Group: return device->name + u'\n' + group->name;
    case Kind::Property: return device->name + u'\n' + group->name + u'\n' + property->name;
    }
    return {};
}

PropertiesOutline::PropertiesOutline(QObject *parent) : QAbstractItemModel(parent) {}

PropertiesOutline::~PropertiesOutline() = default;

namespace {

void restoreExpanded(const PropertiesOutline &outline, QTreeView *view, const QModelIndex &parent,
                     const QSet<QString> &expanded)
{
    for (int row = 0; row < outline.rowCount(parent); ++row) {
        const QModelIndex child = outline.index(row, 0, parent);
        if (outline.rowCount(child) > 0 && expanded.contains(outline.node(child)->path())) {
            view->expand(child);
            restoreExpanded(outline, view, child, expanded);
        }
    }
}

} // namespace

void PropertiesOutline::trackExpansion(QTreeView *view)
{
    // Kept by the user's own expanding and collapsing, not read back from the view: an
    // item that is gone for a while (a group emptied while its device is off) keeps its
    // state for when it returns.
    connect(view, &QTreeView::expanded, this, [this, view](const QModelIndex &index) {
        if (const Node *n = node(index)) {
            m_expanded.insert(n->path());
            if (!m_restoring)
                restoreExpanded(*this, view, index, m_expanded);
        }
    });
    connect(view, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        if (const Node *n = node(index))
            m_expanded.remove(n->path());
    });
}

void PropertiesOutline::reload(OSTRAX *model, QTreeView *view)
{
    beginResetModel();
    m_devices.clear();
    if (model) {
        // QMap iterates by key: the plain character-code order the outline wants.
        for (const OSTRAX::DevicePtr &device : std::as_const(model->devices)) {
            auto deviceNode = std::make_unique<Node>();
            deviceNode->kind = Kind::Device;
            deviceNode->device = device;
            deviceNode->row = int(m_devices.size());
            for (const OSTRAX::GroupPtr &group : std::as_const(device->groups)) {
                auto groupNode = std::make_unique<Node>();
                groupNode->kind = Kind::Group;
                groupNode->device = device;
                groupNode->group = group;
                groupNode->parent = deviceNode.get();
                groupNode->row = int(deviceNode->children.size());
                for (const OSTRAX::PropertyPtr &property : std::as_const(group->properties)) {
                    auto propertyNode = std::make_unique<Node>();
                    propertyNode->kind = Kind::Property;
                    propertyNode->device = device;
                    propertyNode->group = group;
                    propertyNode->property = property;
                    propertyNode->parent = groupNode.get();
                    propertyNode->row = int(groupNode->children.size());
                    groupNode->children.push_back(std::move(propertyNode));
                }
                deviceNode->children.push_back(std::move(groupNode));
            }
            m_devices.push_back(std::move(deviceNode));
        }
    }
    endResetModel();

    if (view) {
        m_restoring = true;
        restoreExpanded(*this, view, {}, m_expanded);
        m_restoring = false;
    }
}

const PropertiesOutline::Node *PropertiesOutline::node(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<const Node *>(index.internalPointer()) : nullptr;
}

QModelIndex PropertiesOutline::indexOfObject(const void *object) const
{
    if (!object)
        return {};
    for (const auto &device : m_devices) {
        if (device->identity() == object)
            return createIndex(device->row, 0, device.get());
        for (const auto &group : device->children) {
            if (group->identity() == object)
                return createIndex(group->row, 0, group.get());
            for (const auto &property : group->children) {
                if (property->identity() == object)
                    return createIndex(property->row, 0, property.get());
            }
        }
    }
    return {};
}

QModelIndex PropertiesOutline::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    const std::vector<std::unique_ptr<Node>> &children = parent.isValid() ? node(parent)->children : m_devices;
    if (row >= int(children.size()))
        return {};
    return createIndex(row, 0, children[size_t(row)].get());
}

QModelIndex PropertiesOutline::parent(const QModelIndex &child) const
{
    const Node *n = node(child);
    if (!n || !n->parent)
        return {};
    return createIndex(n->parent->row, 0, n->parent);
}

int PropertiesOutline::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_devices.size());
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
    const Node *n = node(parent);
    return !n ? !m_devices.empty() : n->kind != Kind::Property && !n->children.empty();
}

QVariant PropertiesOutline::data(const QModelIndex &index, int role) const
{
    const Node *n = node(index);
    if (!n)
        return {};
    const auto imageName = [n]() -> QString {
        switch (n->kind) {
        case Kind::Device: return n->device->connected ? QStringLiteral("NSStatusAvailable") : QStringLiteral("NSStatusNone");
        case Kind::Property: return n->property->stateImage().name;
        case Kind::Group: return {};
        }
        return {};
    };
    switch (role) {
    case Qt::DisplayRole:
        switch (n->kind) {
        case Kind::Device: return n->device->name;
        case Kind::Group: return n->group->name;
        case Kind::Property: return n->property->description();
        }
        return {};
    case Qt::ToolTipRole:
        return n->kind == Kind::Property ? n->property->name : QVariant();
    case Qt::DecorationRole: {
        const QString name = imageName();
        if (name.isEmpty())
            return {};
        const QImage image = n->kind == Kind::Property ? n->property->stateImage().image : statusImage(name);
        return QPixmap::fromImage(image);
    }
    case ImageNameRole:
        return imageName();
    case Qt::ForegroundRole: {
        const QPalette palette = QApplication::palette();
        QColor colour = palette.color(QPalette::WindowText);
        if (n->kind == Kind::Property && n->property->property->perm != OSTRAX_PERM_RW)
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
