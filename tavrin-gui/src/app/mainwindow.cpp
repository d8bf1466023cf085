/*
 * Assembles the main window and routes commands, URLs, status links and finished transfers to its
 * panels. The constructor depends on its order: setupUi makes the actions and the navigation bar,
 * the connections follow, and waiting reports are released once their listeners are attached. Many
 * commands end in a panel change on mNavBar, which in turn signals when the two view toggles need
 * updating. Both ways out, quit and closeEvent, go through confirmExit, which may ask about
 * running transfers and then saves the state; mExitConfirmed lets a later close event pass without
 * asking again.
 */
#include "mainwindow.h"

#include "aboutdialog.h"
#include "api/localserver.h"
#include "application.h"
#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/statusrelay.h"
#include "core/tavrinurl.h"
#include "core/webaddresses.h"
#include "debug.h"
#include "kit/darkeneffect.h"
#include "kit/darkenguard.h"
#include "kit/messagedialog.h"
#include "locations/locationeditorwidget.h"
#include "locations/locationmodel.h"
#include "navbarwidget.h"
#include "sendreceive/sendreceivewidget.h"
#include "sendreceive/serverexchange.h"
#include "settings/mailer.h"
#include "settings/settingsdialog.h"
#include "statuswidget.h"
#include "tavrinapplication.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transferssummarywidget.h"
#include "transfers/transferstraywidget.h"
#include "transfers/transferswidget.h"
#include "transfers/trayicon.h"
#include "welcomepage.h"

#include <QAction>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QShortcut>

namespace {

constexpr unsigned int kMinimumReceiveBuffer = 1572864; // 1.5 MiB
const QString kGeometryGroup = QStringLiteral("MainWindow");

} // namespace

// Counts an active transfer once when the given server is its server or its last destination, even
// when it is both. LocalServer cannot be constructed with an empty id, so on the call from
// confirmExit a transfer with a blank id does not match by accident.
int activeLocalTransferCount(const std::vector<monitor::Transfer>& transfers, const std::string& localServerId)
{
    int count = 0;
    for (const monitor::Transfer& transfer : transfers) {
        if (!monitor::isActive(transfer.status))
            continue;
        if (transfer.server.serverId == localServerId
            || transfer.destination.lastDestinationServerId == localServerId)
            ++count;
    }
    return count;
}

// An Error status gives the failure text with the transfer's own message; any other status is
// worded as complete, so callers pass it for finished transfers only. For locations A and B and
// the message "disk full" the result is "Transfer failed. error: disk full; A ➛ B". The explicit
// MainWindow::tr gives this free function the window's translation context.
QString transferFinishedText(const monitor::Transfer& transfer, monitor::Status status,
                             const QString& sendName, const QString& recvName)
{
    if (status == monitor::Status::Error) {
        return MainWindow::tr("Transfer failed. ")
            + MainWindow::tr("error: %1; ").arg(QString::fromStdString(transfer.errorMessage))
            + QStringLiteral("%1 \u279B %2").arg(sendName, recvName);
    }
    const uint64_t files = transfer.manifest.totalFiles;
    // Each arg call fills the lowest place markers still open, so the calls must keep the order of
    // the numbers: names, file count, plural ending, size, time. The L in %L3 adds the locale's
    // digit grouping: 1500 files read as "1,500 files" under an English locale.
    return MainWindow::tr("Transfer complete! ")
        + MainWindow::tr("%1 \u279B %2 | %L3 file%4, %5 bytes | time: %6")
              .arg(sendName, recvName)
              .arg(files)
              .arg(files >= 2 ? QStringLiteral("s") : QString())
              .arg(formatByteSize(transfer.totalBytes, 2))
              .arg(formatDuration(transfer.metrics.elapsed, 0, QString()));
}

