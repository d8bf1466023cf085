#pragma once

#include "itemdelegate.h"

// Draws the event log; the details column is rich text.
class EventItemDelegate final : public zv::ItemDelegate
{
    Q_OBJECT

public:
    using zv::ItemDelegate::ItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
