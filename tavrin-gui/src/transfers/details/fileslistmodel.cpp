#include "fileslistmodel.h"

#include "core/globaltexts.h"

#include <utility>

namespace {

constexpr int kSizeDecimals = 3;

} // namespace

FilesListModel::FilesListModel(QObject* parent)
    : QAbstractItemModel(parent)
{
}

FilesListModel::~FilesListModel() = default;

void FilesListModel::setFiles(monitor::ManifestFilesRef files)
{
    beginResetModel();
    mFiles.swap(files);
    endResetModel();
}

QModelIndex FilesListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex FilesListModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int FilesListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !mFiles ? 0 : static_cast<int>(mFiles->size());
}

int FilesListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant FilesListModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return QVariant();
    const monitor::ManifestItem& item = (*mFiles)[static_cast<std::size_t>(index.row())];
    if (index.column() == PathColumn)
        return item.path;
    // The one row that reports a failed fetch has no size.
    if (item.size == monitor::kFailedManifestItemSize)
        return QVariant();
    return formatByteSize(item.size, kSizeDecimals);
}
