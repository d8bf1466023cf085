/*
 * Recolours the Status value from the number held under StatusRole, after the base class has
 * filled the option, and sets both text roles so that a selected row keeps the colour.
 */
#include "transferstatsitemdelegate.h"

#include "core/monitor.h"
#include "transferstatsmodel.h"

void TransferStatsItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    zv::ItemDelegate::initStyleOption(option, index);
    if (index.row() != TransferStatsModel::StatusRow || index.column() != TransferStatsModel::ValueColumn)
        return;
    const QColor colour =
        monitor::statusColor(static_cast<monitor::Status>(index.data(TransferStatsModel::StatusRole).toInt()));
    option->palette.setColor(QPalette::Text, colour);
    option->palette.setColor(QPalette::HighlightedText, colour);
}
