// TableDataSource: the model of a preferences table that asks its controller for rows
// and values, the way a table view asks its data source. Columns are told apart by an
// identifier; a check-box column shows and edits Booleans, the others show text. Tables
// whose rows are cell widgets (set with setIndexWidget after each reload) use it for
// their row count only. Main thread.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>

#include <functional>
#include <vector>

class TableDataSource : public QAbstractTableModel
{
    Q_OBJECT
public:
    struct Column
    {
        QString identifier;
        QString title;
        bool checkBox = false;
    };

    explicit TableDataSource(std::vector<Column> columns, QObject *parent = nullptr);

    // The controller's answers. objectValue: a Boolean for a check box (none: empty box),
    // a text otherwise. setObjectValue: the user's new value; a check box gives a
    // Boolean.
    std::function<int()> numberOfRows;
    std::function<QVariant(const QString &identifier, int row)> objectValue;
    std::function<void(const QVariant &value, const QString &identifier, int row)> setObjectValue;

    // Asks the controller again for everything. Cell widgets of the old rows go.
    void reloadData();
    QString identifier(int column) const;
    int columnOf(const QString &identifier) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<Column> m_columns;
};
