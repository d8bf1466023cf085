/*
 * Keeps the destinations in a map by id, with a separate list of ids that preserves the order they
 * were added. Callers get copies, so what they read does not change under them, though a copy
 * shares its limiter with the stored entry. Sent bytes go into a short queue of timed samples, and
 * the average rate is worked out from that queue whenever a destination is read. One mutex guards
 * it all, and the note and set calls ignore an id that is not in the map.
 */
#include "destinationstore.h"

#include <algorithm>

namespace zv::tavrin::server {

namespace {
constexpr auto kAverageWindow = std::chrono::seconds(10);
}

const std::map<std::string, double>& DestinationStore::priorityLanes()
{
    static const std::map<std::string, double> lanes {{"high", 1}, {"normal", 5}, {"low", 10}};
    return lanes;
}

std::string DestinationStore::add(Destination destination)
{
    std::lock_guard<std::mutex> lock(mMutex);
    destination.destinationId = std::to_string(mNextId++);
    // A limiter the caller supplies is kept; otherwise a fresh one is made, so no stored
    // destination has a null limiter.
    if (!destination.limiter) {
        destination.limiter = std::make_shared<RateLimiter>();
    }
    const std::string id = destination.destinationId;
    mEntries[id].destination = std::move(destination);
    mOrder.push_back(id);
    return id;
}

// The caller must hold mMutex, because expired samples are dropped here. The divisor is the full
// window even when sending has just begun, so the rate climbs over the first ten seconds. With
// 1,250,000 bytes in the window: 1,250,000 * 8 / 1000 / 10 = 1000 kbit/s.
double DestinationStore::averageOf(Entry& e)
{
    const auto now = std::chrono::steady_clock::now();
    while (!e.sent.empty() && now - e.sent.front().first > kAverageWindow) {
        e.sentTotal -= e.sent.front().second;
        e.sent.pop_front();
    }
    const double seconds = std::chrono::duration<double>(kAverageWindow).count();
    return static_cast<double>(e.sentTotal) * 8.0 / 1000.0 / seconds;
}

std::optional<Destination> DestinationStore::get(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(id);
    if (it == mEntries.end()) {
        return std::nullopt;
    }
    Entry& e = it->second;
    Destination d = e.destination;
    d.sendRateAverage = averageOf(e);
    return d;
}

std::vector<Destination> DestinationStore::list(const Visible& visible) const
{
    std::vector<Destination> out;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& id : mOrder) {
        // at() would throw for an id without an entry, so add and remove must keep the map and
        // mOrder in step.
        Entry& e = mEntries.at(id);
        if (!visible || visible(e.destination)) {
            out.push_back(e.destination);
            out.back().sendRateAverage = averageOf(e);
        }
    }
    return out;
}

bool DestinationStore::remove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEntries.erase(id) == 0) {
        return false;
    }
    mOrder.erase(std::remove(mOrder.begin(), mOrder.end(), id), mOrder.end());
    return true;
}

void DestinationStore::noteSend(const std::string& id, uint64_t now)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(id);
    if (it != mEntries.end()) {
        it->second.destination.lastSendTime = now;
    }
}

void DestinationStore::noteReceive(const std::string& id, uint64_t now, const std::string& serverId)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(id);
    if (it != mEntries.end()) {
        it->second.destination.lastRecvTime = now;
        if (!serverId.empty()) {
            it->second.destination.lastDestinationServerId = serverId;
        }
    }
}

void DestinationStore::setEncrypted(const std::string& id, bool encrypted)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(id);
    if (it != mEntries.end()) {
        it->second.destination.encryptionEnabled = encrypted;
    }
}

void DestinationStore::addSent(const std::string& id, uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mEntries.find(id);
    if (it != mEntries.end()) {
        Entry& e = it->second;
        const auto now = std::chrono::steady_clock::now();
        // One sample per 100 ms keeps the window small at any rate.
        if (!e.sent.empty() && now - e.sent.back().first < std::chrono::milliseconds(100)) {
            // A merged sample keeps its first time. Calls at 0, 60 and 120 ms give two samples: 60
            // joins 0, while 120 starts a new one.
            e.sent.back().second += bytes;
        } else {
            e.sent.emplace_back(now, bytes);
        }
        e.sentTotal += bytes;
        averageOf(e); // keeps the window trimmed
    }
}

} // namespace zv::tavrin::server
