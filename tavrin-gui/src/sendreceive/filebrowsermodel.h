#pragma once

#include "api.h"
#include "core/statusmessage.h"
#include "lsentry.h"
#include "transferstart/filetypebits.h"

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStandardItemModel>
#include <QString>
#include <QTimer>

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QMimeData;
class QStandardItem;
class TreeItem;

// The remote file tree of one location: the rows of the current folder at the top
// level, sub-folders listed when first expanded, a back and forward history, a
// 60-second cache of parsed listings, the server's roots and API version, and the
// browser's remote commands (create folder, rename, remove). Columns Path, Size, Time
// and Access; a row is one TreeItem, its Path cell, which keeps the other cells'
// values too (as roles, set before the row is inserted): a row costs one item rather
// than four, and is whole for sorting the moment it lands.
//
// GUI thread only. Every remote call goes over the location's shared connection (the
// asynchronous request, then its result) as a ServerExchange: the caller waits for it,
// the window does not freeze, a long one is announced with busyChanged and can be
// cancelled, and each waits at most kCallTimeLimit in total. An API error in a
// listing that lost the connection (broken) is reported as apiDisconnected; one that
// this side gave up (cancelled, timed out), which cut the connection, as
// exchangeGivenUp; one that left it open (a response past the value cap) as a
// warning. A long listing is added in batches of kRowBatch rows, one batch per turn of
// the event loop, so that the window keeps responding.
class FileBrowserModel final : public QStandardItemModel
{
    Q_OBJECT

public:
    enum Role {
        TypeRole = 257, // FileTypeBits, on every cell of a row
        FullPathRole = 258, // on an invalid index: the current folder
        RelativePathRole = 259, // the full path without its root, beginning with a separator
        NameRole = 260, // the path segment: full path at the top level, else the name
        // On the Path cell, the edit values of the row's other cells, which have no
        // items of their own.
        SizeValueRole = 261,
        TimeValueRole = 262,
        AccessValueRole = 263,
    };

    enum Column {
        PathColumn = 0,
        SizeColumn = 1,
        TimeColumn = 2,
        AccessColumn = 3,
        ColumnCount = 4,
    };

    enum ConnectionState : int {
        NoConnection = 0,
        Connecting = 1,
        ConnectionReady = 2,
    };

    // Monotonic microseconds: the time stamps of the listing cache.
    using Clock = std::function<std::int64_t()>;

    static constexpr std::int64_t kCacheLifetimeUs = 60000000; // inclusive
    static constexpr int kRowBatch = 2000;
    static constexpr std::chrono::seconds kCallTimeLimit{30};

    FileBrowserModel();
    ~FileBrowserModel() override;

    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    // The Size, Time and Access cells take their edit value (to the Path cell's value
    // role); the Path cell, and the cells of a row not built here, as any item.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // The drag text of the rows (FileDragText); null for an empty list.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    // Lists a row's folder when it still holds its placeholder.
    void fetchMore(const QModelIndex& parent) override;

    // For the connection registry.
    void clearItems();
    // Removes the rows below `parent` (an index of this model), in one removal; many
    // are freed on a helper thread.
    void clearChildren(const QModelIndex& parent);
    // Keeps `api` (an empty one too); true when it is open and the roots were listed,
    // and the state is then ConnectionReady.
    bool setApi(SharedApi api);
    SharedApi api() const { return mApi; }
    int state() const { return mState; }
    // Rebuilds the history down to `path` and shows it.
    void setNavigationPath(const boost::filesystem::path& path);
    // Rows of the current folder again, from the cache or the server; false at the
    // roots level and when the folder cannot be listed.
    bool refresh();
    // The order of the view's rows (its sort column and order): listings are put in it
    // on the helper thread, so that each batch of rows lands at the view's end. Rows
    // of a listing still being added in another order are listed again in this one.
    void setViewOrder(int column, Qt::SortOrder order);
    // The Path cell of `index`'s row (an index of this model); null when the row was
    // not built here (its Path cell is no TreeItem).
    const TreeItem* pathCell(const QModelIndex& index) const;
    // The role on the Path cell that holds the edit value of `column`'s cell.
    static int valueRole(int column);
    // Entries without access rights are shown; the rows go when the value changes.
    void setShowInaccessible(bool show);
    bool mShowInaccessible = false;

