/*
 * Shows a FileBrowserModel in a sorted tree and turns keys, mouse, drags and menus into calls on
 * that model or into signals. The view is tied to its proxy from construction on and setModel
 * changes just the proxy's source, so indexes met here belong to the proxy and are mapped before
 * they reach the model. Refreshes pass through one timer and a list of pending folders, and
 * selection and expansion are saved as text beforehand and looked up again afterwards. The
 * connection state and the selection decide, in updateShortcuts, which commands are enabled, and
 * the context menu copies its state from the shortcuts. While a drag hovers, dragMoveEvent records
 * the target folder in mDropPath, which dropEvent then uses.
 */
#include "filebrowsertreeview.h"

#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/statusrelay.h"
#include "filebrowseritemdelegate.h"
#include "filebrowsermodel.h"
#include "filebrowserproxymodel.h"
#include "filedragtext.h"
#include "kit/darkenguard.h"
#include "kit/gettextdialog.h"
#include "kit/messagedialog.h"
#include "serverexchange.h"
#include "transferstart/remotepath.h"
#include "validators/filenamevalidator.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QShortcut>

#include <algorithm>
#include <exception>

namespace fs = boost::filesystem;

namespace {

constexpr int kDragLabelRadius = 7;
constexpr int kDragLabelPadding = 8;
const QColor kDragLabelColour(27, 121, 198);

// The type is a set of bits. An invalid index has no data and so reads as 0, which lets callers
// test bits without checking the index first.
std::uint16_t entryTypeOf(const QModelIndex& index)
{
    return static_cast<std::uint16_t>(index.data(FileBrowserModel::TypeRole).toUInt());
}

// Tests the one bit and ignores the others, so a link to a folder passes here while isPlainFolder
// turns it down.
bool hasFolderBit(const QModelIndex& index)
{
    return (entryTypeOf(index) & FileTypeBits::Folder) != 0;
}

// A folder alone: not a link to one, not a root.
bool isPlainFolder(const QModelIndex& index)
{
    return entryTypeOf(index) == FileTypeBits::Folder;
}

QString fullPathOf(const QModelIndex& index)
{
    return index.data(FileBrowserModel::FullPathRole).toString();
}

// Counts the ancestors: a top-level row has depth 0, a row inside it 1. The index is taken by
// value because the loop walks it upwards.
int depthOf(QModelIndex index)
{
    int depth = 0;
    for (index = index.parent(); index.isValid(); index = index.parent())
        ++depth;
    return depth;
}

// Strict: an index is not inside itself, since the walk starts at its parent. Equality of indexes
// includes the column, so folder has to be the cell that parent() returns, not another cell of the
// same row.
bool isInside(const QModelIndex& index, const QModelIndex& folder)
{
    for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent()) {
        if (parent == folder)
            return true;
    }
    return false;
}

} // namespace

FileBrowserTreeView::FileBrowserTreeView(QWidget* parent)
    : QTreeView(parent)
{
    setAllColumnsShowFocus(true);
    setAlternatingRowColors(false);
    // A double click enters the folder instead, see mouseDoubleClickEvent.
    setExpandsOnDoubleClick(false);
    setItemsExpandable(true);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSortingEnabled(true);
    // Lets the tree take one row's height for all of them instead of measuring each, which matters
    // in long listings.
    setUniformRowHeights(true);
    setWordWrap(false);
    setAcceptDrops(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setFocusPolicy(Qt::StrongFocus);

    mProxy = new FileBrowserProxyModel(this);
    // The base version is named because this class's own setModel takes a FileBrowserModel and
    // hides it. The view keeps this proxy for good; a new model becomes the proxy's source.
    QTreeView::setModel(mProxy);
    mDelegate = new FileBrowserItemDelegate(this);
    setItemDelegate(mDelegate);
    mRefreshTimer.setSingleShot(true);
    connect(&mRefreshTimer, &QTimer::timeout, this, &FileBrowserTreeView::onRefreshTimer);
    mAppendLayoutTimer.setSingleShot(true);
    connect(&mAppendLayoutTimer, &QTimer::timeout, this, &FileBrowserTreeView::layOutAppendedRows);
    // The shortcuts have to exist before their state is set. Both calls come before the header is
    // connected and before any source model can arrive.
    createShortcuts();
    updateShortcuts();
    connect(header(), &QHeaderView::sectionCountChanged, this, &FileBrowserTreeView::onSectionCountChanged);
    // The model is told the order in view, so that it can deliver batches of rows in that order
    // and the proxy can append them in one piece.
    connect(header(), &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        if (mModel)
            mModel->setViewOrder(column, order);
    });
    connect(this, &QTreeView::expanded, this, &FileBrowserTreeView::onExpanded);
    connect(this, &QWidget::customContextMenuRequested, this, &FileBrowserTreeView::showContextMenu);
    connect(&mAutoExpandTimer, &QTimer::timeout, this, &FileBrowserTreeView::onAutoExpandTimer);
    relayStatus(this);
}

FileBrowserTreeView::~FileBrowserTreeView() = default;

// ---- Model and state -------------------------------------------------------------

void FileBrowserTreeView::setModel(FileBrowserModel* model)
{
    // Cuts every connection from the former model to this view, so that a signal it still sends
    // cannot change the state shown for the new one.
    if (mModel)
        disconnect(mModel, nullptr, this, nullptr);
    mModel = model;
    if (mModel) {
        connect(mModel, &FileBrowserModel::navigationChanged, this, &FileBrowserTreeView::navigationChanged);
        connect(mModel, &FileBrowserModel::navigationHistoryChanged, this,
                &FileBrowserTreeView::onNavigationHistoryChanged);
        connect(mModel, &FileBrowserModel::pathInfo, this, &FileBrowserTreeView::reportPathInfo);
        connect(mModel, &FileBrowserModel::pathError, this, &FileBrowserTreeView::reportPathError);
        // The last rows of a listing are laid out at once, not after the spacing. A
        // listing that brought no rows changed none: "Loading..." gives way to "No
        // Files" only by this repaint.
        connect(mModel, &FileBrowserModel::rowsLoaded, this, [this] {
            // An active timer means that appended rows still wait for their layout. Starting it
            // again with 0 replaces the remaining wait and runs the pass at the next turn of the
            // event loop.
            if (mAppendLayoutTimer.isActive())
                mAppendLayoutTimer.start(0);
            viewport()->update();
        });
    }
    mProxy->setSourceModel(mModel);
    if (mModel) {
        // Done after the proxy has its source, because the columns arriving then make
        // onSectionCountChanged set the sort indicator that is read here.
        mModel->setViewOrder(header()->sortIndicatorSection(), header()->sortIndicatorOrder());
        // Sent by hand so that listeners show the new model's folder and history at once instead
        // of at its next navigation.
        emit navigationChanged(mModel->currentPath());
        onNavigationHistoryChanged();
    }
}