MainWindow::MainWindow()
{
    setupUi();
    actionQuit->setShortcut(QKeySequence::Quit);
    // Quitting is the one command taken while a panel waits for its server.
    actionQuit->setProperty(ServerExchange::kBusyControlProperty, true);
    setWindowTitle(QCoreApplication::applicationName());

    mTrayIcon = new TrayIcon(this);

    // The central widget is the navigation bar from setupUi, so the effect covers all panels at
    // once. The widget takes ownership of it, and while it is disabled the panels are painted
    // unchanged.
    auto* darken = new DarkenEffect(centralWidget());
    darken->setEnabled(false);
    centralWidget()->setGraphicsEffect(darken);

    static const int iconSizes[6] = {16, 32, 64, 128, 256, 512};
    setWindowIcon(zv::loadIcon(QStringLiteral(":/application icon/application_icon_"), iconSizes));

    mPreviousPanelShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left), this);
    mNextPanelShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Right), this);
    mPreviousPanelShortcut->setContext(Qt::WindowShortcut);
    mNextPanelShortcut->setContext(Qt::WindowShortcut);

    // The application object, the transfers monitor and the Local server are looked up with
    // instanceOrNull. Where one of them is absent, the constructor leaves out the connections or
    // the check that need it.
    TavrinApplication* app = TavrinApplication::instanceOrNull();
    if (app) {
        connect(app, &TavrinApplication::url, this, &MainWindow::openTavrinUrl);
        connect(app, &TavrinApplication::raiseRequested, this, &MainWindow::bringToFront);
    }
    if (TransfersMonitor* monitor = TransfersMonitor::instanceOrNull())
        connect(monitor, &TransfersMonitor::transferFinished, this, &MainWindow::onTransferFinished);
    connect(actionSettings, &QAction::triggered, this, &MainWindow::showSettings);
    connect(mNavBar, &NavBarWidget::showApplicationSettings, this, &MainWindow::showSettings);
    connect(mNavBar, &NavBarWidget::showAbout, this, [this] { showAboutDialog(this); });
    connect(actionAbout, &QAction::triggered, this, [this] { showAboutDialog(this); });
    connect(mNavBar, &NavBarWidget::syncSummaryMenu, this, &MainWindow::updateSummaryAction);
    connect(mNavBar, &NavBarWidget::syncDetailsMenu, this, &MainWindow::updateDetailsAction);
    connectActions();

    if (SendReceiveWidget* sendReceive = mNavBar->sendReceiveWidget()) {
        const bool connected = static_cast<bool>(connect(actionTransferSummary, &QAction::toggled, sendReceive,
                                                         &SendReceiveWidget::toggleSummary));
        ZV_FATAL_MSG(connected, "connect(actionTransferSummary, &QAction::toggled, sendReceive, "
                                "&SendReceiveWidget::toggleSummary)");
    }
    if (TransfersWidget* transfers = mNavBar->transfersWidget()) {
        connect(transfers, &TransfersWidget::enableDownloadSharedFiles, actionDownloadSharedFiles,
                &QAction::setEnabled);
        // There are just two panels to switch between, so "previous" and "next" are the same move
        // and both keys call the same slot.
        connect(mPreviousPanelShortcut, &QShortcut::activated, this, &MainWindow::switchMainPanels);
        connect(mNextPanelShortcut, &QShortcut::activated, this, &MainWindow::switchMainPanels);
        // The one menu item drives the summary bars of both panels: this connection comes on top
        // of the one to the Send & Receive panel. That is why updateSummaryAction reads the tick
        // again from the panel that is shown.
        connect(actionTransferSummary, &QAction::toggled, transfers, &TransfersWidget::toggleSummary);
        connect(actionTransferDetails, &QAction::toggled, transfers, &TransfersWidget::toggleDetails);
    }
    connectTrayPopup();
    connect(mStatusBar, &StatusWidget::linkActivated, this, &MainWindow::openStatusLink);
    connect(mNavBar, &NavBarWidget::linkActivated, this, &MainWindow::openStatusLink);
    if (app) {
        connectStatusWidget(app, mStatusBar);
        connect(app, &TavrinApplication::statusNotification, mTrayIcon, &TrayIcon::showNotification);
    }
    // The status bar, the log panel (connected when it was made) and the tray listen
    // now: what was reported while the client started reaches them, in order.
    if (StatusRelay* relay = StatusRelay::instanceOrNull())
        relay->startDelivery();

    loadWindowGeometry();

    relayStatus(this);

    // A server that reported no receiver information leaves the size at 0 and so gets the warning
    // too; a buffer of exactly 1572864 bytes does not.
    const LocalServer* local = LocalServer::instanceOrNull();
    if (local && local->socketRecvBufferSize() < kMinimumReceiveBuffer) {
        emit statusWarning(StatusMessage(
            tr("Local Server receiver socket buffer is too small. Transfers may be slow.")));
    }
}

