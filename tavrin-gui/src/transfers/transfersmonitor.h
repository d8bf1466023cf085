#pragma once

#include "core/location.h"
#include "core/monitor.h"
#include "core/singleton.h"
#include "core/statusmessage.h"

#include <QHash>
#include <QObject>
#include <QPair>

#include <deque>
#include <string>
#include <utility>
#include <vector>

class QSettings;

// The process-wide owner of what the client knows about transfers. This version
// keeps the history and the watch list, holds what onTransfersUpdate hands it and
// answers lookups; the polling of the monitored servers is not part of it yet, so
// nothing feeds it transfers in a running client and none finishes.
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
    };

    // The application object owns the one instance.
    TransfersMonitor();
    ~TransfersMonitor() override;

    // False when the location model does not hold the location.
    bool startMonitoring(const Location::ID& location, UserMode mode);
    bool stopMonitoring(const Location::ID& location);

    void addHistory(const std::string& transferId, const Location::ID& sendId,
                    const Location::ID& recvId);
    std::vector<HistoryEntry> history() const;
    // The pair recorded by addHistory, or two null ids.
    std::pair<Location::ID, Location::ID> transferLocations(const std::string& transferId) const;
    void watchTransfer(const Location::ID& location, const std::string& transferId);

    // A copy of the transfer, or a default record (empty id, status Unknown).
    monitor::Transfer transfer(const std::string& transferId) const;
    // A copy of every monitored transfer, in no particular order.
    std::vector<monitor::Transfer> transfers() const;

    void loadHistory(QSettings& settings);
    void saveHistory(QSettings& settings) const;

public slots:
    // One polling step of a monitored server: its transfers replace the ones it
    // reported before.
    void onTransfersUpdate(monitor::MonitorId id, monitor::TransfersRef transfers);

signals:
    void transfersUpdate();
    void newTransferArrival(std::string id);
    void transferFinished(std::string id, monitor::Status status, Location::ID sendLocationId,
                          Location::ID recvLocationId);
    void statusMessage(StatusMessage msg);
    void statusWarning(StatusMessage msg);
    void statusError(StatusMessage msg);
    void statusNotification(StatusMessage msg);

private:
    std::deque<HistoryEntry> mHistory;
    QHash<QString, QPair<Location::ID, Location::ID>> mTransferLocations;
    QHash<QString, Location::ID> mWatchList;
    QHash<QString, monitor::Transfer> mTransfers;
};
