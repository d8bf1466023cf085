#pragma once

#include <QStyledItemDelegate>

// Paints the validity mark of a link green when the link can be used, red when not.
class LinkItemDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
