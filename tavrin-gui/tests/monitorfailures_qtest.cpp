// The transfer monitor when things go wrong, against real servers: a refused login, a
// server that goes away and returns, commands that a broken connection kept from the
// server, a command thread that gave up, a transfer that does not stop for its
// deletion (nor is deleted while it sends), a silent destination, and details that
// cannot be had.
#include "jsonreader.h"
#include "logcapture.h"
#include "queuedspy.h"
#include "retrypause.h"
#include "scriptedservers.h"
#include "serversessions.h"
#include "testpeer.h"
#include "transferservers.h"
#include "transfers/eventlogrequest.h"
#include "transfers/manifestfilesrequest.h"
#include "transfers/transfercommandrequest.h"
#include "transfers/transfersmonitor.h"
#include "transfers/transfersrequest.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace monitortest;
using scripted::requestName;

namespace {

constexpr int kWaitMs = 30000;
// Ten failed passes, two seconds apart, before a polling thread gives up.
constexpr int kGiveUpMs = 90000;

monitor::Transfer sendingTransfer(const std::string& id, monitor::MonitorId server)
{
    monitor::Transfer transfer;
    transfer.id = id;
    transfer.status = monitor::Status::Sending;
    transfer.server.monitorId = server;
    return transfer;
}

// The working part of a Relay, on the relay's thread.
class RelayWorker final : public QObject
{
public:
    explicit RelayWorker(std::uint16_t target)
        : mTarget(target)
    {
    }

    void listen()
    {
        auto* listener = new QTcpServer(this);
        connect(listener, &QTcpServer::newConnection, this, [this, listener] {
            while (QTcpSocket* client = listener->nextPendingConnection())
                accept(client);
        });
        if (listener->listen(QHostAddress::LocalHost, 0))
            port = listener->serverPort();
    }

    void failAllButPolling()
    {
        mRefusing = true;
        const auto kept = std::remove_if(mCarried.begin(), mCarried.end(), [](const auto& carried) {
            if (carried->polling)
                return false;
            for (QTcpSocket* socket : {carried->client.data(), carried->server.data()}) {
                if (socket) {
                    socket->abort();
                    socket->deleteLater();
                }
            }
            return true;
        });
        mCarried.erase(kept, mCarried.end());
    }

    void heal() { mRefusing = false; }

    std::atomic<std::uint16_t> port {0};

private:
    // One connection carried: the client's end, the end towards the server, and
    // whether the client asked for a transfer list on it, which only a polling thread
    // does. A client speaks plain TCP to 127.0.0.1 and sends a request this small
    // uncompressed, so its name can be read as it passes.
    struct Carried final
    {
        void watch(const QByteArray& sent)
        {
            static const QByteArray poll = QByteArrayLiteral("\"send.getTransfers\"");
            if (polling)
                return;
            // With the end of what came before: a name may be split between reads.
            tail += sent;
            polling = tail.contains(poll);
            tail = tail.right(poll.size() - 1);
        }

        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        bool polling = false;
        QByteArray tail;
    };

    void accept(QTcpSocket* client)
    {
        client->setParent(this);
        if (mRefusing) {
            client->abort();
            client->deleteLater();
            return;
        }
        auto carried = std::make_shared<Carried>();
        carried->client = client;
        carried->server = new QTcpSocket(this);
        QTcpSocket* server = carried->server;
        // Written before the connection is up, bytes wait in the socket's buffer.
        server->connectToHost(QHostAddress::LocalHost, mTarget);
        connect(client, &QTcpSocket::readyRead, server, [client, server, carried] {
            const QByteArray sent = client->readAll();
            carried->watch(sent);
            server->write(sent);
        });
        connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
        connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
        connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        mCarried.push_back(std::move(carried));
    }

