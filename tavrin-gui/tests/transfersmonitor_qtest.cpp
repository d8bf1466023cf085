// The transfer monitor against two real servers: transfers started through the API
// appear with their status, progress and rates; the user's commands reach the server
// and show in the next poll; watched transfers are announced once when they finish;
// details bring the event log with its statistics and the file list; the history
// outlives the monitor; a silent server never holds up stopping or the exit.
#include "logcapture.h"
#include "responsiveness.h"
#include "transferservers.h"
#include "transfers/transfersmonitor.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace monitortest;

namespace {

constexpr int kWaitMs = 30000;

bool statusIn(monitor::Status status, std::initializer_list<monitor::Status> expected)
{
    for (const monitor::Status s : expected) {
        if (status == s)
            return true;
    }
    return false;
}

} // namespace

class TransfersMonitorTest final : public QObject
{
    Q_OBJECT

private:
    // A fresh monitor polling the sender, after its first list arrived.
    void startMonitor()
    {
        mMonitor = std::make_unique<TransfersMonitor>();
        QSignalSpy updates(mMonitor.get(), &TransfersMonitor::transfersUpdate);
        QVERIFY(mMonitor->startMonitoring(mSenderId, TransfersMonitor::NormalUser));
        QTRY_VERIFY_WITH_TIMEOUT(updates.count() > 0, kWaitMs);
    }

    monitor::Transfer held(const std::string& id) const { return mMonitor->transfer(id); }

    // Waits for `count` more merges of the monitor.
    void waitForPolls(int count)
    {
        QSignalSpy updates(mMonitor.get(), &TransfersMonitor::transfersUpdate);
        QTRY_VERIFY_WITH_TIMEOUT(updates.count() >= count, kWaitMs);
    }

    MonitorEnvironment mEnvironment;
    TransferServers& mServers = mEnvironment.servers;
    std::unique_ptr<TransfersMonitor> mMonitor;
    Location::ID& mSenderId = mEnvironment.senderId;
    Location::ID mReceiverId = QUuid::createUuid();

private slots:
    void initTestCase() { QVERIFY(mEnvironment.start()); }

    void cleanup() { mMonitor.reset(); }

    void unknownLocationsAreRefused()
    {
        TransfersMonitor monitor;
        QVERIFY(!monitor.startMonitoring(QUuid::createUuid(), TransfersMonitor::NormalUser));
        QVERIFY(!monitor.stopMonitoring(QUuid::createUuid()));
        const monitor::Transfer none = monitor.transfer("nothing");
        QVERIFY(none.id.empty());
        QCOMPARE(none.status, monitor::Status::Unknown);
    }

    void startedTransferAppearsWithStatusProgressAndRates()
    {
        startMonitor();
        QSignalSpy arrivals(mMonitor.get(), &TransfersMonitor::newTransferArrival);
        const std::string id = mServers.startLongTransfer("appears.bin");
        QVERIFY(!id.empty());
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(!held(id).id.empty(), 2000);
        const qint64 appearedAfter = clock.elapsed();
        QVERIFY2(appearedAfter <= 2000, qPrintable(QString::number(appearedAfter)));

        monitor::Transfer transfer = held(id);
        QVERIFY(statusIn(transfer.status, {monitor::Status::Pending, monitor::Status::Sending}));
        QCOMPARE(transfer.owner, connectiontest::kUser);
        QCOMPARE(transfer.server.userName, connectiontest::kUser);
        QVERIFY(!transfer.server.serverId.empty());
        QCOMPARE(transfer.server.host, std::string("127.0.0.1"));
        QCOMPARE(transfer.server.port, mServers.sender().port());
        QCOMPARE(transfer.server.monitorId, monitor::monitorId(*mEnvironment.locations->find(mSenderId)));
        QCOMPARE(transfer.destination.destinationAddress, std::string("127.0.0.1"));
        QVERIFY(transfer.destination.priorityLanes.count("normal"));
        QCOMPARE(transfer.manifest.totalSize, kLongItemSize);
        QCOMPARE(transfer.totalBytes, kLongItemSize);

        // Running: acknowledged blocks give progress, the last seconds give rates.
        QTRY_VERIFY_WITH_TIMEOUT(held(id).status == monitor::Status::Sending && held(id).metrics.progress > 0.0
                                     && held(id).metrics.currentRate > 0.0 && held(id).metrics.averageRate > 0.0,
                                 kWaitMs);
        transfer = held(id);
        QVERIFY(transfer.metrics.progress < 0.5);
        QVERIFY(transfer.metrics.currentRate < kSlowRateKbps * 1.5);
        QVERIFY(transfer.metrics.elapsed > 0);
        QVERIFY(transfer.metrics.eta > 0);
        QVERIFY(transfer.metrics.start.isValid());
        QVERIFY(arrivals.count() >= 1);
        QCOMPARE(arrivals.last().at(0).value<std::string>(), id);
        mServers.senderApi().deleteTransfer(id);
    }