// The panels go after this body, as children; what they report on the way (a details
// pane that hides) must not reach a window that is no longer one. It would also end a
// checked build there, before the application saves the transfer history.
MainWindow::~MainWindow()
{
    disconnect(mNavBar, nullptr, this, nullptr);
}

// The action is only a child of the window here. Its shortcut starts to work when setupUi adds it
// to a menu, because Qt matches an action's keys through the widgets it belongs to. An empty key
// sequence means no shortcut.
QAction* MainWindow::addAction(const QString& objectName, const QString& text, const QKeySequence& key)
{
    auto* action = new QAction(text, this);
    action->setObjectName(objectName);
    if (!key.isEmpty())
        action->setShortcut(key);
    return action;
}

void MainWindow::setupUi()
{
    setObjectName(QStringLiteral("MainWindow"));
    resize(466, 306);
    setWindowTitle(QStringLiteral("MainWindow"));

    actionAbout = addAction(QStringLiteral("actionAbout"), tr("About &Tavrin"));
    // Menu roles matter on macOS, where Qt moves About, Settings and Quit into the application
    // menu. On other platforms the actions stay in the menus they are added to below.
    actionAbout->setMenuRole(QAction::AboutRole);
    actionSettings = addAction(QStringLiteral("actionSettings"), tr("&Settings"));
    actionSettings->setMenuRole(QAction::PreferencesRole);
    actionQuit = addAction(QStringLiteral("actionQuit"), tr("&Quit Tavrin"));
    actionQuit->setMenuRole(QAction::QuitRole);
    // Lets the quit key work while another, non-modal window of the client has the focus; the
    // default context covers this window only.
    actionQuit->setShortcutContext(Qt::ApplicationShortcut);
    actionTransferMonitor = addAction(QStringLiteral("actionTransferMonitor"), tr("&Transfer Manager"),
                                      QKeySequence(QStringLiteral("Ctrl+T")));
    actionLocationManager = addAction(QStringLiteral("actionLocationManager"), tr("Location &Manager"),
                                      QKeySequence(QStringLiteral("Ctrl+L")));
    // A single ampersand marks the mnemonic letter; the doubled one is shown as a literal "&".
    actionSendReceive = addAction(QStringLiteral("actionSendReceive"), tr("&Send && Receive"));
    actionSharedLinkManager = addAction(QStringLiteral("actionSharedLinkManager"), tr("Shared &Links Manager"));
    actionDocumentation = addAction(QStringLiteral("actionDocumentation"), tr("&Documentation"));
    actionSupport = addAction(QStringLiteral("actionSupport"), tr("S&upport"));
    actionDownloads = addAction(QStringLiteral("actionDownloads"), tr("D&ownloads"));
    actionNewLocation = addAction(QStringLiteral("actionNewLocation"), tr("&New Location"));
    actionImportLocation = addAction(QStringLiteral("actionImportLocation"), tr("&Import Location"));
    actionDownloadSharedFiles = addAction(QStringLiteral("actionDownloadSharedFiles"),
                                          tr("&Download Shared Files ..."));
    actionTransferSummary = addAction(QStringLiteral("actionTransferSummary"), tr("Transfer Summary &Bar"),
                                      QKeySequence(QStringLiteral("Ctrl+B")));
    actionTransferSummary->setCheckable(true);
    // Ticked before the constructor connects toggled, so this first change does not reach the
    // panels' toggle slots.
    actionTransferSummary->setChecked(true);
    // Without this, holding the shortcut down would flip the bar on and off repeatedly.
    actionTransferSummary->setAutoRepeat(false);
    actionWelcomePage = addAction(QStringLiteral("actionWelcomePage"), tr("&Welcome Page "));
    actionWelcomePage->setCheckable(false);
    actionTransferDetails = addAction(QStringLiteral("actionTransferDetails"), tr("Transfer &Details"));
    actionTransferDetails->setCheckable(true);
    // Stays disabled until updateDetailsAction finds a visible details pane or a selected
    // transfer.
    actionTransferDetails->setEnabled(false);
    actionTransferDetails->setAutoRepeat(false);
    actionShowLog = addAction(QStringLiteral("actionShowLog"), tr("&Log"), QKeySequence(QStringLiteral("Ctrl+G")));
    actionShowLog->setAutoRepeat(false);

    mNavBar = new NavBarWidget(this);
    mNavBar->setObjectName(QStringLiteral("navBarWidget"));
    setCentralWidget(mNavBar);

    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("menuBar"));
    bar->setGeometry(QRect(0, 0, 466, 20));
    // Giving a menu the bar as parent only settles ownership. The addMenu calls further down put
    // the menus into the bar and decide their order, which differs from the order of creation
    // here.
    const auto menu = [bar](const QString& objectName, const QString& title) {
        auto* m = new QMenu(title, bar);
        m->setObjectName(objectName);
        return m;
    };
    QMenu* menuHelp = menu(QStringLiteral("menuHelp"), tr("&Help"));
    QMenu* menuFile = menu(QStringLiteral("menu_File"), tr("&File"));
    QMenu* menuTransfers = menu(QStringLiteral("menuTransfers"), tr("&Transfers"));
    QMenu* menuLocations = menu(QStringLiteral("menuLocations"), tr("&Locations"));
    QMenu* menuView = menu(QStringLiteral("menuView"), tr("&View"));
    setMenuBar(bar);

    mStatusBar = new StatusWidget(this);
    mStatusBar->setObjectName(QStringLiteral("statusbar"));
    setStatusBar(mStatusBar);

    bar->addMenu(menuFile);
    bar->addMenu(menuLocations);
    bar->addMenu(menuTransfers);
    bar->addMenu(menuView);
    bar->addMenu(menuHelp);

    menuFile->addAction(actionQuit);
    menuLocations->addAction(actionNewLocation);
    menuLocations->addAction(actionImportLocation);
    menuLocations->addSeparator();
    menuLocations->addAction(actionLocationManager);
    menuLocations->addSeparator();
    menuTransfers->addAction(actionSendReceive);
    menuTransfers->addSeparator();
    menuTransfers->addAction(actionTransferMonitor);
    menuTransfers->addSeparator();
    menuTransfers->addAction(actionDownloadSharedFiles);
    menuTransfers->addAction(actionSharedLinkManager);
    menuView->addAction(actionTransferSummary);
    menuView->addAction(actionTransferDetails);
    menuView->addAction(actionShowLog);
    menuHelp->addAction(actionSettings);
    menuHelp->addSeparator();
    menuHelp->addAction(actionDocumentation);
    menuHelp->addAction(actionDownloads);
    menuHelp->addAction(actionSupport);
    menuHelp->addAction(actionWelcomePage);
    menuHelp->addSeparator();
    menuHelp->addAction(actionAbout);
}

