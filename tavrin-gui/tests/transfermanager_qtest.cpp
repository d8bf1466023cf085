// The transfer manager panel, its details pane, the row controls, the summary bar and
// the tray popup against real servers: the application object with its Local server,
// a sending and a receiving standalone server, transfers started through the API.
// What the user does in the panel reaches the sending server, and the server's next
// poll shows it; delete and cancel ask first with their own texts; a shared link
// downloads through the panel into a Local folder; "Open..." opens only a folder the
// client chose.
#include "applicationmain.h"
#include "core/tavrinurl.h"
#include "kit/dialogbanner.h"
#include "kit/messagedialog.h"
#include "kit/nowheelcombobox.h"
#include "kit/scrollablepropertywidget.h"
#include "modalscript.h"
#include "scriptedservers.h"
#include "sharedlinks/createtransferfromlinkdialog.h"
#include "transfers/details/eventlogmodel.h"
#include "transfers/details/fileslistmodel.h"
#include "transfers/details/graphwidget.h"
#include "transfers/details/transferdetailswidget.h"
#include "transfers/details/transferstatsmodel.h"
#include "transfers/transferactions.h"
#include "transfers/transfercontrols.h"
#include "transfers/transfersmodel.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersproxymodel.h"
#include "transfers/transferssummarywidget.h"
#include "transfers/transferstraywidget.h"
#include "transfers/transferstreeview.h"
#include "transfers/transferswidget.h"
#include "transfers/transfertraytreeview.h"
#include "transfers/trayicon.h"
#include "transferservers.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <memory>
#include <vector>

using namespace monitortest;

namespace {

constexpr int kWaitMs = 60000;

monitor::Transfer held(const std::string& id)
{
    return TransfersMonitor::instance()->transfer(id);
}

bool isRunning(const std::string& id)
{
    const monitor::Status status = held(id).status;
    return status == monitor::Status::Sending || status == monitor::Status::Resuming;
}

// The menu's entries by text, separators left out.
QMap<QString, QAction*> entries(QMenu& menu)
{
    QMap<QString, QAction*> map;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator())
            map.insert(action->text(), action);
    }
    return map;
}

QStringList entryTexts(QMenu& menu)
{
    QStringList texts;
    for (QAction* action : menu.actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

// What a confirmation showed.
struct Shown
{
    QString name;
    QString title;
    QString text;
    QString yes;
    QString no;
    QWidget* parent = nullptr;
};

ModalScript::Step answer(Shown& shown, bool accept)
{
    return [&shown, accept](QDialog* dialog) {
        auto* message = static_cast<MessageDialog*>(dialog);
        shown.name = message->objectName();
        shown.title = message->scrollableWidget()->banner()->titleLabel()->text();
        shown.text = message->messageLabel()->text();
        shown.yes = message->buttonBox()->button(QDialogButtonBox::Yes)->text();
        shown.no = message->buttonBox()->button(QDialogButtonBox::No)->text();
        shown.parent = message->parentWidget();
        message->buttonBox()->button(accept ? QDialogButtonBox::Yes : QDialogButtonBox::No)->click();
    };
}

const QString kQuestion =
    QStringLiteral("For active transfers, there may be missing or incomplete files at the destination.");

} // namespace

// Catches the folder the panel asks the desktop to open.
class OpenedUrls final : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls << url; }
};

class TransferManagerTest final : public QObject
{
    Q_OBJECT

private:
    QModelIndex viewIndex(const std::string& id) const
    {
        return mPanel->proxyModel()->mapFromSource(mPanel->rowIndex(id));
    }

    void selectOnly(const QList<std::string>& ids)
    {
        mPanel->treeView()->selectionModel()->clearSelection();
        for (const std::string& id : ids)
            mPanel->selectTransfer(QString::fromStdString(id));
    }

    // A transfer through the slow destination, sending.
    std::string startRunning(const std::string& name)
    {
        const std::string id = mServers.startLongTransfer(name);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(held(id).status == monitor::Status::Sending, kWaitMs); }();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(mPanel->rowIndex(id).isValid(), kWaitMs); }();
        return id;
    }

    std::string startFinished(const std::string& name, std::size_t size = 65536)
    {
        const std::string id = mServers.startQuickTransfer(name, size);
        [&] { QTRY_COMPARE_WITH_TIMEOUT(held(id).status, monitor::Status::Complete, kWaitMs); }();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(mPanel->rowIndex(id).isValid(), kWaitMs); }();
        return id;
    }

    QString summaryText(const char* name) const
    {
        return mPanel->summaryWidget()->findChild<QLabel*>(QString::fromLatin1(name))->text();
    }

    // Opens the row's popup the way the user does: a click on its row button.
    TransferControls* openControls(const std::string& id)
    {
        const QRect rect = mPanel->treeView()->visualRect(viewIndex(id));
        QTest::mouseClick(mPanel->treeView()->viewport(), Qt::LeftButton, {}, rect.center());
        return mPanel->transferControls();
    }

    TransferServers mServers;
    std::unique_ptr<TransfersModel> mModel;
    std::unique_ptr<TransfersWidget> mPanel;
    Location::ID mSenderId;

