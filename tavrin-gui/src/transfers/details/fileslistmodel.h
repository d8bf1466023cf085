#pragma once

#include "core/monitor.h"
#include "flatlistmodel.h"

// The files of one manifest as a flat list: size (column 0) and path (column 1). It
// holds the list it was given, which nobody changes any more, and never copies it.
class FilesListModel final : public FlatListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FilesListModel)

public:
    enum Column : int {
        SizeColumn = 0,
        PathColumn = 1,
    };

    explicit FilesListModel(QObject* parent = nullptr);
    ~FilesListModel() override;

    // Replaces the whole list in one reset; null shows nothing.
    void setFiles(monitor::ManifestFilesRef files);
    const monitor::ManifestFilesRef& files() const { return mFiles; }

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

protected:
    int itemCount() const override;

private:
    monitor::ManifestFilesRef mFiles;
};