void FileBrowserTreeView::setConnectionState(Connection state)
{
    // A change of connection drops a refresh that is still waiting, together with its folders. It
    // also stops the timer that overlayText reads as "Refreshing...".
    stopRefresh();
    mConnection = state;
    updateShortcuts();
    viewport()->update();
}

void FileBrowserTreeView::setLocalLocation(bool local)
{
    // A local view has a home folder to go to and takes no file URLs; a remote one has none and
    // accepts local files dropped on it.
    mHomeFolderAvailable = local;
    mAcceptLocalUrls = !local;
    shortcut(GoToHomeFolderCommand)->setEnabled(local);
}

void FileBrowserTreeView::setSharedLinksAvailable(bool available)
{
    // Read when the context menu is built, where the download link entry is enabled by it.
    mSharedLinksAvailable = available;
    updateShortcuts();
}

void FileBrowserTreeView::setRenameAndDeleteAvailable(bool available)
{
    mRenameAndDeleteAvailable = available;
    updateShortcuts();
}

void FileBrowserTreeView::onNavigationHistoryChanged()
{
    // Going back needs two entries in the history, going forward one: with sizes 1 and 1, back is
    // off and forward is on. Without a model both are off.
    const bool back = mModel && mModel->backHistorySize() >= 2;
    const bool forward = mModel && mModel->forwardHistorySize() > 0;
    shortcut(BackCommand)->setEnabled(back);
    shortcut(ForwardCommand)->setEnabled(forward);
    emit navigationReady(back, forward);
}

void FileBrowserTreeView::onSectionCountChanged(int, int newCount)
{
    // The header passes through other counts while a source model is removed or set. Resize modes
    // can be given just to sections that exist, so the setup waits for the full set.
    if (newCount != FileBrowserModel::ColumnCount)
        return;
    QHeaderView* head = header();
    head->setStretchLastSection(true);
    head->setSectionResizeMode(FileBrowserModel::PathColumn, QHeaderView::Interactive);
    for (int column = FileBrowserModel::SizeColumn; column < FileBrowserModel::ColumnCount; ++column)
        head->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    // Fitted to the rows in sight: the header measures its columns at every layout and
    // repaint, and measuring the thousand rows around them (formatted and shaped cell
    // by cell) held a folder still loading for a tenth of a second at each turn.
    head->setResizeContentsPrecision(kResizeContentsPrecision);
    // With sorting enabled this also sorts the view, and the connection made in the constructor
    // passes the order to the model. Each return of the full set of columns therefore starts again
    // with names ascending.
    head->setSortIndicator(FileBrowserModel::PathColumn, Qt::AscendingOrder);
    head->setDefaultSectionSize(kSectionSize);
    head->setMinimumSectionSize(kSectionSize);
}

void FileBrowserTreeView::onExpanded(const QModelIndex& index)
{
    // Folders are filled when they are opened. Calls to expand from code arrive here as well, so
    // restoring the expanded rows also starts their listings.
    if (mModel)
        mModel->fetchMore(mProxy->mapToSource(index));
}

// Goes through the proxy's persistent indexes, which include the expanded rows, rather than
// walking the tree. Others among them, such as those held for a pending refresh, are sorted out by
// isExpanded. Paths are added to the list, which is not cleared first.
void FileBrowserTreeView::saveExpandState(QStringList& fileBrowserState)
{
    for (const QModelIndex& index : mProxy->persistentIndexes()) {
        if (index.isValid() && isExpanded(index))
            fileBrowserState.append(fullPathOf(index));
    }
}

void FileBrowserTreeView::restoreExpandState(QStringList fileBrowserState)
{
    // The persistent indexes come in no useful order. Sorted, a folder's path stands before the
    // paths below it, because it is their beginning. The list is a copy, so the caller's order
    // stays as it was.
    fileBrowserState.sort(Qt::CaseSensitive);
    restoreExpandLevel(mProxy->index(0, 0), fileBrowserState);
}

// Tries every path among the siblings from start on, expands each row found and repeats the search
// with the same list among its children. With the paths "a" and "a/b", the top level finds "a" and
// the level below finds "a/b"; a path that belongs to another level finds nothing and is passed
// over.
void FileBrowserTreeView::restoreExpandLevel(const QModelIndex& start, const QStringList& paths)
{
    if (!start.isValid())
        return;
    // Expanding a row can load others and move the rows of this level, so both the starting point
    // and the row found are held as persistent indexes and checked again before use.
    const QPersistentModelIndex first(start);
    for (const QString& path : paths) {
        if (!first.isValid())
            return;
        // The whole text has to match, with its case, and characters such as "*" in a name count
        // as themselves. There is no recursive flag: the descent is done by this method, after
        // each level has been expanded.
        const QModelIndexList found = mProxy->match(first, FileBrowserModel::FullPathRole, path, 1,
                                                    Qt::MatchFixedString | Qt::MatchCaseSensitive);
        if (found.isEmpty())
            continue;
        const QPersistentModelIndex row(found.first());
        expand(row);
        // If the folder has no rows yet, its first child is an invalid index and the descent ends
        // there.
        if (row.isValid())
            restoreExpandLevel(mProxy->index(0, 0, row), paths);
    }
}

void FileBrowserTreeView::expandRootItem()
{
    // Acts on a single top-level row. With several, or none, there is no one root to open, and the
    // selection is left alone.
    if (mProxy->rowCount() != 1)
        return;
    const QModelIndex root = mProxy->index(0, 0);
    expand(root);
    const auto flags = QItemSelectionModel::Select | QItemSelectionModel::Current | QItemSelectionModel::Rows;
    selectionModel()->select(root, flags);
    selectionModel()->setCurrentIndex(root, flags);
}

// ---- Refresh ---------------------------------------------------------------------

void FileBrowserTreeView::stopRefresh()
{
    mRefreshTimer.stop();
    mPendingRefresh.clear();
    // The text over the view depends on the timer, so a stopped refresh has to be followed by a
    // repaint.
    viewport()->update();
}

void FileBrowserTreeView::refresh()
{
    // An empty list stands for the whole view, see refreshFolders.
    refreshLater(QModelIndexList());
}