    // For the view and its commands.
    void navigateTo(const boost::filesystem::path& path);
    // Clears the forward history and the cache, then navigateTo.
    void jumpTo(const boost::filesystem::path& path);
    void back();
    void forward();
    // Empty at the roots level.
    boost::filesystem::path currentPath() const;
    std::size_t backHistorySize() const { return mBackStack.size(); }
    std::size_t forwardHistorySize() const { return mForwardStack.size(); }
    // Lists the row's folder (from the cache when fresh) and adds its rows below it.
    bool loadChildren(const QModelIndex& index);
    bool createFolder(const QModelIndex& parentIndex, const boost::filesystem::path& parentPath,
                      const boost::filesystem::path& name);
    bool renamePath(const QModelIndex& index, const boost::filesystem::path& newName);
    bool removePath(const QModelIndex& index);
    // The editor's commit in place of setData: renames on the server; the shown name
    // changes only when the server accepted.
    void renameFromEditor(const QModelIndex& index, const QVariant& value);
    void setShowHidden(bool show);
    bool showHidden() const { return mShowHidden; }
    void clearCache();

    unsigned int apiVersion() const { return mApiVersion; }
    const std::vector<boost::filesystem::path>& roots() const { return mRoots; }
    // The root `path` lies under; empty when under none.
    boost::filesystem::path rootOfPath(const boost::filesystem::path& path) const;
    // The current folder's listing is being fetched, or its rows are still being
    // added.
    bool isLoading() const { return mFetching > 0 || !mPending.empty(); }
    // What the view shows in place of the rows when the current folder could not be
    // listed while the connection stayed (the reason goes out as a warning); empty
    // otherwise.
    const QString& listingFailure() const { return mListingFailure; }
    void setClock(Clock clock);

public slots:
    void setConnectionState(int state);
    void onDirectorySize(const QPersistentModelIndex& index, qulonglong size);
    void onDirectorySizeError(const QPersistentModelIndex& index);

signals:
    void apiDisconnected(QString reason);
    // A listing or command was cancelled by the user (`byUser`) or ran past
    // kCallTimeLimit: `what` says which and why. Its connection was cut and is to be
    // made again.
    void exchangeGivenUp(QString what, bool byUser);
    void navigationChanged(boost::filesystem::path path);
    void navigationHistoryChanged();
    void pathInfo(boost::filesystem::path path, QString what = QString());
    void pathError(boost::filesystem::path path, QString what, QString why);
    void directorySizeRequested(std::string path, QPersistentModelIndex index);
    // A listing of the current folder has ended: every row it brings is in (none for
    // an empty folder or one that could not be listed).
    void rowsLoaded();
    // An exchange with the server has taken long (true), and has ended (false).
    void busyChanged(bool busy);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    using SharedEntries = std::shared_ptr<const LsEntries>;

    // Sizes of a listing's folders worked out since it was listed, by folder name.
    using FolderSizes = std::map<std::string, qulonglong>;

    struct CacheEntry final
    {
        std::int64_t stamp = 0;
        SharedEntries entries;
        FolderSizes folderSizes;
        ViewOrder order;
    };

    // The rest of a long listing, still to be added under `parent`.
    struct PendingRows final
    {
        bool topLevel = true;
        QPersistentModelIndex parent;
        SharedEntries entries;
        std::size_t next = 0;
    };

    // What a Size, Time or Access cell of `column` shows, from its row's Path cell.
    QVariant otherCellData(const TreeItem& cell, int column, int role) const;
    bool connected() const;
    // Runs `work` with the connection as a ServerExchange under kCallTimeLimit; throws
    // APIError without a connection.
    void exchange(const std::function<void(zv::tavrin::API&)>& work);
    // Starts one request: an API call ending in "Async", given the request id and the
    // response to fill.
    using AsyncCall = std::function<bool(zv::tavrin::API&, std::uint64_t* requestId, ApiResponse* response)>;
    // A command on `path` (create, rename, remove) as one exchange; when it fails,
    // pathError tells `failure` and why, and the result is false.
    bool runPathCommand(const boost::filesystem::path& path, const QString& failure, const QString& cancelled,
                        const AsyncCall& send);
    // A listing's API error: a warning that tells `failure` and why while the
    // connection stays open, exchangeGivenUp when this side cut it (`cancelled` when
    // the user did), else apiDisconnected.
    void reportFailedCall(const QString& failure, const QString& cancelled, const zv::tavrin::APIError& error);
    // Tells the registry of a given-up command or listing.
    void reportGivenUp(const QString& failure, const QString& cancelled, const zv::tavrin::APIError& error);
    bool listRoots();
    // The entries of `folder` in `order`.
    bool listFolder(const boost::filesystem::path& folder, LsEntries& entries, ViewOrder order);
    bool resolveInputPath(const boost::filesystem::path& input, boost::filesystem::path& root,
                          boost::filesystem::path& relative);
    // The root `text` begins with, or null.
    const boost::filesystem::path* rootOf(const std::string& text) const;
    QString relativePath(const QString& fullPath) const;

