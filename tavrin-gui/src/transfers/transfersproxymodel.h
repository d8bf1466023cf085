#pragma once

#include <QSortFilterProxyModel>
#include <QString>

#include <string>

// One view's look at the shared TransfersModel: sorted by the model's sort role and
// filtered to the user's own transfers (sent from the Local location, or owned by the
// user as which their server is polled); the tray's proxy shows every active transfer
// instead.
class TransfersProxyModel final : public QSortFilterProxyModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersProxyModel)

public:
    explicit TransfersProxyModel(QObject* parent = nullptr);
    ~TransfersProxyModel() override;

    void setActiveOnly(bool activeOnly);
    bool activeOnly() const { return mActiveOnly; }

    // The transfer id of the row of `index` (an index of this proxy, any column);
    // empty for an invalid index.
    std::string transferId(const QModelIndex& index) const;

    // The button column, and no column at all, order the rows as they came: the
    // latest first when descending, and so when no column is asked for.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    // The Local location's text as the rows' Origin cells show it, taken once.
    const QString mLocalText;
    const bool mMineOnly = true;
    bool mActiveOnly = false;
};
