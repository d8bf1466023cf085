/*
 * Filters the rows of a FilesListModel by a text looked for in the displayed path; a changed text
 * makes the proxy test its rows again.
 */
#include "fileslistfilter.h"

#include "fileslistmodel.h"

FilesListFilter::FilesListFilter(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setFilterKeyColumn(FilesListModel::PathColumn);
}

FilesListFilter::~FilesListFilter() = default;

void FilesListFilter::setFilterText(const QString& text)
{
    if (text == mFilterText)
        return;
    mFilterText = text;
    invalidateFilter();
}

bool FilesListFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // Rows pass only from a FilesListModel that holds a list; with another source model, or none,
    // the cast gives null.
    const auto* files = qobject_cast<const FilesListModel*>(sourceModel());
    if (!files || !files->files())
        return false;
    if (mFilterText.isEmpty())
        return true;
    const QString path = files->index(sourceRow, FilesListModel::PathColumn, sourceParent).data().toString();
    return path.contains(mFilterText, Qt::CaseInsensitive);
}
