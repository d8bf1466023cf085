/*
 * Holds a location's remote folders as a tree of rows and runs the browser's commands on the
 * server. Navigation changes mBackStack and calls refresh, which clears the rows and takes the
 * folder's listing from mCache or, through listFolder, from the server; expanding a folder goes
 * through fetchMore and loadChildren. Both ways end in addEntries, which makes the first batch of
 * rows at once and leaves the rest to a timer. Server calls go through exchange, which records how
 * a failed one ended. Rows can change while a call waits, so callers hold persistent indexes or
 * compare mTopLevelGeneration afterwards.
 */
#include "filebrowsermodel.h"

#include "core/globaltexts.h"
#include "core/servertext.h"
#include "core/statusrelay.h"
#include "filedragtext.h"
#include "serverexchange.h"
#include "takenrows.h"
#include "timer.h"
#include "transferstart/remotepath.h"
#include "treeitem.h"

#include <QCoreApplication>
#include <QMimeData>
#include <QSignalBlocker>
#include <QStringList>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>

namespace fs = boost::filesystem;

namespace {

using zv::tavrin::API;
using zv::tavrin::APIError;

QString errorText(const APIError& error)
{
    // An exception whose text is null or empty still gives the user something to read.
    const char* text = error.what();
    return text && *text ? serverText(text) : QStringLiteral("Unknown exception");
}

// A cell without a type reads as 0, in which no type bit is set; hasPlaceholder relies on that.
std::uint16_t typeOf(const QModelIndex& index)
{
    return static_cast<std::uint16_t>(index.data(FileBrowserModel::TypeRole).toUInt());
}

bool isFolder(std::uint16_t type)
{
    return (type & FileTypeBits::Folder) != 0;
}

// The name of a listed entry, as the model shows it below the top level. Read in
// place from an absolute path's last element, since it is asked for every entry of a
// listing; any other form (a closing separator, a network name) takes the long way.
QString nameOf(const fs::path& path)
{
    const std::string& text = path.native();
    const std::size_t slash = text.find_last_of('/');
    // "/srv/a.txt" is plain: its last slash is at 4 and the name starts at 5. "/srv/data/" is not,
    // as nothing follows the slash, nor is "//host/share". The size is tested first so that both
    // characters can be read, and the leading slash guarantees that one was found.
    const bool plain = text.size() > 1 && text[0] == '/' && text[1] != '/' && slash + 1 < text.size();
    if (!plain)
        return pathText(path.filename());
    return QString::fromUtf8(text.data() + slash + 1, static_cast<int>(text.size() - slash - 1));
}

// The entry's name begins with a dot; read in place, since it is asked for every
// entry of a listing.
bool isHiddenName(const fs::path& path)
{
    const std::string& text = path.native();
    const std::size_t slash = text.find_last_of('/');
    // Without a slash the whole text is the name. A path that ends in a separator leaves no name
    // to test and counts as not hidden.
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < text.size() && text[start] == '.';
}

// The one item of a row: its Path cell, which holds the values of the row's other
// cells as well (FileBrowserModel::data serves them from it).
TreeItem* makeRow(const LsEntry& entry, bool topLevel)
{
    // Belongs to the caller until it is inserted under a parent item.
    auto* cell = new TreeItem;
    const QString name = nameOf(entry.path);
    const QString fullPath = topLevel ? pathText(entry.path) : QString();
    // A root at the top level shows its whole path, for instance "/srv/data", while an ordinary
    // folder there, "/srv/data/docs", shows "docs" and keeps the whole path in NameRole. Rows
    // further down hold the bare name in both roles. renamePath has to follow the same rule.
    const bool topRoot = topLevel && (entry.type & FileTypeBits::Root) != 0;
    cell->setData(topRoot ? fullPath : name, Qt::EditRole);
    cell->setData(topLevel ? fullPath : name, FileBrowserModel::NameRole);
    cell->setData(static_cast<int>(entry.type), FileBrowserModel::TypeRole);
    // A folder gets no size here: its Size cell stays without a value until appendRows or
    // onDirectorySize supplies one.
    if ((entry.type & FileTypeBits::File) != 0)
        cell->setData(static_cast<qulonglong>(entry.size), FileBrowserModel::SizeValueRole);
    cell->setData(static_cast<qulonglong>(entry.mtime), FileBrowserModel::TimeValueRole);
    cell->setData(entry.access, FileBrowserModel::AccessValueRole);
    // A folder can be expanded until its children have been listed.
    if (isFolder(entry.type))
        cell->appendRow(new TreeItem);
    return cell;
}

// Lets go of `value` on a helper thread: the last reference to a long listing frees a
// path per entry, a quarter of a second for a million on a busy machine. Only this
// task holds it from here on.
template <typename Value>
void releaseInBackground(Value&& value)
{
    // The shared pointer makes the task copyable, which a std::function requires, even where Value
    // itself is not.
    auto held = std::make_shared<std::decay_t<Value>>(std::forward<Value>(value));
    QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
}

} // namespace

FileBrowserModel::FileBrowserModel()
    : QStandardItemModel(0, ColumnCount)
    , mFolderIcon(QStringLiteral(":/zv/svg/generic-folder"))
    , mFileIcon(QStringLiteral(":/zv/svg/generic-file"))
    , mSymlinkIcon(QStringLiteral(":/zv/svg/generic-symlink"))
    , mClock(&zv::nowMicrosecondsExact)
{
    // Items that Qt creates by itself, without a caller's item, are then TreeItems too.
    setItemPrototype(new TreeItem);
    mBatchTimer.setSingleShot(true);
    // With an interval of 0 the timer fires once the waiting events have been handled, so painting
    // and input get their turn between two batches of a long listing.
    mBatchTimer.setInterval(0);
    connect(&mBatchTimer, &QTimer::timeout, this, &FileBrowserModel::addPendingRows);
    trackTopLevelTypes();
    relayStatus(this);
}

FileBrowserModel::~FileBrowserModel() = default;

// The clock both stamps cache entries and ages them, in microseconds. Entries already cached keep
// the stamps of the former clock.
void FileBrowserModel::setClock(Clock clock)
{
    mClock = std::move(clock);
}

// ---- Item data -------------------------------------------------------------------

const TreeItem* FileBrowserModel::pathCell(const QModelIndex& index) const
{
    // Null stands for an invalid index, one of another model, or a row without a TreeItem in its
    // Path column; data and setData then fall back on QStandardItemModel.
    if (!index.isValid() || index.model() != this)
        return nullptr;
    // The parent item of a cell's index; the rows hold TreeItems in the Path column
    // alone.
    const auto* parent = static_cast<const QStandardItem*>(index.internalPointer());
    // The type is checked before the cast below, since a plain item may have been added from
    // outside.
    const QStandardItem* cell = parent ? parent->child(index.row(), PathColumn) : nullptr;
    return cell && cell->type() == TreeItem::kType ? static_cast<const TreeItem*>(cell) : nullptr;
}

