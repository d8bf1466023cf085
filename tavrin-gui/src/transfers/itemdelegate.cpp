/*
 * Paints the transfer rows in two layers: the styled item first, then the row button or progress
 * bar over it. The view reports pointer changes through setButtonIndex and setHoverIndex, which
 * store the new state and ask for a repaint of just the cells concerned; painting later reads that
 * state to choose outline and colours. Progress bar and status colouring are free functions that
 * need only an index and no delegate state.
 */
#include "transfers/itemdelegate.h"

#include "darkstyle.h"
#include "transfersmodel.h"

#include <QAbstractItemView>
#include <QPainter>

namespace {

constexpr int kTransferRowHeight = 40;
constexpr int kButtonMarginX = 8;
constexpr int kButtonMarginY = 11;
constexpr double kButtonRadius = 3.0;
constexpr double kDotRadius = 2.0;
constexpr double kDotSpacing = 6.0;
constexpr int kProgressInset = 3;
constexpr double kTrackRadius = 2.0;

monitor::Status statusOf(const QModelIndex& index)
{
    return static_cast<monitor::Status>(index.data(TransfersModel::StatusRole).toInt());
}

} // namespace

ItemDelegate::ItemDelegate(QAbstractItemView* view)
    : QStyledItemDelegate(view)
    , mView(view)
    , mOutline(zv::styleColor("ui_4"))
    , mDots(zv::styleColor("ui_2"))
    , mActive(zv::styleColor("accent_1"))
    , mPressedDots(zv::styleColor("accent_2"))
{
}

ItemDelegate::~ItemDelegate() = default;

QSize ItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The width stays as the base class computes it; only the height is fixed.
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(kTransferRowHeight);
    return size;
}

void ItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    applyStatusTextColour(option, index);
}

void ItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    if (index.column() == TransfersModel::Column_Button) {
        paintButton(painter, option, index);
    } else if (index.column() == TransfersModel::Column_Progress) {
        paintTransferProgress(painter, option.rect, kProgressInset, kProgressInset, index);
    }
}

QRectF ItemDelegate::buttonRect(const QRect& cell)
{
    // The half-pixel shift puts a one-pixel antialiased outline on whole pixels instead of
    // blurring it over two. A 50 by 40 cell at the origin gives a 34 by 18 button at (8.5, 11.5).
    return QRectF(cell.adjusted(kButtonMarginX, kButtonMarginY, -kButtonMarginX, -kButtonMarginY)).translated(0.5, 0.5);
}

ItemDelegate::ButtonColours ItemDelegate::buttonColours(const QModelIndex& index) const
{
    // The validity test matters because a cleared button index is invalid, and two invalid indexes
    // compare equal.
    if (index.isValid() && index == mButtonIndex) {
        // Only the left button counts as a press; with any other button held the hover colours
        // stay.
        if (mButtons & Qt::LeftButton)
            return {mActive, mPressedDots};
        return {mActive, mActive};
    }
    return {mOutline, mDots};
}

void ItemDelegate::paintButton(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRectF rect = buttonRect(option.rect);
    const ButtonColours colours = buttonColours(index);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Row numbers repeat under different parents in a tree, so the parent is compared as well. The
    // dots below are drawn on every row, hovered or not.
    if (mHoverIndex.isValid() && mHoverIndex.row() == index.row() && mHoverIndex.parent() == index.parent()) {
        QPen pen(colours.outline);
        // A cosmetic pen keeps its width whatever scale the painter has.
        pen.setCosmetic(true);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(rect, kButtonRadius, kButtonRadius);
    }
    painter->setPen(Qt::NoPen);
    painter->setBrush(colours.dots);
    const QPointF centre = rect.center();
    for (const double dx : {-kDotSpacing, 0.0, kDotSpacing})
        painter->drawEllipse(centre + QPointF(dx, 0.0), kDotRadius, kDotRadius);
    painter->restore();
}

void ItemDelegate::setButtonIndex(const QModelIndex& index, Qt::MouseButtons buttons)
{
    // Pointer moves within the same button with the same mouse buttons end here without a repaint.
    if (index == mButtonIndex && buttons == mButtons)
        return;
    // The old index is kept so that both cells are updated: one loses the highlight, the other
    // gains it. The invalid index passed when clearing is ignored by repaintIndex.
    const QModelIndex old = mButtonIndex;
    mButtonIndex = index;
    mButtons = buttons;
    repaintIndex(old);
    repaintIndex(index);
}

void ItemDelegate::setHoverIndex(const QModelIndex& index)
{
    if (index == mHoverIndex)
        return;
    const QModelIndex old = mHoverIndex;
    // Set before the repaints are requested, so that painting sees the new row.
    mHoverIndex = index;
    // The outline belongs to the row button in column 0.
    if (old.isValid())
        repaintIndex(old.sibling(old.row(), TransfersModel::Column_Button));
    if (index.isValid())
        repaintIndex(index.sibling(index.row(), TransfersModel::Column_Button));
}

void ItemDelegate::repaintIndex(const QModelIndex& index) const
{
    if (index.isValid())
        mView->update(index);
}

void paintTransferProgress(QPainter* painter, const QRect& cell, int insetLeft, int insetRight,
                           const QModelIndex& index)
{
    const double progress = index.data(TransfersModel::SortRole).toDouble();
    const int middle = cell.center().y();
    // QRect corners are inclusive: in a cell from y 0 to 39 the middle is 19 and the track covers
    // 17 to 20, four pixels.
    const QRect track(QPoint(cell.left() + insetLeft, middle - 2), QPoint(cell.right() - insetRight, middle + 1));
    // Progress is used as a fraction of the track. A 106 px cell with insets of 3 leaves 100 px,
    // so 0.25 fills 25; a share below one pixel truncates to zero and draws no fill.
    const int fillWidth = static_cast<int>((cell.width() - insetLeft - insetRight) * progress);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(Qt::black));
    painter->drawRoundedRect(track, kTrackRadius, kTrackRadius);
    if (fillWidth > 0) {
        painter->setBrush(monitor::statusColor(statusOf(index)));
        painter->drawRoundedRect(QRect(track.left(), track.top(), fillWidth, track.height()), kTrackRadius,
                                 kTrackRadius);
    }
    painter->restore();
}

void applyStatusTextColour(QStyleOptionViewItem* option, const QModelIndex& index)
{
    if (index.column() != TransfersModel::Column_Status)
        return;
    const monitor::Status status = statusOf(index);
    // Other statuses keep the palette's own text colours.
    if (status != monitor::Status::Error && status != monitor::Status::NotResponding)
        return;
    const QColor colour = monitor::statusColor(status);
    // Both roles are set, so the colour also shows while the row is selected.
    option->palette.setColor(QPalette::Text, colour);
    option->palette.setColor(QPalette::HighlightedText, colour);
}
