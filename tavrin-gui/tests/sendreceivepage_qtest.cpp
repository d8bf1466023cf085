// The send and receive page end to end: two panels connected to two real standalone
// servers, browsing, rows dragged from one panel and dropped on the other (synthetic
// drag events) with and without the transfer start dialog, desktop files sent from the
// real Local server; the transfer starts, appears in the transfer monitor and arrives
// byte for byte. Also the dialog's own behaviour, one start at a time, the busy bars
// that cancel a stalled start and a stalled listing, link and monitor requests, and
// the state the panels keep.
#include "api.h"
#include "apisecuritycontext.h"
#include "applicationmain.h"
#include "core/metatypes.h"
#include "core/transferstartswitches.h"
#include "filebrowsertesting.h"
#include "kit/dialogbanner.h"
#include "locations/locationcombobox.h"
#include "locations/locationmodel.h"
#include "modalscript.h"
#include "sendreceive/apiselectionmodel.h"
#include "sendreceive/breadcrumbwidget.h"
#include "sendreceive/filebrowsermodel.h"
#include "sendreceive/filebrowsertreeview.h"
#include "sendreceive/filesmodel.h"
#include "sendreceive/filessizelabel.h"
#include "sendreceive/filestreeview.h"
#include "sendreceive/locationpanel.h"
#include "sendreceive/serverexchange.h"
#include "sendreceive/sendreceivewidget.h"
#include "sendreceive/transferstartdialog.h"
#include "sendreceivetesting.h"
#include "serversessions.h"
#include "standaloneserver.h"
#include "testfiles.h"
#include "transfers/transfersmonitor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QDrag>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>
#include <QToolButton>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <signal.h>

using namespace connectiontest;
using boost::filesystem::path;

namespace {

constexpr int kWaitMs = 120000; // a sanitizer build on a loaded machine is slow

// The servers answer the listing of a folder so named only after a moment.
constexpr char kSlowFolder[] = "slowly";

StatusMessage lastMessage(const QSignalSpy& spy)
{
    return spy.isEmpty() ? StatusMessage() : spy.last().at(0).value<StatusMessage>();
}

// The transfer id of "'%1': Transfer started (%2)".
std::string startedId(const StatusMessage& message)
{
    return message.text().section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0).toStdString();
}

QPoint centreOf(FileBrowserTreeView& view, const QString& name)
{
    return view.visualRect(rowNamed(*view.model(), name)).center();
}

// Pauses a server (SIGSTOP) until destroyed: it accepts connections and answers
// nothing.
class Paused final
{
public:
    explicit Paused(const StandaloneServer& server)
        : mPid(static_cast<pid_t>(server.processId()))
    {
        ::kill(mPid, SIGSTOP);
    }
    ~Paused() { ::kill(mPid, SIGCONT); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;

private:
    pid_t mPid;
};

} // namespace

