#pragma once

#include <QSortFilterProxyModel>

// Sorts a FilesModel for its list view by the edit-role values; the Size column puts
// rows whose size is not known yet (failed, unavailable, calculating) before the known
// ones.
class FilesProxyModel final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FilesProxyModel)

public:
    explicit FilesProxyModel(QObject* parent = nullptr);
    ~FilesProxyModel() override;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};