void FileBrowserTreeView::refreshLater(const QModelIndexList& folders)
{
    // The newest request replaces one still waiting; their folders are not joined.
    stopRefresh();
    // Rows can move or vanish during the delay, which a plain index would not notice.
    for (const QModelIndex& folder : folders)
        mPendingRefresh.append(QPersistentModelIndex(folder));
    // This just schedules a repaint. By the time it happens the timer below is running, and the
    // view shows "Refreshing...".
    viewport()->update();
    mRefreshTimer.start(kRefreshDelayMs);
}

void FileBrowserTreeView::onRefreshTimer()
{
    // The connection is busy with another exchange: this refresh takes its turn later.
    if (ServerExchange::running()) {
        // The pending folders stay in their list, so the next attempt refreshes the same ones. The
        // timer is single-shot and has to be started again for it.
        mRefreshTimer.start(kRefreshDelayMs);
        return;
    }
    if (mModel) {
        // Taken before the reload, as text and not as indexes, because the rows it describes may
        // be replaced by new ones.
        const ViewState state = saveViewState();
        const QString prefix = QStringLiteral("%1: %2").arg(formatTime(QDateTime::currentDateTime()), tr("Refreshed"));
        refreshFolders(prefix);
        restoreViewState(state);
    }
    // Clears the folders just handled; otherwise the list would still hold them after the work is
    // done.
    stopRefresh();
}

// Needs a model: onRefreshTimer checks for one before the call. Without pending folders the
// current folder is reloaded as a whole, otherwise each pending folder is reloaded by itself.
void FileBrowserTreeView::refreshFolders(const QString& prefix)
{
    if (mPendingRefresh.isEmpty()) {
        const fs::path current = mModel->currentPath();
        emit statusMessage(
            StatusMessage(current.empty() ? prefix : prefix + QStringLiteral(" '%1'").arg(pathText(current))));
        mModel->clearCache();
        mModel->refresh();
        return;
    }
    QModelIndexList folders;
    for (const QPersistentModelIndex& folder : mPendingRefresh)
        folders.append(folder);
    // A nested folder comes before the one that holds it, so it is reloaded while its row still
    // exists.
    std::sort(folders.begin(), folders.end(), &FileBrowserTreeView::deeperFirst);
    // Each reload can change the rows of the next, hence persistent indexes again, now in the
    // sorted order.
    QList<QPersistentModelIndex> ordered;
    for (const QModelIndex& folder : folders)
        ordered.append(QPersistentModelIndex(folder));
    for (const QPersistentModelIndex& folder : ordered) {
        // A row that vanished during the delay or through an earlier turn of this loop is invalid,
        // reads as type 0 and is skipped here.
        if (!hasFolderBit(folder))
            continue;
        const QPersistentModelIndex source = mProxy->mapToSource(folder);
        emit statusMessage(StatusMessage(prefix + QStringLiteral(" '%1'").arg(fullPathOf(folder))));
        mModel->clearCache();
        // Checked after the cache has been cleared. If the source row did not outlast that, the
        // whole view is refreshed in place of the one folder.
        if (source.isValid()) {
            mModel->clearChildren(source);
            mModel->loadChildren(source);
        } else {
            mModel->refresh();
        }
    }
}

FileBrowserTreeView::ViewState FileBrowserTreeView::saveViewState()
{
    ViewState state;
    for (const QModelIndex& row : selectedRows())
        state.selected.append(row.data(Qt::DisplayRole).toString());
    saveExpandState(state.expanded);
    const QModelIndex current = currentIndex();
    if (current.isValid())
        state.current = current.data(Qt::DisplayRole).toString();
    return state;
}