class SendReceivePageTest final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Qt::KeyboardModifiers>();
        QVERIFY(mA.start());
        QVERIFY(mB.start());
        mAlpha = remoteLocation(QStringLiteral("Alpha"), mA.port());
        mBeta = remoteLocation(QStringLiteral("Beta"), mB.port());
        LocationModel::instance()->addLocation(mAlpha);
        LocationModel::instance()->addLocation(mBeta);

        writeRandomFile(mA.rootPath() + QStringLiteral("/src/a.bin"), 300000);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/x.bin"), 70001);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/tree/deep/y.bin"), 4096);
        writeRandomFile(mA.rootPath() + QStringLiteral("/src/b.bin"), 5000);
        writeRandomFile(mA.rootPath() + QStringLiteral("/links/real.bin"), 3000);
        QVERIFY(QFile::link(QStringLiteral("real.bin"), mA.rootPath() + QStringLiteral("/links/alias.bin")));
        writeRandomFile(mA.rootPath() + QStringLiteral("/%1/late.bin").arg(QLatin1String(kSlowFolder)), 100);
        for (const char* folder : {"in", "viaDialog", "kept", "desktop", "stalled", "linked"})
            QVERIFY(QDir(mB.rootPath()).mkpath(QString::fromLatin1(folder)));
    }

    void init()
    {
        logCapture().clear();
        startTransferImmediately = false;
        mPage = openSendReceivePage(QStringLiteral("Alpha"), QStringLiteral("Beta"));
        QVERIFY(mPage);
        QTRY_COMPARE_WITH_TIMEOUT(left()->connection(), Connection::Connected, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(right()->connection(), Connection::Connected, kWaitMs);
        // Each side opens where its location was left: start at the servers' roots.
        leftView()->goToRoot();
        rightView()->goToRoot();
        QTRY_VERIFY(rowNamed(*leftView()->model(), QStringLiteral("src")).isValid());
        QTRY_VERIFY(rowNamed(*rightView()->model(), QStringLiteral("in")).isValid());
    }

    void cleanup()
    {
        if (ServerExchange::quitting())
            ServerExchange::quitDeclined();
        mPage.reset();
        startTransferImmediately = false;
    }

    // Both sides show their server's root; the path bar and the history follow the
    // browsing.
    void bothPanelsConnectAndBrowse()
    {
        QCOMPARE(left()->mConnectButton->text(), QStringLiteral("Connected"));
        QVERIFY(!left()->mConnectButton->isEnabled());
        QVERIFY(left()->mRefreshButton->isEnabled());
        QCOMPARE(right()->mStackedWidget->currentIndex(), LocationPanel::kBrowserPage);
        QVERIFY(left()->mBreadCrumbWidget->crumbLabel()->text().endsWith(QStringLiteral("root")));

        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        QCOMPARE(rowNames(*leftView()->model()).join(','), QStringLiteral("tree,a.bin,b.bin"));
        QVERIFY(left()->mBreadCrumbWidget->crumbLabel()->text().endsWith(QStringLiteral("/src")));
        // The crumbs above the served root are plain text: the one link leads to the
        // root.
        const QString crumbs = left()->mBreadCrumbWidget->crumbLabel()->text();
        QCOMPARE(crumbs.count(QStringLiteral("<a ")), 1);
        QVERIFY2(crumbs.endsWith(QStringLiteral(">root</a>/src")), qPrintable(crumbs));
        QSignalSpy navigated(leftView(), &FileBrowserTreeView::navigationChanged);
        for (int link = 0; link < 10; ++link)
            emit left()->mBreadCrumbWidget->crumbLabel()->linkActivated(QString::number(link));
        QTRY_COMPARE(navigated.count(), 1);
        QCOMPARE(QString::fromStdString(navigated.at(0).at(0).value<path>().string()), mA.rootPath());
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        QVERIFY(left()->mBreadCrumbWidget->backButton()->isEnabled());
        left()->mBreadCrumbWidget->backButton()->click();
        QVERIFY(rowNamed(*leftView()->model(), QStringLiteral("src")).isValid());
        QVERIFY(left()->mBreadCrumbWidget->forwardButton()->isEnabled());
        // The servers tell what they offer: renaming and deleting from API version 19.
        QVERIFY(leftView()->renameAndDeleteAvailable());
    }

    // Control starts at once: the transfer is handed to the monitor and arrives.
    void aControlDropStartsAtOnceAndTheFilesArrive()
    {
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        QSignalSpy errors(mPage.get(), &SendReceiveWidget::statusError);
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        selectRows(*leftView(), {QStringLiteral("a.bin"), QStringLiteral("tree")});
        const std::unique_ptr<QMimeData> drag(leftView()->dragData());

        ModalScript noDialog;
        QVERIFY(
            dragOnto(*rightView(), *drag, centreOf(*rightView(), QStringLiteral("in")), Qt::ControlModifier).dropped);
        QVERIFY(mPage->startRequestRunning());
        // Both sides stay usable while the start runs.
        QVERIFY(leftView()->isEnabled() && rightView()->isEnabled());
        QVERIFY(right()->busyBar()->isVisibleTo(mPage.get()));
        QCOMPARE(right()->busyLabel()->text(), QStringLiteral("Starting the transfer..."));
        QVERIFY(!left()->busyBar()->isVisibleTo(mPage.get()));

        QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning(), kWaitMs);
        QVERIFY2(errors.isEmpty(), qPrintable(lastMessage(errors).text()));
        QVERIFY(noDialog.shown.isEmpty());
        QVERIFY(!right()->busyBar()->isVisibleTo(mPage.get()));
        QCOMPARE(right()->filesModel()->rowCount(), 0);
        QSignalSpy relisted(rightView(), &FileBrowserTreeView::statusMessage);
        const StatusMessage started = lastMessage(messages);
        QVERIFY(started.text().startsWith(QStringLiteral("'Beta': Transfer started (")));
        const std::string id = startedId(started);

        TransfersMonitor* monitor = TransfersMonitor::instance();
        QCOMPARE(monitor->transferLocations(id).first, mAlpha.id);
        QCOMPARE(monitor->transferLocations(id).second, mBeta.id);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->transfer(id).id, id, kWaitMs);
        QCOMPARE(finalStatus(mA.port(), id), std::string("complete"));
        const auto sent = filesBelow(mA.rootPath() + QStringLiteral("/src"));
        const auto arrived = filesBelow(mB.rootPath() + QStringLiteral("/in"));
        QCOMPARE(arrived.size(), std::size_t(3));
        for (const auto& [name, bytes] : arrived)
            QVERIFY2(sent.at(name) == bytes, qPrintable(name));
        // The receiving side lists its folder again once the monitor sees the end.
        QTRY_VERIFY_WITH_TIMEOUT(lastMessage(relisted).text().contains(QStringLiteral("Refreshed")), kWaitMs);
    }

    // Without keys the start dialog shows the items, their count and size once the
    // folder's size has come from the sending server; Start sends them.
    void aDropWithTheDialogStartsOnStart()
    {
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        selectRows(*leftView(), {QStringLiteral("b.bin"), QStringLiteral("tree")});
        const std::unique_ptr<QMimeData> drag(leftView()->dragData());

        QString fromTo;
        QString count;
        bool startWaited = false;
        // The sending server holds its answer until the dialog has been seen: a size
        // that came at once would leave nothing to wait for.
        std::optional<Paused> sizeHeld(std::in_place, mA);
        ModalScript script;
        script.then("TransferStartDialog", [&](QDialog* dialog) {
            auto* start = static_cast<TransferStartDialog*>(dialog);
            fromTo = dialog->findChild<QLabel*>(QStringLiteral("fromToLabel"))->text();
            startWaited = !start->startTransferButton()->isEnabled();
            sizeHeld.reset();
            QTRY_VERIFY_WITH_TIMEOUT(start->startTransferButton()->isEnabled(), kWaitMs);
            count = start->sizeCountLabel()->text();
            start->startTransferButton()->click();
        });
        QVERIFY(dragOnto(*rightView(), *drag, centreOf(*rightView(), QStringLiteral("viaDialog"))).dropped);
        QVERIFY2(script.done(), qPrintable(script.errors.join(',')));
        QCOMPARE(fromTo, QStringLiteral("Alpha \u279B Beta"));
        QVERIFY(startWaited);
        QCOMPARE(count, QStringLiteral("(<b>2</b> items @ <b>77.243 K</b>)"));
        QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning(), kWaitMs);
        const std::string id = startedId(lastMessage(messages));
        QCOMPARE(finalStatus(mA.port(), id), std::string("complete"));
        QCOMPARE(filesBelow(mB.rootPath() + QStringLiteral("/viaDialog")).size(), std::size_t(3));
    }

    // "Add more files" keeps the list for the next drop, which shows both; Cancel then
    // drops the list.
    void addMoreFilesKeepsTheListAndCancelDropsIt()
    {
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        QSignalSpy warnings(mPage.get(), &SendReceiveWidget::statusWarning);
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        const QPoint kept = centreOf(*rightView(), QStringLiteral("kept"));
        int secondCount = 0;
        ModalScript script;
        script.then("TransferStartDialog",
                    [](QDialog* dialog) { static_cast<TransferStartDialog*>(dialog)->addFilesButton()->click(); });
        script.then("TransferStartDialog", [&secondCount](QDialog* dialog) {
            secondCount = static_cast<TransferStartDialog*>(dialog)->files().size();
            static_cast<TransferStartDialog*>(dialog)->cancelButton()->click();
        });
        selectRows(*leftView(), {QStringLiteral("a.bin")});
        std::unique_ptr<QMimeData> drag(leftView()->dragData());
        dragOnto(*rightView(), *drag, kept);
        QCOMPARE(lastMessage(messages).text(),
                 QStringLiteral("File list preserved. New drops will add files to the transfer."));
        QCOMPARE(right()->filesModel()->rowCount(), 1);
        QCOMPARE(right()->queueSender(), mAlpha.id);

        selectRows(*leftView(), {QStringLiteral("b.bin")});
        drag.reset(leftView()->dragData());
        dragOnto(*rightView(), *drag, kept);
        QVERIFY2(script.done(), qPrintable(script.errors.join(',')));
        QCOMPARE(secondCount, 2);
        QCOMPARE(lastMessage(warnings).text(), QStringLiteral("Transfer cancelled."));
        QCOMPARE(right()->filesModel()->rowCount(), 0);
        QVERIFY(!mPage->startRequestRunning());
    }

    // Shift shows the dialog even with Control and the switch on; unticking its box
    // and starting clears the switch. Removing every item disables Start.
    void shiftAlwaysShowsTheDialog()
    {
        startTransferImmediately = true;
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        selectRows(*leftView(), {QStringLiteral("b.bin")});
        const std::unique_ptr<QMimeData> drag(leftView()->dragData());
        bool ticked = false;
        bool startAfterRemoving = true;
        ModalScript script;
        script.then("TransferStartDialog", [&](QDialog* dialog) {
            auto* start = static_cast<TransferStartDialog*>(dialog);
            ticked = start->startTransfersImmediately()->isChecked();
            start->startTransfersImmediately()->setChecked(false);
            start->treeView()->selectAll();
            start->treeView()->removeSelected();
            startAfterRemoving = start->startTransferButton()->isEnabled();
            QVERIFY(start->addFilesButton()->isEnabled() && start->cancelButton()->isEnabled());
            start->accept();
        });
        QSignalSpy warnings(mPage.get(), &SendReceiveWidget::statusWarning);
        dragOnto(*rightView(), *drag, centreOf(*rightView(), QStringLiteral("kept")),
                 Qt::ShiftModifier | Qt::ControlModifier);
        QVERIFY2(script.done(), qPrintable(script.errors.join(',')));
        QVERIFY(ticked);
        QVERIFY(!startAfterRemoving);
        QVERIFY(!startTransferImmediately);
        QCOMPARE(lastMessage(warnings).text(), QStringLiteral("No items to transfer."));
        QVERIFY(!mPage->startRequestRunning());
    }

    // Files dropped from the desktop are sent from the Local location into the folder
    // they were dropped on.
    void desktopFilesAreSentFromLocal()
    {
        QTemporaryDir desktop;
        writeRandomFile(desktop.filePath(QStringLiteral("photo.jpg")), 123457);
        writeRandomFile(desktop.filePath(QStringLiteral("album/one.raw")), 2222);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(desktop.filePath(QStringLiteral("photo.jpg"))),
                      QUrl::fromLocalFile(desktop.filePath(QStringLiteral("album")))});
        startTransferImmediately = true;
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        QSignalSpy errors(mPage.get(), &SendReceiveWidget::statusError);
        QVERIFY(dragOnto(*rightView(), data, centreOf(*rightView(), QStringLiteral("desktop"))).dropped);
        QVERIFY(mPage->startRequestRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning(), kWaitMs);
        QVERIFY2(errors.isEmpty(), qPrintable(lastMessage(errors).text()));
        const std::string id = startedId(lastMessage(messages));
        QCOMPARE(TransfersMonitor::instance()->transferLocations(id).first, Location::localId());
        const auto sent = filesBelow(desktop.path());
        QCOMPARE(sent.size(), std::size_t(2));
        QTRY_VERIFY_WITH_TIMEOUT(filesBelow(mB.rootPath() + QStringLiteral("/desktop")) == sent, kWaitMs);
    }

    // One start at a time: a drop meanwhile waits its turn, and the busy bar says so.
    // Its Cancel drops the waiting start, naming what is not sent, and stops the one
    // that waits for a server that does not answer.
    void aStalledStartIsCancelledFromTheBusyBar()
    {
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        QSignalSpy warnings(mPage.get(), &SendReceiveWidget::statusWarning);
        QSignalSpy errors(mPage.get(), &SendReceiveWidget::statusError);
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        selectRows(*leftView(), {QStringLiteral("b.bin")});
        const std::unique_ptr<QMimeData> drag(leftView()->dragData());
        {
            const Paused paused(mB);
            const QPoint stalled = centreOf(*rightView(), QStringLiteral("stalled"));
            dragOnto(*rightView(), *drag, stalled, Qt::ControlModifier);
            QVERIFY(mPage->startRequestRunning());
            QVERIFY(dragOnto(*rightView(), *drag, stalled, Qt::ControlModifier).dropped);
            QCOMPARE(mPage->waitingStarts(), 1);
            QCOMPARE(lastMessage(messages).text(),
                     QStringLiteral("'Beta': 'b.bin' will be sent once the transfer being started has started."));
            QCOMPARE(right()->busyLabel()->text(), QStringLiteral("Starting the transfer... (1 more waiting)"));
            QVERIFY(right()->busyCancelButton()->isVisibleTo(mPage.get()));
            QTest::mouseClick(right()->busyCancelButton(), Qt::LeftButton);
            QCOMPARE(mPage->waitingStarts(), 0);
            QCOMPARE(lastMessage(warnings).text(), QStringLiteral("'Beta': Not sent: 'b.bin'. Cancelled."));
            QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning(), kWaitMs);
        }
        QCOMPARE(errors.count(), 1);
        const StatusMessage failed = lastMessage(errors);
        QCOMPARE(failed.text(), QStringLiteral("'Beta': Transfer start was cancelled."));
        QCOMPARE(failed.linkUrl, QStringLiteral("editLocation:") + mBeta.id.toString());
        QVERIFY(!right()->busyBar()->isVisibleTo(mPage.get()));
    }

    // Twenty files dragged with the mouse one after the other, each while the start of
    // the one before has not yet got anywhere: each drag carries the row its own press
    // selected, each drop waits its turn, and the twenty files arrive, each once.
    void twentyDragsDuringRunningStartsSendTheTwentyFiles()
    {
        constexpr int kFiles = 20;
        QStringList names;
        for (int i = 0; i < kFiles; ++i) {
            names << QStringLiteral("item%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            writeRandomFile(mA.rootPath() + QStringLiteral("/twenty/") + names.last(), 1000 + i);
        }
        QVERIFY(QDir(mB.rootPath()).mkpath(QStringLiteral("many")));
        rightView()->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*rightView()->model(), QStringLiteral("many")).isValid(), kWaitMs);
        leftView()->refresh();
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*leftView()->model(), QStringLiteral("twenty")).isValid(), kWaitMs);
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("twenty")));
        QTRY_COMPARE_WITH_TIMEOUT(rowNames(*leftView()->model()), names, kWaitMs);

        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        QSignalSpy warnings(mPage.get(), &SendReceiveWidget::statusWarning);
        QSignalSpy errors(mPage.get(), &SendReceiveWidget::statusError);
        // What the window system does with a drag: the drop lands on the right side's
        // "many" folder with Control held.
        int drags = 0;
        leftView()->setDragRunner([&](QDrag& drag) {
            ++drags;
            dragOnto(*rightView(), *drag.mimeData(), centreOf(*rightView(), QStringLiteral("many")),
                     Qt::ControlModifier);
        });
        QWindow* window = mPage->windowHandle();
        QVERIFY(window);
        const auto inWindow = [&](const QPoint& viewportPos) {
            return window->mapFromGlobal(leftView()->viewport()->mapToGlobal(viewportPos));
        };
        ModalScript noDialog;
        {
            // The sending server answers nothing until every drag is done: each start
            // is asked for while the one before runs.
            const Paused paused(mA);
            for (const QString& name : names) {
                // The busy bar takes room from the list: the user scrolls to the row.
                leftView()->scrollTo(rowNamed(*leftView()->model(), name));
                const QPoint press = inWindow(centreOf(*leftView(), name));
                QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, press);
                QTest::mouseMove(window, press + QPoint(QApplication::startDragDistance() + 20, 0));
                QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier,
                                    press + QPoint(QApplication::startDragDistance() + 20, 0));
                QVERIFY(mPage->startRequestRunning());
            }
            QCOMPARE(drags, kFiles);
            QCOMPARE(mPage->waitingStarts(), kFiles - 1);
            QCOMPARE(right()->busyLabel()->text(),
                     QStringLiteral("Starting the transfer... (%1 more waiting)").arg(kFiles - 1));
        }
        QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning() && mPage->waitingStarts() == 0, kWaitMs);
        QVERIFY2(errors.isEmpty(), qPrintable(lastMessage(errors).text()));
        QVERIFY2(warnings.isEmpty(), qPrintable(lastMessage(warnings).text()));
        QVERIFY(noDialog.shown.isEmpty());

        QStringList waited;
        std::set<std::string> ids;
        for (const QList<QVariant>& arguments : messages) {
            const QString text = arguments.at(0).value<StatusMessage>().text();
            if (text.startsWith(QStringLiteral("'Beta': Transfer started (")))
                ids.insert(startedId(arguments.at(0).value<StatusMessage>()));
            else if (text.endsWith(QStringLiteral(" will be sent once the transfer being started has started.")))
                waited << text.section(QLatin1Char('\''), 3, 3);
        }
        QCOMPARE(waited, names.mid(1));
        QCOMPARE(ids.size(), std::size_t(kFiles));
        for (const std::string& id : ids)
            QCOMPARE(finalStatus(mA.port(), id), std::string("complete"));
        QTRY_COMPARE_WITH_TIMEOUT(filesBelow(mB.rootPath() + QStringLiteral("/many")),
                                  filesBelow(mA.rootPath() + QStringLiteral("/twenty")), kWaitMs);
    }

    // A listing that the server does not answer shows the panel's busy bar after a
    // moment; other input waits, and Cancel fails that listing alone: the panel
    // connects again by itself, to where it was before that listing.
    void aStalledListingIsCancelledFromTheBusyBar()
    {
        QSignalSpy warnings(left()->apiSelectionModel(), &ApiSelectionModel::statusWarning);
        QSignalSpy messages(left()->apiSelectionModel(), &ApiSelectionModel::statusMessage);
        const QString before = left()->mBreadCrumbWidget->crumbLabel()->text();
        // A refresh of the other panel left pending by an earlier case would read as
        // the click below taken.
        QTRY_VERIFY_WITH_TIMEOUT(!rightView()->refreshPending(), kWaitMs);
        bool otherClickTaken = true;
        {
            const Paused paused(mA);
            QTimer poll;
            onceLeftBusy(poll, [&] {
                QCOMPARE(left()->busyLabel()->text(), QStringLiteral("Waiting for 'Alpha' to answer..."));
                QTest::mouseClick(right()->mRefreshButton, Qt::LeftButton);
                otherClickTaken = rightView()->refreshPending();
                QTest::mouseClick(left()->busyCancelButton(), Qt::LeftButton);
            });
            leftView()->jumpTo(path((mA.rootPath() + QStringLiteral("/src")).toStdString()));
        }
        QVERIFY(!otherClickTaken);
        QCOMPARE(left()->connection(), Connection::Waiting);
        // A cancel, not a failure: no warning, which would outlast the reconnection.
        QVERIFY2(warnings.isEmpty(), qPrintable(lastMessage(warnings).text()));
        QVERIFY(told(messages, QStringLiteral("'Alpha': Listing of '%1/src' cancelled.").arg(mA.rootPath())));
        QTRY_COMPARE_WITH_TIMEOUT(left()->connection(), Connection::Connected, kWaitMs);
        QVERIFY(!left()->busyBar()->isVisibleTo(mPage.get()));
        QCOMPARE(left()->mBreadCrumbWidget->crumbLabel()->text(), before);
        QTRY_VERIFY_WITH_TIMEOUT(leftView()->model()->rowCount() > 0, kWaitMs);

        // A connection that the server does not complete is cancelled the same way,
        // and then waits for the user.
        emit left()->mLocationComboBox->requestDisconnect();
        QCOMPARE(left()->connection(), Connection::NotConnected);
        {
            const Paused paused(mA);
            left()->mConnectButton->click();
            QCOMPARE(left()->connection(), Connection::Waiting);
            QTRY_VERIFY(left()->busyBar()->isVisibleTo(mPage.get()));
            QCOMPARE(left()->busyLabel()->text(), QStringLiteral("Connecting to 'Alpha'..."));
            QTest::mouseClick(left()->busyCancelButton(), Qt::LeftButton);
            QCOMPARE(left()->connection(), Connection::NotConnected);
            QVERIFY(!left()->busyBar()->isVisibleTo(mPage.get()));
        }
        left()->mConnectButton->click();
        QTRY_COMPARE_WITH_TIMEOUT(left()->connection(), Connection::Connected, kWaitMs);
        QCOMPARE(left()->mBreadCrumbWidget->crumbLabel()->text(), before);
    }

    // A quit cancels the listing that waits, and the panel does not connect again while
    // the quit is decided (a connection started then holds the end of the process until
    // it is made); it does once the quit is declined.
    void aQuitCancelsTheListingAndReconnectsOnlyIfDeclined()
    {
        {
            const Paused paused(mA);
            QTimer poll;
            onceLeftBusy(poll, [] { ServerExchange::cancelForQuit(); });
            leftView()->jumpTo(path((mA.rootPath() + QStringLiteral("/src")).toStdString()));
        }
        QVERIFY(ServerExchange::quitting());
        QVERIFY(left()->connection() != Connection::Waiting);
        ServerExchange::quitDeclined();
        QVERIFY(!ServerExchange::quitting());
        QCOMPARE(left()->connection(), Connection::Waiting);
        QTRY_COMPARE_WITH_TIMEOUT(left()->connection(), Connection::Connected, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(leftView()->model()->rowCount() > 0, kWaitMs);
    }

    // A Cancel clicked while the busy notice shows but handled only after the answer
    // came in (the GUI thread was busy meanwhile) still cancels: the answer is dropped
    // and the panel stays on the folder it showed.
    void aCancelHandledAfterTheAnswerKeepsTheEarlierFolder()
    {
        QSignalSpy messages(left()->apiSelectionModel(), &ApiSelectionModel::statusMessage);
        const QString before = left()->mBreadCrumbWidget->crumbLabel()->text();
        const QString slow = mA.rootPath() + QLatin1Char('/') + QLatin1String(kSlowFolder);
        const QSet<QString> threadsBefore = threadIds();
        bool answerWasIn = false;
        QTimer poll;
        onceLeftBusy(poll, [&] {
            // The click is queued; the GUI thread then waits here until the listing's
            // helper thread has ended, that is until the answer is in.
            QPushButton* cancel = left()->busyCancelButton();
            const QPoint centre = cancel->rect().center();
            QCoreApplication::postEvent(cancel, new QMouseEvent(QEvent::MouseButtonPress, centre, Qt::LeftButton,
                                                                Qt::LeftButton, Qt::NoModifier));
            QCoreApplication::postEvent(cancel, new QMouseEvent(QEvent::MouseButtonRelease, centre, Qt::LeftButton,
                                                                Qt::NoButton, Qt::NoModifier));
            const QSet<QString> helpers = threadIds() - threadsBefore;
            QDeadlineTimer deadline(kWaitMs);
            while (!deadline.hasExpired() && !helpers.isEmpty() && threadIds().intersects(helpers))
                QThread::msleep(20);
            answerWasIn = !helpers.isEmpty() && !threadIds().intersects(helpers);
        });
        leftView()->jumpTo(path(slow.toStdString()));
        QVERIFY(answerWasIn);
        QVERIFY(told(messages, QStringLiteral("'Alpha': Listing of '%1' cancelled.").arg(slow)));
        QTRY_COMPARE_WITH_TIMEOUT(left()->connection(), Connection::Connected, kWaitMs);
        QCOMPARE(left()->mBreadCrumbWidget->crumbLabel()->text(), before);
        QTRY_VERIFY_WITH_TIMEOUT(rowNamed(*leftView()->model(), QStringLiteral("src")).isValid(), kWaitMs);
        QVERIFY(!rowNamed(*leftView()->model(), QStringLiteral("late.bin")).isValid());
    }

    // A link request reaches the create-link flow with the items relative to their
    // common folder; the Local location and an empty request are refused.
    void linkRequestsReachTheCreateLinkFlow()
    {
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        QSignalSpy warnings(mPage.get(), &SendReceiveWidget::statusWarning);
        QSignalSpy created(mPage.get(), &SendReceiveWidget::sharedLinkCreated);
        zv::tavrin::FileMappings asked;
        std::string askedAddress;
        mPage->setDownloadLinkFlow([&](const zv::tavrin::FileMappings& mappings, const std::string& address,
                                       std::uint16_t, const LoginCredentials&, QString& text) {
            asked = mappings;
            askedAddress = address;
            text = QStringLiteral("Download link created: tavrin://x/download?token=T");
            return int(LinkCreated);
        });
        leftView()->setSharedLinksAvailable(true);
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        selectRows(*leftView(), {QStringLiteral("a.bin"), QStringLiteral("tree")});
        leftView()->requestSharedLink();
        const path src = path(mA.rootPath().toStdString()) / "src";
        QCOMPARE(asked.size(), std::size_t(2));
        QCOMPARE(asked.at(src / "a.bin"), path("a.bin"));
        QCOMPARE(asked.at(src / "tree"), path("tree"));
        QCOMPARE(askedAddress, std::string("127.0.0.1"));
        QCOMPARE(created.count(), 1);
        QCOMPARE(lastMessage(messages).text(), QStringLiteral("Download link created: tavrin://x/download?token=T"));

        mPage->createSharedLink(Location::localId(), {FilesData()}, QString());
        QCOMPARE(lastMessage(warnings).text(), QStringLiteral("Cannot share local files."));
        mPage->createSharedLink(mAlpha.id, {}, QString());
        QCOMPARE(lastMessage(warnings).text(), QStringLiteral("No files selected to share."));
        QCOMPARE(created.count(), 1);
    }

    // The location box's Monitor asks for the super-user mode; its Disconnect drops
    // the connection with the user's reason.
    void monitorAndDisconnectFromTheLocationBox()
    {
        QList<std::pair<Location::ID, TransfersMonitor::UserMode>> asked;
        connect(mPage.get(), &SendReceiveWidget::requestMonitor, this,
                [&asked](Location::ID id, TransfersMonitor::UserMode mode) {
                    asked.append({id, mode});
                });
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        emit left()->mLocationComboBox->requestMonitor();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.at(0).first, mAlpha.id);
        QCOMPARE(asked.at(0).second, TransfersMonitor::SuperUser);
        const StatusMessage message = lastMessage(messages);
        QCOMPARE(message.text(), QStringLiteral("Monitoring server 127.0.0.1."));
        QCOMPARE(message.linkUrl, QStringLiteral("monitorServer:") + mAlpha.id.toString());

        QSignalSpy warnings(left()->apiSelectionModel(), &ApiSelectionModel::statusWarning);
        emit left()->mLocationComboBox->requestDisconnect();
        QCOMPARE(left()->connection(), Connection::NotConnected);
        QCOMPARE(leftView()->overlayText(), QStringLiteral("Not Connected"));
        QVERIFY(left()->mConnectButton->isEnabled());
        QCOMPARE(lastMessage(warnings).text(), QStringLiteral("'Alpha' has disconnected: Requested by user."));
    }

    // The panels keep their location and column layout; a right side on the Local
    // location opens on its add-location page, and a new location becomes current
    // there.
    void thePanelsKeepTheirState()
    {
        leftView()->header()->resizeSection(0, 222);
        leftView()->header()->setSortIndicator(2, Qt::DescendingOrder);
        startTransferImmediately = true;
        mPage->saveState();
        QSettings settings;
        QCOMPARE(settings.value(QStringLiteral("left.sendReceivePanel/currentLocation")).toString(),
                 QStringLiteral("Alpha"));
        QCOMPARE(settings.value(QStringLiteral("left.sendReceivePanel/sections/1/width")).toInt(), 222);
        QCOMPARE(settings.value(QStringLiteral("left.sendReceivePanel/sortIndicatorSection")).toInt(), 2);
        QCOMPARE(settings.value(QStringLiteral("sendReceive/startTransferImmediately")).toBool(), true);
        QVERIFY(settings.contains(QStringLiteral("panelSplitter")));

        settings.setValue(QStringLiteral("right.sendReceivePanel/currentLocation"), QStringLiteral("Local"));
        startTransferImmediately = false;
        mPage = std::make_unique<SendReceiveWidget>();
        mPage->createLayout();
        mPage->connectSignals();
        mPage->restoreState();
        QVERIFY(startTransferImmediately);
        QCOMPARE(leftView()->header()->sectionSize(0), 222);
        QCOMPARE(leftView()->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(right()->mStackedWidget->currentIndex(), LocationPanel::kAddLocationPage);

        Location added = remoteLocation(QStringLiteral("Gamma"), mB.port());
        LocationModel::instance()->addLocation(added);
        const auto removeAdded = qScopeGuard([&added] {
            const QModelIndex row = LocationModel::instance()->indexOf(added.id);
            LocationModel::instance()->removeRows(row.row(), 1);
        });
        QCOMPARE(right()->currentLocationId(), added.id);
    }

    // The dialog's symbolic-link choice: the sending location's option is preselected,
    // "remember" is offered only for another choice and counts only while offered;
    // Start stores a remembered choice on the sending location, and sends any choice
    // with its transfer. The banner's close button cancels.
    void theStartDialogOffersToRememberTheLinkChoice()
    {
        Location sender = *LocationModel::instance()->find(mAlpha.id);
        const FilesData file = [this] {
            FilesData item;
            item.path = path(mA.rootPath().toStdString()) / "src" / "b.bin";
            item.targetPath = path(mB.rootPath().toStdString()) / "kept" / "b.bin";
            item.flags = FilesData::File;
            item.size = 5000;
            item.sizeStatus = FilesData::Known;
            return item;
        }();
        {
            TransferStartDialog dialog(sender, *LocationModel::instance()->find(mBeta.id), {file}, 0, nullptr);
            QCOMPARE(dialog.symlinkOptionsBox()->currentText(), QStringLiteral("Ignore"));
            QVERIFY(dialog.rememberSymlinkSetting()->isHidden());
            dialog.symlinkOptionsBox()->setCurrentIndex(0);
            QVERIFY(!dialog.rememberSymlinkSetting()->isHidden());
            dialog.rememberSymlinkSetting()->setChecked(true);
            dialog.symlinkOptionsBox()->setCurrentIndex(1);
            QVERIFY(dialog.rememberSymlinkSetting()->isHidden());
            dialog.accept();
            QVERIFY(!dialog.mRememberSymlinkOptions);
            QCOMPARE(dialog.mSymlinkOptions, zv::tavrin::CopyLinksFlags(0));
        }
        {
            TransferStartDialog dialog(sender, *LocationModel::instance()->find(mBeta.id), {file}, 1, nullptr);
            QSignalSpy finished(&dialog, &QDialog::finished);
            dialog.open();
            emit dialog.dialogBanner()->close();
            QCOMPARE(finished.count(), 1);
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
        }

        // Through the page: Ignore, remembered, is the sending location's option now.
        leftView()->enterFolder(rowNamed(*leftView()->model(), QStringLiteral("src")));
        selectRows(*leftView(), {QStringLiteral("b.bin")});
        const std::unique_ptr<QMimeData> drag(leftView()->dragData());
        ModalScript script;
        script.then("TransferStartDialog", [](QDialog* dialog) {
            auto* start = static_cast<TransferStartDialog*>(dialog);
            QCOMPARE(start->symlinkOptionsBox()->currentText(), QStringLiteral("Copy contents"));
            start->symlinkOptionsBox()->setCurrentIndex(1);
            start->rememberSymlinkSetting()->setChecked(true);
            QTRY_VERIFY(start->startTransferButton()->isEnabled());
            start->startTransferButton()->click();
        });
        dragOnto(*rightView(), *drag, centreOf(*rightView(), QStringLiteral("kept")));
        QVERIFY2(script.done(), qPrintable(script.errors.join(',')));
        const Location* stored = LocationModel::instance()->find(mAlpha.id);
        QVERIFY(stored->useCustomSymlinkOptions);
        QCOMPARE(stored->symlinkOptions, zv::tavrin::CopyLinksFlags(0));
        QCOMPARE(SendReceiveWidget::symlinkOptionsOf(*stored), zv::tavrin::CopyLinksFlags(0));
        QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning(), kWaitMs);

        // Another choice without "remember" goes with this start alone: Copy contents
        // brings the file behind the link along, and the location keeps Ignore.
        QSignalSpy messages(mPage.get(), &SendReceiveWidget::statusMessage);
        leftView()->goToRoot();
        QTRY_VERIFY(rowNamed(*leftView()->model(), QStringLiteral("links")).isValid());
        selectRows(*leftView(), {QStringLiteral("links")});
        const std::unique_ptr<QMimeData> links(leftView()->dragData());
        ModalScript once;
        once.then("TransferStartDialog", [](QDialog* dialog) {
            auto* start = static_cast<TransferStartDialog*>(dialog);
            QCOMPARE(start->symlinkOptionsBox()->currentText(), QStringLiteral("Ignore"));
            start->symlinkOptionsBox()->setCurrentIndex(0);
            QTRY_VERIFY(start->startTransferButton()->isEnabled());
            start->startTransferButton()->click();
        });
        dragOnto(*rightView(), *links, centreOf(*rightView(), QStringLiteral("linked")));
        QVERIFY2(once.done(), qPrintable(once.errors.join(',')));
        QTRY_VERIFY_WITH_TIMEOUT(!mPage->startRequestRunning(), kWaitMs);
        QCOMPARE(finalStatus(mA.port(), startedId(lastMessage(messages))), std::string("complete"));
        const auto arrived = filesBelow(mB.rootPath() + QStringLiteral("/linked"));
        QCOMPARE(arrived.size(), std::size_t(2));
        QCOMPARE(arrived.at(QStringLiteral("links/alias.bin")), arrived.at(QStringLiteral("links/real.bin")));
        QCOMPARE(LocationModel::instance()->find(mAlpha.id)->symlinkOptions, zv::tavrin::CopyLinksFlags(0));
    }

