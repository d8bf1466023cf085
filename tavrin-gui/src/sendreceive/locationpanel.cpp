/*
 * Lets the user choose and connect a location, browse its folders and collect dropped items for a
 * transfer. A choice in the combo box goes to ApiSelectionModel, whose signals bring back the
 * connection state and the browser model to show. Dropped items pass through mFilesModel, and its
 * list and logical root are emitted for whoever starts the transfer. Transfer starts, server
 * exchanges and connection attempts each keep their own state, from which updateBusyBar picks the
 * one to show. connectSignals has to run after construction: it fills the combo box, which selects
 * the first location.
 */
#include "locationpanel.h"

#include "apiselectionmodel.h"
#include "breadcrumbwidget.h"
#include "core/globaltexts.h"
#include "core/servertext.h"
#include "core/statusrelay.h"
#include "darkstyle.h"
#include "filebrowsermodel.h"
#include "filebrowsertreeview.h"
#include "filesmodel.h"
#include "kit/headerstate.h"
#include "kit/messagedialog.h"
#include "locations/locationcombobox.h"
#include "locations/locationmodel.h"
#include "locations/locationproxymodel.h"
#include "serverexchange.h"
#include "throbber.h"
#include "transfers/transfersmonitor.h"
#include "transferstart/remotepath.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kReadRightsApiVersion = 18;

const QString kGroupSuffix = QStringLiteral(".sendReceivePanel");
const QString kCurrentLocationKey = QStringLiteral("currentLocation");

const QString& barStyle()
{
    static const QString style =
        QStringLiteral("QWidget { min-height: 40px; padding-top: 0px; padding-bottom: 0px; border-style: solid; "
                       "border-width: 1px 0px 1px 0px; border-color: palette(dark); } ");
    return style;
}

QFrame* separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameStyle(QFrame::VLine);
    return line;
}

} // namespace