    const std::uint16_t mTarget;
    bool mRefusing = false;
    std::vector<std::shared_ptr<Carried>> mCarried;
};

// A relay on 127.0.0.1 in front of a server, on a thread of its own so that it passes
// bytes while the test's thread is busy. It can make the path to the server fail for
// every connection but a polling thread's, which tells the threads of one server apart
// by what they ask for rather than by when they happen to connect.
class Relay final
{
public:
    explicit Relay(std::uint16_t target)
        : mWorker(new RelayWorker(target))
    {
        mWorker->moveToThread(&mThread);
        QObject::connect(&mThread, &QThread::finished, mWorker, &QObject::deleteLater);
        mThread.start();
        onRelayThread(&RelayWorker::listen);
    }
    ~Relay()
    {
        mThread.quit();
        mThread.wait();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    std::uint16_t port() const { return mWorker->port; }
    // From now on new connections are turned away (closed at once), and every one
    // carried is cut unless a transfer list was asked for on it: the other threads'
    // connections fail wherever they are, in a login or idle, while polling goes on.
    void failAllButPolling() { onRelayThread(&RelayWorker::failAllButPolling); }
    // New connections are carried again.
    void heal() { onRelayThread(&RelayWorker::heal); }

private:
    void onRelayThread(void (RelayWorker::*work)())
    {
        QMetaObject::invokeMethod(
            mWorker, [worker = mWorker, work] { (worker->*work)(); }, Qt::BlockingQueuedConnection);
    }

    QThread mThread;
    RelayWorker* mWorker;
};

} // namespace

class MonitorFailuresTest final : public QObject
{
    Q_OBJECT

private:
    MonitorEnvironment mEnvironment;
    TransferServers& mServers = mEnvironment.servers;

private slots:
    void initTestCase() { QVERIFY(mEnvironment.start()); }

    void refusedLoginIsReported()
    {
        const Location wrong =
            mServers.senderLocation(QStringLiteral("wrong password"), connectiontest::userLogin("not the password"));
        mEnvironment.locations->addLocation(wrong);
        TransfersMonitor monitor;
        QSignalSpy errors(&monitor, &TransfersMonitor::statusError);
        QVERIFY(monitor.startMonitoring(wrong.id, TransfersMonitor::NormalUser));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kWaitMs);
        QCOMPARE(messageTexts(errors).first(),
                 QStringLiteral("Could not monitor server: 127.0.0.1:%1").arg(mServers.sender().port()));
        QTest::qWait(1500);
        QCOMPARE(errors.count(), 1);
    }

    // A server that is back within the polling thread's retries is polled again by
    // itself; one that stays away is reported, its transfers go, and monitoring it
    // again brings them back.
    void serverThatGoesAwayIsReportedAndComesBack()
    {
        TransfersMonitor monitor;
        QSignalSpy updates(&monitor, &TransfersMonitor::transfersUpdate);
        QSignalSpy errors(&monitor, &TransfersMonitor::statusError);
        QVERIFY(monitor.startMonitoring(mEnvironment.senderId, TransfersMonitor::NormalUser));
        const std::string before = mServers.startQuickTransfer("before.bin");
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.transfer(before).id.empty(), kWaitMs);

