/*
 * Paints table cells in layers: the base delegate draws first, then a bar or a text goes on top
 * where the column needs one. Both the base's painting and its size calculation fill their options
 * through initStyleOption, so the status colour is applied in that one place.
 */
#include "trayitemdelegate.h"

#include "transfers/itemdelegate.h"
#include "transfersmodel.h"

#include <QPainter>

namespace {

constexpr int kTrayRowHeight = 32;
constexpr int kProgressInsetLeft = 19;
constexpr int kProgressInsetRight = 11;
constexpr int kEtaRightMargin = 16;

} // namespace

TrayItemDelegate::TrayItemDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

TrayItemDelegate::~TrayItemDelegate() = default;

QSize TrayItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The width stays as the base measured it.
    size.setHeight(kTrayRowHeight);
    return size;
}

void TrayItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // Runs after the base, which fills the option from the model and could replace a colour set
    // earlier.
    applyStatusTextColour(option, index);
}

void TrayItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    switch (index.column()) {
    case TransfersModel::Column_Progress:
        QStyledItemDelegate::paint(painter, option, index);
        paintTransferProgress(painter, option.rect, kProgressInsetLeft, kProgressInsetRight, index);
        break;
    case TransfersModel::Column_ETA: {
        // Background and selection only, then the time left clear of the right edge.
        QStyledItemDelegate::paint(painter, option, QModelIndex());
        painter->save();
        // drawText uses the painter's pen, not the option's palette, so the selected case is
        // chosen by hand.
        painter->setPen(
            option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(option.rect.adjusted(0, 0, -kEtaRightMargin, 0), Qt::AlignRight | Qt::AlignVCenter,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
        break;
    }
    default: QStyledItemDelegate::paint(painter, option, index); break;
    }
}