LocationPanel::LocationPanel(QWidget* parent)
    : QWidget(parent)
{
    // Only the content widget is shown.
    hide();
    mFilesModel = new FilesModel(this);
    mApiSelectionModel = new ApiSelectionModel(this);

    mWidget = new QWidget(this);
    mWidget->setMinimumWidth(kMinimumWidth);
    QWidget* topBar = createTopBar(mWidget);

    mStackedWidget = new QStackedWidget(mWidget);
    auto* browserPage = new QWidget(mStackedWidget);
    mBreadCrumbWidget = new BreadCrumbWidget(browserPage);
    mFileBrowserTreeView = new FileBrowserTreeView(browserPage);
    auto* viewRow = new QHBoxLayout;
    viewRow->setContentsMargins(0, 0, 0, 0);
    viewRow->setSpacing(2);
    viewRow->addWidget(mFileBrowserTreeView);
    auto* browserLayout = new QVBoxLayout(browserPage);
    browserLayout->setContentsMargins(0, 0, 0, 0);
    browserLayout->setSpacing(0);
    browserLayout->addWidget(mBreadCrumbWidget);
    browserLayout->addLayout(viewRow, 1);
    // The browser page goes in before the add-location page; setCurrentIndex(kBrowserPage) relies
    // on this order.
    mStackedWidget->addWidget(browserPage);
    mStackedWidget->addWidget(createAddLocationPage(mStackedWidget));

    auto* layout = new QVBoxLayout(mWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(topBar);
    layout->addWidget(mStackedWidget, 1);
    layout->addWidget(createBusyBar(mWidget));

    // The timer only marks the attempt as long enough to show; updateBusyBar still checks that the
    // connection is waiting.
    mConnectingDelay.setSingleShot(true);
    connect(&mConnectingDelay, &QTimer::timeout, this, [this] {
        mConnectingShown = true;
        updateBusyBar();
    });
    relayStatus(this);
}

LocationPanel::~LocationPanel()
{
    // The widgets go first: the view shows a model that the registry owns.
    delete mWidget.data();
}

QWidget* LocationPanel::createTopBar(QWidget* parent)
{
    auto* bar = new QWidget(parent);
    mLocationComboBox = new LocationComboBox(bar);
    mLocationComboBox->setStyleSheet(
        barStyle() + QStringLiteral("QComboBox") +
        zv::processStyleSheet(QStringLiteral(":hover { color: $ACCENT_1; border: 1px solid $ACCENT_1; }")) +
        QStringLiteral("QComboBox QAbstractItemView { border: 1px solid palette(dark); }"));
    mLocationComboBox->setToolTip(toolTipText(41));

    mRefreshButton = new QToolButton(bar);
    mRefreshButton->setIconSize(QSize(20, 20));
    mRefreshButton->setStyleSheet(
        barStyle() +
        zv::processStyleSheet(
            QStringLiteral(
                "QToolButton { padding-left: 7px; padding-right: 7px; background: transparent; image: url(%1); } "
                "QToolButton:hover { image: url(%1-hover); } QToolButton:pressed { image: url(%1-pressed); } "
                "QToolButton:disabled { image: url(%1-disabled); }")
                .arg(QStringLiteral(":zv/svg/refresh"))));
    mRefreshButton->setToolTip(toolTipText(7, QKeySequence(Qt::Key_F5)));
    // onConnectionChanged enables it once the location is connected.
    mRefreshButton->setEnabled(false);

    mConnectButton = new QPushButton(tr("Connect"), bar);
    mConnectButton->setStyleSheet(barStyle());
    mConnectButton->setToolTip(toolTipText(32));

    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(mLocationComboBox, 1);
    row->addWidget(separator(bar));
    row->addWidget(mRefreshButton);
    row->addWidget(separator(bar));
    row->addWidget(mConnectButton);
    return bar;
}

QWidget* LocationPanel::createAddLocationPage(QWidget* parent)
{
    auto* page = new QWidget(parent);
    mAddLocationButton = new QToolButton(page);
    QIcon icon(QStringLiteral(":/zv/svg/add-item"));
    icon.addFile(QStringLiteral(":/zv/svg/add-item-hover"), QSize(), QIcon::Active);
    mAddLocationButton->setIcon(icon);
    mAddLocationButton->setIconSize(QSize(30, 30));
    mAddLocationButton->setText(tr("Add Location"));
    mAddLocationButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mAddLocationButton->setAutoRaise(true);
    mAddLocationButton->setStyleSheet(zv::processStyleSheet(
        QStringLiteral("QToolButton { $FONT_SIZE_18; background: transparent; border:none; padding: 0px; }")));

    // The link target is never opened. It only makes the text clickable, and linkActivated
    // switches the page.
    mSwitchToLocalLabel = new QLabel(QStringLiteral("<a href=link>%1</a>").arg(tr("Switch to Local")), page);
    mSwitchToLocalLabel->setProperty("compactStyle", true);

    auto* layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->addWidget(mAddLocationButton, 0, Qt::AlignHCenter);
    layout->addWidget(mSwitchToLocalLabel, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}

QWidget* LocationPanel::createBusyBar(QWidget* parent)
{
    mBusyBar = new QFrame(parent);
    mBusyBar->setObjectName(QStringLiteral("busyBar"));
    // Selected by object name because QLabel is itself a QFrame: a plain QFrame rule would also
    // paint the labels inside the bar.
    mBusyBar->setStyleSheet(QStringLiteral("QFrame#busyBar { background-color: palette(shadow); }"));
    mBusyThrobberLabel = new QLabel(mBusyBar);
    mThrobber = new zv::Throbber(this);
    mThrobber->attach(mBusyThrobberLabel);
    mBusyLabel = new QLabel(mBusyBar);
    // The text contains the location's name, which must not be read as markup.
    mBusyLabel->setTextFormat(Qt::PlainText);
    mBusyCancel = new QPushButton(tr("Cancel"), mBusyBar);
    // Clicked while every other input waits for the server.
    mBusyCancel->setProperty(ServerExchange::kBusyControlProperty, true);
    connect(mBusyCancel, &QPushButton::clicked, this, &LocationPanel::onBusyCancel);

    auto* row = new QHBoxLayout(mBusyBar);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);
    row->addWidget(mBusyThrobberLabel);
    row->addWidget(mBusyLabel, 1);
    row->addWidget(mBusyCancel);
    mBusyBar->hide();
    return mBusyBar;
}

void LocationPanel::connectSignals()
{
    FileBrowserTreeView* view = mFileBrowserTreeView;
    connect(view, &FileBrowserTreeView::navigationChanged, mBreadCrumbWidget, [this, view](const boost::filesystem::path& path) {
        const FileBrowserModel* model = view->fileBrowserModel();
        // The view can report a path while it has no browser model; the root is then passed as an
        // empty path.
        mBreadCrumbWidget->setPath(path, model ? model->rootOfPath(path) : boost::filesystem::path());
    });
    connect(view, &FileBrowserTreeView::pathsDropped, this, &LocationPanel::onPathsDropped);
    connect(view, &FileBrowserTreeView::localPathsDropped, this, &LocationPanel::onLocalPathsDropped);
    connect(view, &FileBrowserTreeView::sharedLinkRequested, this, &LocationPanel::onSharedLinkRequested);
    connect(mBreadCrumbWidget, &BreadCrumbWidget::navigate, view, &FileBrowserTreeView::jumpTo);
    connect(mBreadCrumbWidget, &BreadCrumbWidget::navigateBack, view, &FileBrowserTreeView::goBack);
    connect(mBreadCrumbWidget, &BreadCrumbWidget::navigateForward, view, &FileBrowserTreeView::goForward);
    connect(view, &FileBrowserTreeView::navigationReady, mBreadCrumbWidget, &BreadCrumbWidget::setNavigationEnabled);

    ApiSelectionModel* api = mApiSelectionModel;
    // Slots run in the order they are connected, so the panel has stored the new state and updated
    // its buttons before the view hears of it.
    connect(api, &ApiSelectionModel::apiConnectionChanged, this, &LocationPanel::onConnectionChanged);
    connect(api, &ApiSelectionModel::apiConnectionChanged, view, &FileBrowserTreeView::setConnectionState);
    connect(api, &ApiSelectionModel::fileBrowserModelSelected, this, &LocationPanel::onModelSelected);
    connect(api, &ApiSelectionModel::savingExpandState, view, &FileBrowserTreeView::saveExpandState);
    connect(api, &ApiSelectionModel::restoringExpandState, view, &FileBrowserTreeView::restoreExpandState);
    connect(api, &ApiSelectionModel::expandRootItem, view, &FileBrowserTreeView::expandRootItem);

    connect(mConnectButton, &QPushButton::clicked, api, &ApiSelectionModel::connectCurrentLocation);
    connect(mRefreshButton, &QToolButton::clicked, view, &FileBrowserTreeView::refresh);
    connect(mLocationComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &LocationPanel::onCurrentIndexChanged);
    connect(mLocationComboBox, QOverload<int>::of(&QComboBox::activated), this, &LocationPanel::onLocationActivated);
    connect(mLocationComboBox, &LocationComboBox::requestDisconnect, this, &LocationPanel::disconnectServer);
    connect(mLocationComboBox, &LocationComboBox::requestMonitor, this,
            [this] { emit requestMonitor(mLocationComboBox->currentLocationId()); });
    // Looked up once, so the monitor has to exist by now for finished transfers to refresh the
    // view.
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull())
        connect(monitor, &TransfersMonitor::transferFinished, this, &LocationPanel::onTransferFinished);
    connect(mAddLocationButton, &QToolButton::clicked, this, [] { LocationModel::instance()->newLocation(); });
    connect(mSwitchToLocalLabel, &QLabel::linkActivated, this,
            [this] { mStackedWidget->setCurrentIndex(kBrowserPage); });

    // Set before the combo box gets its model: that step makes a row current, and
    // onCurrentIndexChanged then asks ApiSelectionModel for the location.
    api->setLocationModel(LocationModel::instance());
    // Row 0, the Local location, becomes current here.
    mLocationComboBox->setModel(LocationProxyModel::instance());
    mLocationComboBox->setModelColumn(0);
}