void MainWindow::connectActions()
{
    // The panel is captured by value because the slot runs long after this function has returned.
    // With mNavBar as the context object, Qt drops the connection when the navigation bar is
    // destroyed.
    const auto show = [this](QAction* action, MainPanel::Panel panel) {
        connect(action, &QAction::triggered, mNavBar, [this, panel] { mNavBar->showPanel(panel); });
    };
    connect(actionQuit, &QAction::triggered, this, &MainWindow::quit);
    show(actionTransferMonitor, MainPanel::TransferManagerPanel);
    show(actionSendReceive, MainPanel::SendReceivePanel);
    show(actionLocationManager, MainPanel::LocationManagerPanel);
    show(actionSharedLinkManager, MainPanel::SharedLinksPanel);
    show(actionWelcomePage, MainPanel::WelcomePanel);
    show(actionShowLog, MainPanel::LogPanel);
    connect(actionDownloadSharedFiles, &QAction::triggered, this, &MainWindow::downloadSharedFiles);
    connect(actionNewLocation, &QAction::triggered, this, &MainWindow::newLocation);
    connect(actionImportLocation, &QAction::triggered, this, &MainWindow::importLocation);
    connect(actionDocumentation, &QAction::triggered, this, [this] { openWebPage(documentationUrl()); });
    connect(actionSupport, &QAction::triggered, this, [this] { openWebPage(supportPageUrl); });
    connect(actionDownloads, &QAction::triggered, this, [this] { openWebPage(downloadsPageUrl); });
}

