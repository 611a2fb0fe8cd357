/*
 * Builds a tree of Nodes owned through unique_ptr: each agent node holds its add row first, then
 * one node per script. Every model index carries a raw Node pointer as its internal pointer, so
 * indexes last only until the next reload resets the model. Rows are found by walking the
 * snapshot. The selected script and the expanded agent names outlive a reload, and a rename edit
 * is handed to renameRequested rather than applied.
 */
#include "ScriptOutline.h"

#include "ScriptingAgent.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QTreeView>

using namespace scripteditor;

ScriptOutline::ScriptOutline(QObject *parent) : QAbstractItemModel(parent)
{
}

ScriptOutline::~ScriptOutline() = default;

void ScriptOutline::trackExpansion(QTreeView *view)
{
    // Only device rows are recorded, and by name rather than by node, because every reload
    // rebuilds the nodes.
    connect(view, &QTreeView::expanded, this, [this](const QModelIndex &index) {
        if (const Node *n = node(index); n && n->kind == Kind::Device)
            m_expanded.insert(n->device->name);
    });
    connect(view, &QTreeView::collapsed, this, [this](const QModelIndex &index) {
        // A collapse reported while reload restores expansion does not forget the agent.
        if (m_restoring)
            return;
        if (const Node *n = node(index); n && n->kind == Kind::Device)
            m_expanded.remove(n->device->name);
    });
}

void ScriptOutline::reload(OSTRAX *model, QTreeView *view)
{
    // The old nodes are freed inside the reset, after views have been told to drop their indexes.
    beginResetModel();
    m_model = model;
    m_agents.clear();
    if (model) {
        // The model's devices iterate in name order; the outline keeps that order.
        for (const OSTRAX::DevicePtr &device : std::as_const(model->devices)) {
            if (!isAgentName(device->name))
                continue;
            auto agent = std::make_unique<Node>();
            agent->kind = Kind::Device;
            agent->device = device;
            agent->row = int(m_agents.size());
            // The add node is the first child and keeps row 0; it stays a Placeholder with no
            // property when the device has no kAddScript entry.
            auto add = std::make_unique<Node>();
            add->device = device;
            add->parent = agent.get();
            if (OSTRAX::PropertyPtr entry = device->properties.value(kAddScript)) {
                add->kind = Kind::Property;
                add->property = entry;
            }
            agent->children.push_back(std::move(add));
            // Scripts take rows 1, 2, and so on, in the device's property order.
            for (const OSTRAX::PropertyPtr &property : std::as_const(device->properties)) {
                if (!isScriptName(property->name))
                    continue;
                auto script = std::make_unique<Node>();
                script->kind = Kind::Property;
                script->device = device;
                script->property = property;
                script->parent = agent.get();
                script->row = int(agent->children.size());
                agent->children.push_back(std::move(script));
            }
            m_agents.push_back(std::move(agent));
        }
    }
    endResetModel();
    if (!view)
        return;
    // Expanding needs the new indexes, so it runs after endResetModel; a remembered agent missing
    // from the model is simply not expanded and stays remembered.
    m_restoring = true;
    for (const std::unique_ptr<Node> &agent : m_agents) {
        if (m_expanded.contains(agent->device->name))
            view->expand(index(agent->row, 0));
    }
    m_restoring = false;
}

QModelIndex ScriptOutline::indexOfProperty(const OSTRAX::Property *property) const
{
    if (!property)
        return {};
    // Linear search over every agent's children, comparing property objects by address; the first
    // match wins.
    for (const std::unique_ptr<Node> &agent : m_agents) {
        for (const std::unique_ptr<Node> &child : agent->children) {
            if (child->property.get() == property)
                return createIndex(child->row, 0, child.get());
        }
    }
    return {};
}

const ScriptOutline::Node *ScriptOutline::node(const QModelIndex &index) const
{
    // An index belonging to another model yields null rather than a misread pointer.
    if (!index.isValid() || index.model() != this)
        return nullptr;
    return static_cast<const Node *>(index.internalPointer());
}

