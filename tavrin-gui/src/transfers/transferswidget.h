#pragma once

#include "core/mainpanel.h"
#include "core/statusmessage.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <string>

class QLabel;
class TransfersModel;
class TransfersSummaryWidget;

// The TRANSFER MANAGER panel. This version shows the shared transfers model's summary
// bar and runs the download from a shared link; the transfer list, its details pane
// and its commands come with the transfer manager itself.
class TransfersWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit TransfersWidget(QWidget* parent = nullptr);
    ~TransfersWidget() override;

    void setModel(TransfersModel* model);
    TransfersSummaryWidget* summaryWidget() const { return mSummary; }
    // Whether the details pane is open; it never is in this version.
    bool detailsVisible() const { return false; }
    QList<std::string> selectedTransferIds() const;

    // The download from a shared link: true when a download was started.
    bool downloadSharedFiles();
    bool openDownloadUrl(const QUrl& url);

public slots:
    void toggleSummary(bool show);
    void toggleDetails(bool show);
    void selectTransfer(const QString& id);

signals:
    void showPanel(MainPanel::Panel panel);
    void syncSummaryMenu();
    void syncDetailsMenu();
    void enableDownloadSharedFiles(bool enable);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    TransfersModel* mModel = nullptr;
    QLabel* mPlaceholder = nullptr;
    TransfersSummaryWidget* mSummary = nullptr;
};