QVariant FileBrowserModel::otherCellData(const TreeItem& cell, int column, int role) const
{
    // The Size, Time and Access cells have no items: each reads its value from the Path cell under
    // the role that valueRole gives for its column. The type and the paths are those of the whole
    // row, and any other role is empty.
    switch (role) {
    case Qt::DisplayRole: return TreeItem::displayText(column, cell.data(valueRole(column)));
    case Qt::EditRole: return cell.data(valueRole(column));
    case TypeRole:
    case FullPathRole: return cell.data(role);
    case RelativePathRole: return relativePath(cell.data(FullPathRole).toString());
    default: return QVariant();
    }
}

bool FileBrowserModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // A row not built here (a plain item added from outside) keeps its own cells.
    auto* cell = index.column() == PathColumn ? nullptr : const_cast<TreeItem*>(pathCell(index));
    if (!cell)
        return QStandardItemModel::setData(index, value, role);
    // The shared item has one value per column, so a role such as a colour has nowhere to go for
    // these cells and is refused.
    if (role != Qt::EditRole && role != Qt::DisplayRole)
        return false;
    cell->setData(value, valueRole(index.column()));
    // Announced by hand: a change signalled by the item itself would concern the Path cell, and
    // the view would not redraw the cell that shows the value.
    emit dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
    return true;
}

QVariant FileBrowserModel::data(const QModelIndex& index, int role) const
{
    // The invalid index stands for the top level, whose full path is that of the folder shown.
    if (!index.isValid())
        return role == FullPathRole ? QVariant(pathText(currentPath())) : QVariant();
    if (index.column() != PathColumn) {
        // A row not built here (a plain item added from outside) keeps its own cells.
        if (const TreeItem* cell = pathCell(index))
            return otherCellData(*cell, index.column(), role);
    }
    if (role == RelativePathRole)
        return relativePath(index.data(FullPathRole).toString());
    if (role == Qt::DecorationRole) {
        if (index.column() != PathColumn)
            return QVariant();
        // The folder bit is tested first, so an entry with both the folder and the link bit gets
        // the folder icon.
        const std::uint16_t type = typeOf(index);
        if (type & FileTypeBits::Folder)
            return mFolderIcon;
        if (type & FileTypeBits::File)
            return mFileIcon;
        if (type & FileTypeBits::Link)
            return mSymlinkIcon;
        return QVariant();
    }
    return QStandardItemModel::data(index, role);
}

QVariant FileBrowserModel::headerData(int section, Qt::Orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case PathColumn: return tr("Path");
    case SizeColumn: return tr("Size");
    case TimeColumn: return tr("Time");
    case AccessColumn: return tr("Access");
    default: return QString();
    }
}

std::uint16_t FileBrowserModel::rowType(const QModelIndex& index) const
{
    // A top-level index has the invisible root item as its parent pointer. For such rows the type
    // comes straight from mTopLevelTypes, without a look at the item; a row that the list does not
    // reach yet, and a row further down, is read from its cell.
    const bool topLevel = index.internalPointer() == invisibleRootItem();
    if (topLevel && index.row() < static_cast<int>(mTopLevelTypes.size()))
        return mTopLevelTypes[static_cast<std::size_t>(index.row())];
    const TreeItem* cell = pathCell(index);
    return cell ? cell->fileType() : typeOf(index);
}

std::vector<std::uint16_t> FileBrowserModel::readTopLevelTypes(int first, int last) const
{
    std::vector<std::uint16_t> types;
    // An empty model asks for rows 0 to -1, which reserves nothing and returns an empty list.
    types.reserve(static_cast<std::size_t>(std::max(0, last - first + 1)));
    for (int row = first; row <= last; ++row) {
        const QModelIndex cell = index(row, PathColumn);
        const TreeItem* item = pathCell(cell);
        types.push_back(item ? item->fileType() : typeOf(cell));
    }
    return types;
}

void FileBrowserModel::trackTopLevelTypes()
{
    // Connected before any proxy or view hears of the rows: they read the types
    // already in step.
    connect(this, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        if (parent.isValid())
            return;
        const std::vector<std::uint16_t> types = readTopLevelTypes(first, last);
        // Inserting at the same position keeps the element number equal to the row number, which
        // rowType depends on.
        mTopLevelTypes.insert(mTopLevelTypes.begin() + first, types.begin(), types.end());
    });
    connect(this, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex& parent, int first, int last) {
        if (!parent.isValid())
            mTopLevelTypes.erase(mTopLevelTypes.begin() + first, mTopLevelTypes.begin() + last + 1);
    });
    const auto reread = [this] { mTopLevelTypes = readTopLevelTypes(0, rowCount() - 1); };
    connect(this, &QAbstractItemModel::dataChanged, this,
            [this, reread](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                if (topLeft.parent().isValid())
                    return;
                // A change that reaches past the known rows cannot be copied into place, as it
                // would write beyond the end of the list, so all types are read again.
                if (bottomRight.row() >= static_cast<int>(mTopLevelTypes.size())) {
                    reread();
                    return;
                }
                const std::vector<std::uint16_t> types = readTopLevelTypes(topLeft.row(), bottomRight.row());
                std::copy(types.begin(), types.end(), mTopLevelTypes.begin() + topLeft.row());
            });
    // These signals give no simple range to patch. After the reset in clearItems the rows are
    // already gone, and rereading leaves the list empty.
    connect(this, &QAbstractItemModel::modelReset, this, reread);
    connect(this, &QAbstractItemModel::layoutChanged, this, reread);
    connect(this, &QAbstractItemModel::rowsMoved, this, reread);
}

Qt::ItemFlags FileBrowserModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return QStandardItemModel::flags(index);
    // The view asks for every row's flags at each layout.
    const std::uint16_t type = rowType(index);
    // With files disabled, a file's cells can be neither selected nor used, in whichever column.
    if (!mFilesEnabled && (type & FileTypeBits::File))
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == PathColumn)
        flags |= Qt::ItemIsEditable;
    // Spares the view from asking such a row for children.
    if (!isFolder(type))
        flags |= Qt::ItemNeverHasChildren;
    return flags;
}

