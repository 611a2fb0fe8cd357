/*
 * A Qt table model that keeps only its column list and takes every other answer from three
 * std::function members the controller sets. rowCount, data and setData call these callbacks on
 * each request, and reloadData's empty reset makes attached views ask again. With a callback
 * unset, the model gives zero rows or no values, and it refuses edits.
 */
#include "TableDataSource.h"

TableDataSource::TableDataSource(std::vector<Column> columns, QObject *parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

void TableDataSource::reloadData()
{
    beginResetModel();
    endResetModel();
}

QString TableDataSource::identifier(int column) const
{
    // A column outside the list gives an empty identifier.
    return column >= 0 && size_t(column) < m_columns.size() ? m_columns[size_t(column)].identifier : QString();
}

int TableDataSource::columnOf(const QString &identifier) const
{
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].identifier == identifier)
            return int(i);
    }
    // -1 when no column has this identifier; if two columns share it, the first one wins.
    return -1;
}

int TableDataSource::rowCount(const QModelIndex &parent) const
{
    // A flat table, so a valid parent has no children; a negative count from the controller is
    // clamped to 0.
    if (parent.isValid() || !numberOfRows)
        return 0;
    return std::max(numberOfRows(), 0);
}

int TableDataSource::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant TableDataSource::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || !objectValue || size_t(index.column()) >= m_columns.size())
        return {};
    const Column &column = m_columns[size_t(index.column())];
    // A check-box cell answers only the check state role. A null value converts to false, so "no
    // value" shows as an empty box.
    if (column.checkBox) {
        if (role != Qt::CheckStateRole)
            return {};
        const QVariant value = objectValue(column.identifier, index.row());
        return value.toBool() ? Qt::Checked : Qt::Unchecked;
    }
    // Text cells give the same value as their tooltip, so text cut off in the cell can be read on
    // hover.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return objectValue(column.identifier, index.row());
    return {};
}

bool TableDataSource::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || !setObjectValue || size_t(index.column()) >= m_columns.size())
        return false;
    const Column &column = m_columns[size_t(index.column())];
    // Only check-box cells can be edited through the model; any other column or role returns
    // false.
    if (!column.checkBox || role != Qt::CheckStateRole)
        return false;
    // The check state becomes a Boolean: Qt::Checked gives true, while Unchecked and
    // PartiallyChecked both give false. dataChanged is emitted only after the controller has taken
    // the value.
    setObjectValue(QVariant(value.toInt() == Qt::Checked), column.identifier, index.row());
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags TableDataSource::flags(const QModelIndex &index) const
{
    if (!index.isValid() || size_t(index.column()) >= m_columns.size())
        return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // No column gets ItemIsEditable, so views never open an editor on these cells.
    if (m_columns[size_t(index.column())].checkBox)
        result |= Qt::ItemIsUserCheckable;
    return result;
}

QVariant TableDataSource::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display headers have text; rows get no header labels.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || size_t(section) >= m_columns.size())
        return {};
    return m_columns[size_t(section)].title;
}