void FileBrowserTreeView::restoreViewState(const ViewState& state)
{
    // Expansion comes first: the search below walks the rows that exist, and those inside folders
    // have to be there to be found.
    restoreExpandState(state.expanded);
    const auto find = [this](const QString& text) {
        const QModelIndex start = mProxy->index(0, 0);
        if (!start.isValid())
            return QModelIndex();
        // Searches all levels from the first top-level row and stops at the first row whose text
        // matches in full. A row that is gone gives an invalid index and is left unselected.
        const QModelIndexList found = mProxy->match(start, Qt::DisplayRole, text, 1,
                                                    Qt::MatchFixedString | Qt::MatchCaseSensitive | Qt::MatchRecursive);
        return found.isEmpty() ? QModelIndex() : found.first();
    };
    for (const QString& text : state.selected) {
        const QModelIndex row = find(text);
        // There is no Clear flag, so each row is added to the selection already restored. Each
        // call also moves the current row.
        if (row.isValid())
            selectionModel()->setCurrentIndex(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Comes after the selection because the loop above moved the current row each time. Without a
    // Select flag the row becomes current and the selection stays as it is.
    if (!state.current.isEmpty()) {
        const QModelIndex row = find(state.current);
        if (row.isValid())
            selectionModel()->setCurrentIndex(row, QItemSelectionModel::Current | QItemSelectionModel::Rows);
    }
}

// ---- Painting --------------------------------------------------------------------

QString FileBrowserTreeView::overlayText() const
{
    const bool refreshing = mRefreshTimer.isActive();
    // An empty text means that the tree itself is painted. Once connected with rows to show, a
    // listing failure does not cover them; a waiting refresh does.
    if (!refreshing && mConnection == Connection::Connected && mProxy->rowCount() > 0)
        return QString();
    static const QString notConnected = tr("Not Connected");
    static const QString connecting = tr("Connecting...");
    static const QString refreshingText = tr("Refreshing...");
    static const QString noFiles = tr("No Files");
    static const QString loading = tr("Loading...");
    // The first case that fits wins: no connection, then connecting, then refreshing or a failure.
    // While connected and without rows, a failure is shown as it is, but gives way to
    // "Refreshing..." as soon as a refresh waits.
    if (mConnection == Connection::NotConnected)
        return notConnected;
    // A listing given up (cancelled, timed out) says so while its connection is made
    // again.
    if (mConnection == Connection::Waiting)
        return mModel && !mModel->listingFailure().isEmpty() ? mModel->listingFailure() + '\n' + connecting
                                                              : connecting;
    if (!refreshing && mModel && !mModel->listingFailure().isEmpty())
        return mModel->listingFailure();
    if (refreshing)
        return refreshingText;
    // Its listing still on the way, or its rows still being added (all of them may be
    // ones the view does not show yet).
    return mModel && mModel->isLoading() ? loading : noFiles;
}

void FileBrowserTreeView::paintEvent(QPaintEvent* event)
{
    // The text takes the place of the rows: the tree is not painted below it.
    const QString text = overlayText();
    if (text.isEmpty()) {
        QTreeView::paintEvent(event);
        return;
    }
    QPainter painter(viewport());
    // The viewport's place inside the view gives the margin, taken off on both sides. With an
    // offset of 1 and a width of 300, the area starts at 1 and is 298 wide.
    const int offset = viewport()->x();
    const QRect area(offset, 0, viewport()->width() - 2 * offset, viewport()->height());
    mHint.paint(painter, palette(), area, text);
}

void FileBrowserTreeView::rowsInserted(const QModelIndex& parent, int start, int end)
{
    // The tree view lays out all its rows again for every insertion at the top level
    // or below an expanded folder, a pass that grows with the rows shown. Batches of a
    // listing still loading, appended below rows already shown, are laid out together
    // instead, at most once per kAppendLayoutSpacing times the last such pass: the
    // passes then take a bounded share of the load, whatever its size.
    const bool shown = !parent.isValid() || isExpanded(parent);
    // The batch has to end at the folder's last row and start below an existing one. With 300 rows
    // shown and 100 added, start is 300, end is 399 and the count is 400. A first batch starts at
    // 0 and is laid out at once.
    const bool appended = shown && start > 0 && end == model()->rowCount(parent) - 1;
    if (!appended || !mModel || !mModel->isLoading()) {
        QTreeView::rowsInserted(parent, start, end);
        return;
    }
    // Calls the tree view's own base class, which does its part for the new rows without the
    // layout that QTreeView would add.
    QAbstractItemView::rowsInserted(parent, start, end);
    // The pass already planned lays out all rows and so covers this batch too.
    if (mAppendLayoutTimer.isActive())
        return;
    const qint64 sinceLast = mSinceAppendLayout.isValid() ? mSinceAppendLayout.nsecsElapsed() : 0;
    // The time since the last pass counts towards the wait. After a pass of 20 ms that ended 50 ms
    // ago, the wait is kAppendLayoutSpacing times 20 ms, less 50 ms, and 0 if that is negative.
    const qint64 waitNs = std::max<qint64>(0, kAppendLayoutSpacing * mAppendLayoutNs - sinceLast);
    // The division drops fractions, so a wait under one millisecond becomes 0 and the pass runs at
    // the next turn of the event loop.
    mAppendLayoutTimer.start(static_cast<int>(waitNs / 1000000));
}

void FileBrowserTreeView::layOutAppendedRows()
{
    // The time measured here sets the wait for the next pass: as the rows grow and a pass takes
    // longer, passes move further apart.
    QElapsedTimer timer;
    timer.start();
    doItemsLayout();
    mAppendLayoutNs = timer.nsecsElapsed();
    // Started after the pass, so the wait is counted from its end and leaves time for other events
    // in between.
    mSinceAppendLayout.start();
}

void FileBrowserTreeView::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    if (event->isAccepted())
        mHint.invalidate();
}

// ---- Mouse and dragging out ------------------------------------------------------

void FileBrowserTreeView::mousePressEvent(QMouseEvent* event)
{
    // The base class updates the selection first, and buildDragPixmap below draws the rows
    // selected after this press.
    QTreeView::mousePressEvent(event);
    switch (event->button()) {
    case Qt::LeftButton:
    case Qt::MiddleButton:
        mPressPosition = event->pos();
        // Holds from the press until the release, the start of a drag, or the view being hidden or
        // disabled. Moves with a button held start a drag just while it is set.
        mDragArmed = true;
        buildDragPixmap();
        break;
    case Qt::XButton1:
        if (mModel)
            mModel->back();
        break;
    case Qt::XButton2:
        if (mModel)
            mModel->forward();
        break;
    default: break;
    }
}

void FileBrowserTreeView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The base class is not called, so its own reactions to a double click do not run. A click
    // below the rows gives an invalid index, which enterFolder ignores.
    if (event->buttons() & Qt::LeftButton)
        enterFolder(indexAt(event->pos()));
}

void FileBrowserTreeView::mouseMoveEvent(QMouseEvent* event)
{
    // With a button held the base class does not see the move, which keeps it from extending the
    // selection or starting a drag of its own.
    if (!(event->buttons() & (Qt::LeftButton | Qt::MiddleButton))) {
        QTreeView::mouseMoveEvent(event);
        return;
    }
    // The distance has to be greater than the platform's: where that is 10, a move by 6 and 5
    // starts a drag and one by 5 and 5 does not.
    if (mDragArmed && (event->pos() - mPressPosition).manhattanLength() > QApplication::startDragDistance() &&
        !selectedRows().isEmpty())
        startDrag();
}

void FileBrowserTreeView::mouseReleaseEvent(QMouseEvent* event)
{
    mDragArmed = false;
    QTreeView::mouseReleaseEvent(event);
}

void FileBrowserTreeView::changeEvent(QEvent* event)
{
    // A disabled view hears no release: the press it saw before is over.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        mDragArmed = false;
    QTreeView::changeEvent(event);
}

void FileBrowserTreeView::hideEvent(QHideEvent* event)
{
    mDragArmed = false;
    QTreeView::hideEvent(event);
}

// Draws one label for each selected row, up to kDragLabelLimit. Types are compared whole, so links
// and roots get no label.
void FileBrowserTreeView::buildDragPixmap()
{
    const QModelIndexList rows = selectedRows();
    QStringList lines;
    for (const QModelIndex& row : rows) {
        const std::uint16_t type = entryTypeOf(row);
        if (type == FileTypeBits::Folder)
            lines.append(row.data(Qt::DisplayRole).toString() + QLatin1Char('/'));
        else if (type == FileTypeBits::File)
            lines.append(row.data(Qt::DisplayRole).toString());
        if (lines.size() == kDragLabelLimit) {
            // With exactly as many rows as the limit, nothing is left over and no extra line is
            // added.
            const int more = rows.size() - kDragLabelLimit;
            if (more > 0)
                lines.append(tr("(%1 more...)").arg(more));
            break;
        }
    }
    const QFontMetrics metrics(font());
    const QRect bounds = metrics.boundingRect(QRect(), Qt::AlignLeft, lines.join(QLatin1Char('\n')));
    const qreal ratio = qApp->devicePixelRatio();
    // Leaves 20 at each side and 12 above and below, matching the translation further down; the
    // labels' padding of 8 fits in that margin. The size is in device pixels: text of 100 by 30 at
    // a ratio of 2 gives 280 by 108.
    mDragPixmap =
        QPixmap(static_cast<int>((bounds.width() + 40) * ratio), static_cast<int>((bounds.height() + 24) * ratio));
    // From here on painting uses logical units, so the numbers below need no scaling.
    mDragPixmap.setDevicePixelRatio(ratio);
    mDragPixmap.fill(Qt::transparent);

    QPainter painter(&mDragPixmap);
    painter.setFont(font());
    painter.translate(20, 12);
    for (const QString& line : lines) {
        const QRectF label = metrics.boundingRect(QRect(), Qt::TextSingleLine, line);
        painter.setPen(Qt::NoPen);
        painter.setBrush(kDragLabelColour);
        painter.drawRoundedRect(label.adjusted(-kDragLabelPadding, 0, kDragLabelPadding, 0), kDragLabelRadius,
                                kDragLabelRadius, Qt::AbsoluteSize);
        painter.setPen(palette().color(QPalette::BrightText));
        // The point given is the text's baseline, not its top, hence the ascent.
        painter.drawText(QPointF(0, metrics.ascent() + 1), line);
        painter.translate(0, label.height());
    }
}