QString FileBrowserModel::relativePath(const QString& fullPath) const
{
    // With the root "/srv/data", "/srv/data/a/b" gives "/a/b" and the root itself an empty text.
    // With the root "/", "/etc" is cut at 0 and stays "/etc". A path under no root comes back
    // whole.
    const fs::path* root = rootOf(fullPath.toStdString());
    if (!root)
        return fullPath;
    // What is left begins with its separator: a root that ends in one keeps it.
    const QString rootText = pathText(*root);
    return fullPath.mid(rootText.endsWith(QLatin1Char('/')) ? rootText.size() - 1 : rootText.size());
}

QMimeData* FileBrowserModel::mimeData(const QModelIndexList& indexes) const
{
    // Qt starts no drag when there is no mime data.
    if (indexes.isEmpty())
        return nullptr;
    FileDragText drag;
    for (const QModelIndex& index : indexes) {
        FileDragText::Line line;
        line.fullPath = index.data(FullPathRole).toString();
        line.relativePath = index.data(RelativePathRole).toString();
        line.type = typeOf(index);
        // The values are read from the sibling cells, so an index in any column describes its
        // whole row. A folder whose size has not been worked out gives 0.
        line.size = index.sibling(index.row(), SizeColumn).data(Qt::EditRole).toULongLong();
        line.mtime = index.sibling(index.row(), TimeColumn).data(Qt::EditRole).toULongLong();
        line.access = static_cast<std::int16_t>(index.sibling(index.row(), AccessColumn).data(Qt::EditRole).toInt());
        drag.lines.append(line);
    }
    auto* mime = new QMimeData;
    mime->setText(drag.toText());
    return mime;
}

// The Path column, and any unknown one, maps to the edit role, where the name is kept.
int FileBrowserModel::valueRole(int column)
{
    switch (column) {
    case SizeColumn: return SizeValueRole;
    case TimeColumn: return TimeValueRole;
    case AccessColumn: return AccessValueRole;
    default: return Qt::EditRole;
    }
}

void FileBrowserModel::setViewOrder(int column, Qt::SortOrder order)
{
    ViewOrder viewOrder;
    switch (column) {
    case SizeColumn: viewOrder.key = ViewOrder::Key::Size; break;
    case TimeColumn: viewOrder.key = ViewOrder::Key::Time; break;
    case AccessColumn: viewOrder.key = ViewOrder::Key::Access; break;
    default: viewOrder.key = ViewOrder::Key::Name; break;
    }
    viewOrder.descending = order == Qt::DescendingOrder;
    // The same order again must not cost a new listing.
    if (viewOrder == mViewOrder)
        return;
    mViewOrder = viewOrder;
    // The proxy sorts the rows shown once; the rest of a listing in the old order would
    // land inside them batch by batch. Not from inside the proxy's sort: once it ends.
    const bool topLevelPending =
        std::any_of(mPending.begin(), mPending.end(), [](const PendingRows& job) { return job.topLevel; });
    // A folder with rows still pending has more than kRowBatch entries, so refresh passes over its
    // cached listing in the old order (see freshCacheEntry) and asks the server for it in the new
    // one.
    if (topLevelPending)
        QTimer::singleShot(0, this, [this] { refresh(); });
}

// ---- Connection ------------------------------------------------------------------

bool FileBrowserModel::connected() const
{
    return mApi && mApi->connected();
}

void FileBrowserModel::clearItems()
{
    // Tells a refresh still waiting for the server that its rows are no longer wanted.
    ++mTopLevelGeneration;
    if (pendingEntries() > static_cast<std::size_t>(kRowBatch)) {
        // The listings alone: the jobs' persistent indexes belong to this thread.
        std::vector<SharedEntries> listings;
        for (PendingRows& job : mPending)
            listings.push_back(std::move(job.entries));
        releaseInBackground(std::move(listings));
    }
    mPending.clear();
    // If it fired now, addPendingRows would find no jobs and emit rowsLoaded for a listing that
    // was dropped.
    mBatchTimer.stop();
    if (rowCount() <= kRowBatch) {
        removeRows(0, rowCount());
        return;
    }
    // A big folder left: one reset, in which the proxy and the view drop their rows at
    // once where a removal makes each of them work through every row, and the rows
    // freed on a helper thread.
    beginResetModel();
    // Declared outside the inner block so that the taken rows outlive the reset and are let go of
    // after the proxy and the view have dropped theirs.
    std::optional<TakenRows> taken;
    {
        // Between the start and the end of a reset no signal about single rows may reach the proxy
        // or the view.
        const QSignalBlocker silence(this);
        taken.emplace(*invisibleRootItem());
    }
    endResetModel();
    taken->freeInBackground();
}

void FileBrowserModel::clearChildren(const QModelIndex& parent)
{
    // The invalid index means the top level, which needs the generation count and the timer
    // handled as well.
    if (!parent.isValid()) {
        clearItems();
        return;
    }
    const QModelIndex row = parent.sibling(parent.row(), PathColumn);
    // Must come before the rows go: a batch left pending would later be added to the emptied
    // folder.
    dropPendingRows(row);
    QStandardItem* item = itemFromIndex(row);
    if (!item)
        return;
    if (item->rowCount() <= kRowBatch) {
        item->removeRows(0, item->rowCount());
        return;
    }
    TakenRows taken(*item);
    taken.freeInBackground();
}

void FileBrowserModel::setConnectionState(int state)
{
    if (state == mState)
        return;
    // Any state but ready leaves no rows. The cache goes at every change, becoming ready included,
    // so listings from before the change are not shown again.
    if (state != ConnectionReady)
        clearItems();
    clearCache();
    mState = state;
}

bool FileBrowserModel::setApi(SharedApi api)
{
    mApi = std::move(api);
    // Forgets the former server's version. listRoots sets it again if the server tells; at 0
    // renamePath sends its paths as they are.
    mApiVersion = 0;
    // On success the rows are left as they were, and showing a folder is up to the caller. When
    // the roots cannot be listed, the location counts as not connected even if the API object is.
    if (connected() && listRoots()) {
        if (mState != ConnectionReady) {
            clearCache();
            mState = ConnectionReady;
        }
        return true;
    }
    if (mState != NoConnection) {
        clearItems();
        clearCache();
        mState = NoConnection;
    }
    return false;
}

void FileBrowserModel::setShowInaccessible(bool show)
{
    if (show == mShowInaccessible)
        return;
    // The rows are removed but not made again: the caller has to refresh. The cache can stay,
    // because listings keep inaccessible and hidden entries as well and isShown picks among them
    // as rows are made.
    clearItems();
    mShowInaccessible = show;
}

void FileBrowserModel::setShowHidden(bool show)
{
    if (show == mShowHidden)
        return;
    clearItems();
    mShowHidden = show;
}

void FileBrowserModel::warn(const QString& text)
{
    emit statusWarning(StatusMessage(text));
}

