#include "filebrowserproxymodel.h"

#include "filebrowsermodel.h"

#include <cstdint>

FileBrowserProxyModel::FileBrowserProxyModel(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setSortRole(Qt::EditRole);
}

FileBrowserProxyModel::~FileBrowserProxyModel() = default;

bool FileBrowserProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    if (left.column() == FileBrowserModel::PathColumn) {
        // A link sorts with what it points to.
        constexpr std::uint16_t kGroupMask = static_cast<std::uint16_t>(~FileTypeBits::Link);
        const auto leftGroup = static_cast<std::uint16_t>(left.data(FileBrowserModel::TypeRole).toInt() & kGroupMask);
        const auto rightGroup = static_cast<std::uint16_t>(right.data(FileBrowserModel::TypeRole).toInt() & kGroupMask);
        if (leftGroup != rightGroup)
            return leftGroup < rightGroup;
    }
    if (left.column() == FileBrowserModel::PathColumn)
        return QSortFilterProxyModel::lessThan(left, right);
    // The other columns by the values on the Path cell, set before the row is inserted
    // (its other cells are set just after): a batch of rows in the view's order then
    // lands at the view's end in one piece. No value (a size of anything but a file)
    // sorts after every value.
    const int role = FileBrowserModel::valueRole(left.column());
    const QVariant leftValue = left.sibling(left.row(), FileBrowserModel::PathColumn).data(role);
    const QVariant rightValue = right.sibling(right.row(), FileBrowserModel::PathColumn).data(role);
    if (!leftValue.isValid())
        return false;
    if (!rightValue.isValid())
        return true;
    if (left.column() == FileBrowserModel::AccessColumn)
        return leftValue.toInt() < rightValue.toInt();
    return leftValue.toULongLong() < rightValue.toULongLong();
}