// Gives null without a model or when the model has nothing to offer. Otherwise the caller takes
// over the object; startDrag hands it to the QDrag.
QMimeData* FileBrowserTreeView::dragData() const
{
    if (!mModel)
        return nullptr;
    QModelIndexList sources;
    for (const QModelIndex& row : selectedRows())
        sources.append(mProxy->mapToSource(row));
    QMimeData* data = mModel->mimeData(sources);
    // The same text under the application's own format, by which isOwnDragText knows it and which
    // droppedRows prefers over plain text.
    if (data)
        data->setData(QString::fromLatin1(FileDragText::kMimeType), data->text().toUtf8());
    return data;
}

void FileBrowserTreeView::startDrag()
{
    QMimeData* data = dragData();
    if (!data)
        return;
    // The release that ends the drag goes to the drag, not to this view.
    mDragArmed = false;
    auto* drag = new QDrag(this);
    drag->setPixmap(mDragPixmap);
    drag->setMimeData(data);
    // A set runner takes the place of exec. Qt disposes of a drag that was executed, but one given
    // to the runner has to be released here.
    if (mDragRunner) {
        mDragRunner(*drag);
        drag->deleteLater();
    } else {
        drag->exec(Qt::CopyAction);
    }
}

// ---- Dropping in -----------------------------------------------------------------

bool FileBrowserTreeView::isOwnDragText(const QDropEvent* event) const
{
    const QMimeData* data = event->mimeData();
    // The own format is enough by itself, wherever the drag comes from. Plain text counts just
    // when the source is such a view in this process; for a drag from another application the
    // source is null.
    return data->hasFormat(QString::fromLatin1(FileDragText::kMimeType)) ||
        (data->hasText() && qobject_cast<const FileBrowserTreeView*>(event->source()) != nullptr);
}

void FileBrowserTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!mModel || mModel->state() != FileBrowserModel::ConnectionReady)
        return;
    // Makes folders that open under a hovering drag do so smoothly; endDragOver turns it off
    // again.
    setAnimated(true);
    const QMimeData* data = event->mimeData();
    const bool localFiles = data->hasUrls() && mAcceptLocalUrls;
    // Data with URLs is treated as files even if it carries text as well. The drop makes the same
    // distinction.
    const bool rows = !data->hasUrls() && isOwnDragText(event);
    if ((event->possibleActions() & Qt::CopyAction) && (localFiles || rows))
        event->acceptProposedAction();
}

void FileBrowserTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    // Rows cannot be dropped on the view they come from.
    if (event->source() == this || !mModel || mModel->state() != FileBrowserModel::ConnectionReady) {
        event->setAccepted(false);
        return;
    }
    const QModelIndex index = indexAt(event->pos());
    // The default target, kept when the pointer is over no row or over a top-level entry that is
    // not a folder.
    mDropPath = mModel->currentPath();
    if (!index.isValid()) {
        markDropTarget(QModelIndex(), QModelIndex());
        return;
    }
    // The pointer may be over any column, while the type, the path and the marking are asked of
    // the Path cell.
    const QModelIndex entry = index.sibling(index.row(), FileBrowserModel::PathColumn);
    if (hasFolderBit(entry)) {
        mDropPath = pathFromText(fullPathOf(entry));
        updateAutoExpand(event->pos(), entry);
        markDropTarget(entry, QModelIndex());
        return;
    }
    // Over a file, the drop goes to the folder that holds it. The folder and the entry are both
    // passed on to be marked.
    const QModelIndex folder = entry.parent();
    if (folder.isValid())
        mDropPath = pathFromText(fullPathOf(folder));
    // Leaving a folder for a file ends the wait to open that folder.
    mAutoExpandTimer.stop();
    markDropTarget(folder, entry);
}

void FileBrowserTreeView::updateAutoExpand(const QPoint& pos, const QModelIndex& index)
{
    // The first move over a closed folder starts the wait and notes the position. Small movements
    // let it run on; one of at least kAutoExpandSlop cancels it, and the next move over a closed
    // folder starts a new one.
    if (!mAutoExpandTimer.isActive()) {
        if (isExpanded(index))
            return;
        mAutoExpandTimer.start(kAutoExpandDelayMs);
        mAutoExpandPosition = pos;
        mAutoExpandIndex = index;
    } else if ((mAutoExpandPosition - pos).manhattanLength() >= kAutoExpandSlop) {
        mAutoExpandIndex = QPersistentModelIndex();
        mAutoExpandTimer.stop();
        mAutoExpandPosition = pos;
    }
}

void FileBrowserTreeView::onAutoExpandTimer()
{
    // The timer would repeat otherwise, as it is not set to fire once.
    mAutoExpandTimer.stop();
    if (mAutoExpandIndex.isValid()) {
        // The member is cleared before expanding, because that runs the folder's listing and
        // nothing should be left waiting by then. A row removed during the delay has made the
        // index invalid and nothing opens.
        const QModelIndex index = mAutoExpandIndex;
        mAutoExpandIndex = QPersistentModelIndex();
        expand(index);
    }
}

// Undoes what hovering set up, for a drag that leaves and for one that drops. mDropPath is left as
// it is because dropEvent reads it after this call. A running drag has its own copy of the pixmap.
void FileBrowserTreeView::endDragOver()
{
    markDropTarget(QModelIndex(), QModelIndex());
    mAutoExpandTimer.stop();
    setAnimated(false);
    mDragPixmap = QPixmap();
}

void FileBrowserTreeView::markDropTarget(const QModelIndex& row, const QModelIndex& item)
{
    // Repaints when the delegate reports a change and not at every move of the mouse.
    if (mDelegate->setDropTarget(row, item))
        viewport()->update();
}

void FileBrowserTreeView::dragLeaveEvent(QDragLeaveEvent*)
{
    endDragOver();
}

