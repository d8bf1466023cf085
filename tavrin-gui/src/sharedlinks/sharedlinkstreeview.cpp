/*
 * Shows the server and link rows and turns keys and menu choices into commands. Copying is done
 * here, from the selected cells to the clipboard; deleting and refreshing are only requested by
 * signal. The enabled state of the shortcuts is shared: selectionChanged sets it from the
 * selection, and createContextMenu reads it to decide which entries to offer.
 */
#include "sharedlinkstreeview.h"

#include "core/tavrinurl.h"
#include "sharedlinksmodel.h"

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QShortcut>

#include <algorithm>
#include <functional>
#include <tuple>

SharedLinksTreeView::SharedLinksTreeView(QWidget* parent)
    : QTreeView(parent)
{
    setObjectName(QStringLiteral("sharedLinksTreeView"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setRootIsDecorated(true);
    setSortingEnabled(true);
    setItemsExpandable(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setContextMenuPolicy(Qt::CustomContextMenu);
    header()->setStretchLastSection(true);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setSectionsMovable(true);

    // Widget context makes a key act only while the view itself has the focus. The shortcut is
    // returned because its enabled state and its key are needed later.
    const auto shortcut = [this](const QKeySequence& key, std::function<void()> action) {
        auto* s = new QShortcut(key, this);
        s->setContext(Qt::WidgetShortcut);
        connect(s, &QShortcut::activated, this, std::move(action));
        return s;
    };
    mDeleteShortcut = shortcut(QKeySequence(Qt::Key_Delete), [this] { emit requestDeleteSelected(); });
    mBackspaceShortcut = shortcut(QKeySequence(Qt::Key_Backspace), [this] { emit requestDeleteSelected(); });
    mCopyShortcut = shortcut(QKeySequence::Copy, [this] { copySelectedLinks(); });
    mRefreshShortcut = shortcut(QKeySequence(Qt::Key_F5), [this] { emit requestRefresh(); });

    connect(this, &QWidget::customContextMenuRequested, this, &SharedLinksTreeView::showContextMenu);
}

SharedLinksTreeView::~SharedLinksTreeView() = default;

// A link row is known by its valid parent; server rows are top-level and do not count. Before a
// model is set there is no selection model.
bool SharedLinksTreeView::hasSelectedLinks() const
{
    if (!selectionModel())
        return false;
    const QModelIndexList rows = selectionModel()->selectedRows();
    return std::any_of(rows.begin(), rows.end(), [](const QModelIndex& row) { return row.parent().isValid(); });
}

void SharedLinksTreeView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    const bool links = hasSelectedLinks();
    mDeleteShortcut->setEnabled(links);
    mBackspaceShortcut->setEnabled(links);
    mCopyShortcut->setEnabled(links);
}

void SharedLinksTreeView::keyPressEvent(QKeyEvent* event)
{
    // The base class would copy the current cell's text itself.
    if (event->matches(QKeySequence::Copy)) {
        // With only server rows selected the copy shortcut is disabled and the key arrives here;
        // ignoring it passes it on to the parent widget.
        event->ignore();
        return;
    }
    QTreeView::keyPressEvent(event);
}

QStringList SharedLinksTreeView::selectedDownloadLinks() const
{
    QStringList links;
    if (!selectionModel())
        return links;
    QModelIndexList cells = selectionModel()->selectedIndexes();
    // Rows of different servers share row numbers: the server row orders them, so
    // that a server's links stay together.
    std::sort(cells.begin(), cells.end(), [](const QModelIndex& a, const QModelIndex& b) {
        const auto key = [](const QModelIndex& i) { return std::make_tuple(i.parent().row(), i.row(), i.column()); };
        return key(a) < key(b);
    });
    for (const QModelIndex& cell : cells) {
        // The selection holds every cell of a row; taking just the link column gives at most one
        // link per row.
        if (cell.column() != SharedLinksModel::LinkColumn || !cell.parent().isValid())
            continue;
        const QString token = cell.data(SharedLinksModel::ValueRole).toString();
        if (token.isEmpty())
            continue;
        // The host was stored on the server's item by insertServer, so the link names that
        // server's host and not the one of another selected row.
        const QString host = cell.parent().data(SharedLinksModel::HostNameRole).toString();
        const TavrinUrl url = TavrinUrl::downloadLink(host, 0, token);
        if (url.hasValidToken())
            links.append(url.toString());
    }
    return links;
}

void SharedLinksTreeView::copySelectedLinks()
{
    const QStringList links = selectedDownloadLinks();
    // Nothing to copy leaves the clipboard as it was.
    if (!links.isEmpty())
        QApplication::clipboard()->setText(links.join(QStringLiteral(", ")));
}

// The menu is a child of the view, so one that the caller does not delete lives as long as the
// view.
QMenu* SharedLinksTreeView::createContextMenu()
{
    auto* menu = new QMenu(this);
    menu->setProperty("contextStyle", true);
    if (mCopyShortcut->isEnabled()) {
        QAction* copy = menu->addAction(tr("Copy to Clipboard"), this, &SharedLinksTreeView::copySelectedLinks);
        copy->setShortcut(mCopyShortcut->key());
    }
    if (mBackspaceShortcut->isEnabled()) {
        // Delete and Backspace are enabled and disabled together, so testing one is enough; the
        // entry shows the Backspace key.
        QAction* remove = menu->addAction(tr("Delete"), this, &SharedLinksTreeView::requestDeleteSelected);
        remove->setShortcut(mBackspaceShortcut->key());
    }
    if (!menu->isEmpty())
        menu->addSeparator();
    QAction* refresh = menu->addAction(tr("Refresh"), this, &SharedLinksTreeView::requestRefresh);
    refresh->setShortcut(mRefreshShortcut->key());
    // The view's own shortcuts act; the menu only shows their keys.
    for (QAction* action : menu->actions())
        action->setShortcutContext(Qt::WidgetShortcut);
    return menu;
}

void SharedLinksTreeView::showContextMenu(const QPoint& position)
{
    QMenu* menu = createContextMenu();
    // exec() returns once the menu is closed. The position is relative to the viewport, not to the
    // view with its header.
    menu->exec(viewport()->mapToGlobal(position));
    delete menu;
}
