#pragma once

#include "core/mainpanel.h"
#include "core/statusmessage.h"

#include <QList>
#include <QPersistentModelIndex>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <array>
#include <memory>
#include <string>

class QLabel;
class QMenu;
class QShortcut;
class QStackedWidget;
class StartTransferRequest;
class TransferCommandShortcuts;
class TransferControls;
class TransferDetailsWidget;
class TransfersModel;
class TransfersProxyModel;
class TransfersSummaryWidget;
class TransfersTreeView;
struct TransferFromLinkResult;

// The TRANSFER MANAGER panel: every monitored transfer of the user as a row of a
// tree, with the commands on the selected transfers (suspend, resume, delete and
// cancel, the last two confirmed), a popup per row for its priority lane, priority
// and send-rate limit, the folder of a transfer that arrives on this computer, the
// details pane of one transfer and the summary bar. It also brings the shared
// transfers model up to date after every poll, and downloads the files of a shared
// link (one download at a time).
class TransfersWidget final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersWidget)

public:
    // The widths of columns 0-11; the Start column takes what is left.
    static constexpr std::array<int, 12> kColumnWidths {48, 100, 160, 160, 160, 375, 70, 85, 120, 60, 90, 90};

    explicit TransfersWidget(QWidget* parent = nullptr);
    ~TransfersWidget() override;

    void setModel(TransfersModel* model);

    TransfersSummaryWidget* summaryWidget() const { return mSummary; }
    TransferDetailsWidget* detailsWidget() const { return mDetails; }
    TransfersTreeView* treeView() const { return mTree; }
    TransferControls* transferControls() const { return mControls; }
    TransfersProxyModel* proxyModel() const { return mProxy; }
    // Whether the details pane is open (the main window's View menu follows it).
    bool detailsVisible() const;
    // Whether the placeholder page shows instead of the tree.
    bool showsPlaceholder() const;

    // The ids of the selected rows, in the selection's order.
    QList<std::string> selectedTransferIds() const;
    // The selected transfer the details pane shows: the current row when it is
    // selected, else the first selected; empty without a selection.
    std::string shownTransferId() const;
    // The column-0 index of the transfer's row in the model; invalid without a row.
    QPersistentModelIndex rowIndex(const QString& transferId) const;
    QPersistentModelIndex rowIndex(const std::string& transferId) const;

    // The download from a shared link, from the dialog: true when a download started.
    bool downloadSharedFiles();
    bool openDownloadUrl(const QUrl& url);
    bool startLinkDownload(const TransferFromLinkResult& result);
    bool linkDownloadRunning() const { return mLinkRequest != nullptr; }

    // The context menu for the current selection.
    std::unique_ptr<QMenu> createContextMenu();

public slots:
    // After every poll: the rows, the commands, the details and the counts.
    void refresh();
    void toggleSummary(bool show);
    void toggleDetails(bool show);
    // Selects the transfer's row alone, now or, while it has no row yet, as soon as a
    // refresh has written it.
    void selectTransfer(const QString& id);
    void showDetails();
    void toggleDetailsPane();
    void suspendSelected();
    void resumeSelected();
    void cancelSelected();
    void deleteSelected();
    void openSelectedFolders();

signals:
    void enableDownloadSharedFiles(bool enable);
    // Rows the panel shows (its filter) and rows of the model.
    void transferCounts(int showingCount, int allCount);
    void showPanel(MainPanel::Panel panel);
    void syncSummaryMenu();
    void syncDetailsMenu();
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildLayout();
    void createShortcuts();
    void updateActions();
    void updatePlaceholder();
    void updateLeftOut();
    void showContextMenu(const QPoint& pos);
    std::string transferIdAt(const QModelIndex& viewIndex) const;

    void onSelectionChanged();
    void onDoubleClicked();
    void onSortIndicatorChanged(int section, Qt::SortOrder order);
    void onNewTransferArrival(const std::string& id);
    void selectPendingTransfer();
    void onSummaryClosed();
    void onButtonClicked(const QModelIndex& index);
    void showControls(const std::string& id);
    // The transfer the row controls change; empty once the monitor no longer holds it.
    std::string controlsTransfer() const;
    void onSendRateChanged(double rate);
    void onPriorityChanged(int priority, const std::string& lane);
    void onLinkDownloadStarted();
    void onLinkDownloadFinished();

    QStackedWidget* mPages = nullptr;
    TransfersTreeView* mTree = nullptr;
    TransfersSummaryWidget* mSummary = nullptr;
    // Says which servers list more transfers than the manager shows; hidden otherwise.
    QLabel* mLeftOutLabel = nullptr;
    TransferDetailsWidget* mDetails = nullptr;
    TransferControls* mControls = nullptr;
    TransfersProxyModel* mProxy = nullptr;
    TransfersModel* mModel = nullptr;
    // Brings the next batch of a long list's rows once the window has had its turn.
    QTimer mMoreRows;
    StartTransferRequest* mLinkRequest = nullptr;
    // The transfer to select once its row exists (an arrival is announced before its
    // row is written), and whether the details pane opens on it then.
    std::string mPendingSelection;
    bool mDetailsOnSelection = false;
    // The transfer whose row opened the row controls: their changes go to it.
    std::string mControlsTransfer;

    QShortcut* mDetailsShortcut = nullptr;
    std::unique_ptr<TransferCommandShortcuts> mCommandShortcuts;
    QShortcut* mOpenShortcut = nullptr;
    QShortcut* mDownloadShortcut = nullptr;
};