bool FileBrowserModel::listRoots()
{
    // Cleared before anything can fail, so that a failed listing leaves no roots of an earlier
    // server behind.
    mRoots.clear();
    if (!mApi)
        return false;
    ApiResponse info;
    ApiResponse response;
    bool infoRead = false;
    bool listed = false;
    LsEntries entries;
    std::size_t leftOut = 0;
    try {
        exchange([&](API& api) {
            // This answer is optional: without it the version stays 0 and the roots are still
            // listed.
            infoRead = api.getServerInfo(&info);
            std::uint64_t requestId = 0;
            // A request takes two steps: the first call sends it and yields an id, the second
            // fetches its result. When either fails, `response` holds that step's answer, and its
            // message is the one shown below.
            listed = api.lsRootsAsync(&requestId, &response) && api.getRequestResult(requestId, &response);
            if (listed)
                parseLsResult("lsRoots", entries, response, &leftOut);
        });
    } catch (const APIError& error) {
        reportFailedCall(tr("Unable to retrieve roots listing"), tr("Listing of the roots cancelled."), error);
        return false;
    }
    if (infoRead && info.result.isMapping())
        info.result.get("apiVersion", mApiVersion);
    if (!listed) {
        warn(tr("Unable to retrieve roots listing") +
             QStringLiteral(": %1").arg(serverText(response.message)));
        return false;
    }
    // An empty folder text stands for the roots.
    reportLeftOut(leftOut, QString());
    for (const LsEntry& entry : entries)
        mRoots.push_back(entry.path);
    return true;
}

bool FileBrowserModel::listFolder(const fs::path& folder, LsEntries& entries, ViewOrder order)
{
    if (!mApi)
        return false;
    bool listed = false;
    std::string failure;
    std::size_t leftOut = 0;
    try {
        exchange([&](API& api) {
            // The response lives and goes on the exchange's thread: the tree of a large
            // listing takes a while to free.
            ApiResponse response;
            std::uint64_t requestId = 0;
            // The server is given the path in its folder form.
            const std::string path = normalizeApiPath(folder, FileTypeBits::Folder).generic_string();
            listed = api.lsAsync(path, false, &requestId, &response) && api.getRequestResult(requestId, &response);
            if (listed) {
                parseLsResult("ls", entries, response, &leftOut);
                // Sorted here, within the exchange, so that rows added batch by batch already
                // follow the view's order.
                orderForView(entries, order);
            } else {
                // Copied out because `response` ends with this function object.
                failure = response.message;
            }
        });
    } catch (const APIError& error) {
        reportFailedCall(tr("Unable to retrieve file listing for") + QStringLiteral(" '%1'").arg(pathText(folder)),
                         tr("Listing of '%1' cancelled.").arg(pathText(folder)), error);
        return false;
    }
    if (!listed) {
        warn(tr("Unable to retrieve file listing for") +
             QStringLiteral(" '%1': %2").arg(pathText(folder), serverText(failure)));
    }
    // After a failed listing the count is 0 and nothing is said.
    reportLeftOut(leftOut, visibleName(pathText(folder)));
    return listed;
}

void FileBrowserModel::reportLeftOut(std::size_t count, const QString& folderText)
{
    // A listing that lost nothing gives no message; three entries lost from "/srv/data" read "Left
    // out of '/srv/data': 3 entries", with the reason after it.
    if (count == 0)
        return;
    const QString where = folderText.isEmpty() ? tr("the roots") : QStringLiteral("'%1'").arg(folderText);
    const QString entries = count == 1 ? tr("1 entry") : tr("%1 entries").arg(count);
    warn(tr("Left out of %1: %2 (a name over %3 bytes, or not the name of an entry in the folder).")
             .arg(where, entries, QString::number(kMaxListedNameBytes)));
}

// To be called right after exchange has thrown: it reads the flags which that call set, and the
// next exchange resets them.
void FileBrowserModel::reportFailedCall(const QString& failure, const QString& cancelled, const APIError& error)
{
    // A response past the value cap fails its call alone: it came whole, and the
    // connection is still in step. So does, for the user, one that this side gave up:
    // the connection it cut is made again. Any other failure lost the connection.
    if (connected()) {
        warn(QStringLiteral("%1: %2").arg(failure, errorText(error)));
    } else if (mExchangeGivenUp) {
        // Shown in the panel while the connection is made again.
        mListingFailure = mExchangeCancelled ? cancelled : QStringLiteral("%1: %2").arg(failure, errorText(error));
        reportGivenUp(failure, cancelled, error);
    } else {
        emit apiDisconnected(errorText(error));
    }
}

// The signal's second argument tells the two cases apart: true for a call the user cancelled,
// false for one that ran out of time, whose text then includes the error.
void FileBrowserModel::reportGivenUp(const QString& failure, const QString& cancelled, const APIError& error)
{
    // What the user cancelled is no failure.
    if (mExchangeCancelled)
        emit exchangeGivenUp(cancelled, true);
    else
        emit exchangeGivenUp(QStringLiteral("%1: %2").arg(failure, errorText(error)), false);
}

void FileBrowserModel::exchange(const std::function<void(API&)>& work)
{
    // Both flags describe the latest exchange alone, so a caller has to read them before it starts
    // another.
    mExchangeGivenUp = false;
    mExchangeCancelled = false;
    // This copy keeps the API object alive for the whole call, even if setApi replaces mApi while
    // it waits.
    const SharedApi api = mApi;
    // Thrown so that callers treat a missing connection like any failed call. Both flags are still
    // false here, so it is not taken for a call given up.
    if (!api || !api->connected())
        throw APIError("Not connected");
    const auto deadline = std::chrono::steady_clock::now() + kCallTimeLimit;
    try {
        ServerExchange::run(
            api,
            [&work, &api] {
                // One limit for all of `work`, which may make several calls: listRoots makes
                // three.
                const API::TimeLimit limit(*api, kCallTimeLimit);
                work(*api);
            },
            [this](bool busy) { emit busyChanged(busy); });
    } catch (const APIError& error) {
        // A cancelled call is recognised by two signs together: the connection has been cut, and
        // the exception carries the cancellation text.
        mExchangeCancelled = !api->connected() && error.what() == ServerExchange::cancelledText().toStdString();
        // A connection lost before the deadline was lost by itself. One that is down at or after
        // the deadline counts as given up by this side, as does a cancelled one.
        mExchangeGivenUp = mExchangeCancelled || (!api->connected() && std::chrono::steady_clock::now() >= deadline);
        throw;
    }
}

