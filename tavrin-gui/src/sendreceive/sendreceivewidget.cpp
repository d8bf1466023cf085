/*
 * Turns drops between two location panels into transfer starts, run one at a time on a
 * StartTransferRequest thread. A drop goes through startTransfer and perhaps confirmStart to
 * requestStart, which starts it or puts it in mWaitingStarts. When the thread ends,
 * onStartTransferFinished reports the outcome and takes the next waiting start. mStartRequest
 * marks the line as busy from startRequest until that slot clears it. createLayout has to run
 * before the other set-up calls, since connectSignals, restoreState and saveState use the panels
 * it makes.
 */
#include "sendreceivewidget.h"

#include "application.h"
#include "core/globaltexts.h"
#include "core/statusrelay.h"
#include "core/transferstartswitches.h"
#include "darkstyle.h"
#include "filebrowsertreeview.h"
#include "kit/darkenguard.h"
#include "locationpanel.h"
#include "locations/locationmodel.h"
#include "transfers/receivecredentialkeeper.h"
#include "transfers/transferssummarywidget.h"
#include "transferstart/remotepath.h"
#include "transferstart/starttransferrequest.h"
#include "transferstartdialog.h"

#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// These keys name values in the user's stored settings: renaming one loses what was saved under
// it. The two prefixes keep the panels' entries apart, and saveState and restoreState must use the
// same one for the same panel.
const QString kSplitterKey = QStringLiteral("panelSplitter");
const QString kImmediateKey = QStringLiteral("sendReceive/startTransferImmediately");
const QString kLeftPrefix = QStringLiteral("left");
const QString kRightPrefix = QStringLiteral("right");
constexpr zv::tavrin::CopyLinksFlags kCopyContents = 1;

// The colour and its switch are set together; without `coloured` the message keeps its own
// defaults. Callers here pass true for plain good news and false for warnings and errors.
StatusMessage linkMessage(const QString& text, const QString& linkText, const QString& linkUrl, bool coloured)
{
    StatusMessage message(text, linkText, linkUrl);
    if (coloured) {
        message.useColour = true;
        message.colour = zv::styleColor("ui_3");
    }
    return message;
}

} // namespace

SendReceiveWidget::SendReceiveWidget(QWidget* parent)
    : QWidget(parent)
{
}

SendReceiveWidget::~SendReceiveWidget()
{
    // Starts still waiting go with the deque, without a message or a report.
    if (mStartRequest) {
        retireRequestThread(mStartRequest);
    }
}

