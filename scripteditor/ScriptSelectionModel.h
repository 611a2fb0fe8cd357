// The outline's selection model: a user's selection of a row is made only when
// shouldSelect allows it, and a user's action that would leave no row selected (a click
// beside the rows) only when mayClear allows it; a refusal leaves the selection as it
// was. The owner's own selections pass unasked while `programmatic` is set. Main thread.
#pragma once

#include <QItemSelectionModel>

#include <functional>

class ScriptSelectionModel : public QItemSelectionModel
{
    Q_OBJECT
public:
    using QItemSelectionModel::QItemSelectionModel;

    std::function<bool(const QModelIndex &)> shouldSelect;
    std::function<bool()> mayClear;
    bool programmatic = false;

    void select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command) override;
    void select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command) override;
};