void ScriptOutline::setSelected(const OSTRAX::PropertyPtr &property)
{
    // Both the old and the new row repaint, so the previously selected row drops the execution
    // state image.
    const OSTRAX::PropertyPtr before = m_selected;
    m_selected = property;
    refreshRow(before.get());
    refreshRow(property.get());
}

void ScriptOutline::refreshRow(const OSTRAX::Property *property)
{
    const QModelIndex at = indexOfProperty(property);
    if (at.isValid())
        emit dataChanged(at, at);
}

QModelIndex ScriptOutline::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return size_t(row) < m_agents.size() ? createIndex(row, 0, m_agents[size_t(row)].get()) : QModelIndex();
    const Node *p = node(parent);
    if (!p || size_t(row) >= p->children.size())
        return {};
    return createIndex(row, 0, p->children[size_t(row)].get());
}

QModelIndex ScriptOutline::parent(const QModelIndex &child) const
{
    const Node *n = node(child);
    if (!n || !n->parent)
        return {};
    // Each node stores its own row, so the parent's index needs no search.
    return createIndex(n->parent->row, 0, n->parent);
}

int ScriptOutline::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_agents.size());
    const Node *p = node(parent);
    return p ? int(p->children.size()) : 0;
}

int ScriptOutline::columnCount(const QModelIndex &) const
{
    return 1;
}

bool ScriptOutline::hasChildren(const QModelIndex &parent) const
{
    // An agent is always expandable, even while it holds no script.
    if (!parent.isValid())
        return !m_agents.empty();
    const Node *p = node(parent);
    return p && p->kind == Kind::Device;
}

StatusImage ScriptOutline::imageOf(const Node &n) const
{
    // The execute property is looked up in the live model by device name rather than in the
    // snapshot, so a changed execution state shows on the next repaint.
    if (n.property == m_selected && m_model) {
        // The selected script shows how its last run goes while that is not ok.
        if (const OSTRAX::DevicePtr device = m_model->devices.value(n.property->device->name)) {
            if (const OSTRAX::PropertyPtr execute = device->properties.value(kExecuteScript)) {
                if (execute->state() != OSTRAX_STATE_OK)
                    return execute->stateImage();
            }
        }
    }
    return n.property->stateImage();
}

QVariant ScriptOutline::data(const QModelIndex &index, int role) const
{
    const Node *n = node(index);
    // Placeholder rows show no text, tooltip or image.
    if (!n || n->kind == Kind::Placeholder)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return n->kind == Kind::Device ? agentTitle(*n->device) : n->property->description();
    case Qt::ToolTipRole:
        return n->kind == Kind::Device ? n->device->name : n->property->name;
    case Qt::DecorationRole:
        if (n->kind != Kind::Property)
            return {};
        return QPixmap::fromImage(imageOf(*n).image);
    case ImageNameRole:
        return n->kind == Kind::Property ? imageOf(*n).name : QString();
    default:
        return {};
    }
}

Qt::ItemFlags ScriptOutline::flags(const QModelIndex &index) const
{
    const Node *n = node(index);
    if (!n)
        return Qt::NoItemFlags;
    // A placeholder is neither enabled nor selectable, so the user cannot choose it.
    if (n->kind == Kind::Placeholder)
        return Qt::ItemNeverHasChildren;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (n->kind == Kind::Property) {
        flags |= Qt::ItemNeverHasChildren;
        // Rows for which isSpecialEntry holds are not editable; other script rows can be renamed
        // in place.
        if (!isSpecialEntry(n->property->name))
            flags |= Qt::ItemIsEditable;
    }
    return flags;
}

bool ScriptOutline::setData(const QModelIndex &index, const QVariant &value, int role)
{
    const Node *n = node(index);
    // Edits in other roles, on device or placeholder rows, or with no callback set are dropped.
    if (role != Qt::EditRole || !n || n->kind != Kind::Property || !renameRequested)
        return false;
    renameRequested(n->property, value.toString());
    // The row keeps the old name until the agent reports the new one.
    return false;
}
