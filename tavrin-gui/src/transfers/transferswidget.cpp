/*
 * Keeps the panel in step with TransfersMonitor and turns input on the tree into commands. An
 * update from the monitor runs refresh, which lets the model write its rows and then brings the
 * selection, notices, command states, details pane and counts into line with them. setModel has to
 * come before the first refresh, because rows and selection hang on it. The suspend, resume,
 * cancel and delete commands take their targets from the selection as they run, while the row
 * popup acts on an id remembered when it opened. A link download lives in mLinkRequest from its
 * start until its finish handler clears it.
 */
#include "transferswidget.h"

#include "application.h"
#include "core/location.h"
#include "core/statusrelay.h"
#include "core/tavrinurl.h"
#include "debug.h"
#include "kit/darkenguard.h"
#include "kit/placeholderpage.h"
#include "locations/locationmodel.h"
#include "privatestring.h"
#include "sharedlinks/createtransferfromlinkdialog.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/itemdelegate.h"
#include "receivecredentialkeeper.h"
#include "transferactions.h"
#include "transfercommandshortcuts.h"
#include "transfercontrols.h"
#include "transfersmodel.h"
#include "transfersmonitor.h"
#include "transfersproxymodel.h"
#include "transferssummarywidget.h"
#include "transferstart/starttransferrequest.h"
#include "transferstreeview.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <boost/filesystem/path.hpp>

#include <utility>

namespace {

// The values are page indexes in mPages and must match the order in which buildLayout adds the two
// pages.
enum Page : int {
    TreePage = 0,
    PlaceholderPage = 1,
};

// The smallest width, in pixels, that a user can drag a column to.
constexpr int kMinimumSectionSize = 160;

} // namespace

TransfersWidget::TransfersWidget(QWidget* parent)
    : QWidget(parent)
    , mProxy(new TransfersProxyModel(this))
{
    buildLayout();
    createShortcuts();
    // With an interval of 0 the timer fires once the event loop has handled what is waiting, so
    // painting and input get their turn between two batches of rows. It fires once per start;
    // refresh starts it again while rows remain.
    mMoreRows.setSingleShot(true);
    mMoreRows.setInterval(0);
    connect(&mMoreRows, &QTimer::timeout, this, &TransfersWidget::refresh);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &TransfersWidget::showContextMenu);
    connect(mDetails, &TransferDetailsWidget::syncDetailsMenu, this, &TransfersWidget::syncDetailsMenu);
    connect(mSummary, &TransfersSummaryWidget::closeClicked, this, &TransfersWidget::onSummaryClosed);
    connect(mControls, &TransferControls::sendRateChanged, this, &TransfersWidget::onSendRateChanged);
    connect(mControls, &TransferControls::priorityChanged, this, &TransfersWidget::onPriorityChanged);

    TransfersMonitor* monitor = TransfersMonitor::instance();
    connect(monitor, &TransfersMonitor::transfersUpdate, this, &TransfersWidget::refresh);
    connect(monitor, &TransfersMonitor::newTransferArrival, this, &TransfersWidget::onNewTransferArrival);
    relayStatus(this);
}

TransfersWidget::~TransfersWidget()
{
    // The pane reports its hiding when the children go, after this object's own part.
    disconnect(mDetails, nullptr, this, nullptr);
    // A download may still be under way when the panel goes. Its thread is then handed to
    // retireRequestThread, as after a normal finish.
    if (mLinkRequest) {
        retireRequestThread(mLinkRequest);
    }
}