void FileBrowserTreeView::dropEvent(QDropEvent* event)
{
    endDragOver();
    // mDropPath holds what the last move event found. It is empty where the top level has no
    // folder to receive anything, and the drop is then refused.
    if (event->source() == this || mDropPath.empty() || !mModel ||
        mModel->state() != FileBrowserModel::ConnectionReady) {
        event->setAccepted(false);
        return;
    }
    const QMimeData* data = event->mimeData();
    if (!data->hasUrls()) {
        if (!isOwnDragText(event)) {
            event->setAccepted(false);
            return;
        }
        const QList<FilesData> rows = droppedRows(event);
        // If every item was refused there is nothing to pass on; droppedRows has already sent the
        // warning.
        if (!rows.isEmpty())
            emit pathsDropped(rows, event->keyboardModifiers());
    } else if (mAcceptLocalUrls) {
        dropLocalUrls(data->urls());
    }
    event->acceptProposedAction();
}

QList<FilesData> FileBrowserTreeView::droppedRows(const QDropEvent* event)
{
    const QMimeData* data = event->mimeData();
    const QString mimeType = QString::fromLatin1(FileDragText::kMimeType);
    const QString text = data->hasFormat(mimeType) ? QString::fromUtf8(data->data(mimeType)) : data->text();
    // Filled in by the call below, so that items turned down are reported while the valid ones
    // still go through.
    int refused = 0;
    const FileDragText drag = FileDragText::fromDroppedText(text, refused);
    if (refused > 0) {
        emit statusWarning(
            StatusMessage(tr("%1 dropped item(s) refused: not a valid description of a file or folder.").arg(refused)));
    }
    QList<FilesData> rows;
    for (const FileDragText::Line& line : drag.lines) {
        FilesData item;
        item.path = pathFromText(line.fullPath);
        // Keeps just the last part of the relative path: "docs/a.txt" dropped on "/srv" becomes
        // "/srv/a.txt".
        item.targetPath = mDropPath / pathFromText(line.relativePath).filename();
        item.flags = line.type;
        // A size is taken over for files alone. For other entries the size and its status keep
        // their defaults, so no size is claimed as known.
        if (item.flags & FilesData::File) {
            item.size = line.size;
            item.sizeStatus = FilesData::Known;
        }
        item.mtime = line.mtime;
        // A time of 0 or below counts as unknown and leaves the status at its default.
        if (item.mtime > 0)
            item.timeStatus = FilesData::Known;
        rows.append(item);
    }
    return rows;
}

void FileBrowserTreeView::dropLocalUrls(const QList<QUrl>& urls)
{
    if (mDropPath.empty())
        return;
    QList<FilesData> files;
    try {
        // One failure ends the whole drop: it is reported and no file is passed on, not even those
        // already read.
        files = filesFromLocalUrls(urls);
    } catch (const std::exception& error) {
        emit statusMessage(
            StatusMessage(tr("Error processing dropped paths: ") + QString::fromLocal8Bit(error.what())));
        return;
    }
    // Local files land in the folder they were dropped on.
    for (FilesData& file : files)
        file.targetPath = mDropPath / file.path.filename();
    if (!files.isEmpty())
        emit localPathsDropped(files);
}

void FileBrowserTreeView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    // The base class goes first, then the commands that depend on the selected rows are enabled or
    // disabled.
    QTreeView::selectionChanged(selected, deselected);
    updateShortcuts();
}

// ---- Commands --------------------------------------------------------------------

void FileBrowserTreeView::createShortcuts()
{
    // The shortcut belongs to the view and reacts while the view itself has the focus, so two such
    // views in one window can use the same keys. It is stored under its command's number, where
    // shortcut() and updateShortcuts find it.
    const auto add = [this](Command command, const QKeySequence& key, void (FileBrowserTreeView::*slot)()) {
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, slot);
        mShortcuts.at(static_cast<std::size_t>(command)) = shortcut;
    };
    add(RefreshCommand, QKeySequence(Qt::Key_F5), &FileBrowserTreeView::refreshSelected);
    add(NewFolderCommand, QKeySequence(Qt::CTRL | Qt::Key_N), &FileBrowserTreeView::newFolder);
    add(NewFolderInSelectionCommand, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N),
        &FileBrowserTreeView::newFolderInSelection);
    add(ForwardCommand, QKeySequence::Forward, &FileBrowserTreeView::goForward);
    add(BackCommand, QKeySequence::Back, &FileBrowserTreeView::goBack);
    add(EnterFolderCommand, QKeySequence(Qt::CTRL | Qt::Key_Down), &FileBrowserTreeView::enterCurrentFolder);
    add(GoToFolderCommand, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_G), &FileBrowserTreeView::goToFolder);
    add(GoToHomeFolderCommand, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H), &FileBrowserTreeView::goToHomeFolder);
    add(GoToRootCommand, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), &FileBrowserTreeView::goToRoot);
    add(DirectorySizeCommand, QKeySequence(Qt::CTRL | Qt::Key_D), &FileBrowserTreeView::requestDirectorySize);
    add(RenameCommand, QKeySequence(Qt::CTRL | Qt::Key_R), &FileBrowserTreeView::renameCurrent);
    add(DeleteCommand, QKeySequence::Delete, &FileBrowserTreeView::deleteSelected);
    add(DeleteBackspaceCommand, QKeySequence(Qt::Key_Backspace), &FileBrowserTreeView::deleteSelected);
    add(ShowHiddenCommand, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Period),
        &FileBrowserTreeView::toggleHiddenFiles);
    // Back and forward follow the history alone.
    shortcut(BackCommand)->setEnabled(false);
    shortcut(ForwardCommand)->setEnabled(false);
}

QModelIndexList FileBrowserTreeView::selectedRows() const
{
    // Gives one proxy index for each selected row, in the Path column, where the type and path are
    // read.
    return selectionModel() ? selectionModel()->selectedRows(FileBrowserModel::PathColumn) : QModelIndexList();
}

int FileBrowserTreeView::plainFolderCount(const QModelIndexList& rows) const
{
    return static_cast<int>(std::count_if(rows.begin(), rows.end(), &isPlainFolder));
}

void FileBrowserTreeView::updateShortcuts()
{
    // The last slot speaks for the whole table. A selection change before createShortcuts has run
    // finds it empty and leaves.
    if (!mShortcuts.back())
        return;
    const bool connected = mConnection == Connection::Connected;
    const QModelIndexList rows = selectedRows();
    // Links to folders are not counted. With one folder and one file selected, a new folder in the
    // selection is possible; with two folders it is not, but entering and measuring are.
    const int folders = plainFolderCount(rows);
    for (const Command command : {RefreshCommand, GoToRootCommand, GoToHomeFolderCommand, NewFolderCommand,
                                  GoToFolderCommand, ShowHiddenCommand})
        shortcut(command)->setEnabled(connected);
    shortcut(NewFolderInSelectionCommand)->setEnabled(connected && folders == 1);
    shortcut(EnterFolderCommand)->setEnabled(connected && folders > 0);
    shortcut(DirectorySizeCommand)->setEnabled(connected && folders > 0);
    const bool changeable = connected && !rows.isEmpty() && mRenameAndDeleteAvailable;
    for (const Command command : {RenameCommand, DeleteCommand, DeleteBackspaceCommand})
        shortcut(command)->setEnabled(changeable);
}