Location::ID LocationPanel::currentLocationId() const
{
    return mLocationComboBox ? mLocationComboBox->currentLocationId() : Location::ID();
}

QString LocationPanel::currentLocationName() const
{
    const Location* location = LocationModel::instance()->find(currentLocationId());
    return location ? location->mName : QString();
}

void LocationPanel::setCurrentLocation(const Location::ID& id)
{
    mLocationComboBox->setCurrentLocation(id);
}

// False when no location is current or ApiSelectionModel does not accept it; the server is then
// not asked for its capabilities.
bool LocationPanel::selectComboLocation()
{
    const Location::ID id = mLocationComboBox->currentLocationId();
    if (id.isNull() || !mApiSelectionModel->setCurrentLocation(id))
        return false;
    updateServerCapabilities();
    return true;
}

void LocationPanel::onCurrentIndexChanged(int index)
{
    // Row 0 is always the Local location.
    mFileBrowserTreeView->setLocalLocation(index == 0);
    // With index -1, no location, the view has already been told that it is not local; there is
    // nothing to select.
    if (index < 0)
        return;
    selectComboLocation();
    // Only the Local location connects on becoming current. A remote one made current by code, as
    // in restoreState, is just selected here and needs a separate connect call.
    if (mLocationComboBox->currentLocationId() == Location::localId() && mConnection == Connection::NotConnected)
        mApiSelectionModel->connectCurrentLocation();
}