private:
    // Runs `act` once, as soon as the left panel's busy bar shows.
    void onceLeftBusy(QTimer& poll, const std::function<void()>& act)
    {
        poll.setInterval(20);
        connect(&poll, &QTimer::timeout, this, [this, &poll, act] {
            if (!left()->busyBar()->isVisibleTo(mPage.get()))
                return;
            poll.stop();
            act();
        });
        poll.start();
    }

    // The ids of this process's threads now.
    static QSet<QString> threadIds()
    {
        const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return QSet<QString>(ids.begin(), ids.end());
    }

    static bool told(const QSignalSpy& messages, const QString& text)
    {
        return std::any_of(messages.begin(), messages.end(), [&text](const QList<QVariant>& message) {
            return message.at(0).value<StatusMessage>().text() == text;
        });
    }

    LocationPanel* left() const { return mPage->leftPanel(); }
    LocationPanel* right() const { return mPage->rightPanel(); }
    FileBrowserTreeView* leftView() const { return left()->mFileBrowserTreeView; }
    FileBrowserTreeView* rightView() const { return right()->mFileBrowserTreeView; }

    StandaloneServer mA;
    StandaloneServer mB;
    Location mAlpha;
    Location mBeta;
    std::unique_ptr<SendReceiveWidget> mPage;
};

int main(int argc, char** argv)
{
    // Inherited by the servers: a listing of this folder is answered after a while.
    qputenv("TAVRIN_TEST_SLOW_LISTING", QByteArray(kSlowFolder) + ":1500");
    // The tests run as root here; the Local server then refuses to receive unless told.
    qputenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD", "1");
    return runWithApplication<SendReceivePageTest>(argc, argv);
}

#include "sendreceivepage_qtest.moc"
