#include "ScriptSelectionModel.h"

void ScriptSelectionModel::select(const QModelIndex &index, QItemSelectionModel::SelectionFlags command)
{
    // The base class passes a one-row selection on to the overload below, which asks.
    QItemSelectionModel::select(index, command);
}

void ScriptSelectionModel::select(const QItemSelection &selection, QItemSelectionModel::SelectionFlags command)
{
    if (!programmatic) {
        const QModelIndexList indexes = selection.indexes();
        if ((command & (Select | Toggle)) && !indexes.isEmpty()) {
            // A click selects one row; its first index is the item asked about.
            if (shouldSelect && !shouldSelect(indexes.first()))
                return;
        } else if ((command & (Clear | Deselect)) && hasSelection()) {
            if (mayClear && !mayClear())
                return;
        }
    }
    QItemSelectionModel::select(selection, command);
}
