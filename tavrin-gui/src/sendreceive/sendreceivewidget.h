#pragma once

#include "core/location.h"
#include "core/statusmessage.h"
#include "core/symlinkoptions.h"
#include "filesdata.h"
#include "transfers/transfersmonitor.h"

#include <QList>
#include <QWidget>

class QSplitter;
class StartTransferRequest;
class TransfersSummaryWidget;

// The SEND & RECEIVE panel, the client's home panel. This version lays out the two
// location sides above the summary bar, keeps the page's saved state and starts
// transfers: one start request at a time, whose outcome it reports and hands to the
// transfer monitor. The remote file browsers come with the send and receive page
// itself.
class SendReceiveWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit SendReceiveWidget(QWidget* parent = nullptr);
    ~SendReceiveWidget() override;

    void createLayout();
    void connectSignals();
    void restoreState();
    void saveState() const;

    TransfersSummaryWidget* summaryWidget() const { return mSummary; }

    // The symbolic-link option a transfer from `sender` starts with.
    static zv::tavrin::CopyLinksFlags symlinkOptionsOf(const Location& sender);
    // Starts a request that sends `files` of the sending location to the receiving
    // one; refused with a warning while another one runs. False when none was
    // started.
    bool startTransferRequest(const Location::ID& senderId, const Location::ID& receiverId,
                              const QList<FilesData>& files, zv::tavrin::CopyLinksFlags symlinkOptions);
    bool startRequestRunning() const { return mStartRequest != nullptr; }

public slots:
    void toggleSummary(bool show);
    void onStartTransferFinished();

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
    QSplitter* mSplitter = nullptr;
    TransfersSummaryWidget* mSummary = nullptr;
    StartTransferRequest* mStartRequest = nullptr;
};
