/*
 * Recolours the validity mark after the base class has filled the option, in both text roles so
 * that a selected row keeps the colour.
 */
#include "linkitemdelegate.h"

#include "sharedlinksmodel.h"

void LinkItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.column() != SharedLinksModel::ValidColumn)
        return;
    const QColor colour = index.data(SharedLinksModel::ValueRole).toBool() ? QColor(Qt::green) : QColor(Qt::red);
    option->palette.setColor(QPalette::Text, colour);
    option->palette.setColor(QPalette::HighlightedText, colour);
}
