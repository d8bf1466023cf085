#pragma once

#include "api/session.h"
#include "datareceiver.h"
#include "receiverkey.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"
#include "state/manifeststore.h"
#include "state/sharedlinkstore.h"
#include "state/userstatefiles.h"
#include "transferengine.h"
#include "udpservice.h"
#include "util/ratelimiter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

    // "" while `user`'s manifests and links are saved; otherwise the refusal of a
    // change of theirs: what was answered is kept in memory until it can be
    // saved, and nothing more is answered that a restart would lose.
    std::string unsavedRefusal(const std::string& user) const;

    // Credential `name` was revoked: what its transfer holds here goes now.
    void credentialEnded(const std::string& name);
    // Something worth keeping changed (a credential was issued): the state is
    // saved now rather than at the next round.
    void stateChanged();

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
    };
    // How a user's state of one kind stands with their other state.
    enum class UserStateRole {
        Manifests, // what links and transfers refer to: saved first
        RefersToManifests, // saved for a user only once their manifests are
        Received, // written by the receiver: no request of the user's changes it
    };
    // State that each user keeps in a file of their own (UserStateFiles), written
    // for the users whose state changed since it was last written.
    struct UserStatePart final
    {
        const char* kind; // the files' prefix
        const char* list; // the key of the list a file holds
        UserStateRole role;
        std::function<std::map<std::string, uint64_t>()> versions;
        std::function<JsonNode(const std::string& user)> save;
        std::function<void(const JsonNode&)> load;
        std::unique_ptr<UserStateFiles> files;
        std::map<std::string, uint64_t> saved; // user -> versions() when written
        // user -> why their file could not be written, logged once until it changes
        std::map<std::string, std::string> failing;
    };
    void loadState();
    void saveState(bool now);
    static void loadUserState(const std::string& folder, UserStatePart& part);
    // Writes the files of every user whose state changed, but for the users in
    // `heldBack`; adds those whose file could not be written to `failed`. The
    // single file of earlier versions goes once every user's state is written.
    static void saveUserState(UserStatePart& part, const std::set<std::string>& heldBack,
                              std::set<std::string>* failed);
    // Refuses the changes of the users whose state could not be saved in this
    // pass, and takes them again from those saved now.
    void noteUnsaved(const std::set<std::string>& failed);
    // A data receiver set up from the configuration, not yet listening.
    std::unique_ptr<DataReceiver> makeReceiver(const DataReceiver::Authenticate& authenticate,
                                               ReceiveCredentials& credentials);
    std::uint16_t lastReceiverPort() const;
    void rememberReceiverPort(std::uint16_t port) const;
    void housekeeping();
    ReceiveCredentials& credentials();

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
    bool mSaveSoon = false;
    bool mStarted = false;
    std::thread mHousekeeping;
    std::vector<StatePart> mStateParts;
    // Users whose manifests could not be saved in the last pass (under mMutex,
    // which saveState holds): their transfers keep their last checkpoints.
    std::set<std::string> mManifestsHeldBack;
    // Users with state that could not be saved; read by requests, so apart from
    // mMutex, which a long save holds.
    mutable std::mutex mUnsavedMutex;
    std::set<std::string> mUnsaved;
    // Manifests first: links and transfers refer to them.
    std::vector<UserStatePart> mUserStateParts;
};

} // namespace zv::tavrin::server