void TransfersWidget::buildLayout()
{
    mPages = new QStackedWidget(this);
    mPages->setObjectName(QStringLiteral("transferPages"));
    mTree = new TransfersTreeView(mPages);
    mTree->setObjectName(QStringLiteral("transfersTree"));
    mPages->addWidget(mTree);
    QWidget* placeholder = createPlaceholderPage(tr("There are no transfers in progress."), mPages);
    mPages->addWidget(placeholder);
    // There are no rows before a model is set, so the panel starts on the placeholder.
    mPages->setCurrentIndex(PlaceholderPage);

    mDetails = new TransferDetailsWidget(this);
    // An explicit hide keeps the pane closed when the panel itself is shown; without it the pane
    // would appear along with its parent.
    mDetails->hide();
    mSummary = new TransfersSummaryWidget(this);
    // This one stays out of the layout: showControls places it at a row with showAt.
    mControls = new TransferControls(this);
    mLeftOutLabel = new QLabel(this);
    mLeftOutLabel->setObjectName(QStringLiteral("leftOutTransfers"));
    // It names servers.
    mLeftOutLabel->setTextFormat(Qt::PlainText);
    mLeftOutLabel->setWordWrap(true);
    mLeftOutLabel->setContentsMargins(9, 4, 9, 4);
    mLeftOutLabel->hide();

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setObjectName(QStringLiteral("detailsSplitter"));
    splitter->addWidget(mPages);
    splitter->addWidget(mDetails);
    // Extra height goes to the list, and the details pane keeps its own.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    // Neither part can be dragged down to nothing. A details pane squeezed to zero height would
    // still count as open for detailsVisible.
    splitter->setCollapsible(0, false);
    splitter->setCollapsible(1, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(splitter, 1);
    layout->addWidget(mLeftOutLabel);
    layout->addWidget(mSummary);
}

void TransfersWidget::createShortcuts()
{
    mDetailsShortcut = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // Space works while the focus is on the panel or on one of its children, so the focus need not
    // be in the tree.
    mDetailsShortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(mDetailsShortcut, &QShortcut::activated, this, &TransfersWidget::toggleDetailsPane);
    mCommandShortcuts = std::make_unique<TransferCommandShortcuts>(
        mTree, this, &TransfersWidget::suspendSelected, &TransfersWidget::resumeSelected,
        &TransfersWidget::cancelSelected, &TransfersWidget::deleteSelected);
    mOpenShortcut = TransferCommandShortcuts::listShortcut(Qt::CTRL | Qt::Key_O, mTree);
    connect(mOpenShortcut, &QShortcut::activated, this, &TransfersWidget::openSelectedFolders);
    mDownloadShortcut = TransferCommandShortcuts::listShortcut(Qt::CTRL | Qt::Key_G, mTree);
    connect(mDownloadShortcut, &QShortcut::activated, this, [this] { downloadSharedFiles(); });
}

void TransfersWidget::setModel(TransfersModel* model)
{
    // The header lives on across a model change, and so does the selection model, because the tree
    // keeps the same proxy. The old connections have to go first, or one click or selection change
    // would be handled twice.
    if (mProxy->sourceModel()) {
        if (mTree->selectionModel())
            disconnect(mTree->selectionModel(), nullptr, this, nullptr);
        disconnect(mTree->header(), nullptr, this, nullptr);
        disconnect(mTree, nullptr, this, nullptr);
    }
    mProxy->setSourceModel(model);
    mModel = model;
    mTree->setModel(mProxy);
    mSummary->setModel(model);
    // Null is accepted and detaches the panel: rowIndex then gives an invalid index, and
    // selectedTransferIds an empty list.
    if (!mModel)
        return;

    // A header has sections only once its view has a model with columns, so widths and hiding come
    // after mTree->setModel. The selection model connected below also exists only from then on.
    QHeaderView* header = mTree->header();
    applyTransferColumnLayout(mTree, kColumnWidths);
    header->setMinimumSectionSize(kMinimumSectionSize);
    mTree->setColumnHidden(TransfersModel::Column_Priority, true);
    connect(mTree->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TransfersWidget::onSelectionChanged);
    connect(header, &QHeaderView::sortIndicatorChanged, this, &TransfersWidget::onSortIndicatorChanged);
    connect(mTree, &TransfersTreeView::buttonClicked, this, &TransfersWidget::onButtonClicked);
    connect(mTree, &QAbstractItemView::doubleClicked, this, &TransfersWidget::onDoubleClicked);
    updatePlaceholder();
}

bool TransfersWidget::detailsVisible() const
{
    // This asks whether the pane would show if the panel did. isVisible would report false for an
    // open pane whenever the panel itself is hidden.
    return mDetails->isVisibleTo(this);
}

bool TransfersWidget::showsPlaceholder() const
{
    return mPages->currentIndex() == PlaceholderPage;
}

QPersistentModelIndex TransfersWidget::rowIndex(const QString& transferId) const
{
    return rowIndex(transferId.toStdString());
}

QPersistentModelIndex TransfersWidget::rowIndex(const std::string& transferId) const
{
    // The index belongs to the source model. It has to pass through mProxy->mapFromSource before
    // the tree can use it.
    return mModel ? mModel->rowIndex(transferId) : QPersistentModelIndex();
}

std::string TransfersWidget::transferIdAt(const QModelIndex& viewIndex) const
{
    return mProxy->transferId(viewIndex);
}

QList<std::string> TransfersWidget::selectedTransferIds() const
{
    QList<std::string> ids;
    if (!mModel || !mTree->selectionModel())
        return ids;
    // selectedRows gives one index per fully selected row, so a row with many selected cells still
    // yields a single id.
    for (const QModelIndex& row : mTree->selectionModel()->selectedRows())
        ids << transferIdAt(row);
    return ids;
}

void TransfersWidget::refresh()
{
    if (!mModel) {
        ZV_ASSERT_MSG(mModel, "TransferWidget has no model");
        return;
    }
    // The model writes the rows: new ones on top by request time, the others in place
    // (their selection, sort order and persistent indexes stay), vanished ones removed.
    mModel->refresh(*TransfersMonitor::instance());
    // A long list arrives in batches: the timer calls refresh again until the model has no rows
    // left to write.
    if (mModel->rowsPending())
        mMoreRows.start();
    // This needs the rows just written, since a transfer announced earlier may only now have one.
    // It also comes before the details refresh, so that the pane already shows the newly selected
    // transfer.
    selectPendingTransfer();
    updatePlaceholder();
    updateLeftOut();
    updateActions();
    mDetails->refresh();
    emit transferCounts(mProxy->rowCount(), mModel->rowCount());
}

void TransfersWidget::updatePlaceholder()
{
    if (!mModel) {
        ZV_ASSERT_MSG(mModel, "TransferWidget has no model");
        return;
    }
    // All rows count, not only those the filter shows.
    mPages->setCurrentIndex(mModel->rowCount() == 0 ? PlaceholderPage : TreePage);
}

void TransfersWidget::updateLeftOut()
{
    QStringList lines;
    for (const TransfersMonitor::LeftOut& server : TransfersMonitor::instance()->leftOutTransfers()) {
        // %L1 writes the count with the locale's digit grouping, so 1200 reads 1,200 in an English
        // locale. The server name goes in last, so a % sign within it is not taken for a marker by
        // a later arg.
        lines << (server.count == 1 ? tr("1 older transfer of '%1' is not shown.").arg(server.server)
                                    : tr("%L1 older transfers of '%2' are not shown.").arg(server.count).arg(server.server));
    }
    const QString text = lines.join(QLatin1Char('\n'));
    if (text != mLeftOutLabel->text())
        mLeftOutLabel->setText(text);
    // Without any left-out transfers the joined text is empty, and the hidden label gives its
    // strip of the layout back.
    mLeftOutLabel->setVisible(!text.isEmpty());
}

// Called after refreshes as well as on selection changes: a poll can change the state of a
// transfer while the selection stays the same.
void TransfersWidget::updateActions()
{
    const TransferActionFlags flags = transferActionStates(selectedTransferIds());
    mOpenShortcut->setEnabled(flags.open);
    mCommandShortcuts->setEnabled(flags);
}

void TransfersWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Repeats the counts as the panel comes up, without waiting for the next poll.
    if (mModel)
        emit transferCounts(mProxy->rowCount(), mModel->rowCount());
}

