// The main window against the real Local server: menus and keys that switch panels,
// client URLs (the command line's too), in-app links, the exit confirmation, the
// notice of a finished transfer, and the welcome, about and licences pages. Modal
// dialogs are answered from timers.

#include "api/localserver.h"
#include "apisecuritycontext.h"
#include "app/aboutdialog.h"
#include "app/logwidget.h"
#include "app/mainwindow.h"
#include "app/navbarwidget.h"
#include "app/softwarelicensesdialog.h"
#include "app/startup.h"
#include "app/statuswidget.h"
#include "app/tavrinapplication.h"
#include "app/welcomepage.h"
#include "applicationmain.h"
#include "core/globaltexts.h"
#include "core/guihelpers.h"
#include "core/location.h"
#include "core/statusrelay.h"
#include "core/webaddresses.h"
#include "debug.h"
#include "kit/darkeneffect.h"
#include "kit/messagedialog.h"
#include "kit/plaintextedit.h"
#include "kit/textbrowserwidget.h"
#include "logcapture.h"
#include "platform.h"
#include "process.h"
#include "sendreceive/sendreceivewidget.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transferstreeview.h"
#include "transfers/transferssummarywidget.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGraphicsEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResource>
#include <QSettings>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 20000;
const char* const kCommandLineUrl = "tavrin://alice@files.example:8890/connect";
const char* const kValidToken = "MORPAD.KITVEN.BRASCULTA";
const char* const kReportedBeforeTheWindow = "Reported by start-up before the window existed.";


// Calls `answer` from a timer with the first modal dialog that shows and is not
// `skip`, and sets `answered` once it ran. The timer goes with the object, so that
// a dialog that never came cannot leave it to answer a later test's dialog.
class ModalAnswer final
{
public:
    ModalAnswer(std::function<void(QWidget*)> answer, bool* answered, QWidget* skip = nullptr)
        : mTimer(new QTimer(qApp))
    {
        mTimer->setInterval(20);
        QTimer* timer = mTimer;
        QObject::connect(mTimer, &QTimer::timeout, qApp, [timer, answer, answered, skip] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == skip || !modal->isVisible())
                return;
            timer->stop();
            answer(modal);
            if (answered)
                *answered = true;
        });
        mTimer->start();
    }
    ~ModalAnswer() { delete mTimer; }
    ModalAnswer(const ModalAnswer&) = delete;
    ModalAnswer& operator=(const ModalAnswer&) = delete;

private:
    QTimer* mTimer;
};

bool darkened(MainWindow& window)
{
    return window.centralWidget()->graphicsEffect()->isEnabled();
}

QAction* action(MainWindow& window, const char* name)
{
    return window.findChild<QAction*>(QLatin1String(name));
}

QString title(MainWindow& window)
{
    return window.findChild<QLabel*>(QStringLiteral("panelTitle"))->text();
}

bool closeButtonShown(MainWindow& window)
{
    QWidget* group = window.findChild<QWidget*>(QStringLiteral("closeButtonGroup"));
    return group->isVisibleTo(window.navBarWidget());
}

QString logText(MainWindow& window)
{
    return window.navBarWidget()->logWidget()->textEdit()->toPlainText();
}

monitor::Transfer transfer(const char* id, monitor::Status status, const std::string& server,
                           const std::string& lastReceiver)
{
    monitor::Transfer t;
    t.id = id;
    t.status = status;
    t.server.serverId = server;
    t.server.monitorId = 7;
    t.destination.lastDestinationServerId = lastReceiver;
    return t;
}

void setTransfers(std::vector<monitor::Transfer> transfers)
{
    TransfersMonitor::instance()->onTransfersUpdate(
        7, std::make_shared<std::vector<monitor::Transfer>>(std::move(transfers)));
}

// Takes the place of the desktop's web browser for one URL scheme.
class BrowserStandIn final : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

} // namespace


class MainWindowTest final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> makeWindow()
    {
        auto window = std::make_unique<MainWindow>();
        window->show();
        return window;
    }

