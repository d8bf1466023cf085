/*
 * Builds a fixed two-column table once, with translated labels on the left and empty values on the
 * right, and afterwards changes only the texts of the value items.
 */
#include "transferstatsmodel.h"

namespace {

// Indexed by Row, so the order here must follow the enum.
const char* const kLabels[TransferStatsModel::RowCount] = {
    QT_TRANSLATE_NOOP("TransferStatsModel", "Transfer id"), QT_TRANSLATE_NOOP("TransferStatsModel", "Status"),
    QT_TRANSLATE_NOOP("TransferStatsModel", "Destination"), QT_TRANSLATE_NOOP("TransferStatsModel", "Size"),
    QT_TRANSLATE_NOOP("TransferStatsModel", "Encrypted"),   QT_TRANSLATE_NOOP("TransferStatsModel", "Start time"),
    QT_TRANSLATE_NOOP("TransferStatsModel", "End time"),    QT_TRANSLATE_NOOP("TransferStatsModel", "Duration"),
    QT_TRANSLATE_NOOP("TransferStatsModel", "Rate"),        QT_TRANSLATE_NOOP("TransferStatsModel", "Priority"),
    QT_TRANSLATE_NOOP("TransferStatsModel", "Retransmit"),  QT_TRANSLATE_NOOP("TransferStatsModel", "Notifications"),
};

} // namespace

TransferStatsModel::TransferStatsModel(QObject* parent)
    : QStandardItemModel(RowCount, 2, parent)
{
    // Every cell gets an item here, which the model then owns; setValue and value dereference
    // item() unchecked and rely on that.
    for (int row = 0; row < RowCount; ++row) {
        auto* label = new QStandardItem(tr(kLabels[row]));
        label->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setItem(row, LabelColumn, label);
        setItem(row, ValueColumn, new QStandardItem());
    }
}

TransferStatsModel::~TransferStatsModel() = default;

void TransferStatsModel::setValue(Row row, const QString& text)
{
    item(row, ValueColumn)->setText(text);
}

QString TransferStatsModel::value(Row row) const
{
    return item(row, ValueColumn)->text();
}
