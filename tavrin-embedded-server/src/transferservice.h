#pragma once

#include "datareceiver.h"
#include "destinationstore.h"
#include "eventlog.h"
#include "manifeststore.h"
#include "ratelimiter.h"
#include "receiverkey.h"
#include "session.h"
#include "sharedlinkstore.h"
#include "transferengine.h"
#include "udpservice.h"
#include "userstatefiles.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::tavrin::server {

class ServerState;

// Everything of one server that moves files to other servers: destinations,
// manifests, transfers, the event log, shared links, the receiver (TCP data
// listener and UDP socket on the receiver port) and the bandwidth caps. One
// instance per server, made on first use through ServerState::component().
class TransferService final
{
public:
    explicit TransferService(ServerState& server);
    ~TransferService();
    TransferService(const TransferService&) = delete;
    TransferService& operator=(const TransferService&) = delete;

    // Makes the receiver key and opens the receiver port (start hook); false
    // with a reason when the port cannot be had.
    bool start(std::string* error);
    // Pauses transfers and closes the receiver (stop hook, "terminate").
    void stop();

    EventLog& eventLog() { return mLog; }
    DestinationStore& destinations() { return mDestinations; }
    ManifestStore& manifests() { return mManifests; }
    SharedLinkStore& links() { return mLinks; }
    TransferEngine& engine() { return *mEngine; }
    UdpService& udp() { return mUdp; }
    ServerState& server() { return mServer; }

    // Ownership rules shared by every request on destinations, manifests,
    // transfers, events and links.
    static bool sees(const Session::Identity& who, const std::string& owner, const std::string& tokenSession);
    static bool raised(const Session::Identity& who);

private:
    // A standalone server with a state folder keeps links, manifests and
    // transfer checkpoints there; Local servers keep nothing.
    struct StatePart final
    {
        const char* fileName;
        std::function<JsonNode(bool now)> save;
        std::function<void(const JsonNode&)> load;
        std::string written; // what the file holds, to skip rewriting it unchanged
        bool readOnly = false; // the file could not be read: never overwritten
        bool refersToManifests = false; // saved only once the manifests are
    };
    void loadState();
    void saveState(bool now);
    // Writes the manifests of every user whose manifests changed; true when all were written.
    bool saveManifests();
    std::uint16_t lastReceiverPort() const;
    void rememberReceiverPort(std::uint16_t port) const;
    void housekeeping();

    ServerState& mServer;
    EventLog mLog;
    DestinationStore mDestinations;
    ManifestStore mManifests;
    SharedLinkStore mLinks;
    RateLimiter mIncoming;
    RateLimiter mOutgoing;
    ReceiverKey mKey;
    UdpService mUdp;
    std::unique_ptr<TransferEngine> mEngine;
    std::unique_ptr<DataReceiver> mReceiver;

    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopping = false;
    bool mStarted = false;
    std::thread mHousekeeping;
    std::vector<StatePart> mStateParts;
    // Each user's manifests have a file of their own, written when they changed.
    std::unique_ptr<UserStateFiles> mManifestFiles;
    std::map<std::string, uint64_t> mSavedManifests; // user -> ManifestStore::versions() when written
};

} // namespace zv::tavrin::server