private slots:
    void init()
    {
        QSettings().clear();
        setTransfers({});
    }

    // Runs first: what was reported while the client started (main's store holds a
    // password this computer cannot read) reaches the first window's log panel and
    // status bar, in order; and the command line's URL is delivered once the event
    // loop runs.
    void commandLineConnectUrlOpensLocationFlow()
    {
        auto window = makeWindow();
        const QString startLog = logText(*window);
        const int stored = startLog.indexOf(
            QStringLiteral("'Office': its stored password cannot be read on this computer; enter it again."));
        const int later = startLog.indexOf(QString::fromLatin1(kReportedBeforeTheWindow));
        QVERIFY2(stored >= 0 && later > stored, qPrintable(startLog));
        QCOMPARE(window->statusWidget()->level(), 2);
        QString dialogClass;
        bool answered = false;
        ModalAnswer answer1([&dialogClass](QWidget* modal) {
            dialogClass = QString::fromLatin1(modal->metaObject()->className());
            static_cast<QDialog*>(modal)->reject();
        }, &answered);
        QTRY_VERIFY_WITH_TIMEOUT(answered, kWaitMs);
        QCOMPARE(dialogClass, QStringLiteral("LocationDialog"));
        // A user without a password: the flow asks for the credentials.
        QTRY_VERIFY(logText(*window).contains(QStringLiteral("requires user name and password")));
        QVERIFY(!darkened(*window));
    }

    void badUrlsReportTheirMessage_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("message");
        QTest::newRow("web address") << "https://www.example.com/page"
                                     << "Not a Tavrin URL: 'https://www.example.com/page'.";
        QTest::newRow("connect with query") << "tavrin://host:8890/connect?x=1"
                                            << "Not a valid connect URL: 'tavrin://host:8890/connect?x=1'.";
        QTest::newRow("download without token") << "tavrin://host/download"
                                                << "Not a valid download URL: 'tavrin://host/download'.";
        QTest::newRow("download with bad token") << "tavrin://host/download?token=AB.CD.EF"
                                                 << "Not a valid download URL: 'tavrin://host/download?token=AB.CD.EF'.";
        QTest::newRow("other path") << "tavrin://host/upload"
                                    << "Not a download or connect URL: 'tavrin://host/upload'.";
        QTest::newRow("password left out") << "tavrin://bob:secret@host/connect?x=1"
                                           << "Not a valid connect URL: 'tavrin://bob@host/connect?x=1'.";
    }

    void badUrlsReportTheirMessage()
    {
        QFETCH(QString, url);
        QFETCH(QString, message);
        auto window = makeWindow();
        QSignalSpy errors(window.get(), &MainWindow::statusError);
        window->openTavrinUrl(QUrl(url));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<StatusMessage>().text(), message);
        QVERIFY(logText(*window).contains(message));
        QCOMPARE(window->navBarWidget()->currentPanel(), MainPanel::WelcomePanel);
    }

    void downloadUrlOpensDownloadFlow()
    {
        auto window = makeWindow();
        QSignalSpy errors(window.get(), &MainWindow::statusError);
        QString dialogClass;
        QString shown;
        bool wasDarkened = false;
        bool answered = false;
        ModalAnswer answer2([&](QWidget* modal) {
            dialogClass = QString::fromLatin1(modal->metaObject()->className());
            if (auto* field = modal->findChild<QWidget*>(QStringLiteral("link")))
                shown = field->findChild<QLineEdit*>()->text();
            wasDarkened = darkened(*window);
            static_cast<QDialog*>(modal)->reject();
        }, &answered);
        const QString url = QStringLiteral("tavrin://files.example/download?token=%1").arg(kValidToken);
        window->openTavrinUrl(QUrl(url));
        QVERIFY(answered);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(dialogClass, QStringLiteral("CreateTransferFromLinkDialog"));
        QCOMPARE(shown, url);
        QVERIFY(wasDarkened);
        QVERIFY(!darkened(*window));
    }

    void menuActionsShowTheirPanel_data()
    {
        QTest::addColumn<QString>("actionName");
        QTest::addColumn<MainPanel::Panel>("panel");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("closeButton");
        QTest::newRow("transfer manager") << "actionTransferMonitor" << MainPanel::TransferManagerPanel
                                          << "TRANSFER MANAGER" << true;
        QTest::newRow("send and receive") << "actionSendReceive" << MainPanel::SendReceivePanel
                                          << "SEND & RECEIVE" << false;
        QTest::newRow("location manager") << "actionLocationManager" << MainPanel::LocationManagerPanel
                                          << "LOCATION MANAGER" << true;
        QTest::newRow("shared links") << "actionSharedLinkManager" << MainPanel::SharedLinksPanel
                                      << "SHARED LINKS MANAGER" << true;
        QTest::newRow("log") << "actionShowLog" << MainPanel::LogPanel << "LOG" << true;
        QTest::newRow("welcome") << "actionWelcomePage" << MainPanel::WelcomePanel << "WELCOME" << true;
    }

    void menuActionsShowTheirPanel()
    {
        QFETCH(QString, actionName);
        QFETCH(MainPanel::Panel, panel);
        QFETCH(QString, title);
        QFETCH(bool, closeButton);
        auto window = makeWindow();
        // Start from a panel other than the target.
        window->navBarWidget()->showPanel(panel == MainPanel::LogPanel ? MainPanel::SendReceivePanel
                                                                          : MainPanel::LogPanel);
        action(*window, actionName.toLatin1().constData())->trigger();
        QCOMPARE(window->navBarWidget()->currentPanel(), panel);
        QCOMPARE(::title(*window), title);
        QCOMPARE(closeButtonShown(*window), closeButton);
    }

    // The web pages of the Help menu open in the browser; without one (the test
    // platform has none) the status bar says so, with the address.
    void helpPagesOpenInTheBrowserOrSayWhyNot_data()
    {
        QTest::addColumn<QString>("actionName");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("browser");
        const QList<std::pair<const char*, QString>> pages{{"actionDocumentation", documentationUrl()},
                                                           {"actionSupport", supportPageUrl},
                                                           {"actionDownloads", downloadsPageUrl}};
        for (const auto& [name, address] : pages) {
            QTest::addRow("%s, browser", name) << name << address << true;
            QTest::addRow("%s, no browser", name) << name << address << false;
        }
    }

    void helpPagesOpenInTheBrowserOrSayWhyNot()
    {
        QFETCH(QString, actionName);
        QFETCH(QString, address);
        QFETCH(bool, browser);
        auto window = makeWindow();
        BrowserStandIn standIn;
        const QString scheme = QUrl(address).scheme();
        if (browser)
            QDesktopServices::setUrlHandler(scheme, &standIn, "open");
        QSignalSpy errors(TavrinApplication::instance(), &TavrinApplication::statusError);
        action(*window, actionName.toLatin1().constData())->trigger();
        QDesktopServices::unsetUrlHandler(scheme);

        if (browser) {
            QCOMPARE(standIn.opened, QList<QUrl>{QUrl(address)});
            QCOMPARE(errors.count(), 0);
        } else {
            QCOMPARE(errors.count(), 1);
            QCOMPARE(errors.at(0).at(0).value<StatusMessage>().text(),
                     QStringLiteral("No web browser could be started to open %1.").arg(address));
            QCOMPARE(window->statusWidget()->level(), 3);
        }
    }

    void menusHoldTheirActionsInOrder()
    {
        auto window = makeWindow();
        const auto entries = [&window](const char* menu) {
            QStringList texts;
            for (QAction* a : window->findChild<QMenu*>(QLatin1String(menu))->actions())
                texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
            return texts.join(QLatin1Char('|'));
        };
        QCOMPARE(entries("menu_File"), QStringLiteral("&Quit Tavrin"));
        QCOMPARE(entries("menuLocations"), QStringLiteral("&New Location|&Import Location|-|Location &Manager|-"));
        QCOMPARE(entries("menuTransfers"), QStringLiteral("&Send && Receive|-|&Transfer Manager|-|"
                                                          "&Download Shared Files ...|Shared &Links Manager"));
        QCOMPARE(entries("menuView"), QStringLiteral("Transfer Summary &Bar|Transfer &Details|&Log"));
        QCOMPARE(entries("menuHelp"), QStringLiteral("&Settings|-|&Documentation|D&ownloads|S&upport|"
                                                     "&Welcome Page |-|About &Tavrin"));
        QCOMPARE(action(*window, "actionQuit")->shortcut(), QKeySequence(QKeySequence::Quit));
        QCOMPARE(action(*window, "actionTransferMonitor")->shortcut(), QKeySequence(QStringLiteral("Ctrl+T")));
        QCOMPARE(action(*window, "actionShowLog")->shortcut(), QKeySequence(QStringLiteral("Ctrl+G")));
        QCOMPARE(window->windowTitle(), QStringLiteral("Oxbel:Tavrin"));
    }

    void keysSwitchPanels()
    {
        auto window = makeWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        NavBarWidget* nav = window->navBarWidget();

        QTest::keyClick(window.get(), Qt::Key_G, Qt::ControlModifier);
        QCOMPARE(nav->currentPanel(), MainPanel::LogPanel);
        // Ctrl+Left and Ctrl+Right only swap the transfer manager and the home panel.
        QTest::keyClick(window.get(), Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(nav->currentPanel(), MainPanel::LogPanel);
        QTest::keyClick(window.get(), Qt::Key_Escape);
        QCOMPARE(nav->currentPanel(), MainPanel::SendReceivePanel);
        QCOMPARE(::title(*window), QStringLiteral("SEND & RECEIVE"));
        QVERIFY(!closeButtonShown(*window));
        QTest::keyClick(window.get(), Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(nav->currentPanel(), MainPanel::TransferManagerPanel);
        QTest::keyClick(window.get(), Qt::Key_Left, Qt::ControlModifier);
        QCOMPARE(nav->currentPanel(), MainPanel::SendReceivePanel);
        QTest::keyClick(window.get(), Qt::Key_L, Qt::ControlModifier);
        QCOMPARE(nav->currentPanel(), MainPanel::LocationManagerPanel);
    }

    // Ctrl+G is the Log's and the transfer list's: with the list in focus it opens
    // "Download Shared Files", anywhere else the log.
    void ctrlGDownloadsSharedFilesFromTheTransferList()
    {
        auto window = makeWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        setTransfers({transfer("listed", monitor::Status::Complete, "server-a", "server-b")});
        NavBarWidget* nav = window->navBarWidget();
        nav->showPanel(MainPanel::TransferManagerPanel);
        auto* list = window->findChild<TransfersTreeView*>();
        QVERIFY(list);
        QTRY_VERIFY(list->isVisible());
        list->setFocus();
        QTRY_VERIFY(list->hasFocus());

        QString shown;
        bool answered = false;
        {
            const ModalAnswer answer(
                [&shown](QWidget* dialog) {
                    shown = dialog->windowTitle();
                    static_cast<QDialog*>(dialog)->reject();
                },
                &answered);
            QTest::keyClick(list, Qt::Key_G, Qt::ControlModifier);
            QTRY_VERIFY(answered);
        }
        QCOMPARE(shown, QStringLiteral("Download Shared Files"));
        QCOMPARE(nav->currentPanel(), MainPanel::TransferManagerPanel);

        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        list->clearFocus();
        QTest::keyClick(window.get(), Qt::Key_G, Qt::ControlModifier);
        QCOMPARE(nav->currentPanel(), MainPanel::LogPanel);
    }

    // A later start of the client brings the running client's window to the front.
    void laterStartBringsTheWindowToTheFront()
    {
        auto window = makeWindow();
        window->showMinimized();
        QTRY_VERIFY(window->isMinimized());
        TavrinApplication::instance()->openHandedOverUrl(QString());
        QTRY_VERIFY(!window->isMinimized());
        QVERIFY(window->isVisible());
        QTRY_VERIFY(window->isActiveWindow());
    }

    void clicksLeadHome()
    {
        auto window = makeWindow();
        NavBarWidget* nav = window->navBarWidget();
        auto* logo = window->findChild<QToolButton*>(QStringLiteral("logoButton"));
        auto* close = window->findChild<QToolButton*>(QStringLiteral("closeButton"));
        // The logo's tool tip tells what a click on it does.
        QVERIFY2(logo->toolTip().startsWith(QStringLiteral("<p>Click to switch to the <em>Send &amp; Receive</em> panel")),
                 qPrintable(logo->toolTip()));

        nav->showPanel(MainPanel::SharedLinksPanel);
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(nav->currentPanel(), MainPanel::SendReceivePanel);

        // On the home panel the logo shows it again, and the menus are brought up to date.
        QSignalSpy summary(nav, &NavBarWidget::syncSummaryMenu);
        QSignalSpy details(nav, &NavBarWidget::syncDetailsMenu);
        QTest::mouseClick(logo, Qt::LeftButton);
        QCOMPARE(nav->currentPanel(), MainPanel::SendReceivePanel);
        QCOMPARE(summary.count(), 1);
        QCOMPARE(details.count(), 1);
    }

    void transferRowsBringTheDetailsActionUpToDate()
    {
        auto window = makeWindow();
        NavBarWidget* nav = window->navBarWidget();
        QSignalSpy details(nav, &NavBarWidget::syncDetailsMenu);
        nav->transfersModel()->appendRow(new QStandardItem(QStringLiteral("t1")));
        QCOMPARE(details.count(), 1);
        nav->transfersModel()->removeRow(0);
        QCOMPARE(details.count(), 2);
    }

    void startPanelFollowsWelcomeSetting()
    {
        {
            auto window = makeWindow();
            QCOMPARE(window->navBarWidget()->currentPanel(), MainPanel::WelcomePanel);
            QVERIFY(closeButtonShown(*window));
            window->navBarWidget()->welcomePage()->showWelcomePage()->setChecked(false);
            QVERIFY(window->close());
        }
        QCOMPARE(QSettings().value(QStringLiteral("WelcomePage/showAtStartup")), QVariant(false));
        auto window = makeWindow();
        QCOMPARE(window->navBarWidget()->currentPanel(), MainPanel::SendReceivePanel);
        QCOMPARE(::title(*window), QStringLiteral("SEND & RECEIVE"));
        QVERIFY(!closeButtonShown(*window));
    }

    void summaryActionFollowsTheBar()
    {
        auto window = makeWindow();
        NavBarWidget* nav = window->navBarWidget();
        QAction* summaryAction = action(*window, "actionTransferSummary");
        TransfersSummaryWidget* bar = nav->sendReceiveWidget()->summaryWidget();

        nav->showPanel(MainPanel::SendReceivePanel);
        QVERIFY(summaryAction->isEnabled());
        summaryAction->trigger();
        QVERIFY(!bar->isVisibleTo(nav->sendReceiveWidget()));
        summaryAction->trigger();
        QVERIFY(bar->isVisibleTo(nav->sendReceiveWidget()));

        // The bar's own close button unchecks the action.
        QTest::mouseClick(bar->findChild<QToolButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
        QVERIFY(!summaryAction->isChecked());

        nav->showPanel(MainPanel::LogPanel);
        QVERIFY(!summaryAction->isEnabled());
        QVERIFY(!action(*window, "actionTransferDetails")->isEnabled());
    }

    void statusLinks_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<MainPanel::Panel>("panel");
        QTest::newRow("monitor transfer") << "monitorTransfer:abc123" << MainPanel::TransferManagerPanel;
        QTest::newRow("monitor server") << "monitorServer:{00000000-0000-0000-0000-000000000001}"
                                        << MainPanel::TransferManagerPanel;
        QTest::newRow("three parts") << "monitorTransfer:abc:def" << MainPanel::LogPanel;
        QTest::newRow("kind compared with case") << "MonitorTransfer:abc" << MainPanel::LogPanel;
        QTest::newRow("unknown kind") << "openFolder:abc" << MainPanel::LogPanel;
    }

    void statusLinks()
    {
        QFETCH(QString, link);
        QFETCH(MainPanel::Panel, panel);
        auto window = makeWindow();
        window->navBarWidget()->showPanel(MainPanel::LogPanel);
        window->openStatusLink(link);
        QCOMPARE(window->navBarWidget()->currentPanel(), panel);
    }

    void editLocationLinkOpensTheLocation()
    {
        auto window = makeWindow();
        QString dialogClass;
        bool answered = false;
        ModalAnswer answer3([&dialogClass](QWidget* modal) {
            dialogClass = QString::fromLatin1(modal->metaObject()->className());
            static_cast<QDialog*>(modal)->reject();
        }, &answered);
        window->openStatusLink(QStringLiteral("editLocation:") + Location::localId().toString());
        QVERIFY(answered);
        QCOMPARE(dialogClass, QStringLiteral("LocationDialog"));
    }

    void exitAsksWhileLocalTransfersAreActive()
    {
        const std::string local = LocalServer::instance()->serverId();
        setTransfers({
            transfer("sent", monitor::Status::Sending, local, "remote-b"),
            transfer("received", monitor::Status::Pending, "remote-a", local),
            transfer("stalled", monitor::Status::Stalled, local, local),
            transfer("done", monitor::Status::Complete, local, "remote-b"),
            transfer("failed", monitor::Status::Error, "remote-a", local),
            transfer("elsewhere", monitor::Status::Sending, "remote-a", "remote-b"),
        });
        auto window = makeWindow();

        QString text;
        QString yes;
        QString no;
        bool wasDarkened = false;
        bool answered = false;
        ModalAnswer answer4([&](QWidget* modal) {
            auto* dialog = static_cast<MessageDialog*>(modal);
            text = dialog->messageLabel()->text();
            yes = dialog->buttonBox()->button(QDialogButtonBox::Yes)->text();
            no = dialog->buttonBox()->button(QDialogButtonBox::No)->text();
            wasDarkened = darkened(*window);
            dialog->buttonBox()->button(QDialogButtonBox::No)->click();
        }, &answered);
        QVERIFY(!window->close());
        QVERIFY(answered);
        QCOMPARE(text, confirmationText(3, QStringLiteral("active transfer"), QStringLiteral("discarded")));
        QCOMPARE(text, QStringLiteral("<p>3 active transfers will be discarded.</p><p>Continue?</p>"));
        QCOMPARE(yes, QStringLiteral("Exit"));
        QCOMPARE(no, QStringLiteral("Cancel"));
        QVERIFY(wasDarkened);
        QVERIFY(!darkened(*window));
        QVERIFY(window->isVisible());
        QVERIFY(!QSettings().contains(QStringLiteral("MainWindow/size")));  // nothing saved

        // Asked again; Exit closes and saves.
        answered = false;
        ModalAnswer answer5([](QWidget* modal) {
            static_cast<MessageDialog*>(modal)->buttonBox()->button(QDialogButtonBox::Yes)->click();
        }, &answered);
        window->resize(900, 640);
        QVERIFY(window->close());
        QVERIFY(answered);
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("MainWindow/size")).toSize(), QSize(900, 640));
        QVERIFY(settings.contains(QStringLiteral("WelcomePage/showAtStartup")));
        QVERIFY(settings.contains(QStringLiteral("sendReceive/startTransferImmediately")));
        QVERIFY(settings.contains(QStringLiteral("locationEditor/sortIndicatorSection")));

        // Once confirmed, a later close does not ask.
        bool askedAgain = false;
        ModalAnswer failsafe([](QWidget* modal) { static_cast<QDialog*>(modal)->reject(); }, &askedAgain);
        window->show();
        QVERIFY(window->close());
        QVERIFY(!askedAgain);
    }

    void exitWithoutLocalActiveTransfersDoesNotAsk()
    {
        const std::string local = LocalServer::instance()->serverId();
        setTransfers({
            transfer("done", monitor::Status::Complete, local, "remote-b"),
            transfer("elsewhere", monitor::Status::Sending, "remote-a", "remote-b"),
        });
        auto window = makeWindow();
        window->move(120, 80);
        QVERIFY(window->close());
        QCOMPARE(QSettings().value(QStringLiteral("MainWindow/pos")).toPoint(), window->pos());

        // The saved geometry is what the next window opens with.
        auto next = std::make_unique<MainWindow>();
        QCOMPARE(next->size(), window->size());
        QCOMPARE(next->pos(), window->pos());
    }

    void darkeningShadesTheCentralWidget()
    {
        QWidget plain;
        plain.setAttribute(Qt::WA_StyledBackground);
        plain.setStyleSheet(QStringLiteral("background-color: #ffffff;"));
        plain.resize(40, 30);
        auto* effect = new DarkenEffect(&plain);
        effect->setEnabled(false);
        plain.setGraphicsEffect(effect);
        QCOMPARE(plain.grab().toImage().pixelColor(20, 15), QColor(255, 255, 255));
        effect->setEnabled(true);
        // Black at alpha 178 over white leaves 255 - 178 = 77.
        const QColor shaded = plain.grab().toImage().pixelColor(20, 15);
        QVERIFY2(qAbs(shaded.red() - 77) <= 1 && shaded.red() == shaded.blue(), qPrintable(shaded.name()));
    }

    // What the screen shows is the window's backing store, not a fresh rendering: after
    // a dialog every panel, the LOG panel's text view included, is drawn undarkened.
    void panelsAreRedrawnUndarkenedAfterADialog_data()
    {
        QTest::addColumn<int>("panel");
        QTest::newRow("log") << int(MainPanel::LogPanel);
        QTest::newRow("send and receive") << int(MainPanel::SendReceivePanel);
        QTest::newRow("locations") << int(MainPanel::LocationManagerPanel);
    }

    void panelsAreRedrawnUndarkenedAfterADialog()
    {
        QFETCH(int, panel);
        auto window = makeWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        NavBarWidget* nav = window->navBarWidget();
        nav->showPanel(MainPanel::Panel(panel));
        QWidget* shown = nav->findChild<QStackedLayout*>(QStringLiteral("panelStack"))->currentWidget();
        const auto onScreen = [&] {
            QTest::qWait(100);
            const QImage image = window->screen()->grabWindow(window->winId()).toImage();
            const QPoint centre = shown->mapTo(window.get(), shown->rect().center());
            return image.copy(QRect(centre - QPoint(20, 20), QSize(40, 40)));
        };
        const QImage before = onScreen();
        darkenMainWindow();
        QVERIFY(onScreen() != before);
        undarkenMainWindow();
        QCOMPARE(onScreen(), before);
    }

    void finishedTransferNoticeText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<qulonglong>("files");
        QTest::addColumn<QString>("text");
        QTest::newRow("one file") << 0 << 1ull
                                  << QString::fromUtf8("Transfer complete! Send ➛ Receive | 1 file, 1.50 K bytes | time: 0:01:05");
        QTest::newRow("two files") << 0 << 2ull
                                   << QString::fromUtf8("Transfer complete! Send ➛ Receive | 2 files, 1.50 K bytes | time: 0:01:05");
        QTest::newRow("failed") << 1 << 1ull << QString::fromUtf8("Transfer failed. error: disk full; Send ➛ Receive");
    }

    void finishedTransferNoticeText()
    {
        QFETCH(int, status);
        QFETCH(qulonglong, files);
        QFETCH(QString, text);
        monitor::Transfer t;
        t.totalBytes = 1536;
        t.manifest.totalFiles = files;
        t.metrics.elapsed = 65000;
        t.errorMessage = "disk full";
        QCOMPARE(transferFinishedText(t, static_cast<monitor::Status>(status), QStringLiteral("Send"),
                                      QStringLiteral("Receive")),
                 text);
    }

    void finishedTransferNeedsBothLocations()
    {
        auto window = makeWindow();
        QSignalSpy notices(window.get(), &MainWindow::statusNotification);
        window->onTransferFinished("gone", monitor::Status::Complete, QUuid::createUuid(), Location::localId());
        window->onTransferFinished("gone", monitor::Status::Complete, Location::localId(), QUuid::createUuid());
        QCOMPARE(notices.count(), 0);
        window->onTransferFinished("t1", monitor::Status::Error, Location::localId(), Location::localId());
        QCOMPARE(notices.count(), 1);
        QVERIFY(logText(*window).contains(QString::fromUtf8("Transfer failed. error: ; Local ➛ Local")));
    }

    void welcomeLinks_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("signal");
        QTest::newRow("send and receive") << "#sendreceive" << "showPanel";
        QTest::newRow("download link") << "#downloadlink" << "requestDownloadLink";
        QTest::newRow("about") << "#about" << "showAbout";
        QTest::newRow("settings") << "#settings" << "showApplicationSettings";
        QTest::newRow("web page") << "https://www.tavrin.example/support" << "";
    }

    void welcomeLinks()
    {
        QFETCH(QString, target);
        QFETCH(QString, signal);
        WelcomePage page;
        QSignalSpy panel(&page, &WelcomePage::showPanel);
        QSignalSpy download(&page, &WelcomePage::requestDownloadLink);
        QSignalSpy about(&page, &WelcomePage::showAbout);
        QSignalSpy settings(&page, &WelcomePage::showApplicationSettings);
        logCapture().clear();
        auto* column = page.findChild<TextBrowserWidget*>(QStringLiteral("column2"));
        emit column->anchorClicked(QUrl(target));
        QCOMPARE(panel.count(), signal == QLatin1String("showPanel") ? 1 : 0);
        QCOMPARE(download.count(), signal == QLatin1String("requestDownloadLink") ? 1 : 0);
        QCOMPARE(about.count(), signal == QLatin1String("showAbout") ? 1 : 0);
        QCOMPARE(settings.count(), signal == QLatin1String("showApplicationSettings") ? 1 : 0);
        if (signal == QLatin1String("showPanel"))
            QCOMPARE(panel.at(0).at(0).value<MainPanel::Panel>(), MainPanel::SendReceivePanel);
        const std::string warning = "Welcome page link " + target.toStdString() + " not handled.";
        QCOMPARE(logged(warning), signal.isEmpty());
    }

    void welcomePageLinksReachTheWindow()
    {
        auto window = makeWindow();
        NavBarWidget* nav = window->navBarWidget();
        auto* column1 = nav->welcomePage()->findChild<TextBrowserWidget*>(QStringLiteral("column1"));

        // "Set up a place" opens the dialog for a new location and stays on the page.
        QString dialogClass;
        bool answered = false;
        ModalAnswer answer6([&dialogClass](QWidget* modal) {
            dialogClass = QString::fromLatin1(modal->metaObject()->className());
            static_cast<QDialog*>(modal)->reject();
        }, &answered);
        emit column1->anchorClicked(QUrl(QStringLiteral("#locations")));
        QVERIFY(answered);
        QCOMPARE(dialogClass, QStringLiteral("LocationDialog"));
        QCOMPARE(nav->currentPanel(), MainPanel::WelcomePanel);

        // "Change application settings" runs the settings dialog over the darkened window.
        bool wasDarkened = false;
        answered = false;
        ModalAnswer answer7([&](QWidget* modal) {
            dialogClass = QString::fromLatin1(modal->metaObject()->className());
            wasDarkened = darkened(*window);
            static_cast<QDialog*>(modal)->reject();
        }, &answered);
        auto* column2 = nav->welcomePage()->findChild<TextBrowserWidget*>(QStringLiteral("column2"));
        emit column2->anchorClicked(QUrl(QStringLiteral("#settings")));
        QVERIFY(answered);
        QCOMPARE(dialogClass, QStringLiteral("SettingsDialog"));
        QVERIFY(wasDarkened);
        QVERIFY(!darkened(*window));

        emit column1->anchorClicked(QUrl(QStringLiteral("#sendreceive")));
        QCOMPARE(nav->currentPanel(), MainPanel::SendReceivePanel);
    }

    void aboutBoxAndLicences()
    {
        auto window = makeWindow();
        AboutDialog* first = nullptr;
        QString version;
        bool licencesShown = false;
        bool aboutAgain = false;
        QString firstLicenceName;
        QString firstLicenceText;
        QString afterTopLevel;
        QString serverText;
        bool serverRows = false;
        bool wasDarkened = false;
        std::unique_ptr<ModalAnswer> licencesAnswer;
        std::unique_ptr<ModalAnswer> againAnswer;

        ModalAnswer aboutAnswer([&](QWidget* modal) {
            first = qobject_cast<AboutDialog*>(modal);
            QVERIFY(first);
            wasDarkened = darkened(*window);
            version = first->findChild<QLabel*>(QStringLiteral("version"))->text();
            emit first->findChild<QLabel*>(QStringLiteral("licenses"))->linkActivated(QStringLiteral("link"));
            licencesAnswer = std::make_unique<ModalAnswer>([&](QWidget* licencesModal) {
                auto* licences = qobject_cast<SoftwareLicensesDialog*>(licencesModal);
                QVERIFY(licences);
                licencesShown = true;
                QTreeWidget* tree = licences->licenseTree();
                QTreeWidgetItem* current = tree->currentItem();
                firstLicenceName = current->text(0);
                firstLicenceText = licences->licenseText()->toPlainText();
                tree->setCurrentItem(tree->topLevelItem(0));  // "Client" keeps the text
                afterTopLevel = licences->licenseText()->toPlainText();
                QTreeWidgetItem* server = tree->topLevelItem(1);
                serverRows = server->childCount() > 0;
                if (serverRows) {
                    tree->setCurrentItem(server->child(0));
                    serverText = licences->licenseText()->toPlainText();
                }
                licences->accept();
                againAnswer = std::make_unique<ModalAnswer>([&](QWidget* again) {
                    aboutAgain = again == first;
                    // The About box's own close button, on its panel (the frame's banner is hidden).
                    first->findChild<QWidget*>(QStringLiteral("about"))
                        ->findChild<QToolButton*>(QStringLiteral("closeButton"))
                        ->click();
                }, nullptr, licencesModal);
            }, nullptr, modal);
        }, nullptr);

        action(*window, "actionAbout")->trigger();  // returns when the About box is closed

        QVERIFY(wasDarkened);
        QVERIFY(!darkened(*window));
        QCOMPARE(QTextDocumentFragment::fromHtml(version).toPlainText(), QStringLiteral("Version 1.9.0 (93921)"));
        QVERIFY(licencesShown);
        QVERIFY(aboutAgain);
        QCOMPARE(firstLicenceName, thirdPartyLicenses().firstKey());
        QCOMPARE(firstLicenceText, thirdPartyLicenses().first());
        QCOMPARE(afterTopLevel, firstLicenceText);
        QVERIFY(serverRows);  // the Local server reports its licences
        QVERIFY(!serverText.isEmpty());
        QVERIFY(serverText != firstLicenceText);
    }

    void quitActionAsksAndQuits()
    {
        const std::string local = LocalServer::instance()->serverId();
        setTransfers({transfer("sent", monitor::Status::Sending, local, "remote-b")});
        auto window = makeWindow();
        QString text;
        bool answered = false;
        ModalAnswer answer8([&text](QWidget* modal) {
            auto* dialog = static_cast<MessageDialog*>(modal);
            text = dialog->messageLabel()->text();
            dialog->reject();
        }, &answered);
        action(*window, "actionQuit")->trigger();
        QVERIFY(answered);
        QCOMPARE(text, QStringLiteral("<p>1 active transfer will be discarded.</p><p>Continue?</p>"));
        QVERIFY(window->isVisible());
        QVERIFY(!QSettings().contains(QStringLiteral("MainWindow/size")));
    }
};

int main(int argc, char** argv)
{
    // The application reads the command line's URL; the test runner gets its own.
    // A stored location whose password another computer's key protected: the location
    // list reports it while the application object is being made.
    const auto storeForeignPassword = [] {
        QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Pellorin"),
                        QStringLiteral("Oxbel:Tavrin"));
        store.setValue(QStringLiteral("locations/size"), 1);
        store.setValue(QStringLiteral("locations/1/name"), QStringLiteral("Office"));
        store.setValue(QStringLiteral("locations/1/loginUser"), QStringLiteral("ann"));
        store.setValue(QStringLiteral("locations/1/loginPassword"), QByteArray(48, 'x'));
    };
    const auto reportBeforeTheWindow = [] {
        StatusRelay::instance()->relayMessage(StatusMessage(QString::fromLatin1(kReportedBeforeTheWindow)));
    };
    return runWithApplication<MainWindowTest>(argc, argv, {"--url", kCommandLineUrl}, storeForeignPassword,
                                              reportBeforeTheWindow);
}

#include "mainwindow_qtest.moc"
