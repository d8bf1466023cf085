#pragma once

#include "core/monitor.h"
#include "transferstatistics.h"
#include "waitingrequest.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

namespace zv {
class JsonNode;
}

// Follows the event log of one transfer for the details panel: from the transfer's
// request time on, it polls the server's log about every 950 ms, keeps the transfer's
// own events and turns them into entries and statistics, until an event carries the
// transfer's end time. Then it sleeps until the next transfer is handed over.
class EventLogRequest final : public WaitingRequest
{
    Q_OBJECT

public:
    // The monitor's current record of a transfer; a default record (empty id) when the
    // monitor no longer holds it. Called from this thread.
    using TransferLookup = std::function<monitor::Transfer(const std::string& transferId)>;

    static constexpr unsigned long kFollowIntervalMs = 950;

    EventLogRequest(std::string host, int port, LoginCredentials credentials, TransferLookup lookup);
    ~EventLogRequest() override;

    // Restarts the log from the beginning, also for the transfer already followed; any
    // thread.
    void requestTransfer(const std::string& transferId);

signals:
    // While following, every emission is a copy of its own; the last one is the log
    // itself, which this thread no longer changes.
    void eventLogUpdate(std::string transferId, monitor::EventLogRef eventLog);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    // Waits for a new id (taking it) or, while following, for the next poll; false
    // when the thread is asked to stop.
    bool waitForWork();
    void follow(const std::string& transferId);
    void poll(zv::tavrin::API& api);

    const TransferLookup mLookup;
    std::string mPendingTransferId;  // under mWorkMutex; empty = none
    std::string mTransferId;
    bool mIdle = true;
    uint64_t mAfter = monitor::kUnsetTime;
    uint64_t mBefore = monitor::kUnsetTime;
    const std::unordered_set<std::string> mEventNames;
    monitor::EventLogRef mEventLog;
    TransferStatistics mStatistics;
};

// The details column of an event: its members as "<b>name</b>=value" separated by
// ", ", nested lists and objects after the plain members; names starting with "_"
// are left out. Names and values are escaped, so server text never becomes markup.
QString eventDetailsText(const zv::JsonNode& event);
