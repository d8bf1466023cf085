#pragma once

#include "core/statusmessage.h"
#include "kit/emptyviewhint.h"
#include "models.h"
#include "transferstart/filesdata.h"

#include <QElapsedTimer>
#include <QList>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QPoint>
#include <QTimer>
#include <QTreeView>

#include <boost/filesystem/path.hpp>

#include <array>
#include <functional>
#include <memory>

class FileBrowserItemDelegate;
class FileBrowserModel;
class FileBrowserProxyModel;
class QDrag;
class QMenu;
class QMimeData;
class QShortcut;

// The remote file browser of a location panel: shows the FileBrowserModel of the
// panel's location through a FileBrowserProxyModel, paints a short overlay text while
// there is nothing to show, keeps and restores which folders are open, refreshes
// folders a moment after it is asked to, lets the user drag the selected rows to the
// other panel, and takes drops of rows dragged from another browser of this client
// (or in its own MIME type) and of local files. A drop becomes a list of FilesData:
// rows arrive with pathsDropped, local files (always sent from the Local location)
// with localPathsDropped. The commands on the selection are slots reached through the
// view's shortcuts (while it has the focus) and its context menu.
//
// GUI thread only. The model's server calls are ServerExchanges: they keep the window
// painted, and a refresh that comes due meanwhile waits for its turn.
class FileBrowserTreeView final : public QTreeView
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileBrowserTreeView)

public:
    // The commands with a shortcut; Delete has two (Delete and Backspace).
    enum Command {
        RefreshCommand,
        NewFolderCommand,
        NewFolderInSelectionCommand,
        ForwardCommand,
        BackCommand,
        EnterFolderCommand,
        GoToFolderCommand,
        GoToHomeFolderCommand,
        GoToRootCommand,
        DirectorySizeCommand,
        RenameCommand,
        DeleteCommand,
        DeleteBackspaceCommand,
        ShowHiddenCommand,
        CommandCount
    };

    // What a refresh keeps and restores.
    struct ViewState final
    {
        QStringList selected; // display text of the selected rows' first cells
        QStringList expanded; // full paths of the expanded rows
        QString current; // display text of the current index
    };

    static constexpr int kRefreshDelayMs = 20;
    static constexpr int kAutoExpandDelayMs = 800;
    static constexpr int kAutoExpandSlop = 4;
    static constexpr int kDragLabelLimit = 20;
    static constexpr int kSectionSize = 160;
    // While a listing loads, the time between two layouts of the rows appended to it,
    // at least, in multiples of the last such layout's own time.
    static constexpr int kAppendLayoutSpacing = 8;
    // The rows the header measures to fit a column to its contents: those in sight.
    static constexpr int kResizeContentsPrecision = 0;

    explicit FileBrowserTreeView(QWidget* parent = nullptr);
    ~FileBrowserTreeView() override;

    FileBrowserModel* fileBrowserModel() const { return mModel; }
    FileBrowserProxyModel* proxyModel() const { return mProxy; }
    FileBrowserItemDelegate* dropDelegate() const { return mDelegate; }
    QShortcut* shortcut(Command command) const { return mShortcuts.at(static_cast<std::size_t>(command)); }
    Connection connectionState() const { return mConnection; }
    bool acceptsLocalUrls() const { return mAcceptLocalUrls; }
    bool homeFolderAvailable() const { return mHomeFolderAvailable; }
    bool sharedLinksAvailable() const { return mSharedLinksAvailable; }
    bool renameAndDeleteAvailable() const { return mRenameAndDeleteAvailable; }
    boost::filesystem::path dropPath() const { return mDropPath; }
    bool refreshPending() const { return mRefreshTimer.isActive(); }
    const QPixmap& dragPixmap() const { return mDragPixmap; }
    // The overlay text painted instead of the rows; empty while rows are painted.
    QString overlayText() const;
    // What a drag of the selected rows carries: the drag text, also under the
    // client's own MIME type. Null without a selection; the caller owns it.
    QMimeData* dragData() const;
    // The context menu as it would be shown now; null while not connected.
    std::unique_ptr<QMenu> buildContextMenu();

    // Replaces `list` by its entries that no other entry contains (with `foldersOnly`,
    // a non-folder entry stands for its parent); empty when that is the top level.
    static void reduceSelection(QModelIndexList& list, bool foldersOnly);
    // Deeper first, then the greater row, then the greater column.
    static bool deeperFirst(const QModelIndex& a, const QModelIndex& b);

    // Shows `model` (not owned); connections made for a model shown before are dropped.
    void setModel(FileBrowserModel* model);

    // Runs a drag of the selected rows: QDrag::exec. Tests put in one that delivers
    // the drag themselves, since the offscreen platform runs no drags.
    using DragRunner = std::function<void(QDrag& drag)>;
    void setDragRunner(DragRunner runner) { mDragRunner = std::move(runner); }
    // A press on the rows that may still become a drag.
    bool dragArmed() const { return mDragArmed; }