private slots:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        QVERIFY(mServers.start());
        const Location sender = mServers.senderLocation(QStringLiteral("sender"));
        mSenderId = sender.id;
        LocationModel::instance()->addLocation(sender);
        mModel = std::make_unique<TransfersModel>();
        mPanel = std::make_unique<TransfersWidget>();
        mPanel->setModel(mModel.get());
        mPanel->resize(1400, 800);
        mPanel->show();
        QVERIFY(QTest::qWaitForWindowExposed(mPanel.get()));
        QVERIFY(TransfersMonitor::instance()->startMonitoring(mSenderId, TransfersMonitor::NormalUser));
    }

    // Every transfer of the sender goes, and the panel follows.
    void cleanup()
    {
        ApiResponse response;
        QVERIFY(mServers.senderApi().getTransfers(&response));
        for (const zv::JsonNode* element : response.result.mSequence) {
            std::string id;
            if (element->get("transferId", id))
                mServers.senderApi().deleteTransfer(id);
        }
        QTRY_VERIFY_WITH_TIMEOUT(TransfersMonitor::instance()->transfers().empty(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(mModel->rowCount(), 0, kWaitMs);
    }

    void cleanupTestCase()
    {
        mPanel.reset();
        TransfersMonitor::instance()->stopMonitoring(mSenderId);
    }

    void panelListsTransfersAndShowsTheirDetails()
    {
        QVERIFY(mPanel->showsPlaceholder());
        QSignalSpy counts(mPanel.get(), &TransfersWidget::transferCounts);
        const std::string finished = startFinished("details.bin", 300000);
        const std::string running = startRunning("running.bin");
        QVERIFY(!mPanel->showsPlaceholder());
        QTRY_VERIFY(!counts.isEmpty() && counts.last().at(1).toInt() == 2);
        QCOMPARE(counts.last().at(0).toInt(), 2);
        const QModelIndex status = viewIndex(finished).siblingAtColumn(TransfersModel::Column_Status);
        QCOMPARE(status.data().toString(), QStringLiteral("complete"));

        // The finished transfer: its statistics, its file, its events and the first
        // graph.
        selectOnly({finished});
        mPanel->showDetails();
        QVERIFY(mPanel->detailsVisible());
        TransferDetailsWidget* details = mPanel->detailsWidget();
        const TransferStatsModel* stats = details->statsModel();
        QCOMPARE(stats->value(TransferStatsModel::TransferIdRow), QString::fromStdString(finished));
        QCOMPARE(stats->value(TransferStatsModel::StatusRow), QStringLiteral("complete"));
        QCOMPARE(stats->value(TransferStatsModel::SizeRow), QStringLiteral("292.969 K; 300,000 bytes; 1 file"));
        QCOMPARE(stats->value(TransferStatsModel::EncryptedRow), QStringLiteral("no"));
        QVERIFY(stats->value(TransferStatsModel::EndTimeRow) != QStringLiteral("---"));
        QVERIFY(!stats->value(TransferStatsModel::StartTimeRow).isEmpty());
        QCOMPARE(stats->value(TransferStatsModel::PriorityRow), QStringLiteral("---"));
        QCOMPARE(stats->value(TransferStatsModel::NotificationsRow), QStringLiteral("---"));
        QVERIFY(stats->value(TransferStatsModel::RetransmitRow).endsWith(QLatin1Char('%')));
        QTRY_COMPARE_WITH_TIMEOUT(details->filesModel()->rowCount(), 1, kWaitMs);
        QVERIFY(details->filesModel()
                    ->index(0, FilesListModel::PathColumn)
                    .data()
                    .toString()
                    .endsWith(QStringLiteral("/details.bin")));
        // A late list of another manifest does not replace the shown one.
        const auto other = std::make_shared<std::vector<monitor::ManifestItem>>(
            std::vector<monitor::ManifestItem> {{1, QStringLiteral("/elsewhere/other.bin")}});
        emit TransfersMonitor::instance()->manifestFilesAvailable("another manifest", other);
        QCOMPARE(details->filesModel()->rowCount(), 1);
        QVERIFY(details->filesModel()->files() != other);
        QTRY_VERIFY_WITH_TIMEOUT(details->eventLogModel()->rowCount() >= 2, kWaitMs);
        QCOMPARE(details->eventLogModel()->index(0, EventLogModel::EventColumn).data().toString(),
                 QStringLiteral("transferCreated"));
        QVERIFY(!details->graph1()->series(0).points.empty());
        QVERIFY(!details->graph1()->series(2).points.empty());
        QVERIFY(details->graph1()->axisEnabled(GraphWidget::LeftAxis));
        QVERIFY(details->graph1()->axisEnabled(GraphWidget::RightAxis));
        // Every update draws a point of the bytes line, but the final one draws no file
        // read rate (it stands for the whole run): the second graph has one point less.
        // How many updates the server sent while the transfer ran depends on the
        // machine's speed; none leaves the second graph empty.
        QCOMPARE(details->graph2()->series(0).points.size() + 1, details->graph1()->series(0).points.size());

        // Another selection shows the running transfer, with nothing of the first left.
        selectOnly({running});
        QCOMPARE(details->transferId(), running);
        QCOMPARE(details->filesModel()->rowCount(), 0);
        QVERIFY(!details->graph2Widget()->isVisibleTo(details));
        QCOMPARE(stats->value(TransferStatsModel::StatusRow), QStringLiteral("in progress"));
        QVERIFY(stats->value(TransferStatsModel::RateRow).contains(QStringLiteral("; target: ")));
        QCOMPARE(stats->value(TransferStatsModel::PriorityRow), QStringLiteral("lane: normal (5); prioriy: (100)"));
        QCOMPARE(stats->value(TransferStatsModel::EndTimeRow), QStringLiteral("---"));
        QTRY_VERIFY_WITH_TIMEOUT(details->graph1()->series(1).points.size() >= 3, kWaitMs);
        // Both rates share the right axis, whose top leaves room above the higher one.
        const GraphWidget* graph = details->graph1();
        QVERIFY(graph->seriesRange(1).second >= 1.2 * graph->series(1).maxY * 0.999);
        QVERIFY(graph->seriesRange(2).second >= 1.2 * graph->series(2).maxY * 0.999);
        QCOMPARE(graph->seriesRange(1), graph->seriesRange(2));

        // A transfer that reads its files has the second graph: file read and net send.
        const std::string reading = mServers.startLongFileTransfer("reading.bin");
        QTRY_VERIFY_WITH_TIMEOUT(held(reading).status == monitor::Status::Sending && held(reading).hasFileReadRate,
                                 kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(mPanel->rowIndex(reading).isValid(), kWaitMs);
        selectOnly({reading});
        QVERIFY(details->graph2Widget()->isVisibleTo(details));
        QTRY_VERIFY_WITH_TIMEOUT(
            !details->graph2()->series(0).points.empty() && !details->graph2()->series(1).points.empty(), kWaitMs);
        QVERIFY(details->graph2()->axisEnabled(GraphWidget::LeftAxis));
        QVERIFY(details->graph2()->axisEnabled(GraphWidget::RightAxis));
        QVERIFY(!details->graph1()->series(0).points.empty());

        // However long a transfer has run, the graphs get the reduced series only.
        auto longRun = std::make_shared<monitor::EventLog>();
        for (int batch = 0; batch < 50; ++batch) {
            // Reduced once before each batch, as the event-log request does.
            for (StatisticSeries* statistic : {&longRun->bytesTransferred, &longRun->sendRate, &longRun->throughput,
                                               &longRun->retransmitPercentage, &longRun->fileRead, &longRun->netSend})
                statistic->decimate();
            for (int i = 0; i < 200; ++i) {
                const double x = batch * 200 + i;
                longRun->bytesTransferred.addStatisticPoint(x, x * 1000.0);
                longRun->sendRate.addStatisticPoint(x, 1e6 + i);
                longRun->throughput.addStatisticPoint(x, 1e6 - i);
                longRun->retransmitPercentage.addStatisticPoint(x, 0.0);
                longRun->fileRead.addStatisticPoint(x, 2e6);
                longRun->netSend.addStatisticPoint(x, 2e6);
            }
        }
        QCOMPARE(longRun->sendRate.raw.points.size(), std::size_t(10000));
        emit TransfersMonitor::instance()->eventLogUpdate(reading, longRun);
        for (int slot = 0; slot < 4; ++slot)
            QVERIFY(details->graph1()->series(slot).points.size() <= 680);
        QCOMPARE(details->graph1()->series(1).points.size(), longRun->sendRate.display.points.size());
        QCOMPARE(details->graph2()->series(0).points.size(), longRun->fileRead.display.points.size());
        QCOMPARE(details->graph1()->xMax(), 9999.0);
        // The bytes line rises towards the transfer's size, not towards its own top.
        const monitor::Transfer readingRecord = held(reading);
        QVERIFY(readingRecord.totalBlocks > 0);
        QCOMPARE(details->graph1()->seriesRange(0),
                 GraphWidget::Range(0.0,
                                    static_cast<double>(readingRecord.blockSize) *
                                        static_cast<double>(readingRecord.totalBlocks)));

        // A transfer the monitor does not hold hides the pane.
        details->setTransfer("no such transfer");
        details->refresh();
        QVERIFY(!mPanel->detailsVisible());
    }

    void rowButtonOpensControlsThatSendCommands()
    {
        const std::string id = startRunning("controls.bin");
        TransferControls* controls = openControls(id);
        QTRY_VERIFY(controls->isVisible());
        QCOMPARE(mPanel->selectedTransferIds(), QList<std::string> {id});
        QCOMPARE(controls->statusLabel()->text(), QStringLiteral("in progress"));
        QStringList lanes;
        for (int i = 0; i < controls->laneCombo()->count(); ++i)
            lanes << controls->laneCombo()->itemText(i);
        QCOMPARE(lanes, (QStringList {QStringLiteral("high"), QStringLiteral("normal"), QStringLiteral("low")}));
        QCOMPARE(controls->laneCombo()->currentText(), QStringLiteral("normal"));
        QCOMPARE(controls->priorityField()->text(), QStringLiteral("100"));
        QVERIFY(controls->sendRateField()->isEnabled());

        // Leaving the rate as it was shown sends nothing, and closes the popup.
        QSignalSpy rates(controls, &TransferControls::sendRateChanged);
        emit controls->sendRateField()->editingFinished();
        QVERIFY(!controls->isVisible());
        QCOMPARE(rates.count(), 0);

        openControls(id);
        controls->priorityField()->setText(QStringLiteral("5"));
        emit controls->priorityField()->editingFinished();
        QVERIFY(!controls->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(held(id).priority, 5, kWaitMs);

        openControls(id);
        QCOMPARE(controls->priorityField()->text(), QStringLiteral("5"));
        controls->laneCombo()->setCurrentText(QStringLiteral("high"));
        QVERIFY(!controls->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(held(id).priorityLane, std::string("high"), kWaitMs);
        QCOMPARE(held(id).priority, 5);

        openControls(id);
        controls->sendRateField()->setText(QStringLiteral("3 M"));
        emit controls->sendRateField()->editingFinished();
        QCOMPARE(rates.count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(held(id).sendRateMax, 3000.0, kWaitMs);

        // A press on the button and a release elsewhere neither clicks nor selects.
        mPanel->treeView()->selectionModel()->clearSelection();
        QSignalSpy clicks(mPanel->treeView(), &TransfersTreeView::buttonClicked);
        const QRect button = mPanel->treeView()->visualRect(viewIndex(id));
        const QRect owner = mPanel->treeView()->visualRect(viewIndex(id).siblingAtColumn(TransfersModel::Column_Owner));
        QTest::mousePress(mPanel->treeView()->viewport(), Qt::LeftButton, {}, button.center());
        QTest::mouseRelease(mPanel->treeView()->viewport(), Qt::LeftButton, {}, owner.center());
        QCOMPARE(clicks.count(), 0);
        QVERIFY(mPanel->selectedTransferIds().isEmpty());

        // A finished transfer's popup takes no changes.
        mServers.senderApi().deleteTransfer(id);
        const std::string finished = startFinished("controls-done.bin");
        openControls(finished);
        QTRY_VERIFY(controls->isVisible());
        QVERIFY(!controls->laneCombo()->isEnabled());
        QVERIFY(!controls->priorityField()->isEnabled());
        QVERIFY(!controls->sendRateField()->isEnabled());
        controls->close();
    }

    // A transfer arriving with a later poll is selected alone once its row is there,
    // and the details show it; a row the user picks meanwhile takes the details along.
    // At every poll the selection and the details name the same transfer, and Ctrl+K
    // asks about and cancels that one.
    void arrivalsSelectTheirRowAloneAndCommandsFollowTheSelection()
    {
        QStringList mismatches;
        int checked = 0;
        // Connected after the panel: runs once the panel has written the poll's rows.
        const QMetaObject::Connection check =
            connect(TransfersMonitor::instance(), &TransfersMonitor::transfersUpdate, this, [&] {
                const QList<std::string> selected = mPanel->selectedTransferIds();
                if (selected.isEmpty())
                    return;
                ++checked;
                const std::string shown = mPanel->detailsWidget()->transferId();
                if (selected.size() != 1 || !mPanel->detailsVisible() || shown != selected.first())
                    mismatches << QStringLiteral("%1 selected, details on %2")
                                      .arg(selected.size())
                                      .arg(QString::fromStdString(shown));
            });
        const auto stopChecking = qScopeGuard([&] { QObject::disconnect(check); });
        const std::string finished = startFinished("arrival-done.bin");
        QCOMPARE(mPanel->selectedTransferIds(), QList<std::string> {finished});
        std::vector<std::string> running;
        for (int i = 0; i < 3; ++i) {
            // The user picks the finished row; the next arrival takes the selection.
            QTest::mouseClick(mPanel->treeView()->viewport(), Qt::LeftButton, {},
                              mPanel->treeView()->visualRect(viewIndex(finished).siblingAtColumn(1)).center());
            QCOMPARE(mPanel->selectedTransferIds(), QList<std::string> {finished});
            QCOMPARE(mPanel->detailsWidget()->transferId(), finished);
            running.push_back(startRunning("arrival-" + std::to_string(i) + ".bin"));
            QTRY_COMPARE_WITH_TIMEOUT(mPanel->selectedTransferIds(), QList<std::string> {running.back()}, kWaitMs);
            QCOMPARE(mPanel->detailsWidget()->transferId(), running.back());
            QVERIFY(mPanel->detailsVisible());
        }
        QSignalSpy polls(TransfersMonitor::instance(), &TransfersMonitor::transfersUpdate);
        QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 2, kWaitMs);
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(QLatin1Char('\n'))));
        QVERIFY(checked >= 5);

        QApplication::setActiveWindow(mPanel.get());
        mPanel->treeView()->setFocus();
        QTRY_VERIFY(mPanel->treeView()->hasFocus());
        Shown asked;
        {
            ModalScript script;
            script.then("MessageDialog", answer(asked, true));
            QTest::keyClick(mPanel->treeView(), Qt::Key_K, Qt::ControlModifier);
            QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(' '))));
        }
        QVERIFY2(asked.text.startsWith(QStringLiteral("<p>1 transfer will be cancelled.</p><p>'%1: ")
                                           .arg(QString::fromStdString(running.back()))),
                 qPrintable(asked.text));
        QTRY_COMPARE_WITH_TIMEOUT(held(running.back()).status, monitor::Status::Error, kWaitMs);
        for (std::size_t i = 0; i + 1 < running.size(); ++i)
            QVERIFY(isRunning(running[i]));
        QCOMPARE(held(finished).status, monitor::Status::Complete);
    }

    // A rate typed into a suspended row's popup and confirmed with Return goes to that
    // row's transfer, though a transfer that arrived meanwhile took the selection, and
    // the transfer keeps it when it runs again.
    void aRateTypedIntoASuspendedRowsPopupReachesThatRow()
    {
        const std::string suspended = startRunning("rate-suspended.bin");
        TransfersMonitor::instance()->suspendTransfer(suspended);
        QTRY_COMPARE_WITH_TIMEOUT(held(suspended).status, monitor::Status::Suspended, kWaitMs);
        TransferControls* controls = openControls(suspended);
        QTRY_VERIFY(controls->isVisible());
        QVERIFY(controls->sendRateField()->isEnabled());

        const std::string newer = startRunning("rate-newer.bin");
        QTRY_COMPARE_WITH_TIMEOUT(mPanel->selectedTransferIds(), QList<std::string> {newer}, kWaitMs);
        const double newerRate = held(newer).sendRateMax;
        QVERIFY(controls->isVisible());

        QLineEdit* field = controls->sendRateField();
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("3 M"));
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(!controls->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(held(suspended).sendRateMax, 3000.0, kWaitMs);
        QCOMPARE(held(newer).sendRateMax, newerRate);

        TransfersMonitor::instance()->resumeTransfer(suspended);
        QTRY_VERIFY_WITH_TIMEOUT(isRunning(suspended), kWaitMs);
        QCOMPARE(held(suspended).sendRateMax, 3000.0);
        double serverRate = 0.0;
        QVERIFY(mServers.serverRecord(suspended).get("sendRateMax", serverRate));
        QCOMPARE(serverRate, 3000.0);
    }

    void contextMenuCommandsAskBeforeDeleteAndCancel()
    {
        const std::string id = startRunning("menu.bin");
        selectOnly({id});
        std::unique_ptr<QMenu> menu = mPanel->createContextMenu();
        QCOMPARE(entryTexts(*menu),
                 (QStringList {QStringLiteral("Details..."), QStringLiteral("Suspend"), QStringLiteral("Resume"),
                               QStringLiteral("Delete"), QStringLiteral("Cancel"), QStringLiteral("Open..."),
                               QStringLiteral("Download Shared Files..."), QStringLiteral("Show Send && Receive")}));
        QMap<QString, QAction*> actions = entries(*menu);
        QVERIFY(actions[QStringLiteral("Suspend")]->isEnabled());
        QVERIFY(!actions[QStringLiteral("Resume")]->isEnabled());
        QVERIFY(actions[QStringLiteral("Cancel")]->isEnabled());
        QVERIFY(actions[QStringLiteral("Delete")]->isEnabled());
        // It arrives on another server, not here.
        QVERIFY(!actions[QStringLiteral("Open...")]->isEnabled());
        QCOMPARE(actions[QStringLiteral("Delete")]->shortcut(), QKeySequence(Qt::Key_Backspace));

        actions[QStringLiteral("Suspend")]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(held(id).status, monitor::Status::Suspended, kWaitMs);
        QCOMPARE(mServers.serverStatus(id), std::string("suspended"));

        menu = mPanel->createContextMenu();
        actions = entries(*menu);
        QVERIFY(!actions[QStringLiteral("Suspend")]->isEnabled());
        QVERIFY(actions[QStringLiteral("Resume")]->isEnabled());
        actions[QStringLiteral("Resume")]->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(isRunning(id), kWaitMs);

        // Cancel asks; No keeps the transfer running.
        Shown kept;
        {
            ModalScript script;
            script.then("MessageDialog", answer(kept, false));
            entries(*mPanel->createContextMenu())[QStringLiteral("Cancel")]->trigger();
            QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(' '))));
        }
        QCOMPARE(kept.name, QStringLiteral("cancelTransfersConfirmation"));
        QCOMPARE(kept.title, QStringLiteral("Cancel Transfers"));
        // The transfer named as the list and the details show it: id, size, start.
        QVERIFY2(QRegularExpression(QStringLiteral("^<p>1 transfer will be cancelled\\.</p><p>'%1: 256\\.0 M, "
                                                   "started [^']+'</p><p>%2</p>$")
                                        .arg(QString::fromStdString(id), kQuestion))
                     .match(kept.text)
                     .hasMatch(),
                 qPrintable(kept.text));
        QCOMPARE(kept.yes, QStringLiteral("Cancel Transfer"));
        QCOMPARE(kept.no, QStringLiteral("Keep Transfer"));
        QCOMPARE(kept.parent, mPanel.get());
        QSignalSpy polls(TransfersMonitor::instance(), &TransfersMonitor::transfersUpdate);
        QTRY_VERIFY_WITH_TIMEOUT(polls.count() >= 2, kWaitMs);
        QVERIFY(isRunning(id));

        Shown cancelled;
        {
            ModalScript script;
            script.then("MessageDialog", answer(cancelled, true));
            entries(*mPanel->createContextMenu())[QStringLiteral("Cancel")]->trigger();
            QVERIFY(script.done());
        }
        QTRY_COMPARE_WITH_TIMEOUT(held(id).status, monitor::Status::Error, kWaitMs);
        QCOMPARE(held(id).errorMessage, std::string("Transfer was cancelled by the client."));
        // Finished: only Delete is left.
        menu = mPanel->createContextMenu();
        actions = entries(*menu);
        QVERIFY(!actions[QStringLiteral("Cancel")]->isEnabled());
        QVERIFY(!actions[QStringLiteral("Suspend")]->isEnabled());
        QVERIFY(actions[QStringLiteral("Delete")]->isEnabled());

        // Three at once: the plural texts, and all three go from the server.
        const std::string second = startFinished("menu-2.bin");
        const std::string third = startRunning("menu-3.bin");
        for (const std::string& selected : {id, second, third})
            mPanel->treeView()->selectionModel()->select(viewIndex(selected),
                                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(mPanel->selectedTransferIds().size(), 3);
        Shown deleted;
        {
            ModalScript script;
            script.then("MessageDialog", answer(deleted, true));
            entries(*mPanel->createContextMenu())[QStringLiteral("Delete")]->trigger();
            QVERIFY(script.done());
        }
        QCOMPARE(deleted.name, QStringLiteral("deleteTransfersConfirmation"));
        QCOMPARE(deleted.title, QStringLiteral("Delete Transfers"));
        QVERIFY2(deleted.text.startsWith(QStringLiteral("<p>3 transfers will be deleted.</p><p>'")), qPrintable(deleted.text));
        QVERIFY2(deleted.text.endsWith(QStringLiteral("'</p><p>%1</p>").arg(kQuestion)), qPrintable(deleted.text));
        for (const std::string& named : {id, second, third})
            QVERIFY2(deleted.text.contains(QStringLiteral("'%1: ").arg(QString::fromStdString(named))),
                     qPrintable(deleted.text));
        QCOMPARE(deleted.yes, QStringLiteral("Delete Transfers"));
        QCOMPARE(deleted.no, QStringLiteral("Keep Transfers"));
        for (const std::string& gone : {id, second, third})
            QTRY_VERIFY_WITH_TIMEOUT(mServers.serverRecord(gone).isUndefined(), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(mModel->rowCount(), 0, kWaitMs);
        QTRY_VERIFY(mPanel->showsPlaceholder());
    }

    // Return answers both questions with their safe button: nothing is deleted or
    // cancelled by a key pressed in passing.
    void returnKeepsTheTransfers()
    {
        for (const auto confirmation : {&confirmDeleteTransfers, &confirmCancelTransfers}) {
            ModalScript script;
            script.then("MessageDialog", [](QDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Return); });
            QVERIFY(!confirmation(mPanel.get(), TransferIds {"not held"}));
            QVERIFY2(script.done(), qPrintable(script.errors.join(QLatin1Char(' '))));
        }
    }

    // Active, completed, suspended and failed transfers are counted apart; the
    // progress is that of the active ones.
    void summaryBarCountsByState()
    {
        QCOMPARE(summaryText("active"), QStringLiteral("0"));
        QCOMPARE(summaryText("progressLabel"), QStringLiteral("0.0%"));

        const std::string running = startRunning("summary-running.bin");
        const std::string suspended = startRunning("summary-suspended.bin");
        const std::string failed = startRunning("summary-failed.bin");
        startFinished("summary-done.bin");
        TransfersMonitor::instance()->suspendTransfer(suspended);
        TransfersMonitor::instance()->cancelTransfer(failed);
        QTRY_COMPARE_WITH_TIMEOUT(held(suspended).status, monitor::Status::Suspended, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(held(failed).status, monitor::Status::Error, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(summaryText("suspended"), QStringLiteral("1"), kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(summaryText("errors"), QStringLiteral("1"), kWaitMs);
        QCOMPARE(summaryText("active"), QStringLiteral("1"));
        QCOMPARE(summaryText("completed"), QStringLiteral("1"));

        // The running one alone makes the progress; it is well under way once acknowledged.
        QTRY_VERIFY_WITH_TIMEOUT(held(running).blocksAcked > 0, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(summaryText("progressLabel") != QStringLiteral("0.0%"), kWaitMs);
        const TransfersSummaryWidget::Counts counts = TransfersSummaryWidget::count(*TransfersMonitor::instance());
        QCOMPARE(counts.total, kLongItemSize);
        QVERIFY(counts.done <= counts.total);
    }

    // Without a system tray (as here) the icon's clicks do nothing; the rest works.
    // The icon is shown all the same, so that a tray that comes later takes it in.
    void trayIconWithoutATrayDoesNothing()
    {
        TrayIcon icon(nullptr);
        icon.onActivated(QSystemTrayIcon::Trigger);
        QVERIFY(!icon.popup()->isVisible());
        QVERIFY(icon.isVisible());
    }

    void trayPopupListsActiveTransfersAndCommandsThem()
    {
        TransfersTrayWidget popup;
        popup.setModel(mModel.get());
        popup.setTransfersPanel(mPanel.get());
        QCOMPARE(popup.proxy()->rowCount(), 0);
        popup.refilter();
        const int emptyHeight = popup.height();
        const std::string running = startRunning("tray-running.bin");
        startFinished("tray-done.bin");
        QTRY_COMPARE_WITH_TIMEOUT(popup.proxy()->rowCount(), 1, kWaitMs);
        // One row is 8 px lower than the room of the "No Transfers" text.
        QCOMPARE(popup.height(), emptyHeight - 8);
        QStringList shown;
        for (int column = 0; column < TransfersModel::Column_MAX; ++column) {
            if (!popup.tree()->isColumnHidden(column))
                shown << mModel->headerData(column, Qt::Horizontal).toString();
        }
        QCOMPARE(shown, (QStringList {QStringLiteral("Progress"), QStringLiteral("Size"), QStringLiteral("ETA")}));
        QCOMPARE(popup.tree()->sizeHint().width(), 405);

        popup.tree()->selectionModel()->select(popup.proxy()->index(0, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(popup.selectedTransferIds(), QList<std::string> {running});
        std::unique_ptr<QMenu> menu = popup.createContextMenu();
        QCOMPARE(
            entryTexts(*menu),
            (QStringList {QStringLiteral("Suspend"), QStringLiteral("Resume"), QStringLiteral("Delete"),
                          QStringLiteral("Cancel"), QStringLiteral("Show Transfers"), QStringLiteral("Quit Tavrin")}));
        entries(*menu)[QStringLiteral("Suspend")]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(held(running).status, monitor::Status::Suspended, kWaitMs);
        // The list's keys follow the new state with the selection unchanged.
        const auto listKey = [&](const QKeySequence& key) {
            for (QShortcut* shortcut : popup.tree()->findChildren<QShortcut*>()) {
                if (shortcut->key() == key)
                    return shortcut;
            }
            return static_cast<QShortcut*>(nullptr);
        };
        QShortcut* suspendKey = listKey(QKeySequence(Qt::CTRL | Qt::Key_P));
        QShortcut* resumeKey = listKey(QKeySequence(Qt::CTRL | Qt::Key_R));
        QVERIFY(suspendKey && resumeKey);
        QTRY_VERIFY(!suspendKey->isEnabled() && resumeKey->isEnabled());

        // The same confirmation as the panel's, over the panel.
        Shown kept;
        {
            ModalScript script;
            script.then("MessageDialog", answer(kept, false));
            entries(*popup.createContextMenu())[QStringLiteral("Delete")]->trigger();
            QVERIFY(script.done());
        }
        QCOMPARE(kept.title, QStringLiteral("Delete Transfers"));
        QCOMPARE(kept.parent, mPanel.get());

        QSignalSpy showTransfers(&popup, &TransfersTrayWidget::showTransfersRequested);
        QSignalSpy quit(&popup, &TransfersTrayWidget::quitRequested);
        entries(*popup.createContextMenu())[QStringLiteral("Show Transfers")]->trigger();
        entries(*popup.createContextMenu())[QStringLiteral("Quit Tavrin")]->trigger();
        QCOMPARE(showTransfers.count(), 1);
        QCOMPARE(quit.count(), 1);

        // A transfer that finishes leaves the popup.
        TransfersMonitor::instance()->cancelTransfer(running);
        QTRY_COMPARE_WITH_TIMEOUT(popup.proxy()->rowCount(), 0, kWaitMs);
        QCOMPARE(popup.height(), emptyHeight);
    }

    // Last: the link's transfer runs under a token session of its own.
    // "Open..." on a transfer into Local opens the folder this client chose when it
    // started the transfer, and only while that is a folder; never the path the
    // sending server's record names.
    void openOpensOnlyTheFolderTheClientChose()
    {
        const std::string planted = "/usr/share/applications/vim.desktop";
        // A scripted sender, since a real one records the path it was asked for.
        scripted::ScriptedSender sender("[" + scripted::finishedRecord(1, planted) + ", "
                                        + scripted::finishedRecord(2, planted) + ", "
                                        + scripted::finishedRecord(3, planted) + "]");
        QTemporaryDir dropFolder;
        QVERIFY(dropFolder.isValid());
        const QString gone = dropFolder.filePath(QStringLiteral("gone"));
        const Location::ID id = Location::ID::createUuid();
        TransfersMonitor* monitor = TransfersMonitor::instance();
        // As a start into this computer records them: T1 into a folder, T2 into one
        // since removed, T3 without a known folder.
        monitor->addHistory("T1", id, Location::localId(), dropFolder.path());
        monitor->addHistory("T2", id, Location::localId(), gone);
        monitor->addHistory("T3", id, Location::localId());
        sender.start();
        QTRY_VERIFY_WITH_TIMEOUT(mPanel->rowIndex(std::string("T3")).isValid(), kWaitMs);
        QCOMPARE(monitor->transfer("T1").destinationPath, planted);

        OpenedUrls opened;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        const struct
        {
            const char* transfer;
            QList<QUrl> expected;
        } cases[] = {
            {"T1", {QUrl::fromLocalFile(dropFolder.path())}},
            {"T2", {}},
            {"T3", {}},
        };
        for (const auto& c : cases) {
            opened.urls.clear();
            selectOnly({c.transfer});
            entries(*mPanel->createContextMenu())[QStringLiteral("Open...")]->trigger();
            QCOMPARE(opened.urls, c.expected);
        }
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

    void sharedLinkDownloadsThroughThePanel()
    {
        TransferFromLinkResult rejected;
        QVERIFY(!mPanel->startLinkDownload(rejected));
        TransferFromLinkResult notALink;
        notALink.result = 1;
        notALink.link = QUrl(QStringLiteral("https://files.example/download"));
        QVERIFY(!mPanel->startLinkDownload(notALink));

        const QString source = mServers.sender().rootPath() + QStringLiteral("/shared.bin");
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(100000, 's'));
        file.close();
        zv::tavrin::API& owner = mServers.senderApi();
        ApiResponse response;
        QVERIFY(owner.createManifest(zv::tavrin::FileMappings {{source.toStdString(), "shared.bin"}}, &response));
        std::string manifestId;
        QVERIFY(response.result.get("manifestId", manifestId));
        QVERIFY(owner.waitForManifest(manifestId, nullptr));
        QVERIFY(owner.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &response));
        std::string token;
        QVERIFY(response.result.get("token", token));

        QTemporaryDir downloads;
        TransferFromLinkResult link;
        link.result = 1;
        link.link = TavrinUrl::downloadLink(QStringLiteral("127.0.0.1:%1").arg(mServers.sender().port()), 8886,
                                            QString::fromStdString(token));
        link.targetDir = downloads.path() + QStringLiteral("/from link");
        QSignalSpy enabled(mPanel.get(), &TransfersWidget::enableDownloadSharedFiles);
        QSignalSpy messages(mPanel.get(), &TransfersWidget::statusMessage);
        QSignalSpy errors(mPanel.get(), &TransfersWidget::statusError);
        QVERIFY(mPanel->startLinkDownload(link));
        // One at a time.
        QVERIFY(!mPanel->startLinkDownload(link));
        QCOMPARE(messageTexts(messages),
                 QStringList {QStringLiteral("A previous shared link is still being processed.")});
        QTRY_VERIFY_WITH_TIMEOUT(!mPanel->linkDownloadRunning(), kWaitMs);
        QVERIFY2(errors.isEmpty(), qPrintable(messageTexts(errors).join(QLatin1Char(' '))));
        QCOMPARE(enabled.count(), 2);
        QCOMPARE(enabled.at(0).at(0).toBool(), false);
        QCOMPARE(enabled.at(1).at(0).toBool(), true);

        // Monitored and recorded: the transfer arrives in the Local folder and shows.
        const TransfersMonitor::HistoryEntry entry = TransfersMonitor::instance()->history().back();
        QCOMPARE(entry.recvId, Location::localId());
        const Location* linkLocation = LocationModel::instance()->find(entry.sendId);
        QVERIFY(linkLocation);
        QVERIFY(!linkLocation->login().tokenSession().empty());
        QTRY_VERIFY_WITH_TIMEOUT(mPanel->rowIndex(entry.transferId).isValid(), kWaitMs);
        // Into a new folder of its own inside the chosen one, which the status line names.
        const QString folder = link.targetDir + QStringLiteral("/Shared link download");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder + QStringLiteral("/shared.bin")), kWaitMs);
        QVERIFY(messageTexts(messages).contains(QStringLiteral("'%1': Downloading into '%2'")
                                                     .arg(linkLocation->name(), folder)));

        // Arriving here, the folder it was downloaded into opens as a local file URL.
        OpenedUrls opened;
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
        selectOnly({entry.transferId});
        const std::unique_ptr<QMenu> menu = mPanel->createContextMenu();
        QMap<QString, QAction*> actions = entries(*menu);
        QVERIFY(actions[QStringLiteral("Open...")]->isEnabled());
        actions[QStringLiteral("Open...")]->trigger();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(opened.urls.size(), 1);
        QCOMPARE(opened.urls.first(), QUrl::fromLocalFile(folder));
        TransfersMonitor::instance()->stopMonitoring(entry.sendId);
    }
};

int main(int argc, char** argv)
{
    // The test may run as root, whose Local server would refuse to receive the link's
    // files; the refusal itself is the start request's test.
    qputenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD", "1");
    return runWithApplication<TransferManagerTest>(argc, argv);
}

#include "transfermanager_qtest.moc"
