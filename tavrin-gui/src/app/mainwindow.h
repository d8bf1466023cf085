#pragma once

#include "core/location.h"
#include "core/monitor.h"
#include "core/statusmessage.h"

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <string>
#include <vector>

class NavBarWidget;
class QAction;
class QCloseEvent;
class QMenu;
class QMenuBar;
class QShortcut;
class StatusWidget;
class TavrinUrl;
class TrayIcon;

// The client's only top-level window: the navigation bar with the six panels, the
// menus, the status bar and the tray icon. It turns menu actions, in-app links and
// the client's own URLs into panel switches and dialogs, reports finished transfers,
// and asks before it closes while transfers of the Local server are active.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    NavBarWidget* navBarWidget() const { return mNavBar; }
    StatusWidget* statusWidget() const { return mStatusBar; }
    TrayIcon* trayIcon() const { return mTrayIcon; }

    // True when the window may close; saves the window's, the locations' and the
    // panels' state on the way.
    bool confirmExit();
    void connectUrl(const TavrinUrl& url);
    void loadWindowGeometry();
    void saveWindowGeometry();

public slots:
    void openTavrinUrl(const QUrl& url);
    // Shows the window restored, raised and active (a later start of the client asks
    // for it).
    void bringToFront();
    void openStatusLink(const QString& link);
    void onTransferFinished(const std::string& id, monitor::Status status,
                            const Location::ID& sendLocationId, const Location::ID& recvLocationId);
    void updateSummaryAction();
    void updateDetailsAction();
    void switchMainPanels();

signals:
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setupUi();
    QAction* addAction(const QString& objectName, const QString& text, const QKeySequence& key = {});
    void connectActions();
    // The tray popup lists the shared transfers model and leads to the transfer
    // manager and to the exit question.
    void connectTrayPopup();
    void quit();
    void showSettings();
    void newLocation();
    void importLocation();
    void downloadSharedFiles();
    void openWebPage(const QString& address);
    void reportUrlError(const QString& text, const QUrl& url);


    // The form's actions, in the order of the form; tests reach them by object name.
    QAction* actionAbout = nullptr;
    QAction* actionSettings = nullptr;
    QAction* actionQuit = nullptr;
    QAction* actionTransferMonitor = nullptr;
    QAction* actionLocationManager = nullptr;
    QAction* actionSendReceive = nullptr;
    QAction* actionSharedLinkManager = nullptr;
    QAction* actionDocumentation = nullptr;
    QAction* actionSupport = nullptr;
    QAction* actionDownloads = nullptr;
    QAction* actionNewLocation = nullptr;
    QAction* actionImportLocation = nullptr;
    QAction* actionDownloadSharedFiles = nullptr;
    QAction* actionTransferSummary = nullptr;
    QAction* actionWelcomePage = nullptr;
    QAction* actionTransferDetails = nullptr;
    QAction* actionShowLog = nullptr;

    NavBarWidget* mNavBar = nullptr;
    StatusWidget* mStatusBar = nullptr;
    TrayIcon* mTrayIcon = nullptr;
    QShortcut* mPreviousPanelShortcut = nullptr;
    QShortcut* mNextPanelShortcut = nullptr;
    bool mExitConfirmed = false;
};

// How many of the transfers are active and involve the Local server, as sender or as
// the last receiver.
int activeLocalTransferCount(const std::vector<monitor::Transfer>& transfers,
                             const std::string& localServerId);

// The notice for a finished transfer between the two named locations.
QString transferFinishedText(const monitor::Transfer& transfer, monitor::Status status,
                             const QString& sendName, const QString& recvName);
