/*
 * Lists transfers read-only and sortable, with a preferred width that follows the visible columns.
 * sizeHint adds the widths up anew at each call, so hiding a column narrows it. With a model but
 * no rows, paintEvent draws a faded notice in a font it sizes on the first such paint and then
 * keeps.
 */
#include "transfertraytreeview.h"

#include "trayitemdelegate.h"
#include "transfersmodel.h"

#include <QHeaderView>
#include <QPainter>

namespace {

constexpr int kFrameWidth = 8;
constexpr int kLargestPixelSize = 18;
constexpr int kSmallestPixelSize = 7;
constexpr double kEmptyTextOpacity = 0.5;

} // namespace

TransferTrayTreeView::TransferTrayTreeView(QWidget* parent)
    : QTreeView(parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setRootIsDecorated(true);
    setSortingEnabled(true);
    setItemsExpandable(false);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setProperty("summaryTrayStyle", true);
    header()->setProperty("summaryTrayStyle", true);
    header()->setStretchLastSection(true);
    setItemDelegate(new TrayItemDelegate(this));
}

TransferTrayTreeView::~TransferTrayTreeView() = default;

QString TransferTrayTreeView::emptyText()
{
    return tr("No Transfers");
}

QSize TransferTrayTreeView::sizeHint() const
{
    // All twelve columns give 1260 + 8 = 1268; without the 48 of column 0 it is 1220.
    int width = kFrameWidth;
    for (std::size_t column = 0; column < kColumnWidths.size(); ++column) {
        if (!isColumnHidden(static_cast<int>(column)))
            width += kColumnWidths[column];
    }
    return {width, height()};
}

void TransferTrayTreeView::paintEvent(QPaintEvent* event)
{
    QTreeView::paintEvent(event);
    if (!model() || model()->rowCount() > 0)
        return;
    // The viewport's geometry is in the tree's coordinates and begins below the header, so the
    // header's height is taken off to get back to the viewport's own.
    const QRect area(viewport()->rect().topLeft(),
                     viewport()->geometry().bottomRight() - QPoint(0, header()->height()));
    QPainter painter(viewport());
    const QString text = emptyText();
    if (mFitFont) {
        // Fitted once: the text keeps its size when the popup is resized later.
        mFitFont = false;
        mEmptyFont = painter.font();
        int size = kLargestPixelSize;
        // Sizes 18 down to 8 are measured and the first that fits wins. If none does, the loop
        // ends at 7, which is used unmeasured.
        for (; size > kSmallestPixelSize; --size) {
            mEmptyFont.setPixelSize(size);
            if (QFontMetrics(mEmptyFont).horizontalAdvance(text) < area.width())
                break;
        }
        mEmptyFont.setPixelSize(size);
    }
    painter.setFont(mEmptyFont);
    painter.setPen(palette().color(QPalette::Midlight));
    painter.setOpacity(kEmptyTextOpacity);
    painter.drawText(area, Qt::AlignCenter, text);
}