    // Null when the cache holds no listing of `key` or an older one than its lifetime.
    const CacheEntry* freshCacheEntry(const boost::filesystem::path& key) const;
    SharedEntries freshListing(const boost::filesystem::path& key) const;
    // The cache key of the listing that holds the rows below `parentIndex`.
    boost::filesystem::path listingKey(const QModelIndex& parentIndex) const;
    // Keeps (or with no size forgets) a folder size with the listing its row came from.
    void rememberFolderSize(const QModelIndex& sizeCell, const QVariant& size);
    void storeInCache(const boost::filesystem::path& key, SharedEntries entries, ViewOrder order);
    void dropFromCache(const boost::filesystem::path& path);

    bool isShown(const LsEntry& entry) const;
    // The entry type of a row (FileTypeBits): from mTopLevelTypes at the top level.
    std::uint16_t rowType(const QModelIndex& index) const;
    // Keeps mTopLevelTypes in step with the top-level rows however they change.
    void trackTopLevelTypes();
    // The types of top-level rows `first` to `last` as their items hold them.
    std::vector<std::uint16_t> readTopLevelTypes(int first, int last) const;
    // The row's children have not been listed yet.
    bool hasPlaceholder(const QModelIndex& parent) const;
    // The first batch at once, the rest queued.
    void addEntries(const QModelIndex& parentIndex, SharedEntries entries);
    // The rows of the current folder's listing; rowsLoaded at once when they are all
    // in.
    void showEntries(SharedEntries entries);
    void appendRows(const QModelIndex& parentIndex, const LsEntry* begin, const LsEntry* end);
    void addPendingRows();
    // The entries of the listings whose rows are still being added.
    std::size_t pendingEntries() const;
    void dropPendingRows(const QModelIndex& parentIndex);
    void warn(const QString& text);
    // Says how many entries of a listing parseLsResult left out; `folderText` is
    // empty for the roots.
    void reportLeftOut(std::size_t count, const QString& folderText);

    SharedApi mApi;
    unsigned int mApiVersion = 0;
    std::vector<boost::filesystem::path> mRoots;
    std::vector<boost::filesystem::path> mBackStack{boost::filesystem::path("/")};
    std::vector<boost::filesystem::path> mForwardStack;
    std::map<boost::filesystem::path, CacheEntry> mCache;
    int mState = NoConnection;
    QIcon mFolderIcon;
    QIcon mFileIcon;
    QIcon mSymlinkIcon;
    bool mShowFiles = true;
    bool mShowLinks = true;
    bool mShowHidden = false;
    bool mFilesEnabled = true;
    Clock mClock;
    std::deque<PendingRows> mPending;
    // The entry types of the top-level rows, in row order. The view asks for the flags
    // of every row at each of its layouts: read from here, a layout of a folder of a
    // million rows touches no item, which would cost it most of its time.
    std::vector<std::uint16_t> mTopLevelTypes;
    // Counts the clearings of the rows, so that a listing that waited for the server
    // meanwhile adds none.
    std::uint64_t mTopLevelGeneration = 0;
    QTimer mBatchTimer;
    QString mListingFailure;
    ViewOrder mViewOrder;
    // The last exchange failed because this side gave it up (cancelled, timed out),
    // and whether the user cancelled it.
    bool mExchangeGivenUp = false;
    bool mExchangeCancelled = false;
    // Listings of the current folder that wait for the server.
    int mFetching = 0;
};
