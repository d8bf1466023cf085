#include "destinationwatch.h"

#include <algorithm>
#include <unordered_set>

namespace {

// later - earlier in µs, at least 0; false when either time was not reported, so that
// an unset time never reads as a huge age or silence.
bool elapsedBetween(uint64_t earlier, uint64_t later, int64_t& difference)
{
    if (earlier == monitor::kUnsetTime || later == monitor::kUnsetTime)
        return false;
    difference = later > earlier ? static_cast<int64_t>(std::min<uint64_t>(later - earlier, INT64_MAX)) : 0;
    return true;
}

bool involvesLocalServer(const monitor::Transfer& transfer, const std::string& localServerId)
{
    // Without a Local server id nothing is known to involve it (an empty id would match
    // every destination that has not reported its server yet).
    return !localServerId.empty()
           && (transfer.server.serverId == localServerId
               || transfer.destination.lastDestinationServerId == localServerId);
}

} // namespace

void DestinationWatch::beginStep()
{
    for (auto& entry : mEntries)
        entry.second.watchCount = 0;
}

void DestinationWatch::noteDestination(const monitor::Destination& destination)
{
    int64_t silence = 0;
    elapsedBetween(destination.lastRecvTime, destination.snapshotTime, silence);
    mEntries[destination.destinationId].silence = silence;
}

void DestinationWatch::noteTransfer(const monitor::Transfer& transfer, const std::string& localServerId)
{
    if (!monitor::isActive(transfer.status) || !involvesLocalServer(transfer, localServerId))
        return;
    int64_t age = 0;
    if (!elapsedBetween(transfer.requestTime, transfer.snapshotTime, age) || age <= kWatchAgeUs)
        return;
    const auto it = mEntries.find(transfer.destination.destinationId);
    if (it != mEntries.end())
        ++it->second.watchCount;
}

void DestinationWatch::sweep(std::vector<monitor::Transfer>& transfers, const std::function<int64_t()>& now,
                             const std::function<void(const std::string&)>& ping)
{
    std::unordered_set<std::string> notResponding;
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        Entry& entry = it->second;
        if (entry.watchCount == 0) {
            it = mEntries.erase(it);
            continue;
        }
        // Marked only once a ping had its chance: a destination seen for the first time
        // has never been pinged.
        if (entry.silence > kNotRespondingSilenceUs && now() - entry.lastPing < kNotRespondingSilenceUs)
            notResponding.insert(it->first);
        if (entry.silence > kPingSilenceUs) {
            ping(it->first);
            entry.lastPing = now();
        }
        ++it;
    }
    if (notResponding.empty())
        return;
    // A finished transfer keeps its status: only one that is still running can stop
    // responding.
    for (monitor::Transfer& transfer : transfers) {
        if (monitor::isActive(transfer.status) && notResponding.count(transfer.destination.destinationId))
            transfer.status = monitor::Status::NotResponding;
    }
}
