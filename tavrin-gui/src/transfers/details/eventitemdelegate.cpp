/*
 * Paints the details column of the event log as rich text by rendering a temporary QLabel over the
 * style's cell background, and leaves the other columns to the base delegate.
 */
#include "eventitemdelegate.h"

#include "eventlogmodel.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QStyle>

namespace {

constexpr int kTextIndent = 4;

} // namespace

void EventItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (index.column() != EventLogModel::DetailsColumn) {
        zv::ItemDelegate::paint(painter, option, index);
        return;
    }
    painter->save();
    // Background, selection and focus only: the option carries no text.
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &option, painter, option.widget);

    QLabel label;
    label.setTextFormat(Qt::RichText);
    label.setProperty("compactStyle", true);
    label.setText(index.data(Qt::DisplayRole).toString());
    label.resize(option.rect.size());
    // The label is rendered at the painter's origin, so the origin moves to the cell; restore
    // undoes that for the cells painted next.
    painter->translate(option.rect.left() + kTextIndent, option.rect.top());
    label.render(painter, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    painter->restore();
}