void TransfersWidget::toggleSummary(bool show)
{
    mSummary->setVisible(show);
}

void TransfersWidget::onSummaryClosed()
{
    mSummary->hide();
    // The bar was closed from within, so listeners have to be told. toggleSummary emits nothing,
    // because there the caller already knows the state.
    emit syncSummaryMenu();
}

void TransfersWidget::toggleDetails(bool show)
{
    if (!show) {
        mDetails->hide();
        emit syncDetailsMenu();
        return;
    }
    const std::string shown = shownTransferId();
    if (shown.empty())
        return;
    // The transfer is set before the pane shows, so it does not come up with the previous one.
    mDetails->setTransfer(shown);
    mDetails->show();
}

void TransfersWidget::showDetails()
{
    const std::string shown = shownTransferId();
    if (!shown.empty()) {
        mDetails->setTransfer(shown);
        mDetails->show();
    }
    // Emitted even if nothing was selected and the pane stayed closed, so that a menu entry can
    // return to the real state.
    emit syncDetailsMenu();
}

void TransfersWidget::toggleDetailsPane()
{
    // Hiding reports syncDetailsMenu through the pane's own hide event.
    if (detailsVisible())
        mDetails->hide();
    else
        showDetails();
}

void TransfersWidget::onSelectionChanged()
{
    updateActions();
    // The pane shows one of the transfers the commands act on.
    const std::string shown = shownTransferId();
    // Clearing the selection leaves the pane on the transfer it showed last.
    if (detailsVisible() && !shown.empty())
        mDetails->setTransfer(shown);
    emit syncDetailsMenu();
}