    // Each command reaches the sender and its effect is in the monitor's next poll.
    void commandsReachTheServer()
    {
        startMonitor();
        QSignalSpy warnings(mEnvironment.relay.get(), &StatusRelay::statusWarning);
        const std::string id = mServers.startLongTransfer("commands.bin");
        QTRY_VERIFY_WITH_TIMEOUT(held(id).status == monitor::Status::Sending, kWaitMs);

        mMonitor->setPriority(id, 5, "high");
        QTRY_VERIFY_WITH_TIMEOUT(held(id).priority == 5 && held(id).priorityLane == "high", kWaitMs);
        mMonitor->setSendRate(id, 3000.0);
        QTRY_COMPARE_WITH_TIMEOUT(held(id).sendRateMax, 3000.0, kWaitMs);

        mMonitor->suspendTransfer(id);
        QTRY_COMPARE_WITH_TIMEOUT(held(id).status, monitor::Status::Suspended, kWaitMs);
        QCOMPARE(mServers.serverStatus(id), std::string("suspended"));
        mMonitor->resumeTransfer(id);
        QTRY_VERIFY_WITH_TIMEOUT(statusIn(held(id).status, {monitor::Status::Resuming, monitor::Status::Sending}),
                                 kWaitMs);

        // A command the server refuses is reported with its reason.
        QCOMPARE(warnings.count(), 0);
        mMonitor->setPriority(id, 1, "bogus");
        QTRY_COMPARE_WITH_TIMEOUT(warnings.count(), 1, kWaitMs);
        QVERIFY2(messageTexts(warnings).first().contains(QStringLiteral("Unknown priority lane: bogus")),
                 qPrintable(messageTexts(warnings).first()));
        QVERIFY(messageTexts(warnings).first().contains(QString::fromStdString(id)));

        mMonitor->cancelTransfer(id);
        QTRY_COMPARE_WITH_TIMEOUT(held(id).status, monitor::Status::Error, kWaitMs);
        QCOMPARE(held(id).errorMessage, std::string("Transfer was cancelled by the client."));

        // Finished: commands other than delete are dropped without asking the server.
        mMonitor->suspendTransfer(id);
        mMonitor->setSendRate(id, 5000.0);
        waitForPolls(2);
        QCOMPARE(held(id).sendRateMax, 3000.0);
        QCOMPARE(warnings.count(), 1);

        mMonitor->deleteTransfer(id);
        QTRY_VERIFY_WITH_TIMEOUT(held(id).id.empty(), kWaitMs);
        QVERIFY(mServers.serverRecord(id).isUndefined());
        QCOMPARE(warnings.count(), 1);
    }