// The activated signal also comes when the user picks the row that is already current, so choosing
// a disconnected location again connects it.
void LocationPanel::onLocationActivated(int index)
{
    if (index < 0)
        return;
    selectComboLocation();
    if (mConnection == Connection::NotConnected)
        mApiSelectionModel->connectCurrentLocation();
}

void LocationPanel::onConnectionChanged(Connection state)
{
    mConnectButton->setEnabled(state == Connection::NotConnected);
    mConnectButton->setText(state == Connection::Connected ? tr("Connected") : tr("Connect"));
    mRefreshButton->setEnabled(state == Connection::Connected);
    // Stored before updateBusyBar, which reads both mConnection and mConnectingShown.
    mConnection = state;
    if (state == Connection::Waiting) {
        // The bar names the connection attempt only if it lasts kBusyDelayMs. A faster one stops
        // the timer first, so the bar does not flash.
        mConnectingDelay.start(ServerExchange::kBusyDelayMs);
    } else {
        mConnectingDelay.stop();
        mConnectingShown = false;
    }
    updateBusyBar();
    if (state == Connection::Connected) {
        updateServerCapabilities();
        // The Local location connects by itself in the background: a side that was
        // left on its add-location page stays there until the user switches.
        if (currentLocationId() != Location::localId())
            mStackedWidget->setCurrentIndex(kBrowserPage);
    }
}

void LocationPanel::onModelSelected(FileBrowserModel* model)
{
    // A model that is no longer shown must not drive this panel's busy bar.
    if (mShownModel)
        disconnect(mShownModel, &FileBrowserModel::busyChanged, this, &LocationPanel::setExchangeBusy);
    mShownModel = model;
    if (model)
        connect(model, &FileBrowserModel::busyChanged, this, &LocationPanel::setExchangeBusy);
    // The previous model may have been busy, and its closing busyChanged(false) can no longer
    // arrive after the disconnect. Without this reset the bar could stay up.
    setExchangeBusy(false);
    mFileBrowserTreeView->setModel(model);
}

void LocationPanel::disconnectServer()
{
    mApiSelectionModel->onDisconnected(mApiSelectionModel->mCurrentId, QStringLiteral("Requested by user."));
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull())
        monitor->stopMonitoring(mLocationComboBox->currentLocationId());
}

