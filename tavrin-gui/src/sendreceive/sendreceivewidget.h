#pragma once

#include "core/location.h"
#include "core/statusmessage.h"
#include "transfers/transfersmonitor.h"

#include <QWidget>

class QSplitter;
class TransfersSummaryWidget;

// The SEND & RECEIVE panel, the client's home panel. This version lays out the two
// location sides above the summary bar and keeps the page's saved state; the remote
// file browsers come with the send and receive page itself.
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

public slots:
    void toggleSummary(bool show);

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
    bool mStartTransferImmediately = false;
};
