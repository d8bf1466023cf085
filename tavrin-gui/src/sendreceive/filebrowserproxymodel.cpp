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
    return QSortFilterProxyModel::lessThan(left, right);
}
