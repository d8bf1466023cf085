/*
 * Shows the held file list as size and path cells, formatted when a view asks for them; a new list
 * is swapped in inside a model reset.
 */
#include "fileslistmodel.h"

#include "core/globaltexts.h"

#include <utility>

namespace {

constexpr int kFileSizeDecimals = 3;

} // namespace

FilesListModel::FilesListModel(QObject* parent)
    : FlatListModel(2, parent)
{
}

FilesListModel::~FilesListModel() = default;

void FilesListModel::setFiles(monitor::ManifestFilesRef files)
{
    beginResetModel();
    mFiles.swap(files);
    endResetModel();
}

int FilesListModel::itemCount() const
{
    return mFiles ? static_cast<int>(mFiles->size()) : 0;
}

QVariant FilesListModel::data(const QModelIndex& index, int role) const
{
    // A null list has 0 rows, so no index gets past this test to the dereference.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return QVariant();
    const monitor::ManifestItem& item = (*mFiles)[static_cast<std::size_t>(index.row())];
    // The path is answered before the size test, so the row of a failed fetch still shows its
    // text.
    if (index.column() == PathColumn)
        return visibleName(item.path);
    // The one row that reports a failed fetch has no size.
    if (item.size == monitor::kFailedManifestItemSize)
        return QVariant();
    return formatByteSize(item.size, kFileSizeDecimals);
}
