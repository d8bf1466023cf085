#include "filebrowserproxymodel.h"

#include "filebrowsermodel.h"
#include "treeitem.h"

#include <cstdint>

FileBrowserProxyModel::FileBrowserProxyModel(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setSortRole(Qt::EditRole);
}

FileBrowserProxyModel::~FileBrowserProxyModel() = default;

bool FileBrowserProxyModel::hasChildren(const QModelIndex& parent) const
{
    const QModelIndex source = mapToSource(parent);
    if (!sourceModel() || (parent.isValid() && !source.isValid()))
        return false;
    return sourceModel()->hasChildren(source);
}

bool FileBrowserProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    // Straight from the rows' Path cells: every row of a batch is compared about
    // twenty times as it lands.
    const auto* model = qobject_cast<const FileBrowserModel*>(sourceModel());
    const TreeItem* leftCell = model ? model->pathCell(left) : nullptr;
    const TreeItem* rightCell = model ? model->pathCell(right) : nullptr;
    if (!leftCell || !rightCell)
        return QSortFilterProxyModel::lessThan(left, right);
    if (left.column() == FileBrowserModel::PathColumn)
        return nameLessThan(*leftCell, *rightCell);
    // The other columns by the values on the Path cell, set before the row is
    // inserted: a batch of rows in the view's order then lands at the view's end in one
    // piece. No value (a size of anything but a file) sorts after every value.
    const int role = FileBrowserModel::valueRole(left.column());
    const QVariant leftValue = leftCell->data(role);
    const QVariant rightValue = rightCell->data(role);
    if (!leftValue.isValid())
        return false;
    if (!rightValue.isValid())
        return true;
    if (left.column() == FileBrowserModel::AccessColumn)
        return leftValue.toInt() < rightValue.toInt();
    return leftValue.toULongLong() < rightValue.toULongLong();
}

bool FileBrowserProxyModel::nameLessThan(const TreeItem& left, const TreeItem& right) const
{
    // A link sorts with what it points to.
    constexpr std::uint16_t kGroupMask = static_cast<std::uint16_t>(~FileTypeBits::Link);
    const auto leftGroup = static_cast<std::uint16_t>(left.fileType() & kGroupMask);
    const auto rightGroup = static_cast<std::uint16_t>(right.fileType() & kGroupMask);
    if (leftGroup != rightGroup)
        return leftGroup < rightGroup;
    const QVariant leftName = left.data(Qt::EditRole);
    const QVariant rightName = right.data(Qt::EditRole);
    // As the base proxy orders names: no value after every value, texts compared as it
    // compares them.
    if (!leftName.isValid())
        return false;
    if (!rightName.isValid())
        return true;
    const QString leftText = leftName.toString();
    const QString rightText = rightName.toString();
    return isSortLocaleAware() ? leftText.localeAwareCompare(rightText) < 0
                               : leftText.compare(rightText, sortCaseSensitivity()) < 0;
}
