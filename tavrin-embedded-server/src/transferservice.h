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
    // State that each user keeps in a file of their own (UserStateFiles), written
    // for the users whose state changed since it was last written.
    struct UserStatePart final
    {
        const char* kind; // the files' prefix, and the key of their list
        std::function<std::map<std::string, uint64_t>()> versions;
        std::function<JsonNode(const std::string& user)> save;
        std::function<void(const JsonNode&)> load;
        std::unique_ptr<UserStateFiles> files;
        std::map<std::string, uint64_t> saved; // user -> versions() when written
    };
    void loadState();
    void saveState(bool now);
    static void loadUserState(const std::string& folder, UserStatePart& part);
    // Writes the files of every user whose state changed; true when all were
    // written (the single file of earlier versions then goes).
    static bool saveUserState(UserStatePart& part);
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
    // Manifests first: links and transfers refer to them.
    std::vector<UserStatePart> mUserStateParts;
};

} // namespace zv::tavrin::server
