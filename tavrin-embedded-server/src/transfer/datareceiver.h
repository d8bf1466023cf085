#pragma once

#include "admission/anonymousconnections.h"
#include "admission/connectioncaps.h"
#include "admission/loginthrottle.h"
#include "admission/passwordcheckpool.h"
#include "jsonnode.h"
#include "netsocket.h"
#include "state/receivecredentials.h"
#include "state/userdatabase.h"
#include "util/ratelimiter.h"
#include "util/throttledlog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zv::tavrin::server {

class DataChannel;
class ReceiverKey;

// The receiving half of transfers: the TCP data listener on the receiver port.
// Each connection logs in like an API user, has its targets checked against that
// user's roots, and writes the streamed files into part files ("NAME.TAG.tavrin-part",
// TAG naming the sender, transfer, receiving user and stream) that replace their
// targets only once the sender has sent everything. What a
// connection had written survives a pause or a lost connection for 24 hours so
// that the sender can go on where it stopped. A sender that ends the transfer
// sends "abort" and the part files go at once, which the receiver acknowledges
// with "aborted"; when no connection carries the transfer any more, the sender
// logs in with a hello that says "abort": true for that alone.
class DataReceiver final
{
public:
    // Checks the login of a hello (a receive credential of its transfer): the
    // account the connection then acts as, whose roots confine every target, and
    // the scope every target must lie in; or that the credential is gone.
    using Authenticate = std::function<ReceiveCredentials::Admission(const ReceiveCredentials::Login& login)>;
    // Told the login name of a transfer that completed or was aborted: a
    // credential of it has served its purpose.
    using TransferEnded = std::function<void(const std::string& userName)>;

    // How long a peer may take: for a frame from its first byte, from the
    // connection's start to its login (TLS handshake and hello included), and how
    // long part files wait for their transfer to go on.
    struct Timing final
    {
        int frameDeadlineMs = 30 * 1000;
        int loginDeadlineMs = 30 * 1000;
        std::chrono::seconds keepPartFiles = std::chrono::hours(24);
        // Data connections served at once from one address (tests lower it).
        std::size_t maxConnectionsPerAddress = ConnectionCaps::MaxPerAddress;
    };

    // Logins are checked in the turns of `throttle`, shared with the API port.
    DataReceiver(Authenticate authenticate, LoginThrottle& throttle, const ReceiverKey& key, std::string serverId,
                 RateLimiter& incoming, Timing timing);
    ~DataReceiver();
    DataReceiver(const DataReceiver&) = delete;
    DataReceiver& operator=(const DataReceiver&) = delete;

    // Set before listen.
    void setTransferEnded(TransferEnded ended) { mTransferEnded = std::move(ended); }
    // Where logins are checked, with the API port's (set before listen); without
    // it, on each connection's own thread.
    void setPasswordChecks(PasswordCheckPool& pool) { mPasswordChecks = &pool; }

    // Binds and listens; port 0 picks a free port.
    bool listen(const NetAddress& address, std::string* error);
    NetAddress::port_number port() const { return mPort; }
    void stop();

    // Bytes received on data connections, for the incoming rate.
    uint64_t bytesReceived() const { return mBytesReceived.load(); }

    // The file suffix of files still being received.
    static constexpr const char* kPartSuffix = ".tavrin-part";

    // Trace every control message (never data or secrets).
    void setTrace(bool on) { mTrace = on; }

    // Tests: called right after a part file was renamed onto its target, with the
    // folder and the target's name, to change what is in place before it is
    // looked at again. Set before listen().
    using AfterRename = std::function<void(int folder, const std::string& name)>;
    void setAfterRenameForTests(AfterRename afterRename) { mAfterRename = std::move(afterRename); }

    // Removes the part files of transfers that stopped longer ago than the
    // keeping time (housekeeping calls it now and then).
    void removeExpiredPartFiles();

    // The credentials `logins` ended: what their transfers hold here goes, a
    // transfer being received as soon as its connection lets go (which it is
    // told to at once).
    void dropLogins(const std::vector<std::string>& logins);
    // The logins of the transfers being received now.
    std::vector<std::string> liveLogins() const;

