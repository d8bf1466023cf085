#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zv::tavrin::server {

// One member of an event besides "_event", "_timestamp" and "transferId".
using EventValue = std::variant<uint64_t, double, std::string>;
using EventMembers = std::vector<std::pair<std::string, EventValue>>;

struct Event final
{
    uint64_t timestamp = 0;
    std::string name;
    std::string transferId;
    std::string owner; // user that owns the transfer (visibility)
    std::string tokenSession; // token session that made it, "" for user sessions
    EventMembers members;
};

// The server's event log and the one clock of every server time.
//
// Clients page through the log in windows (after, before] whose upper bound is a
// "snapshotTime" they polled earlier. For that to lose and repeat nothing, every
// stamp (events and snapshots alike) comes from one strictly increasing clock
// under one lock, an event is stamped and stored in the same critical section,
// and no event gets the stamp "last reported snapshot + 1" (the client steps one
// microsecond back when its snapshot has not moved).
class EventLog final
{
public:
    using Visible = std::function<bool(const Event&)>;

    EventLog();
    explicit EventLog(std::function<uint64_t()> realtimeMicros);

    // A server time for a record field (start, end, last receive...).
    uint64_t now();
    // A time that is reported to a client as "snapshotTime".
    uint64_t snapshotTime();

    // Stamps and stores the event; returns its stamp. `stamped`, when given, runs
    // under the log's lock after stamping (the final update carries its own stamp).
    uint64_t append(Event event, const std::function<void(Event&)>& stamped = nullptr);

    // Events with after < timestamp <= before, oldest first, that pass `visible`.
    std::vector<Event> window(uint64_t after, uint64_t before, const Visible& visible) const;

    // Marks a transfer deleted: its events are dropped a day later.
    void transferDeleted(const std::string& transferId);

    // Thins update events older than an hour to one per 10 s per transfer and
    // drops the events of transfers deleted more than a day ago.
    void prune();

    size_t size() const;

    static uint64_t realtimeMicroseconds();

private:
    uint64_t nextStampLocked(bool isSnapshot);

    mutable std::mutex mMutex;
    std::function<uint64_t()> mRealtime;
    uint64_t mLast = 0;
    uint64_t mLastSnapshot = 0;
    std::deque<Event> mEvents;
    std::vector<std::pair<std::string, uint64_t>> mDeleted; // transfer id, time
    uint64_t mLastPrune = 0;
};

} // namespace zv::tavrin::server