// A double click opens the pane but does not close an open one, which has already followed the
// selection.
void TransfersWidget::onDoubleClicked()
{
    if (!detailsVisible())
        showDetails();
}

// setSortIndicator emits the same signal again, this time with section -1. That fails the test
// below, so the call does not loop.
void TransfersWidget::onSortIndicatorChanged(int section, Qt::SortOrder order)
{
    // The row buttons do not sort: no indicator there.
    if (section == TransfersModel::Column_Button)
        mTree->header()->setSortIndicator(-1, order);
}

void TransfersWidget::onNewTransferArrival(const std::string& id)
{
    // Set before selectTransfer, which uses the flag up at once if the row already exists.
    mDetailsOnSelection = true;
    selectTransfer(QString::fromStdString(id));
}

void TransfersWidget::selectTransfer(const QString& id)
{
    // There is one slot: a second call made before the first row exists replaces the waiting id,
    // and an empty id ends the wait.
    mPendingSelection = id.toStdString();
    selectPendingTransfer();
}

void TransfersWidget::selectPendingTransfer()
{
    if (mPendingSelection.empty() || !mModel)
        return;
    const QPersistentModelIndex row = rowIndex(mPendingSelection);
    // The id stays pending, and the next refresh tries again.
    if (!row.isValid())
        return;
    // Both the id and the flag are used up here, before the filter is checked. A row hidden by the
    // filter thus drops the request, and the selection does not jump later when the filter
    // changes.
    mPendingSelection.clear();
    const bool openDetails = std::exchange(mDetailsOnSelection, false);
    // A row the filter hides is not selected: the pane would show what the list does not.
    const QModelIndex viewIndex = mProxy->mapFromSource(row);
    if (!viewIndex.isValid())
        return;
    // Alone, and current, so that the keys go on from it.
    mTree->selectionModel()->setCurrentIndex(viewIndex,
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mTree->scrollTo(viewIndex);
    updateActions();
    // The row is selected and current by now, so showDetails picks this transfer.
    if (openDetails)
        showDetails();
}

std::string TransfersWidget::shownTransferId() const
{
    const QItemSelectionModel* selection = mTree->selectionModel();
    if (!mModel || !selection)
        return std::string();
    const QModelIndex current = selection->currentIndex();
    // The current row need not be selected. With rows 2 and 5 selected, a Ctrl+click on 5
    // deselects it but leaves it current, so the first selected row, 2, is used. The current cell
    // may lie in any column, hence the step to the button column before the id is read.
    if (current.isValid() && selection->isRowSelected(current.row(), current.parent()))
        return transferIdAt(current.siblingAtColumn(TransfersModel::Column_Button));
    const QModelIndexList rows = selection->selectedRows();
    return rows.isEmpty() ? std::string() : transferIdAt(rows.first());
}

std::unique_ptr<QMenu> TransfersWidget::createContextMenu()
{
    // The entries copy the enabled state of the shortcuts as they are built, so that state is
    // brought up to date first.
    updateActions();
    auto menu = std::make_unique<QMenu>(this);
    menu->setProperty("contextStyle", true);
    // Shows the Space key, but opens the pane rather than toggling it.
    QAction* details = menu->addAction(tr("Details..."));
    details->setShortcut(mDetailsShortcut->key());
    details->setEnabled(mDetailsShortcut->isEnabled());
    connect(details, &QAction::triggered, this, &TransfersWidget::showDetails);
    menu->addSeparator();
    mCommandShortcuts->addMenuEntries(*menu);
    menu->addSeparator();
    addShortcutEntry(*menu, tr("Open..."), mOpenShortcut);
    menu->addSeparator();
    QAction* download = menu->addAction(tr("Download Shared Files..."));
    download->setShortcut(mDownloadShortcut->key());
    connect(download, &QAction::triggered, this, [this] { downloadSharedFiles(); });
    menu->addSeparator();
    // The doubled ampersand shows as a single one; alone it would mark a mnemonic letter.
    QAction* sendReceive = menu->addAction(tr("Show Send && Receive"));
    sendReceive->setShortcut(QKeySequence(QStringLiteral("Ctrl+Left")));
    connect(sendReceive, &QAction::triggered, this, [this] { emit showPanel(MainPanel::SendReceivePanel); });
    return menu;
}

void TransfersWidget::showContextMenu(const QPoint& pos)
{
    const std::unique_ptr<QMenu> menu = createContextMenu();
    // exec returns after the menu has closed, so the menu can be destroyed on leaving this method.
    // The position is relative to the panel, not to the tree.
    menu->exec(mapToGlobal(pos));
}

void TransfersWidget::suspendSelected()
{
    suspendTransfers(selectedTransferIds());
}

void TransfersWidget::resumeSelected()
{
    resumeTransfers(selectedTransferIds());
}

void TransfersWidget::cancelSelected()
{
    // The ids are collected before the question is asked. A selection that changes while the
    // dialog is open does not alter what is cancelled; deleteSelected works the same way.
    confirmCancelTransfers(this, selectedTransferIds());
}

void TransfersWidget::deleteSelected()
{
    confirmDeleteTransfers(this, selectedTransferIds());
}

void TransfersWidget::openSelectedFolders()
{
    const TransfersMonitor* monitor = TransfersMonitor::instance();
    for (const std::string& id : selectedTransferIds()) {
        // Only a transfer that arrives on this computer has a folder here. What is
        // opened is the folder this client chose, never a path from the sending
        // server's record: a desktop may run a file it is handed.
        if (monitor->transferLocations(id).second != Location::localId())
            continue;
        const QString folder = monitor->dropFolder(id);
        const QFileInfo info(folder);
        // A relative path would be resolved against the working directory of the process. A folder
        // that has since been removed is skipped without a message.
        if (!folder.isEmpty() && info.isAbsolute() && info.isDir())
            QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
}

void TransfersWidget::onButtonClicked(const QModelIndex& index)
{
    const std::string id = transferIdAt(index);
    if (!id.empty() && index.column() == TransfersModel::Column_Button)
        showControls(id);
}

void TransfersWidget::showControls(const std::string& id)
{
    const QPersistentModelIndex row = rowIndex(id);
    const QModelIndex viewIndex = mProxy->mapFromSource(row);
    const QRect rect = mTree->visualRect(viewIndex);
    // An invalid view index gives an empty rectangle, so this one test covers a transfer without a
    // row as well as a row the filter hides.
    if (!rect.isValid())
        return;
    // A copy, so the values handed to the popup all come from the same moment.
    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(id);
    const QPoint place = mTree->viewport()->mapToGlobal(rect.topLeft());
    // onSendRateChanged and onPriorityChanged find their target through this id, so it is set
    // before the popup opens.
    mControlsTransfer = id;
    mTree->selectionModel()->setCurrentIndex(viewIndex,
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    mControls->showAt(place, transfer.status, transfer.server.apiVersion, transfer.sendRateMax, transfer.priority,
                      transfer.priorityLane, transfer.destination.priorityLanes);
}

// The monitor is asked for the transfer and the id it returns is compared; a record with another
// id counts as gone.
std::string TransfersWidget::controlsTransfer() const
{
    // The row the popup was opened on, whatever the selection has become since; a
    // transfer that vanished in the meantime takes no command.
    const bool held = !mControlsTransfer.empty()
        && TransfersMonitor::instance()->transfer(mControlsTransfer).id == mControlsTransfer;
    return held ? mControlsTransfer : std::string();
}

void TransfersWidget::onSendRateChanged(double rate)
{
    const std::string id = controlsTransfer();
    if (!id.empty())
        TransfersMonitor::instance()->setSendRate(id, rate);
}

void TransfersWidget::onPriorityChanged(int priority, const std::string& lane)
{
    const std::string id = controlsTransfer();
    if (!id.empty())
        TransfersMonitor::instance()->setPriority(id, priority, lane);
}

bool TransfersWidget::downloadSharedFiles()
{
    // The guard lives until the return, so it spans both the dialog and the start of the download.
    DarkenGuard darken;
    return startLinkDownload(CreateTransferFromLinkDialog::run(zv::mainWindow()));
}

bool TransfersWidget::openDownloadUrl(const QUrl& url)
{
    DarkenGuard darken;
    return startLinkDownload(CreateTransferFromLinkDialog::runWithLink(url, zv::mainWindow()));
}

bool TransfersWidget::startLinkDownload(const TransferFromLinkResult& result)
{
    if (result.result == 0)
        return false;
    // The pointer stays set from the creation of a request until its finish handler has run, which
    // makes it the test for a running download.
    if (mLinkRequest) {
        emit statusMessage(StatusMessage(tr("A previous shared link is still being processed.")));
        return false;
    }
    const TavrinUrl link(result.link);
    // A link of another kind or without a valid token ends here, before a location is made from
    // it.
    if (!link.isDownloadUrl() || !link.hasValidToken())
        return false;
    LocationModel* locations = LocationModel::instance();
    const Location::ID linkId = locations->locationFromUrl(link, result.passphrase);
    const Location* location = linkId.isNull() ? nullptr : locations->find(linkId);
    if (!location)
        return false;
    emit showPanel(MainPanel::TransferManagerPanel);

    mLinkRequest = new StartTransferRequest(location->name().toStdString(), location->address().toStdString(),
                                            location->apiControlPort, location->login());
    // The request gets its source, destination and folder before the thread starts. encodeName
    // turns the folder into the file system's own encoding, so names beyond ASCII reach the path
    // intact.
    mLinkRequest->prepareLinkTransfer(linkId, Location::localId(),
                                      boost::filesystem::path(QFile::encodeName(result.targetDir).toStdString()));
    // Connected before start, so that even a request that ends at once is noticed. Both slots
    // belong to this widget and run in its thread, not in that of the request.
    connect(mLinkRequest, &QThread::started, this, &TransfersWidget::onLinkDownloadStarted);
    connect(mLinkRequest, &QThread::finished, this, &TransfersWidget::onLinkDownloadFinished);
    mLinkRequest->start(QThread::InheritPriority);
    return true;
}

void TransfersWidget::onLinkDownloadStarted()
{
    // Paired with the true that onLinkDownloadFinished emits. Until this signal arrives, the check
    // of mLinkRequest alone holds back a second download.
    emit enableDownloadSharedFiles(false);
}

void TransfersWidget::onLinkDownloadFinished()
{
    StartTransferRequest* request = mLinkRequest;
    if (!request)
        return;
    // The thread has done its work by now, so its results can be read here without a lock.
    const QString name = QString::fromStdString(request->mName);
    if (request->succeeded()) {
        const Location::ID source = request->sourceId();
        // The session has to be in place before monitoring starts on the source. Failure here
        // concerns only the monitoring, so the credential is still kept and the download message
        // still follows the error.
        if (!LocationModel::instance()->setTokenSession(source, request->mTokenSession)) {
            emit statusError(StatusMessage(tr("'%1': Unable to monitor transfer.").arg(name)));
        } else {
            TransfersMonitor* monitor = TransfersMonitor::instance();
            // The history entry depends on monitoring having started, whereas watchTransfer is
            // called either way.
            if (monitor->startMonitoring(source, TransfersMonitor::NormalUser))
                monitor->addHistory(request->transferId(), source, request->destinationId(), request->dropFolder());
            monitor->watchTransfer(source, request->transferId());
        }
        // The keeper may not exist, in which case the credential is simply not kept.
        if (ReceiveCredentialKeeper* keeper = ReceiveCredentialKeeper::instanceOrNull())
            keeper->keep(source, request->transferId(), request->destinationId(), request->credentialName());
        emit statusMessage(StatusMessage(tr("'%1': Downloading into '%2'").arg(name, request->downloadFolder())));
    } else {
        // The two-argument arg fills both markers in one pass. With chained calls, a name such as
        // 50%2 would have its own %2 replaced by the error text.
        emit statusError(StatusMessage(tr("'%1': %2").arg(name, request->errorText())));
    }
    retireRequestThread(request);
    // Cleared before the signal, so that a listener starting the next download right away is not
    // turned down as busy.
    mLinkRequest = nullptr;
    emit enableDownloadSharedFiles(true);
}
