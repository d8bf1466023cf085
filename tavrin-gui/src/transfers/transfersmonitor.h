#pragma once

#include "core/location.h"
#include "core/monitor.h"
#include "core/singleton.h"
#include "core/statusmessage.h"

#include <QMutex>
#include <QObject>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class MonitorConnection;
class QSettings;

// The process-wide owner of what the client knows about transfers. For each monitored
// server it runs a MonitorConnection (polling, manifest files, event log, commands);
// it merges the polled lists into one table keyed by transfer id, hides transfers that
// wait to be deleted, announces new transfers and watched transfers that finish,
// forwards file lists and event logs, queues commands on the right server, and keeps
// the history of which two locations each transfer ran between.
//
// Lives in the GUI thread; only `transfer` is also called from the event-log threads.
class TransfersMonitor final : public QObject, public Singleton<TransfersMonitor>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransfersMonitor)

public:
    enum UserMode : int {
        NormalUser = 0,
        SuperUser = 1,
    };

    struct HistoryEntry {
        std::string transferId;
        Location::ID sendId;
        Location::ID recvId;
        // The folder this client asked the receiver to receive into (see
        // StartTransferRequest::dropFolder); empty when unknown.
        QString dropFolder;
    };

    static constexpr std::size_t kHistoryLimit = 100;
    // A transfer to be deleted that is still sending this long after the delete comes
    // back to the lists.
    static constexpr std::chrono::milliseconds kDeleteGiveUp{30000};
    // How often the suspend of such a transfer is sent again.
    static constexpr std::chrono::milliseconds kSuspendRetry{5000};

    // The application object owns the one instance.
    TransfersMonitor();
    // Stops every monitored server (shutdown).
    ~TransfersMonitor() override;

    // Monitoring. False when the location model does not hold the location.
    bool startMonitoring(const Location::ID& location, UserMode mode);
    // Always true: starts the server's connection unless it has one; in SuperUser
    // mode its threads send "superuser" before their next step.
    bool startMonitoringServer(const Location::ID& location, const std::string& host, int port,
                               const LoginCredentials& login, UserMode mode);
    bool stopMonitoring(const Location::ID& location);
    void removeServerTransfers(monitor::MonitorId id);

    // Reading. `transfer` gives a default record (empty id, status Unknown) for an id
    // the monitor does not hold; any thread.
    std::vector<monitor::Transfer> transfers() const;
    monitor::Transfer transfer(const zv::tavrin::TransferId& transferId) const;
    // A held record: it stays in the polled list it came in, which lives as long as
    // any of its records is held, so that a merge copies no record.
    using TransferRecord = std::shared_ptr<const monitor::Transfer>;
    using TransferTable = std::unordered_map<std::string, TransferRecord>;
    // The held transfers by id, without a copy: for the GUI thread only (which alone
    // changes the table), valid until control returns to the event loop. The rows of
    // the transfer views are written from it once a second.
    const TransferTable& transferTable() const;
    // The pair recorded by addHistory, or two null ids.
    std::pair<Location::ID, Location::ID> transferLocations(const zv::tavrin::TransferId& transferId) const;
    std::vector<HistoryEntry> history() const;
    // The monitored servers that list more transfers than a poll keeps, each with the
    // count it leaves out (TransfersRequest::kMaxTransfersPerServer); GUI thread.
    struct LeftOut {
        QString server;  // monitor::serverText
        quint64 count = 0;
    };
    std::vector<LeftOut> leftOutTransfers() const;

    // Details and watching.
    void requestDetails(const zv::tavrin::TransferId& transferId);
    void watchTransfer(const Location::ID& location, const zv::tavrin::TransferId& transferId);
    void addHistory(const zv::tavrin::TransferId& transferId, const Location::ID& sendId,
                    const Location::ID& recvId, const QString& dropFolder = QString());
    // The drop folder recorded by addHistory for the transfer; empty when none is.
    QString dropFolder(const zv::tavrin::TransferId& transferId) const;

    // Commands, sent to the transfer's own server; dropped for transfers that are not
    // active, not held, or whose server is no longer monitored.
    void suspendTransfer(const zv::tavrin::TransferId& transferId);
    void resumeTransfer(const zv::tavrin::TransferId& transferId);
    void cancelTransfer(const zv::tavrin::TransferId& transferId);
    void setSendRate(const zv::tavrin::TransferId& transferId, double rate);
    void setPriority(const zv::tavrin::TransferId& transferId, int priority, const std::string& lane);
    // A sending or pending transfer is suspended first and disappears from the lists;
    // the delete follows once the server no longer shows it sending.
    void deleteTransfer(const zv::tavrin::TransferId& transferId);
    // How long a transfer to be deleted may go on sending before it comes back
    // (kDeleteGiveUp unless set); tests set a shorter one. GUI thread.
    void setDeleteGiveUp(std::chrono::milliseconds giveUp) { mDeleteGiveUp = giveUp; }

    void loadHistory(QSettings& settings);
    void saveHistory(QSettings& settings) const;

