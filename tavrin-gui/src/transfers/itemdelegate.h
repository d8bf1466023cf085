#pragma once

#include <QColor>
#include <QPersistentModelIndex>
#include <QRectF>
#include <QStyledItemDelegate>

class QAbstractItemView;

// Draws the rows of the transfer manager's tree: the three-dot row button in column 0
// (outlined on the hovered row, in the accent colours while hovered or pressed), a thin
// progress bar in the Progress column, and the status text of failed and silent
// transfers in their status colour. The view tells it which button is under the
// pointer and which row is hovered.
class ItemDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ItemDelegate)

public:
    struct ButtonColours
    {
        QColor outline;
        QColor dots;
    };

    // The view is the delegate's parent and is repainted where its state changes.
    explicit ItemDelegate(QAbstractItemView* view);
    ~ItemDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The row button of `cell`: the cell less 8 px left and right and 11 px above and
    // below, on the pixel centres.
    static QRectF buttonRect(const QRect& cell);

    // The button under the pointer (or pressed) and the mouse buttons held on it.
    void setButtonIndex(const QModelIndex& index, Qt::MouseButtons buttons);
    void clearButtonIndex() { setButtonIndex(QModelIndex(), Qt::NoButton); }
    void setHoverIndex(const QModelIndex& index);
    QModelIndex buttonIndex() const { return mButtonIndex; }
    Qt::MouseButtons buttonIndexButtons() const { return mButtons; }
    QModelIndex hoverIndex() const { return mHoverIndex; }
    ButtonColours buttonColours(const QModelIndex& index) const;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    void paintButton(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const;
    void repaintIndex(const QModelIndex& index) const;

    QAbstractItemView* const mView;
    const QColor mOutline; // ui_4
    const QColor mDots; // ui_2
    const QColor mActive; // accent_1
    const QColor mPressedDots; // accent_2
    QPersistentModelIndex mButtonIndex;
    Qt::MouseButtons mButtons = Qt::NoButton;
    QPersistentModelIndex mHoverIndex;
};

// The thin progress bar of a transfer row's Progress cell `index`: a black track from
// `insetLeft` to `insetRight` px inside the cell, 4 px high at its middle, filled in
// the status' colour for the share done (both read from the cell).
void paintTransferProgress(QPainter* painter, const QRect& cell, int insetLeft, int insetRight,
                           const QModelIndex& index);
// The Status cell of a failed or silent transfer in its status colour.
void applyStatusTextColour(QStyleOptionViewItem* option, const QModelIndex& index);