std::unique_ptr<QMenu> FileBrowserTreeView::buildContextMenu()
{
    // Null means that there is no menu without a connection; the caller has to check for it.
    if (mConnection != Connection::Connected)
        return nullptr;
    auto menu = std::make_unique<QMenu>();
    menu->setProperty("contextStyle", true);
    const auto add = [this, &menu](const QString& text, Command command, void (FileBrowserTreeView::*slot)()) {
        QAction* action = menu->addAction(text, this, slot);
        // Deleting has two keys with the same effect, and the menu shows Backspace.
        const Command shown = command == DeleteCommand ? DeleteBackspaceCommand : command;
        action->setShortcut(shortcut(shown)->key());
        // Taken from the shortcut, so that a menu entry and its key agree and the conditions stay
        // in updateShortcuts.
        action->setEnabled(shortcut(command)->isEnabled());
        return action;
    };
    add(tr("Refresh"), RefreshCommand, &FileBrowserTreeView::refreshSelected);
    menu->addSeparator();
    add(tr("New folder..."), NewFolderCommand, &FileBrowserTreeView::newFolder);
    add(tr("New folder in selection..."), NewFolderInSelectionCommand, &FileBrowserTreeView::newFolderInSelection);
    menu->addSeparator();
    add(tr("Forward"), ForwardCommand, &FileBrowserTreeView::goForward);
    add(tr("Back"), BackCommand, &FileBrowserTreeView::goBack);
    add(tr("Enter folder"), EnterFolderCommand, &FileBrowserTreeView::enterCurrentFolder);
    add(tr("Go to folder..."), GoToFolderCommand, &FileBrowserTreeView::goToFolder);
    if (mHomeFolderAvailable)
        add(tr("Go to home folder"), GoToHomeFolderCommand, &FileBrowserTreeView::goToHomeFolder);
    add(tr("Go to root (drives)"), GoToRootCommand, &FileBrowserTreeView::goToRoot);
    menu->addSeparator();
    add(tr("Directory size"), DirectorySizeCommand, &FileBrowserTreeView::requestDirectorySize);
    add(tr("Rename"), RenameCommand, &FileBrowserTreeView::renameCurrent);
    add(tr("Delete"), DeleteCommand, &FileBrowserTreeView::deleteSelected);
    menu->addSeparator();
    QAction* hidden = add(tr("Show hidden files"), ShowHiddenCommand, &FileBrowserTreeView::toggleHiddenFiles);
    hidden->setCheckable(true);
    hidden->setChecked(mModel && mModel->showHidden());
    hidden->setEnabled(true);
    menu->addSeparator();
    QAction* link =
        menu->addAction(QStringLiteral("Create download link..."), this, &FileBrowserTreeView::requestSharedLink);
    // This entry has no shortcut to copy its state from, so its conditions are checked here.
    link->setEnabled(!selectedRows().isEmpty() && mSharedLinksAvailable);
    return menu;
}

void FileBrowserTreeView::showContextMenu(const QPoint& pos)
{
    const std::unique_ptr<QMenu> menu = buildContextMenu();
    // The position is relative to the viewport, not to the view with its header. The call blocks
    // until the menu closes, and the menu is destroyed on return.
    if (menu)
        menu->exec(viewport()->mapToGlobal(pos));
}

// Reduces the list to entries of which none lies inside another. With foldersOnly an entry that is
// not a folder is replaced by its parent, so two files of one folder leave that folder once.
void FileBrowserTreeView::reduceSelection(QModelIndexList& list, bool foldersOnly)
{
    QModelIndexList result;
    for (QModelIndex entry : list) {
        if (foldersOnly && !hasFolderBit(entry))
            entry = entry.parent();
        // The top level holds everything.
        if (!entry.isValid()) {
            // For a refresh the empty list means the whole view, which is what a selected
            // top-level file asks for.
            list.clear();
            return;
        }
        const bool covered = std::any_of(result.begin(), result.end(), [&entry](const QModelIndex& kept) {
            return kept == entry || isInside(entry, kept);
        });
        if (covered)
            continue;
        // The reverse case: the new entry holds some that were kept before. If folder "a/b" was
        // kept and a file in "a" follows, its parent "a" replaces "a/b".
        result.erase(std::remove_if(result.begin(), result.end(),
                                    [&entry](const QModelIndex& kept) { return isInside(kept, entry); }),
                     result.end());
        result.append(entry);
    }
    list = result;
}

// Orders by depth, then from the bottom row up, so that handling one row does not shift siblings
// still to come. Rows 2 and 5 at depth 1 and row 0 at depth 2 come out as the deep one, then 5,
// then 2. Equal indexes give false, as std::sort requires.
bool FileBrowserTreeView::deeperFirst(const QModelIndex& a, const QModelIndex& b)
{
    const int depthA = depthOf(a);
    const int depthB = depthOf(b);
    if (depthA != depthB)
        return depthA > depthB;
    if (a.row() != b.row())
        return a.row() > b.row();
    return a.column() > b.column();
}

void FileBrowserTreeView::refreshSelected()
{
    QModelIndexList folders = selectedRows();
    reduceSelection(folders, true);
    refreshLater(folders);
}

void FileBrowserTreeView::jumpTo(const fs::path& path)
{
    if (mModel)
        mModel->jumpTo(path);
}

void FileBrowserTreeView::goBack()
{
    if (mModel)
        mModel->back();
}

void FileBrowserTreeView::goForward()
{
    if (mModel)
        mModel->forward();
}

void FileBrowserTreeView::enterFolder(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const QModelIndex entry = index.sibling(index.row(), FileBrowserModel::PathColumn);
    // Links to folders can be entered too, and so can roots. For a file nothing happens.
    if (entryTypeOf(entry) & (FileTypeBits::Folder | FileTypeBits::Root))
        jumpTo(pathFromText(fullPathOf(entry)));
}

void FileBrowserTreeView::enterCurrentFolder()
{
    enterFolder(currentIndex());
}