bool FileBrowserModel::runPathCommand(const fs::path& path, const QString& failure, const QString& cancelled,
                                      const AsyncCall& send)
{
    bool done = false;
    ApiResponse response;
    try {
        exchange([&](API& api) {
            std::uint64_t requestId = 0;
            // False from either step means that the server refused the command; `response` then
            // holds the message reported at the end.
            done = send(api, &requestId, &response) && api.getRequestResult(requestId, &response);
        });
    } catch (const APIError& error) {
        // A cancelled command is no error of the path, so pathError is left out. A command that
        // ran out of time is reported both ways: as the path's error and as an exchange given up.
        if (mExchangeCancelled) {
            reportGivenUp(failure, cancelled, error);
            return false;
        }
        emit pathError(path, failure, errorText(error));
        if (mExchangeGivenUp)
            reportGivenUp(failure, cancelled, error);
        return false;
    }
    if (!done)
        emit pathError(path, failure, serverText(response.message));
    return done;
}

// ---- Cache -----------------------------------------------------------------------

const FileBrowserModel::CacheEntry* FileBrowserModel::freshCacheEntry(const fs::path& key) const
{
    const auto it = mCache.find(key);
    // An entry past its lifetime stays in the map, unused, until a new listing replaces it or the
    // cache is cleared.
    if (it == mCache.end() || mClock() - it->second.stamp > kCacheLifetimeUs)
        return nullptr;
    // A long listing in another order than the view's would land batch by batch inside
    // the rows shown: it is listed again, in the view's order.
    const CacheEntry& cached = it->second;
    // A listing of up to kRowBatch entries is used in any order, because it lands in one
    // insertion. The pointer returned holds until the cache changes.
    if (cached.order != mViewOrder && cached.entries && cached.entries->size() > static_cast<std::size_t>(kRowBatch))
        return nullptr;
    return &cached;
}

FileBrowserModel::SharedEntries FileBrowserModel::freshListing(const fs::path& key) const
{
    const CacheEntry* cached = freshCacheEntry(key);
    // The shared pointer keeps the listing alive even if the cache drops it while its rows are
    // being added.
    return cached ? cached->entries : nullptr;
}

fs::path FileBrowserModel::listingKey(const QModelIndex& parentIndex) const
{
    // Has to give the same key under which refresh and loadChildren store a listing: the folder's
    // full path, or the current path for the top level.
    return parentIndex.isValid()
        ? pathFromText(parentIndex.sibling(parentIndex.row(), PathColumn).data(FullPathRole).toString())
        : currentPath();
}

void FileBrowserModel::rememberFolderSize(const QModelIndex& sizeCell, const QVariant& size)
{
    // Sizes are kept with the parent's listing, by name, so that rows made from it again show
    // them. Without a cached listing there is nothing to attach the size to.
    const auto it = mCache.find(listingKey(sizeCell.parent()));
    if (it == mCache.end())
        return;
    const std::string name =
        pathFromText(sizeCell.sibling(sizeCell.row(), PathColumn).data(FullPathRole).toString()).filename().string();
    // An invalid value takes back a size that no longer holds.
    if (size.isValid())
        it->second.folderSizes[name] = size.toULongLong();
    else
        it->second.folderSizes.erase(name);
}

void FileBrowserModel::storeInCache(const fs::path& key, SharedEntries entries, ViewOrder order)
{
    // Nothing is kept at the roots level.
    if (mBackStack.empty())
        return;
    // Replaces an earlier listing of the folder along with the sizes remembered for it.
    mCache[key] = CacheEntry{mClock(), std::move(entries), FolderSizes{}, order};
}

void FileBrowserModel::dropFromCache(const fs::path& path)
{
    // Two listings are out of date after a change to a path: its own, and that of the parent
    // folder, which names it.
    mCache.erase(path);
    mCache.erase(path.parent_path());
}

void FileBrowserModel::clearCache()
{
    std::size_t entries = 0;
    for (const auto& cached : mCache)
        entries += cached.second.entries ? cached.second.entries->size() : 0;
    // A small cache is freed right here; a large one is handed to a helper thread.
    if (entries > static_cast<std::size_t>(kRowBatch))
        releaseInBackground(std::move(mCache));
    // Also needed after the move, which leaves the map in an unspecified state.
    mCache.clear();
}

std::size_t FileBrowserModel::pendingEntries() const
{
    // Counts whole listings, including entries whose rows have been made, because the total
    // measures what freeing them would cost.
    std::size_t entries = 0;
    for (const PendingRows& job : mPending)
        entries += job.entries ? job.entries->size() : 0;
    return entries;
}

// ---- Rows ------------------------------------------------------------------------

bool FileBrowserModel::isShown(const LsEntry& entry) const
{
    // The order decides: an excluded entry is never shown, while a root or special entry is shown
    // whatever the settings, even if its name begins with a dot. The filters below apply to the
    // rest, and an access of 0 marks an inaccessible entry.
    if (entry.type & FileTypeBits::Excluded)
        return false;
    if (entry.type & (FileTypeBits::Root | FileTypeBits::Special))
        return true;
    if (!mShowFiles && (entry.type & FileTypeBits::File))
        return false;
    if (!mShowLinks && (entry.type & FileTypeBits::Link))
        return false;
    if (!mShowHidden && isHiddenName(entry.path))
        return false;
    return mShowInaccessible || entry.access != 0;
}

void FileBrowserModel::addEntries(const QModelIndex& parentIndex, SharedEntries entries)
{
    if (!entries || entries->empty())
        return;
    // The batch counts entries, not rows: isShown may turn down some of them, so a batch can add
    // fewer rows or none.
    const std::size_t first = std::min<std::size_t>(entries->size(), kRowBatch);
    appendRows(parentIndex, entries->data(), entries->data() + first);
    if (first == entries->size())
        return;
    // The job records whether it is for the top level, since its persistent index would be invalid
    // in that case too. `next` starts after the entries already handled.
    mPending.push_back(
        PendingRows{!parentIndex.isValid(), QPersistentModelIndex(parentIndex), std::move(entries), first});
    mBatchTimer.start();
}

// The end of a listing is announced once: here when nothing is pending, otherwise by
// addPendingRows after the last batch.
void FileBrowserModel::showEntries(SharedEntries entries)
{
    addEntries(QModelIndex(), std::move(entries));
    // A listing with no rows to add (an empty folder) changes no row: this is how the
    // view learns that it has ended.
    if (mPending.empty())
        emit rowsLoaded();
}

