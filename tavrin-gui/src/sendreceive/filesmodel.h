#pragma once

#include "transferstart/filesdata.h"

#include <QAbstractItemModel>
#include <QIcon>
#include <QPersistentModelIndex>

#include <boost/filesystem/path.hpp>

#include <vector>

// The queue of items chosen for a transfer or a download link, one row per item in the
// order they came, columns Path, Size and Time. It finds the items that a queued
// folder already holds (shown greyed, left out of files() and of the totals), keeps
// the deepest folder that holds every item standing by itself (the logical root), and
// reports count, total size and whether a start is possible. Folder sizes arrive
// later through setDirectorySize. GUI thread only.
//
// Each change compares with every queued item: meant for a user's selection, not for
// tens of thousands of rows.
class FilesModel final : public QAbstractItemModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FilesModel)

public:
    enum Column {
        PathColumn = 0,
        SizeColumn = 1,
        TimeColumn = 2,
        ColumnCount = 3,
    };

    enum Role {
        FlagsRole = 257,
        IncludedRole = 258,
        SizeStatusRole = 259,
    };

    explicit FilesModel(QObject* parent = nullptr);
    ~FilesModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void addFiles(const QList<FilesData>& files);
    // A second item with an equal targetPath is dropped (the totals are still
    // reported again).
    void addFile(FilesData file);
    void removeFiles(QModelIndexList indexes);
    void removeFile(int row);
    void clear();

    // The items that no queued folder holds, in row order: what a transfer is made of.
    QList<FilesData> files() const;
    // Empty when the items standing by themselves share no folder.
    boost::filesystem::path logicalRootPath() const { return mLogicalRootPath; }
    // Emits count, size and readiness as they stand.
    void updateTotals();

public slots:
    void setDirectorySize(const QPersistentModelIndex& idx, qulonglong size);
    void setDirectorySizeError(const QPersistentModelIndex& idx);

signals:
    // Some items, all sizes known and no dangling link among those that count.
    void ready(bool ready);
    void countChanged(qulonglong count);
    // 0 while a size is unknown.
    void sizeChanged(qulonglong bytes);
    // A folder was queued; its size belongs in the cell `idx`.
    void directoryAdded(boost::filesystem::path path, QPersistentModelIndex idx);

private:
    QVariant displayData(const FilesData& item, int column) const;
    QVariant decorationData(const FilesData& item, int column) const;
    QVariant editData(const FilesData& item, int column) const;
    QString toolTip(const FilesData& item) const;
    void emitRowChanged(int row);
    void updateLogicalRootPath();

    std::vector<FilesData> mItems;
    boost::filesystem::path mLogicalRootPath;
    QIcon mBlankIcon;
    QIcon mFolderIcon;
    QIcon mWarningIcon;
    QIcon mLinkIcon;
    QIcon mThrobberIcon;
};