void FileBrowserTreeView::goToFolder()
{
    // The inner block ends the dialog and the darkening before the jump starts.
    QString text;
    {
        const DarkenGuard darken;
        GetTextDialog dialog(tr("Go to folder"), tr("Folder:"), this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        text = dialog.text();
    }
    // Empty input is dropped here, as the empty path is what goToRoot passes to reach the top
    // level.
    if (!text.isEmpty())
        jumpTo(pathFromText(text));
}

void FileBrowserTreeView::goToHomeFolder()
{
    // updateShortcuts enables this command by the connection alone, so the check here keeps it
    // from acting in a view without a home folder.
    if (mHomeFolderAvailable)
        jumpTo(pathFromText(userProfileFolder()));
}

void FileBrowserTreeView::goToRoot()
{
    jumpTo(fs::path());
}

void FileBrowserTreeView::newFolder()
{
    // The invalid index stands for the current folder itself, which has no row of its own in the
    // view.
    if (mModel)
        promptNewFolder(pathText(mModel->currentPath()), QModelIndex());
}

void FileBrowserTreeView::newFolderInSelection()
{
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return;
    const QModelIndex folder = current.sibling(current.row(), FileBrowserModel::PathColumn);
    if (!hasFolderBit(folder))
        return;
    // Opening the folder starts its listing through onExpanded, so the new folder is added to a
    // row that is already open.
    if (!isExpanded(folder))
        expand(folder);
    promptNewFolder(fullPathOf(folder), folder);
}

void FileBrowserTreeView::promptNewFolder(const QString& parentText, const QModelIndex& parentRow)
{
    // The listing of an expanded folder, and the dialog, may change the rows.
    const QPersistentModelIndex parent(parentRow);
    QString name;
    {
        const DarkenGuard darken;
        GetTextDialog dialog(tr("New Folder"),
                             QStringLiteral("Create a new folder below:<br>%1<p>Enter the name of the new folder:</p>")
                                 .arg(visibleName(parentText).toHtmlEscaped()),
                             this);
        // The line edit owns the validator and deletes it.
        dialog.lineEdit()->setValidator(new FileNameValidator(dialog.lineEdit()));
        dialog.buttonBox()->button(QDialogButtonBox::Ok)->setEnabled(dialog.lineEdit()->hasAcceptableInput());
        if (dialog.exec() != QDialog::Accepted)
            return;
        name = dialog.text();
    }
    // An index that was invalid from the start means the current folder and goes on. One that was
    // valid but whose persistent copy no longer is means that the folder's row vanished during the
    // dialog, and nothing is created.
    if (!mModel || (parentRow.isValid() && !parent.isValid()))
        return;
    mModel->createFolder(mProxy->mapToSource(parent), pathFromText(parentText), pathFromText(name));
}

void FileBrowserTreeView::requestDirectorySize()
{
    if (!mModel)
        return;
    for (const QModelIndex& row : selectedRows()) {
        const QModelIndex source = mProxy->mapToSource(row);
        if (!hasFolderBit(source))
            continue;
        // Sent through the model's own signal, with the row's size cell as a persistent index, so
        // that the cell can still be found if rows move before the answer comes.
        emit mModel->directorySizeRequested(
            fullPathOf(source).toStdString(),
            QPersistentModelIndex(source.sibling(source.row(), FileBrowserModel::SizeColumn)));
    }
}

void FileBrowserTreeView::renameCurrent()
{
    const QModelIndex current = currentIndex();
    // The current cell may be in any column, but the name is edited in the Path column.
    if (current.isValid())
        edit(current.sibling(current.row(), FileBrowserModel::PathColumn));
}

void FileBrowserTreeView::deleteSelected()
{
    QModelIndexList rows = selectedRows();
    if (rows.isEmpty() || !mModel)
        return;
    // Counted before the list is reduced, so the question names the number of rows selected,
    // including those inside a selected folder.
    const int count = rows.size();
    bool confirmed = false;
    {
        const DarkenGuard darken;
        MessageDialog dialog(tr("Delete Items"), confirmationText(count, tr("item"), tr("deleted")), this);
        dialog.setAlert(pluralize(count, tr("Delete Item")), pluralize(count, tr("Keep Item")));
        confirmed = dialog.exec() == QDialog::Accepted;
    }
    if (!confirmed) {
        emit statusMessage(StatusMessage(tr("No items removed.")));
        return;
    }
    // What lies inside a selected folder goes with it and must not be removed a second time.
    reduceSelection(rows, false);
    std::sort(rows.begin(), rows.end(), &FileBrowserTreeView::deeperFirst);
    // Each removal can shift the remaining rows, so they are held as persistent indexes, and one
    // that has vanished by its turn is skipped.
    QList<QPersistentModelIndex> entries;
    for (const QModelIndex& row : rows)
        entries.append(QPersistentModelIndex(row));
    for (const QPersistentModelIndex& entry : entries) {
        if (!entry.isValid())
            continue;
        // Read before the removal, after which the row may no longer be there to name in the
        // warning.
        const QString path = fullPathOf(entry);
        if (!mModel->removePath(mProxy->mapToSource(entry))) {
            emit statusWarning(StatusMessage(QStringLiteral("%1: Cannot delete item.").arg(path)));
            // The first failure ends the run: entries already removed stay removed, the rest are
            // not tried.
            return;
        }
    }
}

void FileBrowserTreeView::toggleHiddenFiles()
{
    if (!mModel)
        return;
    QStringList expanded;
    // Saved before the reload and applied after it, as in a refresh, though here the expanded
    // folders alone are kept and not the selection.
    saveExpandState(expanded);
    mModel->setShowHidden(!mModel->showHidden());
    mModel->clearCache();
    mModel->refresh();
    restoreExpandState(expanded);
}

void FileBrowserTreeView::requestSharedLink()
{
    const QModelIndexList rows = selectedRows();
    if (rows.isEmpty())
        return;
    QList<FilesData> items;
    for (const QModelIndex& row : rows) {
        FilesData item;
        item.path = pathFromText(fullPathOf(row));
        // Nothing is transferred, so the target is the entry itself. Size and time are not filled
        // in and keep their defaults.
        item.targetPath = item.path;
        item.flags = entryTypeOf(row);
        items.append(item);
    }
    emit sharedLinkRequested(items);
}

void FileBrowserTreeView::reportPathInfo(const fs::path& path, const QString& what)
{
    // Both values go into one arg call, which fills the places in a single pass; a "%2" inside the
    // first text is then not taken for a place to fill.
    emit statusMessage(StatusMessage(QStringLiteral("%1: %2").arg(what, pathText(path))));
}

void FileBrowserTreeView::reportPathError(const fs::path& path, const QString& what, const QString& why)
{
    emit statusWarning(StatusMessage(QStringLiteral("%1 '%2': %3").arg(what, pathText(path), why)));
}
