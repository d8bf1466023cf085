#pragma once

#include "api/asyncapirequest.h"
#include "core/monitor.h"
#include "destinationwatch.h"
#include "polledtable.h"
#include "transferlistpool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zv {
class JsonNode;
}

// The polling thread of one monitored server: once a second it reads the server's
// transfers, destinations and manifests, builds one monitor::Transfer per transfer
// with its blocks and metrics, watches the destinations of the Local server's
// transfers for silence, and emits the list. TransfersMonitor makes one per monitored
// server and merges what it emits.
class TransfersRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    TransfersRequest(monitor::MonitorId monitorId, std::string host, int port, LoginCredentials credentials);
    ~TransfersRequest() override;

    // The most records one poll of a server gives: a server listing more costs every
    // view of the transfers memory and time beyond use. Past it a poll keeps the active
    // transfers first, then the latest finished ones.
    static constexpr std::size_t kMaxTransfersPerServer = 10000;

    // The parts of a step that need no connection.
    using DestinationTable = PolledTable<monitor::Destination>;
    using ManifestTable = PolledTable<monitor::Manifest>;
    // One record per element of a send.getTransfers result (up to
    // kMaxTransfersPerServer of them), stamped with `server`.
    static std::vector<monitor::Transfer> readTransfers(const zv::JsonNode& result, const monitor::Server& server);
    // The same into a list of `lists`, whose memory is reused poll after poll.
    static monitor::TransfersRef readTransfers(const zv::JsonNode& result, const monitor::Server& server,
                                               TransferListPool& lists);
    static DestinationTable readDestinations(const zv::JsonNode& result);
    static ManifestTable readManifests(const zv::JsonNode& result);
    // Gives each transfer its destination and manifest blocks and its metrics.
    static void joinBlocks(std::vector<monitor::Transfer>& transfers, const DestinationTable& destinations,
                           const ManifestTable& manifests);

signals:
    // The thread has ended, for whatever reason; delivered in the owner's thread.
    void finished(monitor::MonitorId connectionId);
    void transfersUpdate(monitor::MonitorId connectionId, monitor::TransfersRef transfers);
    // The server listed `count` transfers past kMaxTransfersPerServer, which its list
    // leaves out; emitted before the list whenever the count changes (0 when none are).
    void transfersLeftOut(monitor::MonitorId connectionId, QString server, quint64 count);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    // The first step's server information; false when the server did not answer.
    bool readServerInfo(zv::tavrin::API& api);
    monitor::Server serverBlock() const;
    void watchDestinations(zv::tavrin::API& api, std::vector<monitor::Transfer>& transfers,
                           const DestinationTable& destinations);
    // Logs the messages of values this poll's records refused that the last poll did
    // not also refuse.
    void logNewRefusals(const std::vector<std::string>& messages);
    // Emits transfersLeftOut when the count of left-out records changed.
    void reportLeftOut(std::size_t listed, std::size_t kept);

    const monitor::MonitorId mMonitorId;
    std::string mServerId;
    std::string mServerName;
    std::string mUserName;
    int32_t mApiVersion = 0;
    std::string mLocalServerId;
    bool mServerInfoRead = false;
    DestinationWatch mDestinationWatch;
    TransferListPool mLists;
    // What the last poll refused (see logNewRefusals).
    std::vector<std::string> mLoggedRefusals;
    // The count of the last transfersLeftOut.
    std::size_t mLeftOut = 0;
};
