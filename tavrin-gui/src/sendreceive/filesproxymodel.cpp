/*
 * Orders rows by the source model's edit values; the Size column compares the status first and the
 * sizes only between rows of equal status.
 */
#include "filesproxymodel.h"

#include "filesmodel.h"

FilesProxyModel::FilesProxyModel(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setSortRole(Qt::EditRole);
}

FilesProxyModel::~FilesProxyModel() = default;

bool FilesProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    if (left.column() == FilesModel::SizeColumn) {
        const uint leftStatus = left.data(FilesModel::SizeStatusRole).toUInt();
        const uint rightStatus = right.data(FilesModel::SizeStatusRole).toUInt();
        // A descending sort reverses this too.
        if (leftStatus != rightStatus)
            return leftStatus < rightStatus;
    }
    return QSortFilterProxyModel::lessThan(left, right);
}
