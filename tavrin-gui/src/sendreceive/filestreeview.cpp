/*
 * Shows the queued items as a flat list, maps the selection back to model rows for removal, and
 * paints a hint when there is nothing to list. The proxy is set once in the constructor;
 * setFilesModel only changes the source beneath it, and the columns that then appear in the header
 * trigger their layout in onSectionCountChanged.
 */
#include "filestreeview.h"

#include "filesmodel.h"
#include "filesproxymodel.h"

#include <QHeaderView>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>

#include <set>

namespace {
constexpr int kSectionSize = 160;
constexpr int kPathSectionSize = 480;
} // namespace

FilesTreeView::FilesTreeView(QWidget* parent)
    : QTreeView(parent)
{
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(false);
    setItemsExpandable(false);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSortingEnabled(true);
    setUniformRowHeights(true);
    setWordWrap(false);
    setAcceptDrops(false);
    setProperty("dropTarget", true);
    setProperty("compactStyle", true);

    mProxyModel = new FilesProxyModel(this);
    setModel(mProxyModel);

    mDeleteShortcut = new QShortcut(QKeySequence::Delete, this, nullptr, nullptr, Qt::WidgetShortcut);
    mBackspaceShortcut = new QShortcut(QKeySequence(Qt::Key_Backspace), this, nullptr, nullptr, Qt::WidgetShortcut);
    connect(mDeleteShortcut, &QShortcut::activated, this, &FilesTreeView::removeSelected);
    connect(mBackspaceShortcut, &QShortcut::activated, this, &FilesTreeView::removeSelected);
    connect(header(), &QHeaderView::sectionCountChanged, this, &FilesTreeView::onSectionCountChanged);
}

FilesTreeView::~FilesTreeView() = default;

void FilesTreeView::setFilesModel(FilesModel* model)
{
    mProxyModel->setSourceModel(model);
}

void FilesTreeView::onSectionCountChanged(int, int newCount)
{
    // The header has no sections until a source model is set, and a resize mode can only be given
    // to a section that exists. The layout therefore waits for the full column count.
    if (newCount != FilesModel::ColumnCount)
        return;
    QHeaderView* head = header();
    head->setStretchLastSection(true);
    head->setSectionResizeMode(FilesModel::PathColumn, QHeaderView::Interactive);
    head->setSectionResizeMode(FilesModel::SizeColumn, QHeaderView::ResizeToContents);
    head->setSectionResizeMode(FilesModel::TimeColumn, QHeaderView::ResizeToContents);
    head->setSortIndicator(FilesModel::PathColumn, Qt::AscendingOrder);
    head->setDefaultSectionSize(kSectionSize);
    head->setMinimumSectionSize(kSectionSize);
    head->resizeSection(FilesModel::PathColumn, kPathSectionSize);
}

void FilesTreeView::removeSelected()
{
    auto* files = qobject_cast<FilesModel*>(mProxyModel->sourceModel());
    if (!files)
        return;
    // The selection holds one index per cell, so two selected rows give six indexes; the set
    // reduces them to two rows. They are source rows, because the sorted view numbers its rows
    // differently.
    std::set<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        rows.insert(mProxyModel->mapToSource(index).row());
    QModelIndexList indexes;
    for (const int row : rows)
        indexes.append(files->index(row, FilesModel::PathColumn));
    // Removed in one call: taking rows out one by one here would shift the numbers collected
    // above.
    files->removeFiles(indexes);
}

void FilesTreeView::paintEvent(QPaintEvent* event)
{
    if (model() && model()->rowCount() > 0) {
        QTreeView::paintEvent(event);
        return;
    }
    static const QString text = tr("No Files");
    QPainter painter(viewport());
    mHint.paint(painter, palette(), viewport()->rect(), text);
}

void FilesTreeView::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    if (event->isAccepted())
        mHint.invalidate();
}