// Asks the connected server what it supports and switches shared links, rename and delete in the
// view to match. Does nothing without a connection. The question goes through ServerExchange, so
// the busy bar can show it and its Cancel button can end it.
void LocationPanel::updateServerCapabilities()
{
    const SharedApi api = mApiSelectionModel->currentApi();
    if (!api)
        return;
    ApiResponse info;
    bool answered = false;
    try {
        ServerExchange::run(
            api,
            [&api, &info, &answered] {
                const zv::tavrin::API::TimeLimit limit(*api, FileBrowserModel::kCallTimeLimit);
                answered = api->getServerInfo(&info);
            },
            [this](bool busy) { setExchangeBusy(busy); });
    } catch (const zv::tavrin::APIError& error) {
        const QString why = serverText(error.what());
        // The connection survived, so the error is only reported; the return leaves the view's
        // capabilities as they were.
        if (api->connected()) {
            emit statusError(StatusMessage(why));
            return;
        }
        // Cancelled or timed out, the question cut its connection: the panel connects
        // again as after any listing given up, instead of keeping a dead connection
        // until the next listing finds it broken.
        const bool cancelled = why == ServerExchange::cancelledText();
        // A cancel is recognised by its text alone: the message must equal cancelledText()
        // exactly. Any other text is reported as a failure to read the server information.
        mApiSelectionModel->onExchangeGivenUp(
            cancelled ? tr("Server information request cancelled.") : tr("Unable to read server information: %1").arg(why),
            cancelled);
        return;
    }
    // These defaults stand when the server gave no answer, which turns both features off.
    bool linksAvailable = false;
    int apiVersion = 0;
    if (answered) {
        info.result.get("sharedTokensAvailable", linksAvailable);
        if (!info.result.get("apiVersion", apiVersion)) {
            info.result.requiredKeyNotFound("apiVersion", false);
            apiVersion = 0;
        }
    }
    mFileBrowserTreeView->setSharedLinksAvailable(linksAvailable);
    // The comparison is strict: version 18 gets no rename or delete, version 19 does. A missing
    // version counts as 0 and gets neither.
    mFileBrowserTreeView->setRenameAndDeleteAvailable(apiVersion > kReadRightsApiVersion);
}

void LocationPanel::onPathsDropped(const QList<FilesData>& paths, Qt::KeyboardModifiers modifiers)
{
    // The items are taken to come from the location current in the partner panel; without a
    // partner the sender is a null ID.
    queueDrop(paths, mPartner ? mPartner->currentLocationId() : Location::ID(), modifiers);
}

void LocationPanel::onLocalPathsDropped(const QList<FilesData>& paths)
{
    queueDrop(paths, Location::localId(), Qt::NoModifier);
}

// Adds a drop to the queue and emits the whole queue, not just the new items. If a and then b are
// dropped from one location, the second signal carries both. If c then comes from another
// location, a and b are removed with a warning and the signal carries only c.
void LocationPanel::queueDrop(const QList<FilesData>& paths, const Location::ID& sender,
                              Qt::KeyboardModifiers modifiers)
{
    // One transfer reads from one location.
    if (sender != mQueueSender && mFilesModel->rowCount() > 0) {
        emit statusWarning(StatusMessage(tr("The items kept from another location were removed from the list.")));
        mFilesModel->clear();
    }
    // Set after the comparison above, which needs the sender of the items already queued.
    mQueueSender = sender;
    mFilesModel->addFiles(paths);
    emit pathsDropped(mFilesModel->files(), pathText(mFilesModel->logicalRootPath()), modifiers);
}

void LocationPanel::onSharedLinkRequested(const QList<FilesData>& paths)
{
    // The link covers only the items of this request. Clearing also leaves mQueueSender null, so a
    // later drop from a real location replaces these items instead of joining them.
    clearFiles();
    mFilesModel->addFiles(paths);
    emit sharedLinkRequested(mLocationComboBox->currentLocationId(), mFilesModel->files(),
                             pathText(mFilesModel->logicalRootPath()));
}

// The sender is reset with the items, since it describes only what is queued.
void LocationPanel::clearFiles()
{
    mFilesModel->clear();
    mQueueSender = Location::ID();
}

// Puts items back in the queue without emitting pathsDropped. Senders are not compared as in
// queueDrop, so the queue must be empty or already hold items of the same sender; otherwise it
// would mix two locations under one ID.
void LocationPanel::keepFiles(const QList<FilesData>& files, const Location::ID& sender)
{
    mFilesModel->addFiles(files);
    mQueueSender = sender;
}

void LocationPanel::onTransferFinished(const std::string&, monitor::Status status, const Location::ID&,
                                       const Location::ID& recvLocationId)
{
    // Only the receiving location gains files, and only a completed transfer refreshes it; any
    // other status leaves the view as it is.
    if (status == monitor::Status::Complete && recvLocationId == mLocationComboBox->currentLocationId())
        mFileBrowserTreeView->refresh();
}