    // The part files of the transfers `userName` receives, with when each
    // stopped, for that user's state file, and back: after a restart a transfer
    // goes on from them, and they still go once their time is up. A transfer
    // being received whose records do not fit the user's cap is left out.
    // loadPartFiles adds nothing when the tree is damaged (it throws).
    JsonNode savePartFiles(const std::string& userName) const;
    // Every user that has or had part-file records, with a number that changes
    // whenever what savePartFiles(user) would write changes.
    std::map<std::string, uint64_t> partFileVersions() const;
    // `rootsOf` gives the roots of a receiving user, beneath which that user's part
    // files are removed when their time is up (null for a user no longer known: those
    // part files stay, as nothing may be removed outside a user's roots).
    using RootsOf = std::function<std::shared_ptr<const PathConfinement>(const std::string& userName)>;
    void loadPartFiles(const JsonNode& state, const RootsOf& rootsOf);
    // Removes the part files of the loaded transfers that their records do not
    // name (made after the last save of a run that then ended), found in the
    // folders of their recorded ones.
    void removeUnrecordedPartFiles();
    // The bytes the records of one user's part files may take in their state file.
    void setPartFileCap(std::uint64_t bytes) { mPartFileCap = bytes; }
    static constexpr std::uint64_t kMaxPartFileBytesPerUser = 64u * 1024u * 1024u;

    // A hello larger than a frame before login leaves its items out, says
    // "itemFrames": N, and sends them after the receiver's "continue" in N frames
    // {"t":"items","items":[...]} of at most this many bytes of items together.
    static constexpr std::uint32_t kMaxItemBytes = 16u * 1024u * 1024u;
    // What the open connections of one user may hold of such items together.
    static constexpr std::uint64_t kMaxItemBytesPerUser = 4ull * kMaxItemBytes;

    // The stopped transfers of one receiving user whose part files are kept for
    // them to go on; beyond it the part files of the longest stopped go first.
    static constexpr std::size_t kMaxKeptTransfersPerUser = 64;

    // A connection beyond the caps is told that the receiver is busy, so that its
    // sender waits for a slot rather than taking the receiver for gone: right
    // after the TLS handshake, {"t":"busy","message":...}. At most this many
    // such answers are given at once, in total and per address, each within
    // kBusyAnswerMs; beyond them a connection is closed unanswered.
    static constexpr std::size_t kMaxBusyAnswers = 16;
    static constexpr std::size_t kMaxBusyAnswersPerAddress = 4;
    static constexpr int kBusyAnswerMs = 5000;

    struct PartFile;

private:
    struct Item;
    struct Partial;
    class Sink;
    class Connection;

    using Clock = std::chrono::steady_clock;

    // Part files are kept per sending server, transfer and the login that made
    // them (a receive credential), so that a hello of any other login never
    // reaches them, be it of the same user.
    using PartialKey = std::tuple<std::string, std::string, std::string>;

    // How long a data connection may stay silent between frames: the sender's
    // noops come every few seconds.
    static constexpr int kSilenceMs = 30000;

    void acceptLoop();
    void admit(NetSocket socket, const NetAddress& peer);
    void serve(NetSocket socket, const std::string& address, bool busy);
    void answerBusy(DataChannel& channel, bool plain, const std::string& address);
    void dropExpired();
    // Keeps the part files of at most kMaxKeptTransfersPerUser stopped transfers
    // of `userName` whose records fit the user's cap together, the latest
    // stopped first (with mMutex held).
    void keepWithinCap(const std::string& userName);
    // The transfers of `userName` in the order their records are kept: the
    // stopped ones, latest first, then those being received (with mMutex held).
    std::vector<std::shared_ptr<Partial>> partialsOf(const std::string& userName) const;

    Authenticate mAuthenticate;
    TransferEnded mTransferEnded;
    LoginThrottle& mThrottle;
    PasswordCheckPool* mPasswordChecks = nullptr;
    const Timing mTiming;
    ConnectionCaps mCaps;
    ConnectionCaps mBusyAnswers {kMaxBusyAnswers, kMaxBusyAnswersPerAddress};
    AnonymousConnections mAnonymous;
    ThrottledLog mRefusals;
    const ReceiverKey& mKey;
    std::string mServerId;
    RateLimiter& mIncoming;
    NetSocket mListener;
    NetAddress::port_number mPort = 0;
    std::thread mAcceptThread;
    std::atomic<bool> mStopping {false};
    std::atomic<bool> mTrace {false};
    AfterRename mAfterRename;
    std::atomic<uint64_t> mBytesReceived {0};

    mutable std::mutex mMutex;
    std::condition_variable mIdle;
    std::map<int, DataChannel*> mConnections; // handle -> live channel, to interrupt at stop
    size_t mServing = 0;
    // Transfers with their part-file records: every change of a record is made
    // under mMutex, which savePartFiles takes to read them.
    std::map<PartialKey, std::shared_ptr<Partial>> mPartials;
    std::map<std::string, uint64_t> mItemBytes; // per user, held by open connections
    std::atomic<std::uint64_t> mPartFileCap {kMaxPartFileBytesPerUser};
    // Users that had part-file records, so that a file of theirs is removed once
    // they have none (under mMutex).
    mutable std::set<std::string> mRecordedUsers;
};

} // namespace zv::tavrin::server