public slots:
    void onTransfersUpdate(monitor::MonitorId id, monitor::TransfersRef transfers);
    // Notes how many transfers of a server its polls leave out (none: 0).
    void onTransfersLeftOut(monitor::MonitorId id, const QString& server, quint64 count);
    void onMonitorFinished(monitor::MonitorId id);

signals:
    // Ids are written as std::string, the name under which the meta-type system knows
    // them, so that the signals can also be queued.
    void transfersUpdate();
    // One poll of a monitored server, whole: pending deletes included, before any merge
    // hides a record.
    void serverListed(monitor::MonitorId id, monitor::TransfersRef transfers);
    void newTransferArrival(std::string id);
    void transferFinished(std::string id, monitor::Status status, Location::ID sendLocationId,
                          Location::ID recvLocationId);
    void manifestFilesAvailable(std::string id, monitor::ManifestFilesRef manifestFiles);
    void eventLogUpdate(std::string id, monitor::EventLogRef eventLog);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    using Clock = std::chrono::steady_clock;

    // A transfer hidden while its suspend before the delete takes effect.
    struct PendingDelete {
        TransferRecord transfer;
        Clock::time_point requested;
        Clock::time_point lastSuspend;
    };

    MonitorConnection* connection(monitor::MonitorId id) const;
    // The server's connection to send a command through, or null. A command thread
    // that has given up (its login refused or its retries spent) takes nothing more:
    // that is reported, the server's connection is made anew as a reconnection
    // would, and the command is not sent (null).
    MonitorConnection* commandConnection(monitor::MonitorId id);
    // The transfer's commandConnection when the transfer is held and active, else null.
    MonitorConnection* activeTransferConnection(const zv::tavrin::TransferId& transferId);
    // Merge steps; the first two under mMutex.
    void mergeList(monitor::MonitorId id, const monitor::TransfersRef& transfers);
    void processPendingDeletes();
    // Whether the transfer started after the newest one announced.
    bool startsAfterNewest(const monitor::Transfer& transfer) const;
    void announceNewArrivals();
    void announceFinishedTransfers();
    // Under mMutex: drops this server's transfers and pending deletes whose ids the
    // server no longer lists, with their watch entries and locations.
    using IdSet = std::unordered_set<std::string_view>;
    void pruneTransfers(monitor::MonitorId id, const IdSet& listed);
    // A server's last list, position by position: the table entry its transfer went
    // to (null for one held as a pending delete). A server lists its transfers in the
    // same order poll after poll, so a merge mostly finds its entries here instead of
    // looking them up (a look-up waits on memory several times, one after the other).
    using MergeWalk = std::vector<TransferTable::value_type*>;
    // Under mMutex: the entry for the transfer at `position` of a server's list, made
    // when the table has none.
    TransferTable::value_type* tableEntry(const MergeWalk& lastWalk, std::size_t position,
                                          const std::string& transferId);
    // Under mMutex: every removal from the table goes through here, as it ends the
    // walks that might point at the entry.
    TransferTable::iterator eraseTransfer(TransferTable::iterator it);
    using Connections = std::unordered_map<monitor::MonitorId, std::unique_ptr<MonitorConnection>>;

    // Lets go of one server's threads without waiting for them.
    void dropConnection(Connections::iterator it);
    // The end of the process: every server's threads interrupted at once and waited
    // for together, briefly.
    void shutdown();

    mutable QMutex mMutex;
    Connections mConnections;
    TransferTable mTransfers;                                         // under mMutex
    std::unordered_map<monitor::MonitorId, MergeWalk> mMergeWalks;    // under mMutex
    std::map<monitor::MonitorId, LeftOut> mLeftOut;                    // GUI thread
    std::unordered_map<std::string, PendingDelete> mPendingDeletes;   // under mMutex
    std::deque<HistoryEntry> mHistory;
    std::unordered_map<std::string, std::pair<Location::ID, Location::ID>> mTransferLocations;
    // Transfer id -> the location it was watched from; one watch per transfer.
    std::unordered_map<std::string, Location::ID> mWatchList;
    QDateTime mNewestStart;
    std::string mNewestId;
    // Set when a record that starts after mNewestStart entered the table since the
    // last announcement.
    bool mNewerStartHeld = false;
    std::chrono::milliseconds mDeleteGiveUp = kDeleteGiveUp;
};