// Needs the tray icon and the navigation bar to exist already. The popup is given the navigation
// bar's own transfers model instead of one of its own, and its quit request takes the same path as
// the menu's, confirmation included.
void MainWindow::connectTrayPopup()
{
    TransfersTrayWidget* popup = mTrayIcon->popup();
    popup->setModel(mNavBar->transfersModel());
    popup->setTransfersPanel(mNavBar->transfersWidget());
    connect(popup, &TransfersTrayWidget::showTransfersRequested, mNavBar,
            [this] { mNavBar->showPanel(MainPanel::TransferManagerPanel); });
    connect(popup, &TransfersTrayWidget::quitRequested, this, &MainWindow::quit);
}

void MainWindow::quit()
{
    // The user is not kept waiting for a server, and the exit confirmation takes
    // input once the exchange has given up.
    ServerExchange::cancelForQuit();
    if (confirmExit()) {
        // Set before quitting, so that a close event arriving on the way out is accepted without a
        // second question and without saving the state again.
        mExitConfirmed = true;
        QCoreApplication::quit();
    } else {
        // Pairs with cancelForQuit above: the exchange is told that the client goes on running.
        ServerExchange::quitDeclined();
    }
}

void MainWindow::showSettings()
{
    DarkenGuard darken;
    SettingsDialog::run(this, 0);
}

void MainWindow::newLocation()
{
    if (!LocationModel::instance()->newLocation())
        return;
    // Someone already in the location manager or on Send & Receive stays there; from another
    // panel, such as the log, the window changes to the location manager. A false result from
    // newLocation has returned earlier and leaves the panel alone.
    const MainPanel::Panel panel = mNavBar->currentPanel();
    if (panel != MainPanel::LocationManagerPanel && panel != MainPanel::SendReceivePanel)
        mNavBar->showPanel(MainPanel::LocationManagerPanel);
}

void MainWindow::importLocation()
{
    if (!LocationModel::instance()->importLocations())
        return;
    // Follows the same panel rule as newLocation.
    const MainPanel::Panel panel = mNavBar->currentPanel();
    if (panel != MainPanel::LocationManagerPanel && panel != MainPanel::SendReceivePanel)
        mNavBar->showPanel(MainPanel::LocationManagerPanel);
}

void MainWindow::downloadSharedFiles()
{
    TransfersWidget* transfers = mNavBar->transfersWidget();
    // The panel changes only when downloadSharedFiles returns true; otherwise the user stays where
    // the command was given.
    if (transfers && transfers->downloadSharedFiles())
        mNavBar->showPanel(MainPanel::TransferManagerPanel);
}

void MainWindow::openWebPage(const QString& address)
{
    if (!QDesktopServices::openUrl(QUrl(address)))
        emit statusError(StatusMessage(tr("No web browser could be started to open %1.").arg(address)));
}

// Swaps Send & Receive with the Transfer Manager. On other panels the keys do nothing, since there
// is no counterpart to go to.
void MainWindow::switchMainPanels()
{
    switch (mNavBar->currentPanel()) {
    case MainPanel::SendReceivePanel:
        mNavBar->showPanel(MainPanel::TransferManagerPanel);
        break;
    case MainPanel::TransferManagerPanel:
        mNavBar->showPanel(MainPanel::SendReceivePanel);
        break;
    default:
        break;
    }
}

void MainWindow::updateSummaryAction()
{
    const MainPanel::Panel panel = mNavBar->currentPanel();
    // Stays null on panels without a summary bar, which disables the menu item below.
    TransfersSummaryWidget* summary = nullptr;
    if (panel == MainPanel::SendReceivePanel && mNavBar->sendReceiveWidget())
        summary = mNavBar->sendReceiveWidget()->summaryWidget();
    else if (panel == MainPanel::TransferManagerPanel && mNavBar->transfersWidget())
        summary = mNavBar->transfersWidget()->summaryWidget();
    if (summary) {
        // The bar's own state is the truth; keep the toggle from echoing back into it.
        const QSignalBlocker block(actionTransferSummary);
        // isVisibleTo tells whether the bar would show once its parent does. Plain isVisible would
        // be false while the window or the panel is still hidden, and would wrongly clear the
        // tick.
        actionTransferSummary->setChecked(summary->isVisibleTo(summary->parentWidget()));
        actionTransferSummary->setEnabled(true);
    } else {
        // The tick keeps its last value here; the next panel with a summary bar sets it afresh.
        actionTransferSummary->setEnabled(false);
    }
}

