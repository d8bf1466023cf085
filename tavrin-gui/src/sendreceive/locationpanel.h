#pragma once

#include "core/location.h"
#include "core/monitor.h"
#include "core/statusmessage.h"
#include "models.h"
#include "transferstart/filesdata.h"

#include <QList>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class ApiSelectionModel;
class BreadCrumbWidget;
class FileBrowserModel;
class FileBrowserTreeView;
class FilesModel;
class LocationComboBox;
class QLabel;
class QPushButton;
class QSettings;
class QStackedWidget;
class QToolButton;
namespace zv {
class Throbber;
}

// One side of the send and receive page: a location chooser, the connection of the
// chosen location, its remote file browser with the path bar, and the queue of items
// dropped on it. It owns its own connection registry (ApiSelectionModel), so each side
// keeps its own connections. Drops become pathsDropped with the whole queue (the page
// starts a transfer into this side's location); "Create download link..." becomes
// sharedLinkRequested. It follows the connection state, asks the server what it
// supports, persists its location and column layout, relists its folder when a
// transfer into its location completes, and shows a busy bar with Cancel while a
// connection is made, the server takes long to answer, or a transfer start runs.
//
// The panel object itself is never shown: the page puts its content widget
// (mWidget) into its splitter. GUI thread only.
class LocationPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocationPanel)

public:
    static constexpr int kMinimumWidth = 400;
    static constexpr int kPathColumnWidth = 160;
    // Stack pages.
    static constexpr int kBrowserPage = 0;
    static constexpr int kAddLocationPage = 1;

    explicit LocationPanel(QWidget* parent = nullptr);
    ~LocationPanel() override;

    void connectSignals();
    void clearFiles();
    void restoreState(QSettings& settings, const QString& prefix);
    void saveState(QSettings& settings, const QString& prefix) const;

    // The other side of the page, whose location browser rows dropped here come from.
    void setPartner(LocationPanel* partner) { mPartner = partner; }
    // Where the queued items are read: the other side's location at the time of the
    // drop, or the Local location for files dropped from the desktop; null while the
    // queue is empty.
    Location::ID queueSender() const { return mQueueSender; }
    // Puts items back into the emptied queue (the start dialog's "Add more files").
    void keepFiles(const QList<FilesData>& files, const Location::ID& sender);
    FilesModel* filesModel() const { return mFilesModel; }
    ApiSelectionModel* apiSelectionModel() const { return mApiSelectionModel; }
    Connection connection() const { return mConnection; }
    Location::ID currentLocationId() const;

    // Transfer starts into this side (the page's busy state): whether one runs, and
    // how many wait for their turn.
    void setStarts(bool running, int waiting);
    QWidget* busyBar() const { return mBusyBar; }
    QLabel* busyLabel() const { return mBusyLabel; }
    QPushButton* busyCancelButton() const { return mBusyCancel; }

    LocationComboBox* mLocationComboBox = nullptr;
    FileBrowserTreeView* mFileBrowserTreeView = nullptr;
    QToolButton* mRefreshButton = nullptr;
    QPushButton* mConnectButton = nullptr;
    BreadCrumbWidget* mBreadCrumbWidget = nullptr;
    QStackedWidget* mStackedWidget = nullptr;
    QToolButton* mAddLocationButton = nullptr;
    QLabel* mSwitchToLocalLabel = nullptr;
    QPointer<QWidget> mWidget;

public slots:
    void setCurrentLocation(const Location::ID& id);

signals:
    void pathsDropped(QList<FilesData> paths, QString logicalRootPath, Qt::KeyboardModifiers modifiers);
    void sharedLinkRequested(Location::ID id, QList<FilesData> paths, QString logicalRootPath);
    void requestMonitor(Location::ID id);
    // The user cancelled the transfer starts shown in the busy bar.
    void cancelStartRequested();
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    // What the busy bar shows, most important last.
    enum class Busy { Nothing, Connecting, Waiting, Starting };

    QWidget* createTopBar(QWidget* parent);
    QWidget* createAddLocationPage(QWidget* parent);
    QWidget* createBusyBar(QWidget* parent);
    void onCurrentIndexChanged(int index);
    void onLocationActivated(int index);
    // Makes the combo box's location current; true when it changed.
    bool selectComboLocation();
    void onConnectionChanged(Connection state);
    void onModelSelected(FileBrowserModel* model);
    void disconnectServer();
    void updateServerCapabilities();
    void onPathsDropped(const QList<FilesData>& paths, Qt::KeyboardModifiers modifiers);
    void onLocalPathsDropped(const QList<FilesData>& paths);
    void queueDrop(const QList<FilesData>& paths, const Location::ID& sender, Qt::KeyboardModifiers modifiers);
    void onSharedLinkRequested(const QList<FilesData>& paths);
    void onTransferFinished(const std::string& id, monitor::Status status, const Location::ID& sendLocationId,
                            const Location::ID& recvLocationId);
    void setExchangeBusy(bool busy);
    void updateBusyBar();
    void onBusyCancel();
    QString startsText() const;
    QString currentLocationName() const;

    ApiSelectionModel* mApiSelectionModel = nullptr;
    Connection mConnection = Connection::NotConnected;
    FilesModel* mFilesModel = nullptr;
    Location::ID mQueueSender;
    QPointer<LocationPanel> mPartner;
    QPointer<FileBrowserModel> mShownModel;

    QWidget* mBusyBar = nullptr;
    QLabel* mBusyThrobberLabel = nullptr;
    QLabel* mBusyLabel = nullptr;
    QPushButton* mBusyCancel = nullptr;
    zv::Throbber* mThrobber = nullptr;
    QTimer mConnectingDelay;
    bool mConnectingShown = false;
    bool mExchangeBusy = false;
    bool mStartRunning = false;
    int mStartsWaiting = 0;
};
