#pragma once

#include "itemdelegate.h"

// Draws the statistics table; the Status value takes its status' colour.
class TransferStatsItemDelegate final : public zv::ItemDelegate
{
    Q_OBJECT

public:
    using zv::ItemDelegate::ItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};
