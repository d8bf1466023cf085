/*
 * Makes one column of a tree view behave like push buttons that have no widgets of their own. The
 * mouse handlers work out which cell is under the pointer, remember the pressed one and pass the
 * hover and press state to the ItemDelegate. A click is reported when press and release hit the
 * same button. Leaving the view or losing the focus clears what the delegate was told.
 */
#include "transferstreeview.h"

#include "transfers/details/detailstreeviewbase.h"
#include "transfers/itemdelegate.h"
#include "transfersmodel.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

TransfersTreeView::TransfersTreeView(QWidget* parent)
    : QTreeView(parent)
{
    setAllColumnsShowFocus(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setItemsExpandable(false);
    // Without tracking, Qt sends move events only while a button is held, and the hover state
    // would not follow the pointer.
    setMouseTracking(true);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setSortingEnabled(true);
    setUniformRowHeights(true);
    setMinimumHeight(100);
    header()->setSectionResizeMode(QHeaderView::Fixed);
    header()->setSectionsMovable(false);
    header()->setSortIndicator(TransfersModel::Column_Start, Qt::DescendingOrder);
    header()->setStretchLastSection(true);
    mDelegate = new ItemDelegate(this);
    setItemDelegate(mDelegate);
}

TransfersTreeView::~TransfersTreeView() = default;

// The button covers only the delegate's buttonRect within the cell, so a hit beside it counts as a
// normal click on the row. The position and visualRect are both in viewport coordinates.
bool TransfersTreeView::isOnButton(const QModelIndex& index, const QPoint& pos) const
{
    if (!index.isValid() || index.column() != TransfersModel::Column_Button)
        return false;
    return ItemDelegate::buttonRect(visualRect(index)).contains(pos);
}

// A press on a button is not passed to QTreeView, so it leaves the selection as it was.
void TransfersTreeView::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->pos());
    if (!isOnButton(index, event->pos())) {
        QTreeView::mousePressEvent(event);
        return;
    }
    mPressedIndex = index;
    mDelegate->setButtonIndex(index, event->buttons());
}

void TransfersTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->pos());
    bool clicked = false;
    if (isOnButton(index, event->pos())) {
        // Pressing one button and releasing on another gives no click. Such a release still goes
        // to QTreeView below, and the pressed index is cleared in every case.
        if (mPressedIndex.isValid() && index == mPressedIndex) {
            emit buttonClicked(index);
            clicked = true;
        }
        mDelegate->setButtonIndex(index, Qt::NoButton);
    } else {
        mDelegate->clearButtonIndex();
    }
    mPressedIndex = QPersistentModelIndex();
    if (!clicked)
        QTreeView::mouseReleaseEvent(event);
}

void TransfersTreeView::mouseMoveEvent(QMouseEvent* event)
{
    QTreeView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->pos());
    if (model())
        mDelegate->setHoverIndex(index);
    const bool onButton = isOnButton(index, event->pos());
    // While a button is held down, only the pressed cell can look pressed: dragging off it shows
    // it released, and coming back shows it pressed again. Other buttons do not react meanwhile.
    if (mPressedIndex.isValid()) {
        if (onButton && index == mPressedIndex)
            mDelegate->setButtonIndex(index, event->buttons());
        else
            mDelegate->setButtonIndex(mPressedIndex, Qt::NoButton);
    } else if (onButton) {
        mDelegate->setButtonIndex(index, Qt::NoButton);
    } else {
        mDelegate->clearButtonIndex();
    }
}

void TransfersTreeView::keyPressEvent(QKeyEvent* event)
{
    // Returning here replaces the built-in copy of QAbstractItemView, which takes only the current
    // cell.
    if (event->matches(QKeySequence::Copy)) {
        copySelection(*this);
        return;
    }
    QTreeView::keyPressEvent(event);
}

void TransfersTreeView::focusOutEvent(QFocusEvent* event)
{
    QTreeView::focusOutEvent(event);
    resetPointerState();
}

void TransfersTreeView::leaveEvent(QEvent* event)
{
    QTreeView::leaveEvent(event);
    resetPointerState();
}

void TransfersTreeView::resetPointerState()
{
    if (!model())
        return;
    mDelegate->clearButtonIndex();
    mDelegate->setHoverIndex(QModelIndex());
}

// Needs a view whose model is already set, since the resize modes are assigned to existing header
// sections. Columns from Column_Owner to Column_Progress can be resized by the user, Column_Start
// takes the remaining width whatever its entry in widths says, and the others stay fixed.
void applyTransferColumnLayout(QTreeView* view, const std::array<int, 12>& widths)
{
    QHeaderView* header = view->header();
    for (int column = 0; column < TransfersModel::Column_MAX; ++column) {
        QHeaderView::ResizeMode mode = QHeaderView::Fixed;
        if (column >= TransfersModel::Column_Owner && column <= TransfersModel::Column_Progress)
            mode = QHeaderView::Interactive;
        else if (column == TransfersModel::Column_Start)
            mode = QHeaderView::Stretch;
        header->setSectionResizeMode(column, mode);
    }
    for (std::size_t column = 0; column < widths.size(); ++column)
        view->setColumnWidth(static_cast<int>(column), widths[column]);
}
