#pragma once

#include "util/randomid.h"
#include "util/ratelimiter.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::tavrin::server {

struct Destination final
{
    std::string destinationId;
    std::string owner;
    std::string tokenSession;
    std::string address; // as the client gave it
    std::string ip; // resolved IPv4
    uint16_t port = 0; // receiver port of the receiving server
    uint16_t senderPort = 0;
    bool authenticate = false;
    std::string publicKey;
    std::string lastDestinationServerId;
    uint64_t lastSendTime = 0;
    uint64_t lastRecvTime = 0;
    double sendRateAverage = 0; // kbit/s over the last 10 s
    bool encryptionEnabled = false;
    std::shared_ptr<RateLimiter> limiter; // the destination's own cap
};

// The receiving servers this server sends to, with what it has learnt of them.
class DestinationStore final
{
public:
    using Visible = std::function<bool(const Destination&)>;

    DestinationStore() = default;
    DestinationStore(const DestinationStore&) = delete;
    DestinationStore& operator=(const DestinationStore&) = delete;

    // Registers the destination (its id is assigned here) and returns the id.
    std::string add(Destination destination);
    std::optional<Destination> get(const std::string& id) const;
    std::vector<Destination> list(const Visible& visible) const;
    bool remove(const std::string& id);

    void noteSend(const std::string& id, uint64_t now);
    // A data frame or pong came back; `serverId` may be empty.
    void noteReceive(const std::string& id, uint64_t now, const std::string& serverId);
    void setEncrypted(const std::string& id, bool encrypted);
    // Payload bytes sent to it, for "sendRateAverage".
    void addSent(const std::string& id, uint64_t bytes);

    // Lanes offered for transfers; lower numbers go first.
    static const std::map<std::string, double>& priorityLanes();

private:
    struct Entry final
    {
        Destination destination;
        std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> sent;
        uint64_t sentTotal = 0; // sum of `sent`
    };
    static double averageOf(Entry& e);

    mutable std::mutex mMutex;
    mutable std::map<std::string, Entry> mEntries;
    std::vector<std::string> mOrder;
    uint64_t mNextId = firstRecordId();
};

} // namespace zv::tavrin::server
