/*
 * Sorts the rows of the shared location model by the type of their values while source row 0 stays
 * on top. The constructor attaches the source model and picks the edit role; for each comparison
 * lessThan() settles row 0 first, then chooses a role for the column and leaves the rest to
 * variantLessThan().
 */
#include "locationproxymodel.h"

#include "locationmodel.h"

#include <QDateTime>

namespace {

// Orders two cell values the way a person reads them: numbers as numbers, times as
// times, everything else as text.
bool variantLessThan(const QVariant& left, const QVariant& right, Qt::CaseSensitivity cs)
{
    // An invalid value sorts before a valid one, and two invalid values count as equal, which
    // keeps the ordering consistent.
    if (!left.isValid() || !right.isValid())
        return !left.isValid() && right.isValid();
    const auto isNumber = [](const QVariant& v) {
        switch (v.userType()) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::Short:
        case QMetaType::Double:
        case QMetaType::Float:
            return true;
        default:
            return false;
        }
    };
    // Both sides must be numeric: 9 sorts before 10 here, but a number against a string falls
    // through to text, where "10" comes before "9".
    if (isNumber(left) && isNumber(right))
        return left.toDouble() < right.toDouble();
    if (left.userType() == QMetaType::QDateTime && right.userType() == QMetaType::QDateTime)
        return left.toDateTime() < right.toDateTime();
    return left.toString().compare(right.toString(), cs) < 0;
}

} // namespace

LocationProxyModel::LocationProxyModel(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    setSourceModel(LocationModel::instance());
    setSortRole(Qt::EditRole);
}

LocationProxyModel::~LocationProxyModel() = default;

void LocationProxyModel::create(QObject* parent)
{
    new LocationProxyModel(parent);
}

bool LocationProxyModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const bool ascending = sortOrder() == Qt::AscendingOrder;
    // For a descending sort the base class calls this with the arguments swapped, so the answer
    // for row 0 has to flip with the order to keep it on top.
    if (left.row() == 0)
        return ascending;
    if (right.row() == 0)
        return !ascending;
    const int column = left.column();
    const bool byText = column == LocationModel::Column_IncomingBandwidth
        || column == LocationModel::Column_OutgoingBandwidth || column == LocationModel::Column_Recipients;
    const int role = byText ? Qt::DisplayRole : sortRole();
    return variantLessThan(left.data(role), right.data(role), sortCaseSensitivity());
}
