/*
 * Stores transfer events in a queue ordered by time and hands out the stamps for both events and
 * snapshots. Each stamp comes from nextStampLocked, which turns a wall clock that may stall or
 * jump back into a strictly rising one. Because the queue stays sorted, window can find its start
 * by binary search. Deleting a transfer just leaves a mark; prune later removes its events and
 * thins old updates, doing real work at most about once a minute.
 */
#include "eventlog.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace zv::tavrin::server {

namespace {
constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kHour = 3600 * kSecond;
constexpr uint64_t kDay = 24 * kHour;
constexpr uint64_t kThinStep = 10 * kSecond;
constexpr uint64_t kPruneEvery = 60 * kSecond;

// An update that carries "endTime" is the last of its transfer, and prune keeps it however old it
// is.
bool isFinalUpdate(const Event& e)
{
    for (const auto& m : e.members) {
        if (m.first == "endTime") {
            return true;
        }
    }
    return false;
}
} // namespace

EventLog::EventLog()
    : EventLog(&EventLog::realtimeMicroseconds)
{
}

EventLog::EventLog(std::function<uint64_t()> realtimeMicros)
    : mRealtime(std::move(realtimeMicros))
{
}

uint64_t EventLog::realtimeMicroseconds()
{
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

uint64_t EventLog::nextStampLocked(bool isSnapshot)
{
    // With the wall clock at 500 and the last stamp at 700, the result is 701.
    uint64_t t = std::max(mRealtime(), mLast + 1);
    // After a snapshot at 100, an event due at 101 gets 102, while another snapshot may take 101.
    // One step is enough, since t already exceeds every earlier stamp.
    if (!isSnapshot && mLastSnapshot != 0 && t == mLastSnapshot + 1) {
        ++t;
    }
    mLast = t;
    if (isSnapshot) {
        mLastSnapshot = t;
    }
    return t;
}

uint64_t EventLog::now()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A record time never steps on "snapshot + 1" either: an end time equals the
    // final event's stamp, and both must stay inside the client's windows.
    return nextStampLocked(false);
}

uint64_t EventLog::snapshotTime()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return nextStampLocked(true);
}

uint64_t EventLog::append(Event event, const std::function<void(Event&)>& stamped)
{
    std::lock_guard<std::mutex> lock(mMutex);
    event.timestamp = nextStampLocked(false);
    if (stamped) {
        // The callback must not call this log, as mMutex is not recursive.
        stamped(event);
    }
    const uint64_t stamp = event.timestamp;
    mEvents.push_back(std::move(event));
    return stamp;
}

std::vector<Event> EventLog::window(uint64_t after, uint64_t before, const Visible& visible) const
{
    std::vector<Event> out;
    if (after >= before) {
        return out;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // Finds the first event later than `after`, so one stamped exactly `after` is left out.
    auto it = std::upper_bound(mEvents.begin(), mEvents.end(), after,
                               [](uint64_t t, const Event& e) { return t < e.timestamp; });
    for (; it != mEvents.end() && it->timestamp <= before; ++it) {
        if (!visible || visible(*it)) {
            out.push_back(*it);
        }
    }
    return out;
}

void EventLog::transferDeleted(const std::string& transferId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mDeleted.emplace_back(transferId, std::max(mRealtime(), mLast));
}

void EventLog::prune()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Taking the later of the two keeps `now` from falling below mLast, so the age of an event
    // does not wrap below zero when the clock steps back.
    const uint64_t now = std::max(mRealtime(), mLast);
    if (mLastPrune != 0 && now - mLastPrune < kPruneEvery) {
        return;
    }
    mLastPrune = now;

    std::map<std::string, bool> dropped;
    for (auto it = mDeleted.begin(); it != mDeleted.end();) {
        if (now - it->second > kDay) {
            // The mark goes away in this pass, so the loop below has to drop the events in the
            // same pass.
            dropped[it->first] = true;
            it = mDeleted.erase(it);
        } else {
            ++it;
        }
    }

    std::map<std::string, uint64_t> lastKept; // transfer -> stamp of last kept update
    std::deque<Event> kept;
    for (auto& e : mEvents) {
        if (dropped.count(e.transferId) != 0) {
            continue;
        }
        if (e.name == "transferUpdated" && now - e.timestamp > kHour && !isFinalUpdate(e)) {
            // The gap is measured from the last update kept, not the last seen: of old updates at
            // 0, 4, 12 and 21 s, those at 0 and 12 stay.
            auto found = lastKept.find(e.transferId);
            if (found != lastKept.end() && e.timestamp - found->second < kThinStep) {
                continue;
            }
            lastKept[e.transferId] = e.timestamp;
        }
        kept.push_back(std::move(e));
    }
    mEvents.swap(kept);
}

size_t EventLog::size() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
}

} // namespace zv::tavrin::server
