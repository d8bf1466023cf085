/*
 * Marks the drop target, draws its frame and carries the rename editor from opening to renaming.
 * The two drop marks are persistent indexes that initStyleOption turns into palette and state
 * before the base class paints; paint then draws the frame over the result. mEdited ties the
 * editor calls together: createEditor sets it, initStyleOption blanks that cell's text while it is
 * set, and destroyEditor resets it. An entered name goes through the sort proxy to the browser
 * model, which asks the server and changes the row itself.
 */
#include "filebrowseritemdelegate.h"

#include "filebrowsermodel.h"
#include "validators/filenamevalidator.h"

#include <QLineEdit>
#include <QPainter>
#include <QSortFilterProxyModel>

namespace {

const QColor& outlineColour()
{
    static const QColor colour(36, 190, 162);
    return colour;
}

void whiten(QPalette& palette)
{
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::HighlightedText, Qt::white);
}

} // namespace

FileBrowserItemDelegate::FileBrowserItemDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

FileBrowserItemDelegate::~FileBrowserItemDelegate() = default;

// Compares row and parent but not column, so that every cell of the folder's row counts as part of
// the drop row.
bool FileBrowserItemDelegate::inDropRow(const QModelIndex& index) const
{
    return index.isValid() && mDropRow.isValid() && index.row() == mDropRow.row() &&
        index.parent() == mDropRow.parent();
}

bool FileBrowserItemDelegate::setDropTarget(const QModelIndex& row, const QModelIndex& item)
{
    // Unchanged marks report false, so a drag moving within one cell causes no repaint.
    if (row == mDropRow && item == mDropItem)
        return false;
    mDropRow = row;
    mDropItem = item;
    return true;
}

void FileBrowserItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.isValid() && index == mEdited)
        option->text.clear();
    // Tested before the drop row: when the pointer is over a cell of the drop row itself, that
    // cell gets white text but not the selected state.
    if (index.isValid() && index == mDropItem) {
        whiten(option->palette);
    } else if (inDropRow(index)) {
        option->state |= QStyle::State_Selected;
        whiten(option->palette);
    }
}

void FileBrowserItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    if (inDropRow(index))
        drawDropOutline(painter, index.column(), index.model()->columnCount() - 1, option.rect);
}

// Each cell draws its own part of the frame: the first column leaves its right side open, the last
// its left side, and those between draw top and bottom alone, so the parts join into one frame
// across the row.
void FileBrowserItemDelegate::drawDropOutline(QPainter* painter, int column, int lastColumn, const QRect& rect)
{
    painter->save();
    painter->setPen(QPen(outlineColour(), 1, Qt::DashLine));
    if (column == 0) {
        const QRect r = rect.adjusted(5, 3, 0, -3);
        painter->drawLine(r.topLeft(), r.topRight());
        painter->drawLine(r.topLeft(), r.bottomLeft());
        painter->drawLine(r.bottomLeft(), r.bottomRight());
    } else if (column == lastColumn) {
        const QRect r = rect.adjusted(0, 3, -5, -3);
        painter->drawLine(r.topLeft(), r.topRight());
        painter->drawLine(r.topRight(), r.bottomRight());
        painter->drawLine(r.bottomLeft(), r.bottomRight());
    } else {
        const QRect r = rect.adjusted(1, 3, 0, -3);
        painter->drawLine(r.topLeft(), r.topRight());
        painter->drawLine(r.bottomLeft(), r.bottomRight());
    }
    painter->restore();
}

QWidget* FileBrowserItemDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                               const QModelIndex& index) const
{
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // The line edit is the validator's parent and deletes it along with itself.
        line->setValidator(new FileNameValidator(line));
        mEdited = index;
    }
    return editor;
}

void FileBrowserItemDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    if (index == mEdited)
        mEdited = QPersistentModelIndex();
    QStyledItemDelegate::destroyEditor(editor, index);
}

void FileBrowserItemDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(model);
    auto* line = qobject_cast<QLineEdit*>(editor);
    auto* browser = proxy ? qobject_cast<FileBrowserModel*>(proxy->sourceModel()) : nullptr;
    if (!browser || !line)
        return;
    // The view's indexes belong to the proxy; the browser model needs its own.
    browser->renameFromEditor(proxy->mapToSource(index), QVariant(line->text()));
}
