/*
 * Implements the index side of a flat list: items sit directly under the root, have no children,
 * and are counted by the derived class's itemCount.
 */
#include "flatlistmodel.h"

FlatListModel::FlatListModel(int columns, QObject* parent)
    : QAbstractItemModel(parent)
    , mColumns(columns)
{
}

FlatListModel::~FlatListModel() = default;

QModelIndex FlatListModel::index(int row, int column, const QModelIndex& parent) const
{
    // With 10 items and 3 columns, (9, 2) gets an index while (10, 0) and (0, 3) get an invalid
    // one.
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= mColumns)
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex FlatListModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int FlatListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : itemCount();
}

int FlatListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : mColumns;
}