void FileBrowserModel::appendRows(const QModelIndex& parentIndex, const LsEntry* begin, const LsEntry* end)
{
    const bool topLevel = !parentIndex.isValid();
    // Rows from a cached listing show the folder sizes worked out while it was cached.
    const CacheEntry* cached = freshCacheEntry(listingKey(parentIndex));
    // Points into the cache, so it is used only before the insertion below, whose signals run code
    // elsewhere.
    const FolderSizes* sizes = cached && !cached->folderSizes.empty() ? &cached->folderSizes : nullptr;
    QList<QStandardItem*> rows;
    rows.reserve(static_cast<int>(end - begin));
    for (const LsEntry* entry = begin; entry != end; ++entry) {
        if (!isShown(*entry))
            continue;
        rows.append(makeRow(*entry, topLevel));
        // The size from the cache goes into the Path cell, from which the Size column is served.
        if (sizes && isFolder(entry->type)) {
            const auto size = sizes->find(entry->path.filename().string());
            if (size != sizes->end())
                rows.back()->setData(size->second, SizeValueRole);
        }
    }
    // With every entry filtered out the parent is left untouched.
    if (rows.isEmpty())
        return;

    QStandardItem* parent = topLevel ? invisibleRootItem() : itemFromIndex(parentIndex);
    // An item starts without columns for its children. The cells beside Path need the columns to
    // exist, although no items are put in them.
    if (parent->columnCount() < ColumnCount)
        parent->setColumnCount(ColumnCount);
    // One insertion for the whole batch, whole rows (a view or proxy would otherwise
    // handle every row on its own): the other cells have no items of their own.
    parent->insertRows(parent->rowCount(), rows);
}

void FileBrowserModel::addPendingRows()
{
    while (!mPending.empty()) {
        PendingRows& job = mPending.front();
        // Top-level jobs are told apart by their flag, because for them an invalid parent index is
        // normal.
        if (!job.topLevel && !job.parent.isValid()) {
            // Its folder's row has gone.
            mPending.pop_front();
            continue;
        }
        // Cut off at the end of the listing, so the last batch may be shorter.
        const std::size_t end = std::min(job.next + kRowBatch, job.entries->size());
        appendRows(job.topLevel ? QModelIndex() : QModelIndex(job.parent), job.entries->data() + job.next,
                   job.entries->data() + end);
        job.next = end;
        if (end == job.entries->size())
            mPending.pop_front();
        // One batch per timer shot; the loop goes round again only to skip jobs whose folder is
        // gone.
        break;
    }
    // Several listings may be pending at once, and rowsLoaded waits for the last of them.
    if (mPending.empty())
        emit rowsLoaded();
    else
        mBatchTimer.start();
}

void FileBrowserModel::dropPendingRows(const QModelIndex& parentIndex)
{
    const bool topLevel = !parentIndex.isValid();
    mPending.erase(std::remove_if(mPending.begin(), mPending.end(),
                                  [&](const PendingRows& job) {
                                      // Jobs for folders further down are not matched; they drop
                                      // out in addPendingRows once their own row has gone.
                                      return topLevel ? job.topLevel : !job.topLevel && job.parent == parentIndex;
                                  }),
                   mPending.end());
}

bool FileBrowserModel::refresh()
{
    clearItems();
    mListingFailure.clear();
    // Read after clearItems, which raises the count itself; read before it, the comparison below
    // would fail every time.
    const std::uint64_t generation = mTopLevelGeneration;
    // A copy: the user may navigate on while the server is asked, and the listing must be stored
    // under the folder it was requested for.
    const fs::path current = currentPath();
    // A cached listing is shown even without a connection.
    if (SharedEntries cached = freshListing(current)) {
        showEntries(std::move(cached));
        return true;
    }
    if (!connected())
        return false;

    // The roots level is built from mRoots without asking the server. It returns false although
    // its rows are shown, and setNavigationPath then takes its route through navigateTo.
    if (current.empty()) {
        auto roots = std::make_shared<LsEntries>();
        for (const fs::path& root : mRoots) {
            LsEntry entry;
            entry.path = root;
            entry.type = FileTypeBits::Root;
            roots->push_back(std::move(entry));
        }
        showEntries(std::move(roots));
        return false;
    }
    auto entries = std::make_shared<LsEntries>();
    // Copied because the view's order may change during the wait: the cache has to record the
    // order in which the entries were really sorted.
    const ViewOrder order = mViewOrder;
    ++mFetching;
    const bool listed = listFolder(current, *entries, order);
    --mFetching;
    // Stored before the generation check: a listing that came too late for its rows can still
    // serve the next visit.
    if (listed)
        storeInCache(current, entries, order);
    // The rows were cleared (or refreshed) while this listing waited for the server.
    if (generation != mTopLevelGeneration)
        return listed;
    // When the connection was given up, reportFailedCall has already set a more exact text.
    if (!listed && connected())
        mListingFailure = tr("Cannot list this folder");
    // After a failure the entries are empty, and this still emits rowsLoaded, so the view does not
    // go on waiting.
    showEntries(std::move(entries));
    return listed;
}

bool FileBrowserModel::hasPlaceholder(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return false;
    // Children hang on the Path cell alone, so the parent is first brought to that column. The
    // empty item from makeRow has no type and reads as 0.
    const QModelIndex first = index(0, PathColumn, parent.sibling(parent.row(), PathColumn));
    return first.isValid() && first.data(TypeRole).toInt() == 0;
}

void FileBrowserModel::fetchMore(const QModelIndex& parent)
{
    if (!hasPlaceholder(parent))
        return;
    const QModelIndex row = parent.sibling(parent.row(), PathColumn);
    // Removed before the server is asked, so a second fetchMore during the wait finds no
    // placeholder and starts no second listing.
    removeRow(0, row);
    loadChildren(row);
}

bool FileBrowserModel::loadChildren(const QModelIndex& index)
{
    if (!index.isValid())
        return false;
    const QModelIndex row = index.sibling(index.row(), PathColumn);
    // The persistent index follows the row while the server is asked, and turns invalid if the row
    // is removed.
    const QPersistentModelIndex keep(row);
    // The path is read before the wait, while the row surely exists.
    const fs::path folder = pathFromText(row.data(FullPathRole).toString());
    SharedEntries entries = freshListing(folder);
    if (!entries) {
        auto listed = std::make_shared<LsEntries>();
        const ViewOrder order = mViewOrder;
        if (!listFolder(folder, *listed, order))
            return false;
        storeInCache(folder, listed, order);
        entries = std::move(listed);
    }
    // The listing may have found the connection broken, and the rows gone with it.
    if (!keep.isValid())
        return false;
    // Rows still pending from an earlier listing of this folder would otherwise be added beside
    // the new ones. Rows already present stay, so a caller who reloads has to clear them first.
    dropPendingRows(keep);
    addEntries(keep, std::move(entries));
    return true;
}

// ---- Navigation ------------------------------------------------------------------

fs::path FileBrowserModel::currentPath() const
{
    // An empty path means the roots level.
    return mBackStack.empty() ? fs::path() : mBackStack.back();
}

