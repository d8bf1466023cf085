#pragma once

#include <QSortFilterProxyModel>

class TreeItem;

// Orders a FileBrowserModel for its view by the edit-role values (the other columns'
// as held on the Path cell); in the Path column folders (and links to folders) come
// before files, then roots, then other entries.
class FileBrowserProxyModel final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileBrowserProxyModel)

public:
    explicit FileBrowserProxyModel(QObject* parent = nullptr);
    ~FileBrowserProxyModel() override;

    // Every persistent index of the proxy (the view keeps its expanded rows as such).
    QModelIndexList persistentIndexes() const { return persistentIndexList(); }
    // As the source row: no row is filtered out. The view asks this of every folder
    // row at each layout, and the base proxy would map each folder's rows for it.
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    // The Path column's order: the type group, then the name.
    bool nameLessThan(const TreeItem& left, const TreeItem& right) const;
};
