#include "treeitem.h"

#include "core/globaltexts.h"
#include "filebrowsermodel.h"
#include "transferstart/filetypebits.h"
#include "transferstart/remotepath.h"

#include <QStandardItemModel>

#include <vector>

TreeItem::TreeItem() = default;

TreeItem::~TreeItem() = default;

QStandardItem* TreeItem::clone() const
{
    return new TreeItem(*this);
}

QVariant TreeItem::data(int role) const
{
    if (role == Qt::DisplayRole) {
        if (!mDisplayValid) {
            mDisplay = displayValue();
            mDisplayValid = true;
        }
        return mDisplay;
    }
    if (role == FileBrowserModel::FullPathRole)
        return fullPath(this);
    return QStandardItem::data(role);
}

void TreeItem::setData(const QVariant& value, int role)
{
    // Edit and display values share one slot of the base item.
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        mDisplayValid = false;
        role = Qt::EditRole;
    }
    QStandardItem::setData(value, role);
}

QVariant TreeItem::displayValue() const
{
    const QVariant value = QStandardItem::data(Qt::EditRole);
    switch (column()) {
    case FileBrowserModel::PathColumn: return visibleName(value.toString());
    case FileBrowserModel::SizeColumn: return value.isValid() ? formatByteSize(value.toULongLong(), 3) : QString();
    case FileBrowserModel::TimeColumn:
        return value.isValid() && value.toLongLong() > 0 ? formatDateTime(value.toLongLong()) : QStringLiteral("(n/a)");
    case FileBrowserModel::AccessColumn: {
        const int access = value.toInt();
        return QString(QLatin1Char(access & AccessBits::Read ? 'r' : '-')) +
            QLatin1Char(access & AccessBits::Write ? 'w' : '-') + QLatin1Char(access & AccessBits::Execute ? 'x' : '-');
    }
    default: return QString();
    }
}

QString TreeItem::fullPath(const QStandardItem* item)
{
    if (!item)
        return QString();
    // The path segments live in column 0; the ancestors of a row are column-0 items.
    const QStandardItem* parent = item->parent();
    const QStandardItem* first = item;
    if (item->column() > 0) {
        if (parent)
            first = parent->child(item->row(), 0);
        else if (item->model())
            first = item->model()->item(item->row(), 0);
    }
    std::vector<const QStandardItem*> rows;
    for (const QStandardItem* row = first; row; row = row->parent())
        rows.push_back(row);
    boost::filesystem::path path;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        path /= pathFromText((*it)->data(FileBrowserModel::NameRole).toString());
    return pathText(path);
}