const fs::path* FileBrowserModel::rootOf(const std::string& text) const
{
    for (const fs::path& root : mRoots) {
        const std::string rootText = root.string();
        // The text is cut to the root's length and compared as a path. The result points into
        // mRoots and holds until the roots are listed again.
        if (rootText.empty() || text.size() < rootText.size() || fs::path(text.substr(0, rootText.size())) != root)
            continue;
        // A root matches whole names only: "/srv/data" is no root of "/srv/database".
        if (text.size() == rootText.size() || rootText.back() == '/' || text[rootText.size()] == '/')
            return &root;
    }
    return nullptr;
}

fs::path FileBrowserModel::rootOfPath(const fs::path& path) const
{
    const fs::path* root = rootOf(path.string());
    // A copy, which stays valid when the roots are listed again.
    return root ? *root : fs::path();
}

bool FileBrowserModel::resolveInputPath(const fs::path& input, fs::path& root, fs::path& relative)
{
    // There are three cases. With the root "/srv/data" and the folder "/srv/data/docs" shown,
    // "/srv/data/new" leads to "new" below the root because it names the root itself; "new" leads
    // to "docs/new", being relative to the folder shown; and "/new" leads to "new", since a
    // leading slash outside any root counts from the current root.
    const std::string text = input.string();
    if (const fs::path* found = rootOf(text)) {
        root = *found;
        relative = fs::path(text.substr(found->string().size()));
    } else {
        const std::string current = currentPath().string();
        if (const fs::path* currentRoot = rootOf(current)) {
            root = *currentRoot;
            const fs::path below(current.substr(currentRoot->string().size()));
            const bool relativeInput = !text.empty() && text.front() != '/';
            relative = relativeInput ? below / input : input;
        } else {
            root = currentPath();
            relative = input;
        }
    }
    const QString shown = pathText(input);
    // A part that brings a root name of its own could not be joined below the chosen root.
    if (relative.has_root_name()) {
        warn(tr("%1: Input path cannot contain a root path (e.g. drive letter).").arg(shown));
        return false;
    }
    if (root.empty()) {
        warn(tr("%1: Cannot navigate to path. Choose a root folder first.").arg(shown));
        return false;
    }
    std::string rest = relative.string();
    // Leading slashes go, so that the rest can be joined to the root as a relative path. A rest of
    // nothing but slashes is erased completely, and the empty result means the root itself.
    rest.erase(0, rest.find_first_not_of('/'));
    relative = normalizeLexically(fs::path(rest));
    return true;
}

void FileBrowserModel::navigateTo(const fs::path& path)
{
    fs::path target;
    // An empty path asks for the roots level and needs no resolving.
    if (!path.empty()) {
        fs::path root;
        fs::path relative;
        if (!resolveInputPath(path, root, relative))
            return;
        target = relative.empty() ? root : root / relative;
    }
    // With a single root there is nothing to choose from, so its content is shown instead of the
    // roots level.
    if (target.empty() && mRoots.size() == 1)
        target = mRoots.front();
    // Going to the folder already shown neither lists it again nor adds to the history.
    if (!mBackStack.empty() && mBackStack.back() == target)
        return;
    const bool wasConnected = connected();
    // Pushed first because refresh lists whatever is on top of this stack.
    mBackStack.push_back(target);
    refresh();
    // A listing that cost the connection (cancelled, timed out) does not become where
    // the location is: the connection made again shows the folder shown before.
    if (wasConnected && !connected()) {
        mBackStack.pop_back();
        return;
    }
    emit navigationChanged(target);
    emit navigationHistoryChanged();
}

void FileBrowserModel::jumpTo(const fs::path& path)
{
    // navigateTo leaves the forward stack as it is, so it is emptied here. Without the cache the
    // target is listed afresh.
    mForwardStack.clear();
    clearCache();
    navigateTo(path);
}

void FileBrowserModel::back()
{
    if (mBackStack.empty())
        return;
    // The folder left behind becomes the next step forward. Taking the last entry off the back
    // stack leads to the roots level. The step stands even when the listing fails, unlike in
    // navigateTo.
    mForwardStack.push_back(mBackStack.back());
    mBackStack.pop_back();
    refresh();
    emit navigationChanged(currentPath());
    emit navigationHistoryChanged();
}

void FileBrowserModel::forward()
{
    if (mForwardStack.empty())
        return;
    // The reverse of back: the two calls move the same entry between the stacks, so one undoes the
    // other.
    mBackStack.push_back(mForwardStack.back());
    mForwardStack.pop_back();
    refresh();
    emit navigationChanged(currentPath());
    emit navigationHistoryChanged();
}

void FileBrowserModel::setNavigationPath(const fs::path& path)
{
    // The history is built anew, one entry per level: with the root "/srv", "/srv/data/docs" gives
    // "/srv", "/srv/data" and "/srv/data/docs", so that going back climbs one folder at a time.
    mBackStack.clear();
    mForwardStack.clear();

    // The root the path lies under. Only a path under none (the stored default "/",
    // say) starts from the first root that shares its first component: every root of
    // a Unix server does.
    fs::path running;
    auto rest = path.begin();
    const fs::path* root = rootOf(path.string());
    for (auto it = mRoots.begin(); !root && it != mRoots.end(); ++it) {
        if (!it->empty() && !path.empty() && *it->begin() == *path.begin())
            root = &*it;
    }
    if (root) {
        // The root is one entry, however many elements it has. The loop below skips the elements
        // of the path that the root already covers: for "/srv" these are "/" and "srv".
        mBackStack.push_back(*root);
        running = *root;
        for (auto element = root->begin(); element != root->end() && rest != path.end() && *element == *rest; ++element)
            ++rest;
    }
    for (; rest != path.end(); ++rest) {
        if (*rest == ".")
            continue; // a trailing separator
        running /= *rest;
        mBackStack.push_back(running);
    }

    // Without history and with a single root, navigateTo goes straight to that root. In the other
    // cases the folder is tried first, and if it cannot be listed the location falls back to the
    // roots level.
    if (!mBackStack.empty() || mRoots.size() != 1) {
        if (refresh())
            emit navigationChanged(currentPath());
        else
            navigateTo(fs::path());
    } else {
        navigateTo(fs::path());
    }
    // Sent in every case, because both stacks were emptied above.
    emit navigationHistoryChanged();
}

// ---- Remote commands -------------------------------------------------------------

