#pragma once

#include "api.h"
#include "core/location.h"
#include "core/logincredentials.h"
#include "core/statusmessage.h"
#include "core/symlinkoptions.h"
#include "sharedlinks/createdownloadlinkdialog.h"
#include "transfers/transfersmonitor.h"
#include "transferstart/filesdata.h"

#include <QList>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

class LocationPanel;
class QSplitter;
class StartTransferRequest;
class TransfersSummaryWidget;

// The SEND & RECEIVE page: two location panels side by side above the transfer
// summary bar. Items dragged from one panel and dropped on the other are queued in the
// receiving panel; the page turns the queue into a StartTransferRequest, after the
// transfer start dialog unless the user asked to start at once (Control, or the
// start-immediately switch; Shift always shows the dialog). Files dropped from the
// desktop are sent from the Local location. One start runs at a time; starts asked for
// meanwhile wait their turn in order, and the views stay usable. A receiving panel
// shows its starts with a Cancel button; each outcome is reported and the transfer
// handed to the transfer monitor. The page also
// forwards the panels' "Create download link..." to the create-link flow and their
// Monitor requests, and loads and stores the start-immediately switch.
class SendReceiveWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SendReceiveWidget)

public:
    // The create-link flow of the shared links (createDownloadLink): the link's file
    // mappings (source path -> path inside the link), the server's address, API control
    // port and login, and the status text it sets; returns a DownloadLinkResult.
    using DownloadLinkFlow = std::function<int(const zv::tavrin::FileMappings& mappings, const std::string& address,
                                               std::uint16_t port, const LoginCredentials& login, QString& text)>;

    explicit SendReceiveWidget(QWidget* parent = nullptr);
    // Stops a running start request.
    ~SendReceiveWidget() override;

    void createLayout();
    void connectSignals();
    void restoreState();
    void saveState() const;

    TransfersSummaryWidget* summaryWidget() const { return mSummary; }
    LocationPanel* leftPanel() const { return mLeftPanel; }
    LocationPanel* rightPanel() const { return mRightPanel; }
    QSplitter* splitter() const { return mSplitter; }
    bool startRequestRunning() const { return mStartRequest != nullptr; }
    // Starts waiting for the running one to end.
    int waitingStarts() const { return static_cast<int>(mWaitingStarts.size()); }

    // The most starts that wait their turn; a start beyond is refused with a message.
    static constexpr int kMaxWaitingStarts = 100;

    // The symbolic-link option a transfer from `sender` starts with.
    static zv::tavrin::CopyLinksFlags symlinkOptionsOf(const Location& sender);
    // A download link's mappings: each item's path to its target path relative to the
    // logical root (a later item with the same path wins).
    static zv::tavrin::FileMappings sharedLinkMappings(const QList<FilesData>& items, const QString& logicalRootPath);

    // The create-link flow is createDownloadLink; tests put one in that opens no dialog.
    void setDownloadLinkFlow(DownloadLinkFlow flow) { mDownloadLinkFlow = std::move(flow); }

    // Starts a transfer of `files` from the sending location into the receiving
    // panel's location, with the start dialog unless `modifiers` or the switch say
    // otherwise.
    void startTransfer(LocationPanel* receivingPanel, const Location::ID& senderId, const Location::ID& receiverId,
                       const QList<FilesData>& files, Qt::KeyboardModifiers modifiers);

public slots:
    void toggleSummary(bool visible);
    void onLeftPathsDropped(const QList<FilesData>& paths, const QString& logicalRootPath,
                            Qt::KeyboardModifiers modifiers);
    void onRightPathsDropped(const QList<FilesData>& paths, const QString& logicalRootPath,
                             Qt::KeyboardModifiers modifiers);
    void createSharedLink(const Location::ID& id, const QList<FilesData>& paths, const QString& logicalRootPath);
    void monitorServer(const Location::ID& id);
    void onStartTransferFinished();
    // Drops the starts into `panel` that wait, with a message naming them, and
    // interrupts the running start when it goes there; its end is reported as usual.
    void cancelStartTransfer(LocationPanel* panel);

signals:
    void requestMonitor(Location::ID id, TransfersMonitor::UserMode userMode);
    void requestTransfersPanel();
    void sharedLinkCreated();
    void syncSummaryMenu();
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    // Runs the start dialog; false when the transfer is not to start. Updates `files`
    // and `symlinkOptions` from the dialog.
    bool confirmStart(LocationPanel* receivingPanel, const Location& sender, const Location& receiver,
                      QList<FilesData>& files, zv::tavrin::CopyLinksFlags& symlinkOptions);
    // One start the user asked for.
    struct Start final
    {
        LocationPanel* panel = nullptr; // receiving panel, a child of the page
        Location sender;
        Location receiver;
        QList<FilesData> files;
        zv::tavrin::CopyLinksFlags symlinkOptions = 0;
    };

    // Runs `start` now, or puts it in line behind the running one.
    void requestStart(Start start);
    void startRequest(const Start& start);
    void startNextWaiting();
    void reportStart(const StartTransferRequest& request);
    // The receiving panels' busy bars: the running start and how many wait.
    void updateStartBusy();
    // What a message calls the items of a start.
    static QString itemNames(const QList<FilesData>& files);

    LocationPanel* mLeftPanel = nullptr;
    QSplitter* mSplitter = nullptr;
    LocationPanel* mRightPanel = nullptr;
    TransfersSummaryWidget* mSummary = nullptr;
    StartTransferRequest* mStartRequest = nullptr;
    // The panel the running start sends into.
    LocationPanel* mStartPanel = nullptr;
    // Starts asked for while another ran, oldest first.
    std::deque<Start> mWaitingStarts;
    DownloadLinkFlow mDownloadLinkFlow = createDownloadLink;
};
