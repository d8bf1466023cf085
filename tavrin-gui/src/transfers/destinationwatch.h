#pragma once

#include "core/monitor.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// The liveness watch of one polling thread over the destinations of active transfers
// that involve the Local server: a destination silent for more than 5 s is pinged at
// every step, and one still silent after a ping and more than 60 s marks its active
// transfers "not responding". Only the polling thread touches it.
class DestinationWatch final
{
public:
    struct Entry {
        int64_t silence = 0;   // µs: the destination's snapshot minus its last receive, at least 0
        int64_t lastPing = 0;  // µs on the monotonic clock; 0 = never
        int watchCount = 0;    // transfers of this step that keep the destination watched
    };

    // A transfer must be this much older than the server's snapshot to be watched.
    static constexpr int64_t kWatchAgeUs = 30000000;
    static constexpr int64_t kPingSilenceUs = 5000000;
    static constexpr int64_t kNotRespondingSilenceUs = 60000000;

    // Every step: watch counts back to 0, then the destinations, then the transfers.
    void beginStep();
    void noteDestination(const monitor::Destination& destination);
    void noteTransfer(const monitor::Transfer& transfer, const std::string& localServerId);

    // Drops entries no transfer watches, marks the transfers of silent destinations and
    // pings those silent for more than 5 s (`ping`, then the clock is read again).
    void sweep(std::vector<monitor::Transfer>& transfers, const std::function<int64_t()>& now,
               const std::function<void(const std::string& destinationId)>& ping);

    const std::unordered_map<std::string, Entry>& entries() const { return mEntries; }

private:
    std::unordered_map<std::string, Entry> mEntries;
};