        mServers.sender().stop();
        QTest::qWait(3000);
        QVERIFY(mServers.sender().start());
        QVERIFY(mServers.connectSender());
        const std::string after = mServers.startQuickTransfer("after.bin");
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.transfer(after).id.empty(), kWaitMs);
        QCOMPARE(errors.count(), 0);

        {
            const ShortRetryPause shortPause;
            mServers.sender().stop();
            QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kGiveUpMs);
        }
        QCOMPARE(messageTexts(errors).first(),
                 QStringLiteral("Could not monitor server: 127.0.0.1:%1").arg(mServers.sender().port()));
        QVERIFY(monitor.transfers().empty());
        QVERIFY(monitor.transfer(after).id.empty());

        QVERIFY(mServers.sender().start());
        QVERIFY(mServers.connectSender());
        const std::string back = mServers.startQuickTransfer("back.bin");
        QTest::qWait(2500);
        QVERIFY2(monitor.transfer(back).id.empty(), "nothing polls a server that was given up");
        QVERIFY(monitor.startMonitoring(mEnvironment.senderId, TransfersMonitor::NormalUser));
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.transfer(back).id.empty(), kWaitMs);
        QCOMPARE(errors.count(), 1);
    }

    // A command sent into a broken connection runs again once the thread has
    // reconnected: the server's refusal of it (the transfer is unknown there) proves
    // that it arrived.
    void commandsKeptFromTheServerRunAfterReconnecting()
    {
        QSignalSpy warnings(mEnvironment.relay.get(), &StatusRelay::statusWarning);
        TransferCommandRequest commands("127.0.0.1", mServers.sender().port(), connectiontest::userLogin());
        commands.start();
        QTest::qWait(1000);
        mServers.sender().stop();
        commands.setSendRate("no-such-transfer", 5000.0);
        QTest::qWait(2500);
        QCOMPARE(warnings.count(), 0);
        QVERIFY(mServers.sender().start());
        QTRY_COMPARE_WITH_TIMEOUT(warnings.count(), 1, kWaitMs);
        QVERIFY2(messageTexts(warnings).first().startsWith(
                     QStringLiteral("Could not change the send rate of transfer no-such-transfer: ")),
                 qPrintable(messageTexts(warnings).first()));
        shutdownRequestThread(&commands);
        QVERIFY(mServers.connectSender());
    }

    // A command thread that has given up takes no more commands: the next one is
    // reported as not sent and the server's connection is made anew, through which
    // commands reach the server again. Here the thread gives up because the path to
    // the server cuts its connection and turns its reconnections away, while the
    // polling thread's connection goes on (were that thread to give up too, its own
    // error could come first).
    void commandThreadThatGaveUpIsReportedAndReplaced()
    {
        Relay relay(mServers.sender().port());
        QVERIFY(relay.port() != 0);
        Location location = mServers.senderLocation(QStringLiteral("relayed"));
        location.apiControlPort = relay.port();
        mEnvironment.locations->addLocation(location);
        const ShortRetryPause shortPause;
        TransfersMonitor monitor;
        QSignalSpy errors(&monitor, &TransfersMonitor::statusError);
        QVERIFY(monitor.startMonitoring(location.id, TransfersMonitor::NormalUser));
        const std::string id = mServers.startLongTransfer("gave-up.bin");
        // Listed, so the polling thread has asked for a list on its connection. The
        // command thread may still be logging in (slow on a loaded machine): its
        // connection fails all the same.
        QTRY_VERIFY_WITH_TIMEOUT(monitor.transfer(id).status == monitor::Status::Sending, kWaitMs);
        relay.failAllButPolling();
        // A command now and then, until one finds the thread given up.
        QTimer commands;
        connect(&commands, &QTimer::timeout, &monitor, [&] {
            if (errors.isEmpty())
                monitor.setSendRate(id, 3000.0);
        });
        commands.start(500);
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kGiveUpMs);
        QCOMPARE(messageTexts(errors).first(),
                 QStringLiteral("Commands could not be sent to server 127.0.0.1:%1; connecting to it again.")
                     .arg(relay.port()));
        commands.stop();
        relay.heal();

        monitor.setSendRate(id, 2500.0);
        QTRY_COMPARE_WITH_TIMEOUT(monitor.transfer(id).sendRateMax, 2500.0, kWaitMs);
        QCOMPARE(errors.count(), 1);
        mServers.senderApi().deleteTransfer(id);
    }

    // A transfer to be deleted that keeps sending (its suspend never arrives, here at a
    // server that does not answer) comes back to the lists with a warning.
    void transferThatDoesNotStopForItsDeletionComesBack()
    {
        connectiontest::UnansweredPort silent;
        QVERIFY(silent.port() != 0);
        Location location = mServers.senderLocation(QStringLiteral("silent"));
        location.apiControlPort = silent.port();
        mEnvironment.locations->addLocation(location);
        TransfersMonitor monitor;
        QSignalSpy warnings(&monitor, &TransfersMonitor::statusWarning);
        QVERIFY(monitor.startMonitoring(location.id, TransfersMonitor::NormalUser));
        const monitor::MonitorId key = monitor::monitorId(location);
        const auto list = std::make_shared<std::vector<monitor::Transfer>>(1, sendingTransfer("stuck", key));
        monitor.onTransfersUpdate(key, list);
        QVERIFY(!monitor.transfer("stuck").id.empty());

        // A shorter wait than the product's, so that the test does not sit through it;
        // when the transfer comes back, and the warning, is timed against it.
        constexpr std::chrono::milliseconds kGiveUp{4000};
        monitor.setDeleteGiveUp(kGiveUp);
        QElapsedTimer sinceDelete;
        sinceDelete.start();
        qint64 warnedAtMs = -1;
        connect(&monitor, &TransfersMonitor::statusWarning, this, [&] {
            if (warnedAtMs < 0)
                warnedAtMs = sinceDelete.elapsed();
        });
        monitor.deleteTransfer("stuck");
        QVERIFY(monitor.transfer("stuck").id.empty());
        // The polls go on saying that it is sending.
        QTimer polls;
        connect(&polls, &QTimer::timeout, &monitor, [&] { monitor.onTransfersUpdate(key, list); });
        polls.start(500);
        QTRY_VERIFY_WITH_TIMEOUT(!monitor.transfer("stuck").id.empty(), kGiveUp.count() + kWaitMs);
        const qint64 backAtMs = sinceDelete.elapsed();
        qInfo("back after %lld ms, warned after %lld ms", backAtMs, warnedAtMs);
        QVERIFY2(backAtMs >= kGiveUp.count(), qPrintable(QString::number(backAtMs)));
        QVERIFY2(warnedAtMs >= kGiveUp.count(), qPrintable(QString::number(warnedAtMs)));
        QCOMPARE(warnings.count(), 1);
        QCOMPARE(messageTexts(warnings).first(),
                 QStringLiteral("Transfer stuck did not stop sending and was not deleted."));
    }

    // A transfer to be deleted is suspended, and the delete waits for a poll that no
    // longer shows it sending: a delete would abort it mid-block. The polls are played
    // here for a transfer the sender does not know, so that the sender's refusals show
    // which commands reached it, in order.
    void theDeleteWaitsForAPollThatNoLongerShowsSending()
    {
        QSignalSpy warnings(mEnvironment.relay.get(), &StatusRelay::statusWarning);
        TransfersMonitor monitor;
        QVERIFY(monitor.startMonitoring(mEnvironment.senderId, TransfersMonitor::NormalUser));
        const monitor::MonitorId key = monitor::monitorId(*mEnvironment.locations->find(mEnvironment.senderId));
        const auto poll = [&monitor, key](monitor::Status status) {
            auto transfer = sendingTransfer("played", key);
            transfer.status = status;
            monitor.onTransfersUpdate(key, std::make_shared<std::vector<monitor::Transfer>>(1, transfer));
        };
        // Without returning to the event loop: no real poll comes in between.
        poll(monitor::Status::Sending);
        monitor.deleteTransfer("played");
        poll(monitor::Status::Sending);
        poll(monitor::Status::Pending);
        poll(monitor::Status::Suspended);
        QTRY_COMPARE_WITH_TIMEOUT(warnings.count(), 2, kWaitMs);
        const QStringList refused = messageTexts(warnings);
        QVERIFY2(refused[0].startsWith(QStringLiteral("Could not suspend transfer played")), qPrintable(refused[0]));
        QVERIFY2(refused[1].startsWith(QStringLiteral("Could not delete transfer played")), qPrintable(refused[1]));
        // The sender's next polls do not list it: nothing more is sent.
        QSignalSpy updates(&monitor, &TransfersMonitor::transfersUpdate);
        QTRY_VERIFY_WITH_TIMEOUT(updates.count() >= 2, kWaitMs);
        QCOMPARE(warnings.count(), 2);
    }

    // A destination of the Local server's transfers that stays silent is pinged, and
    // its transfers show "not responding" once a ping had its chance. A scripted
    // server plays a transfer started 100 s ago to a destination silent since then,
    // which a real one cannot show in a test's time.
    void silentDestinationsOfTheLocalServerArePingedAndMarked()
    {
        connectiontest::LocalServerProcess localProcess;
        const std::unique_ptr<LocalServer> local = localProcess.launch();
        QVERIFY(local);
        // Plain literals: moc does not read raw ones.
        const std::string times = "\"requestTime\": 1700000000000000, \"snapshotTime\": 1700000100000000";
        const std::string silent = "\"lastRecvTime\": 1700000000000000, \"snapshotTime\": 1700000100000000";
        const std::map<std::string, std::string> returns {
            {"authAsync", "{\"requestId\": 1}"},
            {"getServerInfo", "{\"apiVersion\": 27, \"serverId\": \"SCRIPTED\", \"user\": {\"userName\": \"alice\"}}"},
            {"send.getTransfers",
             "[{\"transferId\": \"t1\", \"status\": \"sending\", \"destinationId\": \"D\", " + times + "}]"},
            {"send.getDestinations",
             "[{\"destinationId\": \"D\", \"lastDestinationServerId\": \"" + local->serverId() + "\", " + silent +
                 "}]"},
            {"send.getManifests", "[]"},
            {"send.schedulePingAsync", "{\"requestId\": 2}"},
        };
        testpeer::ScriptedPeer peer;
        peer.serve([&returns](const std::string& request) {
            const auto it = returns.find(requestName(request));
            return std::vector<std::string> {testpeer::reply(true, "", it == returns.end() ? "" : it->second)};
        });
        TransfersRequest polling(1, "127.0.0.1", peer.port(), userLogin());
        std::vector<monitor::TransfersRef> lists;
        QObject receiver; // the lists come queued into this thread
        connect(&polling, &TransfersRequest::transfersUpdate, &receiver,
                [&lists](monitor::MonitorId, monitor::TransfersRef list) { lists.push_back(std::move(list)); });
        polling.start();
        QTRY_VERIFY_WITH_TIMEOUT(lists.size() >= 2, kWaitMs);
        shutdownRequestThread(&polling);
        QCOMPARE(lists[0]->front().status, monitor::Status::Sending);
        QCOMPARE(lists[1]->front().status, monitor::Status::NotResponding);
        int pings = 0;
        for (const std::string& request : peer.requests()) {
            if (requestName(request) == "send.schedulePingAsync") {
                ++pings;
                QVERIFY2(request.find("\"D\"") != std::string::npos, request.c_str());
            }
        }
        QVERIFY(pings >= 1);
    }

    void commandsForServersNoLongerMonitoredAreDropped()
    {
        TransfersMonitor monitor;
        monitor.onTransfersUpdate(999,
                                  std::make_shared<std::vector<monitor::Transfer>>(1, sendingTransfer("orphan", 999)));
        monitor.deleteTransfer("orphan");
        monitor.suspendTransfer("orphan");
        monitor.requestDetails("orphan");
        QCOMPARE(monitor.transfer("orphan").status, monitor::Status::Sending);
    }

    void manifestThatCannotBeListedGivesOneFailureRow()
    {
        ManifestFilesRequest files("127.0.0.1", mServers.sender().port(), connectiontest::userLogin());
        QueuedSpy available(&files, &ManifestFilesRequest::manifestFilesAvailable);
        files.start();
        files.requestManifest("no-such-manifest");
        QTRY_COMPARE_WITH_TIMEOUT(available.count(), 1, kWaitMs);
        QCOMPARE(available.at(0).at(0).value<std::string>(), std::string("no-such-manifest"));
        const auto list = available.at(0).at(1).value<monitor::ManifestFilesRef>();
        QCOMPARE(list->size(), std::size_t(1));
        QCOMPARE(list->front().size, monitor::kFailedManifestItemSize);
        QCOMPARE(list->front().path, QStringLiteral("File list not available for manifest no-such-manifest."));
        shutdownRequestThread(&files);
    }

    // A transfer the monitor no longer holds has no window; the request stays idle
    // instead of fetching the server's whole log.
    void eventLogOfATransferNotHeldStaysIdle()
    {
        logCapture().clear();
        // Events of another transfer, which a request without a window would fetch.
        const std::string logged = mServers.startQuickTransfer("logged.bin");
        QVERIFY(!logged.empty());
        EventLogRequest events("127.0.0.1", mServers.sender().port(), connectiontest::userLogin(),
                               [](const std::string&) { return monitor::Transfer(); });
        QueuedSpy updates(&events, &EventLogRequest::eventLogUpdate);
        events.start();
        events.requestTransfer("gone");
        QTest::qWait(2500);
        QCOMPARE(updates.count(), 0);
        QVERIFY(events.isRunning());
        shutdownRequestThread(&events);
        QVERIFY(!events.isRunning());
        QVERIFY(!logCapture().contains("terminating"));
    }
};

int main(int argc, char** argv)
{
    logCapture();
    QApplication app(argc, argv);
    MonitorFailuresTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "monitorfailures_qtest.moc"
