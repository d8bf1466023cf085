/*
 * Decides which source rows a transfer view shows and in what order, reading only item data from
 * the source model's cells. The base class asks filterAcceptsRow about source rows and lessThan
 * about pairs of source indexes, while sort chooses the column being compared. The two filters do
 * not combine: when active-only is set it decides alone, and ownership is not looked at.
 */
#include "transfersproxymodel.h"

#include "core/monitor.h"
#include "locations/locationmodel.h"
#include "transfersmodel.h"

#include <QStandardItemModel>

namespace {

QString localLocationText()
{
    const LocationModel* locations = LocationModel::instance();
    // Row 0 is taken to be the Local location; an empty model leaves the pointer null.
    const Location* first = locations->rowCount() > 0
                                ? locations->find(locations->index(0).data(LocationModel::IdRole).value<QUuid>())
                                : nullptr;
    return locationText(first, QStringLiteral("Local"));
}

} // namespace

TransfersProxyModel::TransfersProxyModel(QObject* parent)
    : QSortFilterProxyModel(parent)
    , mLocalText(localLocationText())
{
    setSortRole(TransfersModel::SortRole);
}

TransfersProxyModel::~TransfersProxyModel() = default;

void TransfersProxyModel::setActiveOnly(bool activeOnly)
{
    if (activeOnly == mActiveOnly)
        return;
    mActiveOnly = activeOnly;
    invalidateFilter();
}

std::string TransfersProxyModel::transferId(const QModelIndex& index) const
{
    // An invalid index stays invalid through each step and ends as an empty string.
    return mapToSource(index)
        .siblingAtColumn(TransfersModel::Column_Button)
        .data(TransfersModel::SortRole)
        .toString()
        .toStdString();
}

void TransfersProxyModel::sort(int column, Qt::SortOrder order)
{
    // The model keeps its rows in the order they came, the latest last; unsorted, a
    // view shows the latest first.
    if (column < 0) {
        // Passing -1 on would make the base class restore source order, oldest first. Descending
        // here shows source rows 0, 1, 2 as 2, 1, 0.
        column = TransfersModel::Column_Button;
        order = Qt::DescendingOrder;
    }
    QSortFilterProxyModel::sort(column, order);
}

bool TransfersProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    // This column's sort role holds the transfer id, so the base comparison would order by id text
    // instead of arrival.
    if (left.column() == TransfersModel::Column_Button)
        return left.row() < right.row();
    return QSortFilterProxyModel::lessThan(left, right);
}

bool TransfersProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const auto* model = qobject_cast<const QStandardItemModel*>(sourceModel());
    if (!model)
        return true;
    if (mActiveOnly) {
        // The status the row was last written with, from the monitor's own record; a
        // row without one counts as unknown, which is active.
        const QVariant status =
            model->index(sourceRow, TransfersModel::Column_Status, sourceParent).data(TransfersModel::StatusRole);
        return monitor::isActive(status.isValid() ? static_cast<monitor::Status>(status.toInt())
                                                  : monitor::Status::Unknown);
    }
    if (!mMineOnly)
        return true;
    const QString origin =
        model->index(sourceRow, TransfersModel::Column_Origin, sourceParent).data(TransfersModel::SortRole).toString();
    if (origin == mLocalText)
        return true;
    const QModelIndex owner = model->index(sourceRow, TransfersModel::Column_Owner, sourceParent);
    // Two missing values compare equal, so a row with neither role set is accepted.
    return owner.data(TransfersModel::PollingUserRole) == owner.data(TransfersModel::SortRole);
}
