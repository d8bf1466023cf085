/*
 * Turns the raw value kept under SortRole into the text a view shows, afresh on each display
 * request. No formatted text is stored, so TransfersModel changes what a cell shows by writing
 * SortRole alone, and sorting compares numbers and times instead of their text.
 */
#include "transferitem.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "sendrate.h"
#include "transfersmodel.h"

#include <QDateTime>

namespace {

// Long units ("Mbit/s") in the transfer rows.
constexpr int kLongRateUnits = 1;

} // namespace

TransferItem::TransferItem(const QString& text)
    : TransferItem(QVariant(text), Text, 0)
{
}

TransferItem::TransferItem(const std::string& text)
    : TransferItem(QString::fromStdString(text))
{
}

TransferItem::TransferItem(const QVariant& value, Kind itemKind, int itemDecimals)
    : kind(itemKind)
    , decimals(itemDecimals)
{
    QStandardItem::setData(value, TransfersModel::SortRole);
    if (kind == Number || kind == Duration)
        setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

TransferItem::~TransferItem() = default;

QVariant TransferItem::data(int role) const
{
    if (role != Qt::DisplayRole)
        return QStandardItem::data(role);
    // A progress of 0.4567 is stored by the model's percent column as 45.67 and, as a Number with
    // one decimal, shows as "45.7" while still sorting as 45.67.
    const QVariant value = QStandardItem::data(TransfersModel::SortRole);
    switch (kind) {
    case Text:
        return value.toString();
    case Number:
        return QString::number(value.toDouble(), 'f', decimals);
    case Integer:
        return value.toInt();
    case ByteSize:
        return formatByteSize(value.toULongLong(), decimals);
    case Rate:
        return zv::tavrin::formatSendRate(value.toDouble(), kLongRateUnits);
    case DateTime:
        return formatTimestamp(value.toDateTime());
    case Duration:
        return formatDuration(value.toLongLong(), 0, QStringLiteral("-"));
    }
    return QString();
}