void SendReceiveWidget::createLayout()
{
    setContentsMargins(0, 0, 0, 0);
    mLeftPanel = new LocationPanel(this);
    mRightPanel = new LocationPanel(this);
    // Both panels must exist before either can be given its partner.
    mLeftPanel->setPartner(mRightPanel);
    mRightPanel->setPartner(mLeftPanel);
    mSummary = new TransfersSummaryWidget(this);

    mSplitter = new QSplitter(Qt::Horizontal, this);
    mSplitter->setObjectName(QStringLiteral("panelSplitter"));
    mSplitter->setContentsMargins(0, 0, 0, 0);
    mSplitter->addWidget(mLeftPanel->mWidget);
    mSplitter->addWidget(mRightPanel->mWidget);
    // Dragging the handle can't shrink either panel to nothing.
    mSplitter->setCollapsible(0, false);
    mSplitter->setCollapsible(1, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Spare height is shared 2 to 1 between panels and summary; while the summary is hidden, the
    // panels get all of it.
    layout->addWidget(mSplitter, 2);
    layout->addWidget(mSummary, 1);
}

void SendReceiveWidget::connectSignals()
{
    mLeftPanel->connectSignals();
    mRightPanel->connectSignals();
    for (LocationPanel* panel : {mLeftPanel, mRightPanel}) {
        connect(panel, &LocationPanel::pathsDropped, this,
                panel == mLeftPanel ? &SendReceiveWidget::onLeftPathsDropped : &SendReceiveWidget::onRightPathsDropped);
        connect(panel, &LocationPanel::sharedLinkRequested, this, &SendReceiveWidget::createSharedLink);
        connect(panel, &LocationPanel::requestMonitor, this, &SendReceiveWidget::monitorServer);
        // `panel` is captured by value, as the loop variable is gone by the time the signal comes.
        connect(panel, &LocationPanel::cancelStartRequested, this, [this, panel] { cancelStartTransfer(panel); });
    }
    connect(mSummary, &TransfersSummaryWidget::clicked, this, &SendReceiveWidget::requestTransfersPanel);
    // Here the page hides the bar by itself, so it has to tell the outside; toggleSummary is
    // driven from outside and emits nothing.
    connect(mSummary, &TransfersSummaryWidget::closeClicked, this, [this] {
        mSummary->hide();
        emit syncSummaryMenu();
    });
    relayStatus(this);
}

void SendReceiveWidget::restoreState()
{
    QSettings settings;
    if (settings.contains(kSplitterKey))
        mSplitter->restoreState(settings.value(kSplitterKey).toByteArray());
    mLeftPanel->restoreState(settings, kLeftPrefix);
    mRightPanel->restoreState(settings, kRightPrefix);
    // Read only after the right panel has restored its own state. A right side with no location,
    // or with the local one, has no remote end to offer, so it shows the page for adding a
    // location instead.
    const Location::ID right = mRightPanel->currentLocationId();
    if (right.isNull() || right == Location::localId())
        mRightPanel->mStackedWidget->setCurrentIndex(LocationPanel::kAddLocationPage);
    // A location added later becomes the right panel's current one. The unique connection keeps a
    // second call of restoreState from connecting it twice.
    connect(LocationModel::instance(), &LocationModel::locationAdded, mRightPanel, &LocationPanel::setCurrentLocation,
            Qt::UniqueConnection);
    startTransferImmediately = settings.value(kImmediateKey, false).toBool();
}

void SendReceiveWidget::saveState() const
{
    QSettings settings;
    settings.setValue(kSplitterKey, mSplitter->saveState());
    mLeftPanel->saveState(settings, kLeftPrefix);
    mRightPanel->saveState(settings, kRightPrefix);
    // confirmStart may have changed the switch since it was loaded; this is where the change is
    // written to the settings.
    settings.setValue(kImmediateKey, startTransferImmediately);
}

void SendReceiveWidget::toggleSummary(bool visible)
{
    mSummary->setVisible(visible);
}

zv::tavrin::CopyLinksFlags SendReceiveWidget::symlinkOptionsOf(const Location& sender)
{
    // The location's stored option counts only while its custom flag is set; otherwise it is
    // ignored, whatever its value.
    return sender.useCustomSymlinkOptions ? sender.symlinkOptions : kCopyContents;
}

// ---- Transfer start --------------------------------------------------------------

void SendReceiveWidget::onLeftPathsDropped(const QList<FilesData>& paths, const QString&,
                                           Qt::KeyboardModifiers modifiers)
{
    // The panel that took the drop is the receiver: its current location is the destination, and
    // the source is the sender noted for its queue.
    startTransfer(mLeftPanel, mLeftPanel->queueSender(), mLeftPanel->currentLocationId(), paths, modifiers);
}

void SendReceiveWidget::onRightPathsDropped(const QList<FilesData>& paths, const QString&,
                                            Qt::KeyboardModifiers modifiers)
{
    startTransfer(mRightPanel, mRightPanel->queueSender(), mRightPanel->currentLocationId(), paths, modifiers);
}

void SendReceiveWidget::startTransfer(LocationPanel* receivingPanel, const Location::ID& senderId,
                                      const Location::ID& receiverId, const QList<FilesData>& files,
                                      Qt::KeyboardModifiers modifiers)
{
    // Copies: the location model may change while the start dialog is open.
    const LocationModel* locations = LocationModel::instance();
    const Location* foundSender = locations->find(senderId);
    const Location* foundReceiver = locations->find(receiverId);
    // Either id may be unknown to the model. The queue is emptied then too, so that the refused
    // items don't join the next drop.
    if (!foundSender || !foundReceiver) {
        receivingPanel->clearFiles();
        emit statusWarning(StatusMessage(tr("Cannot start a transfer: choose a location on both sides.")));
        return;
    }
    const Location sender = *foundSender;
    const Location receiver = *foundReceiver;
    zv::tavrin::CopyLinksFlags symlinkOptions = symlinkOptionsOf(sender);

    // Shift wins over both other ways. Control+Shift shows the dialog even with the switch on,
    // Control alone skips it even with the switch off, and with no key held the switch decides.
    const bool immediately =
        !(modifiers & Qt::ShiftModifier) && ((modifiers & Qt::ControlModifier) || startTransferImmediately);
    // A copy, because confirmStart replaces the list with what the dialog leaves in it.
    QList<FilesData> chosen = files;
    if (immediately)
        receivingPanel->clearFiles();
    else if (!confirmStart(receivingPanel, sender, receiver, chosen, symlinkOptions))
        return;
    // The start carries its own copies of both locations, so one that waits still uses the details
    // from the time it was asked for.
    requestStart(Start {receivingPanel, sender, receiver, chosen, symlinkOptions});
}

void SendReceiveWidget::requestStart(Start start)
{
    // Checked only now, after the dialog: its event loop may have let the running start finish
    // meanwhile.
    if (!mStartRequest) {
        startRequest(start);
        return;
    }
    // Both texts are made before `start` is moved into the queue, which leaves its contents
    // unspecified.
    const QString name = start.receiver.mName;
    const QString items = itemNames(start.files);
    // Bounded, and never silent: what is not taken is named.
    if (waitingStarts() >= kMaxWaitingStarts) {
        emit statusWarning(StatusMessage(
            tr("'%1': Not sent: %2. Too many transfers are waiting to start.").arg(name, items)));
        return;
    }
    mWaitingStarts.push_back(std::move(start));
    emit statusMessage(
        StatusMessage(tr("'%1': %2 will be sent once the transfer being started has started.").arg(name, items)));
    updateStartBusy();
}

QString SendReceiveWidget::itemNames(const QList<FilesData>& files)
{
    // Only the names a message shows are made; the others are counted.
    QStringList names;
    for (int i = 0; i < std::min(files.size(), kListedNames); ++i) {
        const boost::filesystem::path& path = files.at(i).path;
        // A path with a trailing slash can give an empty name or "." here, which would tell the
        // user nothing; the whole path is shown then.
        const boost::filesystem::path name = path.filename();
        names << pathText(name.empty() || name == "." ? path : name);
    }
    return listedNames(names, files.size());
}

bool SendReceiveWidget::confirmStart(LocationPanel* receivingPanel, const Location& sender, const Location& receiver,
                                     QList<FilesData>& files, zv::tavrin::CopyLinksFlags& symlinkOptions)
{
    const DarkenGuard darken;
    TransferStartDialog dialog(sender, receiver, files, symlinkOptions, zv::mainWindow());
    const int result = dialog.exec();
    // Taken over whatever the result, since keepFiles below puts this list back after the panel
    // has been cleared.
    files = dialog.files();
    receivingPanel->clearFiles();
    // Has to come before the test for Accepted, which would treat this result as a cancellation.
    if (result == TransferStartDialog::AddMoreFiles) {
        // The kept items still come from where the drop came from.
        receivingPanel->keepFiles(files, sender.id);
        emit statusMessage(StatusMessage(tr("File list preserved. New drops will add files to the transfer.")));
        return false;
    }
    if (result != QDialog::Accepted) {
        emit statusWarning(StatusMessage(tr("Transfer cancelled.")));
        return false;
    }
    // An accepted dialog with no items left still passes on its settings below; only the return
    // value stops the start.
    if (files.isEmpty())
        emit statusWarning(StatusMessage(tr("No items to transfer.")));
    startTransferImmediately = dialog.mStartImmediately;
    symlinkOptions = dialog.mSymlinkOptions;
    if (dialog.mRememberSymlinkOptions) {
        LocationModel* locations = LocationModel::instance();
        // Looked up again by id, since rows may have moved or gone while the dialog was open. If
        // the sender is no longer in the model, the option still applies to this transfer but
        // isn't remembered.
        const QModelIndex row = locations->indexOf(sender.id, LocationModel::Column_SymlinkOptions);
        if (row.isValid())
            locations->setData(row, int(symlinkOptions), Qt::EditRole);
    }
    return !files.isEmpty();
}

void SendReceiveWidget::startRequest(const Start& start)
{
    const Location& sender = start.sender;
    // Call only while mStartRequest is null, or the running request would be lost; both callers
    // check. The request goes to the sender's server but bears the receiver's name, which
    // reportStart puts in its messages.
    mStartRequest = new StartTransferRequest(start.receiver.mName.toStdString(), sender.mAddress.toStdString(),
                                             sender.apiControlPort, sender.mLogin);
    mStartRequest->prepareFileTransfer(sender.id, start.receiver.id, start.files, boost::filesystem::path(),
                                       start.symlinkOptions);
    // Connected before the thread starts, so that even a start that ends at once is noticed.
    connect(mStartRequest, &QThread::finished, this, &SendReceiveWidget::onStartTransferFinished);
    mStartPanel = start.panel;
    updateStartBusy();
    mStartRequest->start(QThread::InheritPriority);
}

void SendReceiveWidget::startNextWaiting()
{
    if (mStartRequest || mWaitingStarts.empty())
        return;
    Start next = std::move(mWaitingStarts.front());
    // Removed before startRequest, whose updateStartBusy would otherwise count this start as both
    // running and waiting.
    mWaitingStarts.pop_front();
    startRequest(next);
}

void SendReceiveWidget::updateStartBusy()
{
    for (LocationPanel* panel : {mLeftPanel, mRightPanel}) {
        // With a start running into the right panel, two more waiting for it and one for the left,
        // the right panel gets (true, 2) and the left (false, 1).
        const auto waiting = std::count_if(mWaitingStarts.cbegin(), mWaitingStarts.cend(),
                                           [panel](const Start& start) { return start.panel == panel; });
        panel->setStarts(mStartRequest && mStartPanel == panel, static_cast<int>(waiting));
    }
}

void SendReceiveWidget::cancelStartTransfer(LocationPanel* panel)
{
    QList<FilesData> dropped;
    QString name;
    // The waiting starts into this panel are removed as well as the running one stopped; any left
    // in line would be started once that one ends. Starts into the other panel keep their order.
    for (auto start = mWaitingStarts.begin(); start != mWaitingStarts.end();) {
        if (start->panel != panel) {
            ++start;
            continue;
        }
        dropped += start->files;
        name = start->receiver.mName;
        // Erasing from a deque invalidates its iterators, so the loop goes on from the one
        // returned.
        start = mWaitingStarts.erase(start);
    }
    if (!dropped.isEmpty())
        emit statusWarning(StatusMessage(tr("'%1': Not sent: %2. Cancelled.").arg(name, itemNames(dropped))));
    // mStartRequest stays set until onStartTransferFinished, so the panel still shows the start as
    // running and new starts still queue up.
    if (mStartRequest && mStartPanel == panel)
        mStartRequest->stop();
    updateStartBusy();
}

void SendReceiveWidget::onStartTransferFinished()
{
    StartTransferRequest* request = mStartRequest;
    if (!request)
        return;
    // The report reads the request, so it comes before the request is retired. The pointer is
    // cleared before startNextWaiting, which does nothing while it is set.
    reportStart(*request);
    retireRequestThread(request);
    mStartRequest = nullptr;
    mStartPanel = nullptr;
    startNextWaiting();
    // Needed when nothing was waiting: no startRequest has then refreshed the panels, and the bar
    // would go on showing the ended start.
    updateStartBusy();
}

void SendReceiveWidget::reportStart(const StartTransferRequest& request)
{
    const QString name = QString::fromStdString(request.mName);
    // A failed start leaves here, so neither the monitor nor the credential keeper hears of it.
    // Its link leads to the destination location.
    if (!request.mSucceeded) {
        emit statusError(linkMessage(tr("'%1': %2.").arg(name, request.mError), tr("Click to edit Location"),
                                     QStringLiteral("editLocation:%1").arg(request.mDestinationId.toString()), false));
        return;
    }
    const QString transferId = QString::fromStdString(request.mTransferId);
    const QString link = tr("Click to monitor Transfer");
    const QString target = QStringLiteral("monitorTransfer:%1").arg(transferId);
    // Without mBuffersOk the transfer has started all the same: only the message differs, and
    // monitoring follows in both cases.
    if (request.mBuffersOk) {
        emit statusMessage(linkMessage(tr("'%1': Transfer started (%2)").arg(name, transferId), link, target, true));
    } else {
        emit statusWarning(linkMessage(tr("'%1': Transfer started (%2). NOTE: %3").arg(name, transferId, request.mNote),
                                       link, target, false));
    }
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull()) {
        // The history entry depends on monitoring of the source having started; the transfer is
        // watched either way.
        if (monitor->startMonitoring(request.mSourceId, TransfersMonitor::NormalUser))
            monitor->addHistory(request.mTransferId, request.mSourceId, request.mDestinationId, request.dropFolder());
        monitor->watchTransfer(request.mSourceId, request.mTransferId);
    }
    if (ReceiveCredentialKeeper* keeper = ReceiveCredentialKeeper::instanceOrNull())
        keeper->keep(request.mSourceId, request.mTransferId, request.mDestinationId, request.credentialName());
}