    // A sending transfer vanishes from the lists at once, is suspended, and deleted
    // once the server no longer shows it sending.
    void deletingASendingTransferSuspendsItFirst()
    {
        startMonitor();
        const std::string id = mServers.startLongTransfer("delete.bin");
        QTRY_VERIFY_WITH_TIMEOUT(held(id).status == monitor::Status::Sending, kWaitMs);
        QSignalSpy updates(mMonitor.get(), &TransfersMonitor::transfersUpdate);
        mMonitor->deleteTransfer(id);
        QVERIFY(held(id).id.empty());
        QCOMPARE(updates.count(), 1);
        for (const monitor::Transfer& t : mMonitor->transfers())
            QVERIFY(t.id != id);
        QTRY_VERIFY_WITH_TIMEOUT(mServers.serverRecord(id).isUndefined(), kWaitMs);
        waitForPolls(2);
        QVERIFY(held(id).id.empty());
    }

    void finishedTransferIsAnnouncedOnce()
    {
        startMonitor();
        QSignalSpy finished(mMonitor.get(), &TransfersMonitor::transferFinished);
        const std::string id = mServers.startQuickTransfer("announced.bin");
        QVERIFY(!id.empty());
        mMonitor->addHistory(id, mSenderId, mReceiverId);
        mMonitor->watchTransfer(mSenderId, id);
        mMonitor->watchTransfer(mSenderId, id);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
        QCOMPARE(finished.at(0).at(0).value<std::string>(), id);
        QCOMPARE(finished.at(0).at(1).value<monitor::Status>(), monitor::Status::Complete);
        QCOMPARE(finished.at(0).at(2).value<QUuid>(), mSenderId);
        QCOMPARE(finished.at(0).at(3).value<QUuid>(), mReceiverId);
        waitForPolls(3);
        QCOMPARE(finished.count(), 1);

        // Without a history entry the locations are null.
        const std::string other = mServers.startQuickTransfer("unrecorded.bin");
        mMonitor->watchTransfer(mSenderId, other);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kWaitMs);
        QVERIFY(finished.at(1).at(2).value<QUuid>().isNull());
        QVERIFY(finished.at(1).at(3).value<QUuid>().isNull());
    }

    // The details of a finished transfer: its whole log in one emission, with the
    // statistics drawn from it, and its manifest's file list.
    void detailsBringTheEventLogAndTheFiles()
    {
        startMonitor();
        const std::string id = mServers.startQuickTransfer("details.bin", 300000);
        QTRY_COMPARE_WITH_TIMEOUT(held(id).status, monitor::Status::Complete, kWaitMs);
        QSignalSpy logs(mMonitor.get(), &TransfersMonitor::eventLogUpdate);
        QSignalSpy files(mMonitor.get(), &TransfersMonitor::manifestFilesAvailable);
        mMonitor->requestDetails(id);
        QTRY_COMPARE_WITH_TIMEOUT(logs.count(), 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(files.count(), 1, kWaitMs);

        QCOMPARE(logs.at(0).at(0).value<std::string>(), id);
        const monitor::EventLogRef log = logs.at(0).at(1).value<monitor::EventLogRef>();
        QVERIFY(log);
        QVERIFY(log->entries.size() >= 2);
        QCOMPARE(log->entries.front().event, QStringLiteral("transferCreated"));
        QCOMPARE(log->entries.back().event, QStringLiteral("transferUpdated"));
        QVERIFY(log->entries.back().details.contains(QStringLiteral("<b>endTime</b>=")));
        QVERIFY(!log->entries.back().details.contains(QStringLiteral("_timestamp")));
        QVERIFY(!log->bytesTransferred.raw.points.empty());
        // Whole blocks: the last one counts in full.
        QVERIFY(log->bytesTransferred.raw.points.back().second >= 300000.0);
        QVERIFY(!log->throughput.raw.points.empty());
        QVERIFY(log->throughput.raw.points.back().second > 0.0);

        QCOMPARE(files.at(0).at(0).value<std::string>(), held(id).manifest.manifestId);
        const monitor::ManifestFilesRef list = files.at(0).at(1).value<monitor::ManifestFilesRef>();
        QCOMPARE(list->size(), std::size_t(1));
        QVERIFY(list->front().path.endsWith(QStringLiteral("/details.bin")));
        QCOMPARE(list->front().size, std::uint64_t(300000));

        // The log of a finished transfer comes once; asking again starts it over.
        waitForPolls(2);
        QCOMPARE(logs.count(), 1);
        mMonitor->requestDetails(id);
        QTRY_COMPARE_WITH_TIMEOUT(logs.count(), 2, kWaitMs);
        QCOMPARE(logs.at(1).at(1).value<monitor::EventLogRef>()->entries.size(), log->entries.size());

        // Nothing is asked for a transfer the monitor does not hold.
        mMonitor->requestDetails("not-held");
        waitForPolls(2);
        QCOMPARE(logs.count(), 2);
        QCOMPARE(files.count(), 2);
    }

    // A followed transfer gets a fresh copy of its log about every second while it runs.
    void runningTransfersLogGrowsInCopies()
    {
        startMonitor();
        const std::string id = mServers.startLongTransfer("followed.bin");
        QTRY_VERIFY_WITH_TIMEOUT(held(id).status == monitor::Status::Sending, kWaitMs);
        QSignalSpy logs(mMonitor.get(), &TransfersMonitor::eventLogUpdate);
        mMonitor->requestDetails(id);
        // A later copy shows the transfer sending; on a loaded machine its first seconds
        // may read a rate of 0, so the copies are followed until one shows a rate.
        const auto lastShowsARate = [&logs] {
            const auto& rates = logs.last().at(1).value<monitor::EventLogRef>()->sendRate.raw.points;
            return !rates.empty() && rates.back().second > 0.0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(logs.count() >= 3 && lastShowsARate(), kWaitMs);
        const auto first = logs.at(0).at(1).value<monitor::EventLogRef>();
        const auto last = logs.last().at(1).value<monitor::EventLogRef>();
        QVERIFY(first != last);
        QVERIFY(last->entries.size() >= first->entries.size());
        QVERIFY(last->bytesTransferred.raw.points.size() >= 2);
        mServers.senderApi().deleteTransfer(id);
    }

    // Two locations that name the same server account share one connection: stopping
    // either stops the polling for both.
    void locationsOfOneAccountShareAConnection()
    {
        startMonitor();
        const Location twin = mServers.senderLocation(QStringLiteral("twin"));
        mEnvironment.locations->addLocation(twin);
        QVERIFY(mMonitor->startMonitoring(twin.id, TransfersMonitor::SuperUser));
        const std::string id = mServers.startQuickTransfer("shared.bin");
        QTRY_VERIFY_WITH_TIMEOUT(!held(id).id.empty(), kWaitMs);

        QSignalSpy updates(mMonitor.get(), &TransfersMonitor::transfersUpdate);
        QVERIFY(mMonitor->stopMonitoring(twin.id));
        QVERIFY(held(id).id.empty());
        QTest::qWait(2500);
        // No list arrives after the stop.
        QCOMPARE(updates.count(), 1);
        QVERIFY(mMonitor->transfers().empty());
    }

    // A server that accepts and never answers holds each of its four threads in a call.
    // Stopping its monitoring lets them go without waiting, and the end of the monitor
    // (the exit) with it and an answering server monitored interrupts every thread at
    // once: the GUI thread is never held for long, and nothing is terminated.
    void aSilentServerNeverHoldsTheWindow()
    {
        LogCapture log;
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        Location quiet = mServers.senderLocation(QStringLiteral("quiet"));
        quiet.apiControlPort = silent.serverPort();
        mEnvironment.locations->addLocation(quiet);
        startMonitor();
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (const bool exit : {false, true}) {
            QVERIFY(mMonitor->startMonitoring(quiet.id, TransfersMonitor::NormalUser));
            const std::size_t before = held.size();
            // Each thread has sent its first request and waits for the answer.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    while (QTcpSocket* socket = silent.nextPendingConnection())
                        held.emplace_back(socket);
                    return held.size() == before + 4 &&
                        std::all_of(
                               held.begin() + static_cast<std::ptrdiff_t>(before), held.end(),
                               [](const std::unique_ptr<QTcpSocket>& socket) { return socket->bytesAvailable() > 0; });
                }(),
                kWaitMs);
            const GuiResponsiveness gui;
            if (exit)
                mMonitor.reset();
            else
                QVERIFY(mMonitor->stopMonitoring(quiet.id));
            QTest::qWait(2 * GuiResponsiveness::kTickMs);
            QVERIFY2(
                gui.responsive(),
                qPrintable(QStringLiteral("%1 ms late at the %2").arg(gui.worstLateMs()).arg(exit ? "exit" : "stop")));
        }
        QVERIFY(!log.contains("terminat"));
        QVERIFY(!log.contains("did not end in time"));
    }

    // The history says between which locations a transfer ran, also after a restart;
    // only the last 100 entries are kept.
    void historyOutlivesTheMonitor()
    {
        QTemporaryDir folder;
        QSettings settings(folder.filePath(QStringLiteral("history.ini")), QSettings::IniFormat);
        const Location::ID receiver = QUuid::createUuid();
        {
            TransfersMonitor first;
            first.saveHistory(settings);
            QVERIFY(!settings.childGroups().contains(QStringLiteral("history")));
            for (int i = 0; i < 150; ++i)
                first.addHistory("h" + std::to_string(i), mSenderId, i % 2 ? receiver : QUuid());
            QCOMPARE(first.history().size(), std::size_t(100));
            QCOMPARE(first.history().front().transferId, std::string("h50"));
            QCOMPARE(first.transferLocations("h10").first, mSenderId);
            first.saveHistory(settings);
        }
        settings.sync();
        TransfersMonitor second;
        second.loadHistory(settings);
        const std::vector<TransfersMonitor::HistoryEntry> history = second.history();
        QCOMPARE(history.size(), std::size_t(100));
        QCOMPARE(history.front().transferId, std::string("h50"));
        QCOMPARE(history.back().transferId, std::string("h149"));
        QCOMPARE(history.back().sendId, mSenderId);
        QCOMPARE(history.back().recvId, receiver);
        QVERIFY(history.front().recvId.isNull());
        QCOMPARE(second.transferLocations("h149").second, receiver);
        QVERIFY(second.transferLocations("h10").first.isNull());
    }

    // A transfer recorded before a restart is announced with its locations after it.
    void restartedMonitorAnnouncesWithTheLoadedHistory()
    {
        QTemporaryDir folder;
        QSettings settings(folder.filePath(QStringLiteral("history.ini")), QSettings::IniFormat);
        const std::string id = mServers.startLongTransfer("restart.bin");
        {
            TransfersMonitor before;
            before.addHistory(id, mSenderId, mReceiverId);
            before.saveHistory(settings);
        }
        startMonitor();
        mMonitor->loadHistory(settings);
        QSignalSpy finished(mMonitor.get(), &TransfersMonitor::transferFinished);
        mMonitor->watchTransfer(mSenderId, id);
        QTRY_VERIFY_WITH_TIMEOUT(!held(id).id.empty(), kWaitMs);
        mMonitor->cancelTransfer(id);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
        QCOMPARE(finished.at(0).at(1).value<monitor::Status>(), monitor::Status::Error);
        QCOMPARE(finished.at(0).at(2).value<QUuid>(), mSenderId);
        QCOMPARE(finished.at(0).at(3).value<QUuid>(), mReceiverId);
    }
};

int main(int argc, char** argv)
{
    logCapture();
    QApplication app(argc, argv);
    TransfersMonitorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "transfersmonitor_qtest.moc"