bool FileBrowserModel::createFolder(const QModelIndex& parentIndex, const fs::path& parentPath, const fs::path& name)
{
    if (!connected())
        return false;
    const fs::path newPath = parentPath / name;
    // The rows may change while the server is asked.
    const QPersistentModelIndex parent(parentIndex);
    // Noted before the wait: afterwards an invalid `parent` could mean either the top level or a
    // row that has gone.
    const bool topLevel = !parentIndex.isValid();
    const std::string target = newPath.generic_string();
    if (!runPathCommand(newPath, tr("Unable to create folder"),
                        tr("Creating folder '%1' cancelled.").arg(pathText(newPath)),
                        [&target](API& api, std::uint64_t* id, ApiResponse* response) {
                            return api.mkdirAsync(target, id, response);
                        }))
        return false;
    // The parent's listing in the cache no longer holds everything.
    mCache.erase(parentPath);
    // A folder not listed yet shows the new one when it is expanded.
    if ((topLevel || parent.isValid()) && !hasPlaceholder(parent)) {
        // The server is asked about the new folder itself, so that its row carries the type, time
        // and access the server gives it.
        LsEntries entries;
        try {
            exchange([&](API& api) {
                std::uint64_t requestId = 0;
                ApiResponse description;
                const std::string folder = normalizeApiPath(newPath, FileTypeBits::Folder).generic_string();
                if (api.lsAsync(folder, true, &requestId, &description) &&
                    api.getRequestResult(requestId, &description))
                    parseLsResult("ls", entries, description, nullptr, LsAnswer::Itself);
            });
        } catch (const APIError& error) {
            // The folder exists; the registry's liveness check notices a lost connection.
            if (mExchangeGivenUp)
                reportGivenUp(pathText(newPath), tr("Listing of '%1' cancelled.").arg(pathText(newPath)), error);
        }
        // Checked again because the second exchange waited as well. appendRows applies the
        // filters, so a new folder whose name begins with a dot gets no row while hidden entries
        // are off.
        if (topLevel || parent.isValid())
            appendRows(parent, entries.data(), entries.data() + entries.size());
    }
    // Sent even if the description failed: the folder was created all the same.
    emit pathInfo(newPath, tr("Folder created"));
    return true;
}

bool FileBrowserModel::renamePath(const QModelIndex& index, const fs::path& newName)
{
    if (!connected() || !index.isValid())
        return false;
    // Held as a persistent index because the row may move or vanish before the server answers.
    const QPersistentModelIndex row = index.sibling(index.row(), PathColumn);
    const std::uint16_t type = typeOf(row);
    const fs::path oldPath = pathFromText(row.data(FullPathRole).toString());
    // Only the last element of the new name counts, so the entry stays in its folder: "a/b"
    // renames it to "b".
    const fs::path newPath = oldPath.parent_path() / newName.filename();
    constexpr unsigned int kApiFormVersion = 26;
    // A server of a lower version, or one whose version could not be read and is 0, gets the paths
    // without normalizeApiPath.
    const bool apiForm = mApiVersion >= kApiFormVersion;
    const std::string from = (apiForm ? normalizeApiPath(oldPath, type) : oldPath).generic_string();
    const std::string to = (apiForm ? normalizeApiPath(newPath, type) : newPath).generic_string();
    if (!runPathCommand(newPath, tr("Unable to rename path"),
                        tr("Renaming '%1' cancelled.").arg(pathText(oldPath)),
                        [&from, &to](API& api, std::uint64_t* id, ApiResponse* response) {
                            return api.mvAsync(from, to, id, response);
                        }))
        return false;
    // The cached listings are wrong once the server has renamed the entry, whether or not its row
    // is still there.
    dropFromCache(oldPath);
    if (row.isValid()) {
        const bool topLevel = !row.parent().isValid();
        // Chooses the texts as makeRow does, so that a renamed row looks like one freshly listed.
        const bool topRoot = topLevel && (type & FileTypeBits::Root) != 0;
        QStandardItem* item = itemFromIndex(row);
        item->setData(topRoot ? pathText(newPath) : nameOf(newPath), Qt::EditRole);
        item->setData(topLevel ? pathText(newPath) : nameOf(newPath), NameRole);
    }
    emit pathInfo(newPath, tr("Path renamed"));
    return true;
}

void FileBrowserModel::renameFromEditor(const QModelIndex& index, const QVariant& value)
{
    if (!index.isValid() || index.column() != PathColumn)
        return;
    const QString text = value.toString();
    // An empty or unchanged name sends nothing. Otherwise the row keeps its old text until the
    // server has agreed, which is why the editor does not write through setData.
    if (!text.isEmpty() && text != index.data(Qt::EditRole).toString())
        renamePath(index, pathFromText(text));
}

bool FileBrowserModel::removePath(const QModelIndex& index)
{
    if (!connected() || !index.isValid())
        return false;
    const QPersistentModelIndex row = index.sibling(index.row(), PathColumn);
    const fs::path path = pathFromText(row.data(FullPathRole).toString());
    // Built before the wait, since the path's form depends on a type read from the row.
    const std::string target = normalizeApiPath(path, typeOf(row)).generic_string();
    if (!runPathCommand(path, tr("Unable to remove path"),
                        tr("Removing '%1' cancelled.").arg(pathText(path)),
                        [&target](API& api, std::uint64_t* id, ApiResponse* response) {
                            return api.rmAsync(target, id, response);
                        }))
        return false;
    // The row number is taken from the persistent index now, as rows above may have come or gone
    // meanwhile. If the row itself has gone, the cache still has to be brought up to date.
    if (row.isValid())
        removeRow(row.row(), row.parent());
    dropFromCache(path);
    emit pathInfo(path, tr("Path removed"));
    return true;
}

// ---- Folder sizes ----------------------------------------------------------------

void FileBrowserModel::onDirectorySize(const QPersistentModelIndex& index, qulonglong size)
{
    // A size can arrive long after it was asked for; by then the row may have been removed, which
    // leaves the index invalid.
    if (!index.isValid() || index.model() != this)
        return;
    setData(index, size, Qt::EditRole);
    // Kept with the cached listing too, so that the size survives when the rows are made again.
    rememberFolderSize(index, size);
}

void FileBrowserModel::onDirectorySizeError(const QPersistentModelIndex& index)
{
    if (!index.isValid() || index.model() != this)
        return;
    // The empty value clears an earlier size in the cell, and the call after it does the same in
    // the cache, so that an outdated number does not return with the next refresh.
    setData(index, QVariant(), Qt::EditRole);
    rememberFolderSize(index, QVariant());
    // The index is that of the Size cell; the name for the message comes from the Path cell of the
    // same row.
    const QString name = index.sibling(index.row(), PathColumn).data(Qt::DisplayRole).toString();
    warn(QStringLiteral("%1: %2").arg(name, tr("Directory size is unavailable.")));
}