// ---- Links and monitoring --------------------------------------------------------

zv::tavrin::FileMappings SendReceiveWidget::sharedLinkMappings(const QList<FilesData>& items,
                                                               const QString& logicalRootPath)
{
    const boost::filesystem::path root(logicalRootPath.toStdString());
    zv::tavrin::FileMappings mappings;
    for (const FilesData& item : items) {
        // With root "/data", "/data/a/b.txt" becomes "a/b.txt". A relative target such as "a/x"
        // has no path from that root, so the result is empty and the bare name "x" is used. With
        // no root the target path stays whole.
        boost::filesystem::path inside = root.empty() ? item.targetPath : item.targetPath.lexically_relative(root);
        if (inside.empty())
            inside = item.targetPath.filename();
        mappings[item.path] = inside;
    }
    return mappings;
}

void SendReceiveWidget::createSharedLink(const Location::ID& id, const QList<FilesData>& paths,
                                         const QString& logicalRootPath)
{
    if (id == Location::localId()) {
        emit statusWarning(StatusMessage(tr("Cannot share local files.")));
        return;
    }
    const Location* found = LocationModel::instance()->find(id);
    if (!found)
        return;
    if (paths.isEmpty()) {
        emit statusWarning(StatusMessage(tr("No files selected to share.")));
        return;
    }
    // A copy, as the flow may open a dialog and the model may change before it returns.
    const Location location = *found;
    emit statusMessage(StatusMessage(tr("Creating shared link...")));
    QString text;
    const int result = mDownloadLinkFlow(sharedLinkMappings(paths, logicalRootPath), location.mAddress.toStdString(),
                                         location.apiControlPort, location.mLogin, text);
    // The flow has filled `text` for the three results handled here; any other value passes
    // without a message.
    switch (result) {
    case LinkCreated:
        emit statusMessage(StatusMessage(text));
        emit sharedLinkCreated();
        break;
    case LinkCancelled: emit statusWarning(StatusMessage(text)); break;
    case LinkFailed: emit statusError(StatusMessage(text)); break;
    default: break;
    }
}

void SendReceiveWidget::monitorServer(const Location::ID& id)
{
    // Sent before the lookup, so the request goes out even for an id the model doesn't know; only
    // the message needs the address.
    emit requestMonitor(id, TransfersMonitor::SuperUser);
    const Location* location = LocationModel::instance()->find(id);
    if (!location)
        return;
    emit statusMessage(linkMessage(tr("Monitoring server %1.").arg(location->mAddress),
                                   tr("Click to go to Transfers page"),
                                   QStringLiteral("monitorServer:%1").arg(id.toString()), true));
}