// On the Transfer Manager both the tick and the enabled state are brought up to date; on other
// panels only the enabled state is, and the tick stays as it was.
void MainWindow::updateDetailsAction()
{
    TransfersWidget* transfers = mNavBar->transfersWidget();
    const bool visible = transfers && transfers->detailsVisible();
    if (mNavBar->currentPanel() == MainPanel::TransferManagerPanel) {
        const QSignalBlocker block(actionTransferDetails);
        actionTransferDetails->setChecked(visible);
        // An open pane can always be closed, while a closed one can be opened only for a
        // selection. With the pane closed and nothing selected the item is disabled; selecting one
        // transfer enables it, still without a tick.
        actionTransferDetails->setEnabled(visible || (transfers && !transfers->selectedTransferIds().isEmpty()));
    } else {
        actionTransferDetails->setEnabled(visible);
    }
}

void MainWindow::reportUrlError(const QString& text, const QUrl& url)
{
    // The status bar and the log panel are no place for a password the URL carries.
    emit statusError(StatusMessage(text.arg(url.toString(QUrl::RemovePassword))));
}

void MainWindow::openTavrinUrl(const QUrl& url)
{
    // QUrl converts the scheme to lower case when it parses, so the exact comparison also accepts
    // an address typed as "TAVRIN:".
    if (!url.isValid() || url.scheme() != QLatin1String("tavrin")) {
        reportUrlError(tr("Not a Tavrin URL: '%1'."), url);
        return;
    }
    const TavrinUrl tavrinUrl(url);
    switch (tavrinUrl.kind()) {
    case TavrinUrl::Connect:
        // The kind only picks the branch; the URL must still pass the full check for that kind. A
        // connect URL that carries a query is refused even when the rest of it is well formed.
        if (tavrinUrl.isConnectUrl() && !tavrinUrl.hasQuery())
            connectUrl(tavrinUrl);
        else
            reportUrlError(tr("Not a valid connect URL: '%1'."), url);
        return;
    case TavrinUrl::Download:
        // A download URL needs a valid token before the transfers panel gets to see it. If the
        // panel then returns false, the window stays on the current panel and no URL error is
        // reported from here.
        if (tavrinUrl.isDownloadUrl() && tavrinUrl.hasValidToken()) {
            TransfersWidget* transfers = mNavBar->transfersWidget();
            if (transfers && transfers->openDownloadUrl(url))
                mNavBar->showPanel(MainPanel::TransferManagerPanel);
        } else {
            reportUrlError(tr("Not a valid download URL: '%1'."), url);
        }
        return;
    default:
        reportUrlError(tr("Not a download or connect URL: '%1'."), url);
        return;
    }
}

void MainWindow::connectUrl(const TavrinUrl& url)
{
    const Location::ID id = LocationModel::instance()->locationFromUrl(url, PrivateString());
    if (id.isNull())
        return;
    // The log form: the URL's password never reaches a log line.
    qDebug("** Ready to CONNECT: %s", qPrintable(url.toLogString()));
}

