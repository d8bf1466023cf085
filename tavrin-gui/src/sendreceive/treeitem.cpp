/*
 * Keeps the values of one browser cell and makes its display text and full path on demand.
 * setData() puts a role either into a member or into the base item, and data() has to look in the
 * same place, so a role moved in one must be moved in the other. A new edit value drops the cached
 * display text, which the next request makes again.
 */
#include "treeitem.h"

#include "core/globaltexts.h"
#include "filebrowsermodel.h"
#include "transferstart/filetypebits.h"
#include "transferstart/remotepath.h"

#include <QStandardItemModel>

#include <vector>

namespace {

// Relies on the roles from NameRole to AccessValueRole being consecutive and no more than
// kRowValueCount, because their offset from NameRole indexes mRowValues.
bool isRowValueRole(int role)
{
    return role >= FileBrowserModel::NameRole && role <= FileBrowserModel::AccessValueRole;
}

} // namespace

TreeItem::TreeItem() = default;

// The cached display text is left out: it depends on the column, and the copy may end up in
// another one.
TreeItem::TreeItem(const TreeItem& other)
    : QStandardItem(other)
    , mValue(other.mValue)
    , mFileType(other.mFileType)
    , mRowValues(other.mRowValues)
{
}

TreeItem::~TreeItem() = default;

QStandardItem* TreeItem::clone() const
{
    return new TreeItem(*this);
}

QVariant TreeItem::data(int role) const
{
    switch (role) {
    case Qt::DisplayRole:
        if (!mDisplayValid) {
            mDisplay = displayText(column(), mValue);
            mDisplayValid = true;
        }
        return mDisplay;
    case Qt::EditRole: return mValue;
    case FileBrowserModel::TypeRole: return static_cast<int>(mFileType);
    case FileBrowserModel::FullPathRole: return fullPath(this);
    default: break;
    }
    if (isRowValueRole(role))
        return mRowValues[static_cast<std::size_t>(role - FileBrowserModel::NameRole)];
    return QStandardItem::data(role);
}

QVariant* TreeItem::rowValue(int role)
{
    return isRowValueRole(role) ? &mRowValues[static_cast<std::size_t>(role - FileBrowserModel::NameRole)] : nullptr;
}

void TreeItem::setData(const QVariant& value, int role)
{
    QVariant* kept = nullptr;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Edit and display values share one slot.
        kept = &mValue;
        break;
    case FileBrowserModel::TypeRole: {
        const auto type = static_cast<std::uint16_t>(value.toUInt());
        if (type == mFileType)
            return;
        mFileType = type;
        emitDataChanged();
        return;
    }
    default: kept = rowValue(role); break;
    }
    if (!kept) {
        QStandardItem::setData(value, role);
        return;
    }
    // As the base item: no change, no signal.
    if (kept->userType() == value.userType() && *kept == value)
        return;
    *kept = value;
    // Only the edit value feeds the display text; the row values leave the cache valid.
    if (kept == &mValue)
        mDisplayValid = false;
    emitDataChanged();
}

// A missing size gives an empty text, while 0 is formatted as a size. A time that is missing, zero
// or negative reads "(n/a)". Access with the read and write bits but no execute bit reads "rw-".
QString TreeItem::displayText(int column, const QVariant& value)
{
    switch (column) {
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
    // Collected from the row upwards and joined in reverse: for a size cell of row "b" below "a",
    // this holds b, a and the path becomes a, then b. If column 0 has no item, the path stays
    // empty.
    std::vector<const QStandardItem*> rows;
    for (const QStandardItem* row = first; row; row = row->parent())
        rows.push_back(row);
    boost::filesystem::path path;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        path /= pathFromText((*it)->data(FileBrowserModel::NameRole).toString());
    return pathText(path);
}
