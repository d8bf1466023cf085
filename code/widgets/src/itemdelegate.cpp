/*
 * Adds two things to Qt's styled item delegate: tool tips for cells that are cut off, and an elide
 * mode and palette taken per item from the model. The tool tip check compares the visible part of
 * a cell with the size hint for its content, and leaves everything it does not handle to the base
 * class. The role overrides are applied while the style option is filled in, and each has its own
 * switch, off by default.
 */
#include "itemdelegate.h"

#include "plaintext.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QPalette>
#include <QToolTip>

namespace zv {

namespace {

// Long cells (paths, log lines) would otherwise give a tool tip larger than the screen.
constexpr int maxToolTipLength = 2048;

} // namespace

ItemDelegate::ItemDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{
}

ItemDelegate::~ItemDelegate() = default;

bool ItemDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                             const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // An item with a tool tip of its own skips this block, and the base class shows that one.
    if (mClippedTextToolTips && event && view && event->type() == QEvent::ToolTip && index.isValid()
        && !index.data(Qt::ToolTipRole).isValid()) {
        // Cutting the cell to the viewport makes a cell that is partly scrolled out count as
        // clipped too: one that wants 300 pixels and shows 120 gets a tool tip, whether a narrow
        // column or the view's edge hides the rest.
        const QRect visible = view->visualRect(index) & view->viewport()->rect();
        const QSize wanted = sizeHint(option, index);
        if (visible.width() < wanted.width() || visible.height() < wanted.height()) {
            QVariant text = index.data(Qt::DisplayRole);
            if (!text.canConvert<QString>())
                text = index.data(Qt::EditRole);
            if (text.canConvert<QString>()) {
                // Item texts are names and messages from servers: shown literally.
                QToolTip::showText(event->globalPos(), plainToolTip(text.toString().left(maxToolTipLength)), view);
                // Handled here; the base class would go on to show the item's empty tool tip in
                // place of this one.
                return true;
            }
        } else {
            // The cell fits, so a tip left from a neighbouring cell must not stay over it.
            QToolTip::hideText();
        }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

void ItemDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const
{
    // Has to come first: the base class fills the option from the model, and the overrides below
    // replace parts of the result.
    QStyledItemDelegate::initStyleOption(option, index);
    if (mElideRoleEnabled) {
        const QVariant mode = index.data(mElideRole);
        if (mode.isValid() && !mode.isNull()) {
            static const Qt::TextElideMode modes[] = {Qt::ElideLeft, Qt::ElideRight, Qt::ElideMiddle,
                                                      Qt::ElideNone};
            const int value = mode.toInt();
            // The range check guards the array index; with a number outside 0 to 3 the option
            // keeps the mode it already had.
            if (value >= 0 && value <= 3)
                option->textElideMode = modes[value];
        }
    }
    if (mPaletteRoleEnabled) {
        const QVariant palette = index.data(mPaletteRole);
        // Replaces the whole palette, including a text colour the base class took from the item's
        // foreground role. An item without a palette keeps the option's own.
        if (palette.canConvert<QPalette>())
            option->palette = palette.value<QPalette>();
    }
}

} // namespace zv