void MainWindow::bringToFront()
{
    // Only the minimized bit is cleared, so a window that was maximized before it was minimized
    // comes back maximized. show is needed for a window that is hidden rather than minimized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

void MainWindow::openStatusLink(const QString& link)
{
    // A link has the form kind:id, such as "editLocation:" followed by the id. Exactly one colon
    // is accepted, so an id must not contain one; links of another shape or an unknown kind are
    // ignored without a message.
    const QStringList parts = link.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return;
    const QString& kind = parts.at(0);
    const QString& id = parts.at(1);
    if (kind == QLatin1String("editLocation")) {
        LocationModel::instance()->editLocation(Location::ID(id));
    } else if (kind == QLatin1String("monitorTransfer") || kind == QLatin1String("monitorServer")) {
        mNavBar->showPanel(MainPanel::TransferManagerPanel);
        if (TransfersWidget* transfers = mNavBar->transfersWidget())
            transfers->selectTransfer(id);
    }
}

// Returns false only when the user declines, and then before anything has been saved. In all other
// cases the window, the locations and the panels have stored their state by the time it returns
// true.
bool MainWindow::confirmExit()
{
    const LocalServer* local = LocalServer::instanceOrNull();
    const TransfersMonitor* monitor = TransfersMonitor::instanceOrNull();
    // A Local server that is gone forces the shut-down: there is nothing left to ask.
    if (local && !local->disconnected() && monitor) {
        // The LocalServer destructor tells the server to terminate, so only transfers that involve
        // it are at stake. Transfers between two other servers raise no question.
        const int count = activeLocalTransferCount(monitor->transfers(), local->serverId());
        if (count >= 1) {
            // The guard is created before the dialog and leaves scope after it, so the window
            // stays dark for as long as the question is open.
            DarkenGuard darken;
            MessageDialog dialog(tr("Exit Tavrin"),
                                 confirmationText(count, tr("active transfer"), tr("discarded")), this);
            dialog.setObjectName(QStringLiteral("exitConfirmation"));
            dialog.setAlert(tr("Exit"), tr("Cancel"));
            placeDialog(&dialog, centralWidget());
            if (dialog.exec() != QDialog::Accepted)
                return false;
        }
    }

    saveWindowGeometry();
    {
        QSettings settings;
        LocationModel::instance()->save(settings);
    }
    mNavBar->welcomePage()->saveState();
    mNavBar->locationEditorWidget()->saveState();
    mNavBar->sendReceiveWidget()->saveState();
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A declined exit leaves the flag false, so the next attempt asks again. When the Local server
    // is lost, LocalServer closes all windows and lands here; disconnected is true by then, so
    // confirmExit saves without asking.
    if (!mExitConfirmed)
        mExitConfirmed = confirmExit();
    if (mExitConfirmed)
        event->accept();
    else
        event->ignore();
}

void MainWindow::loadWindowGeometry()
{
    QSettings settings;
    settings.beginGroup(kGeometryGroup);
    // Replaces the small size given in setupUi. Without stored values the window opens at 800 by
    // 600, placed at 200, 200.
    resize(settings.value(QStringLiteral("size"), QSize(800, 600)).toSize());
    move(settings.value(QStringLiteral("pos"), QPoint(200, 200)).toPoint());
    settings.endGroup();
}

void MainWindow::saveWindowGeometry()
{
    QSettings settings;
    // Removing the group deletes all its keys, so entries that are no longer written do not linger
    // in the settings.
    settings.remove(kGeometryGroup);
    settings.beginGroup(kGeometryGroup);
    settings.setValue(QStringLiteral("size"), size());
    // pos includes the window frame, and so does move in loadWindowGeometry; storing the position
    // of the inner geometry instead would shift the window at each start.
    settings.setValue(QStringLiteral("pos"), pos());
    settings.endGroup();
}

void MainWindow::onTransferFinished(const std::string& id, monitor::Status status,
                                    const Location::ID& sendLocationId, const Location::ID& recvLocationId)
{
    const monitor::Transfer transfer = TransfersMonitor::instance()->transfer(id);
    LocationModel* locations = LocationModel::instance();
    // The ids are looked up again because a location may be gone by the time its transfer ends. If
    // either one is not found, there is no name to show, and both the notification and the mail
    // are skipped.
    const Location* sender = locations->find(sendLocationId);
    const Location* receiver = locations->find(recvLocationId);
    if (!sender || !receiver)
        return;
    const QString text = transferFinishedText(transfer, status, sender->name(), receiver->name());
    // simplified turns line breaks in an error message into spaces, so the notification stays a
    // single line.
    emit statusNotification(StatusMessage(text.simplified()));
    Mailer* mailer = Mailer::instanceOrNull();
    // Mail goes out for completed transfers only; a failed one is reported in the notification
    // alone. Without a Mailer instance this step is skipped.
    if (status == monitor::Status::Complete && mailer)
        mailer->sendTransferNotification(id, recvLocationId);
}