public slots:
    void saveExpandState(QStringList& fileBrowserState);
    void restoreExpandState(QStringList fileBrowserState);
    void expandRootItem();
    void setConnectionState(Connection state);
    void refresh();
    void refreshLater(const QModelIndexList& folders);
    void jumpTo(const boost::filesystem::path& path);
    void goBack();
    void goForward();
    void setLocalLocation(bool local);
    void setSharedLinksAvailable(bool available);
    void setRenameAndDeleteAvailable(bool available);

    // Commands.
    void refreshSelected();
    void newFolder();
    void newFolderInSelection();
    void enterCurrentFolder();
    void enterFolder(const QModelIndex& index);
    void goToFolder();
    void goToHomeFolder();
    void goToRoot();
    void requestDirectorySize();
    void renameCurrent();
    void deleteSelected();
    void toggleHiddenFiles();
    void requestSharedLink();
    void showContextMenu(const QPoint& pos);

signals:
    void navigationChanged(boost::filesystem::path path);
    void pathsDropped(QList<FilesData> paths, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void localPathsDropped(QList<FilesData> paths);
    void sharedLinkRequested(QList<FilesData> paths);
    void navigationReady(bool back, bool fwd);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    // The proxy is the view's one item model.
    using QTreeView::setModel;

    void createShortcuts();
    void updateShortcuts();
    void onNavigationHistoryChanged();
    void onSectionCountChanged(int oldCount, int newCount);
    void onExpanded(const QModelIndex& index);
    void onRefreshTimer();
    // Lays out the rows appended while a listing loads, and times it.
    void layOutAppendedRows();
    void refreshFolders(const QString& prefix);
    void onAutoExpandTimer();
    void updateAutoExpand(const QPoint& pos, const QModelIndex& index);
    void stopRefresh();
    ViewState saveViewState();
    void restoreViewState(const ViewState& state);
    void restoreExpandLevel(const QModelIndex& start, const QStringList& paths);
    void buildDragPixmap();
    void startDrag();
    // Clears what a drag over the view left behind.
    void endDragOver();
    // Marks the drop target (indexes of the proxy) and repaints when it changed.
    void markDropTarget(const QModelIndex& row, const QModelIndex& item);
    // Whether a drag that enters or drops came from one of the client's browsers.
    bool isOwnDragText(const QDropEvent* event) const;
    QList<FilesData> droppedRows(const QDropEvent* event);
    void dropLocalUrls(const QList<QUrl>& urls);
    void promptNewFolder(const QString& parentText, const QModelIndex& parentRow);
    QModelIndexList selectedRows() const;
    int plainFolderCount(const QModelIndexList& rows) const;
    void reportPathInfo(const boost::filesystem::path& path, const QString& what);
    void reportPathError(const boost::filesystem::path& path, const QString& what, const QString& why);

    Connection mConnection = Connection::NotConnected;
    FileBrowserModel* mModel = nullptr;
    FileBrowserProxyModel* mProxy = nullptr;
    FileBrowserItemDelegate* mDelegate = nullptr;
    QPoint mPressPosition;
    // Set by a left or middle press this view received, cleared by the release, by a
    // drag, and when the view is disabled or hidden: a drag starts only from a press
    // whose selection the view made itself, never from one it did not see (a press
    // on the disabled view) with the selection of an earlier drag.
    bool mDragArmed = false;
    DragRunner mDragRunner;
    std::array<QShortcut*, CommandCount> mShortcuts {};
    EmptyViewHint mHint;
    QPixmap mDragPixmap;
    bool mAcceptLocalUrls = false;
    bool mHomeFolderAvailable = false;
    QTimer mAutoExpandTimer;
    QPoint mAutoExpandPosition;
    QPersistentModelIndex mAutoExpandIndex;
    boost::filesystem::path mDropPath;
    QTimer mRefreshTimer;
    QList<QPersistentModelIndex> mPendingRefresh;
    bool mSharedLinksAvailable = false;
    bool mRenameAndDeleteAvailable = false;
    // Runs the next layout of appended rows; the end of the last one, and its time.
    QTimer mAppendLayoutTimer;
    QElapsedTimer mSinceAppendLayout;
    qint64 mAppendLayoutNs = 0;
};