// Needs connectSignals to have run, since the combo box has no rows to search before that.
void LocationPanel::restoreState(QSettings& settings, const QString& prefix)
{
    settings.beginGroup(prefix + kGroupSuffix);
    if (settings.contains(kCurrentLocationKey)) {
        const QString name = settings.value(kCurrentLocationKey).toString();
        // Found by name, because row numbers change as locations are added or removed. A name that
        // no longer exists gives -1 and keeps the current location.
        const int row = mLocationComboBox->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (row >= 0)
            mLocationComboBox->setCurrentIndex(row);
        // Making a remote row current only selects it, so it is connected here. The Local location
        // may already be connecting through onCurrentIndexChanged, and the state check then avoids
        // a second attempt.
        if (mConnection == Connection::NotConnected)
            mApiSelectionModel->connectCurrentLocation();
    }
    // Restored even when no location was saved.
    restoreHeaderState(settings, *mFileBrowserTreeView->header(), kPathColumnWidth);
    settings.endGroup();
}

void LocationPanel::saveState(QSettings& settings, const QString& prefix) const
{
    settings.beginGroup(prefix + kGroupSuffix);
    // The displayed text is what restoreState searches for, so a location renamed in between is
    // not found again.
    settings.setValue(kCurrentLocationKey, mLocationComboBox->currentText());
    saveHeaderState(settings, *mFileBrowserTreeView->header());
    settings.endGroup();
}

// ---- Busy bar --------------------------------------------------------------------

void LocationPanel::setStarts(bool running, int waiting)
{
    mStartRunning = running;
    mStartsWaiting = waiting;
    updateBusyBar();
}

void LocationPanel::setExchangeBusy(bool busy)
{
    mExchangeBusy = busy;
    updateBusyBar();
}

// Chooses one state by priority: starts, then a server exchange, then a connection attempt. Each
// source keeps its own flags, so when a start ends during an exchange, the next call falls back to
// the waiting text by itself. onBusyCancel tests in the same order, and the two must stay in step
// for the button to cancel what the bar names.
void LocationPanel::updateBusyBar()
{
    Busy busy = Busy::Nothing;
    if (mStartRunning || mStartsWaiting > 0)
        busy = Busy::Starting;
    else if (mExchangeBusy)
        busy = Busy::Waiting;
    else if (mConnectingShown && mConnection == Connection::Waiting)
        busy = Busy::Connecting;

    const QString name = currentLocationName();
    switch (busy) {
    case Busy::Nothing:
        mThrobber->stop();
        mBusyBar->hide();
        return;
    case Busy::Starting:
        mBusyLabel->setText(startsText());
        // Shown explicitly because the Waiting state may have hidden the button earlier.
        mBusyCancel->setVisible(true);
        break;
    case Busy::Waiting:
        mBusyLabel->setText(tr("Waiting for '%1' to answer...").arg(name));
        // Some exchanges cannot be cancelled; the button is hidden for them.
        mBusyCancel->setVisible(ServerExchange::cancellable());
        break;
    case Busy::Connecting:
        mBusyLabel->setText(tr("Connecting to '%1'...").arg(name));
        mBusyCancel->setVisible(true);
        break;
    }
    mBusyBar->show();
    mThrobber->play();
}

// With one start running and two waiting the text ends in "(2 more waiting)"; with none waiting
// the count is left out. The first branch is reached only with at least one waiting, since
// updateBusyBar asks for this text only when something runs or waits.
QString LocationPanel::startsText() const
{
    if (!mStartRunning)
        return tr("Waiting to start: %1 %2...").arg(mStartsWaiting).arg(pluralize(static_cast<uint64_t>(mStartsWaiting), tr("transfer")));
    if (mStartsWaiting == 0)
        return tr("Starting the transfer...");
    return tr("Starting the transfer... (%1 more waiting)").arg(mStartsWaiting);
}

void LocationPanel::onBusyCancel()
{
    if (mStartRunning || mStartsWaiting > 0) {
        emit cancelStartRequested();
    } else if (mExchangeBusy) {
        // No state is reset here: the bar changes when the exchange reports that it is no longer
        // busy.
        ServerExchange::cancel();
    } else if (mConnection == Connection::Waiting) {
        // Giving up an attempt takes the same path as disconnectServer, with the cancel text as
        // the reason.
        mApiSelectionModel->onDisconnected(mApiSelectionModel->mCurrentId, ServerExchange::cancelledText());
    }
}
