/*
 * Puts the selected cells of a view on the clipboard as text, from the Copy key or the context
 * menu. Both ways end in the free copySelection, which has selectionText join the cells as HTML in
 * reading order and lets a QTextDocument turn that into plain text. The view itself adds only the
 * number of its rich text column.
 */
#include "detailstreeviewbase.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMenu>
#include <QTextDocument>

#include <algorithm>

QString selectionText(const QAbstractItemView& view, int richColumn)
{
    const QAbstractItemModel* model = view.model();
    if (!model || !view.selectionModel())
        return QString();
    QModelIndexList indexes = view.selectionModel()->selectedIndexes();
    // The selection model returns its indexes in no set order; the separators below need them row
    // by row, left to right.
    std::sort(indexes.begin(), indexes.end(), [](const QModelIndex& a, const QModelIndex& b) {
        return a.row() != b.row() ? a.row() < b.row() : a.column() < b.column();
    });
    const int lastColumn = model->columnCount() - 1;
    QString html;
    for (const QModelIndex& index : indexes) {
        const QString text = index.data(Qt::DisplayRole).toString();
        if (text.isEmpty())
            continue;
        // A plain cell's "<" and "&" are its own characters, not markup.
        html += index.column() == richColumn ? text : text.toHtmlEscaped();
        html += index.column() < lastColumn ? QStringLiteral(", ") : QStringLiteral("<br>");
    }
    // Through a document: line breaks become "\n", non-breaking spaces plain blanks,
    // and the markup of rich cells goes.
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText().replace(QChar::Nbsp, QLatin1Char(' '));
}

// The early return leaves the clipboard's old content alone when nothing is selected.
void copySelection(const QAbstractItemView& view, int richColumn)
{
    if (!view.model() || !view.selectionModel() || !view.selectionModel()->hasSelection())
        return;
    QApplication::clipboard()->setText(selectionText(view, richColumn));
}

DetailsTreeViewBase::DetailsTreeViewBase(QWidget* parent)
    : QTreeView(parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &DetailsTreeViewBase::showContextMenu);
}

DetailsTreeViewBase::~DetailsTreeViewBase() = default;

void DetailsTreeViewBase::copySelection() const
{
    ::copySelection(*this, mRichTextColumn);
}

// Copy must not reach the base class: QAbstractItemView would put just the current cell on the
// clipboard, over the text set here.
void DetailsTreeViewBase::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    QTreeView::keyPressEvent(event);
}

void DetailsTreeViewBase::showContextMenu(const QPoint& pos)
{
    QMenu menu(this);
    menu.setProperty("contextStyle", true);
    QAction* copy = menu.addAction(tr("Copy selection to clipboard (csv)"));
    copy->setShortcut(QKeySequence::Copy);
    connect(copy, &QAction::triggered, this, &DetailsTreeViewBase::copySelection);
    // Scroll areas report the menu position in viewport coordinates, so the viewport has to map
    // it.
    menu.exec(viewport()->mapToGlobal(pos));
}
