#pragma once

#include "jsonnode.h"
#include "sendscheduler.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"
#include "state/manifeststore.h"
#include "transferflags.h"
#include "util/randomid.h"
#include "util/ratelimiter.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::tavrin::server {

enum class TransferStatus { Pending, Sending, Stalled, Suspended, Resuming, NotResponding, Complete, Error };

const char* transferStatusWord(TransferStatus status);

// One transfer as the records and events report it. Times are µs; 0 = not yet.
// A new field goes into forEachTransferField below too.
struct TransferRecord final
{
    std::string transferId;
    std::string owner;
    std::string tokenSession;
    TransferStatus status = TransferStatus::Pending;
    std::string errorMessage;
    uint64_t blockSize = 0;
    uint64_t blocksAcked = 0;
    uint64_t blocksSent = 0;
    uint64_t blocksRetransmitted = 0;
    uint64_t bytesSent = 0;
    uint64_t bytesRecv = 0;
    uint64_t totalBytes = 0;
    uint64_t totalBlocks = 0;
    std::string destinationPath; // as reported
    uint64_t requestTime = 0;
    uint64_t startTime = 0;
    uint64_t endTime = 0;
    double sendRateMax = -1;
    int priority = 100;
    std::string priorityLane = "normal";
    int flags = AllTransferFlags;
    // Rates in bytes/s over the last ~3 s.
    double throughputRate = 0;
    double sendRate = 0;
    double fileReadRate = 0;
    double netSendRate = 0;
    std::string destinationId;
    std::string manifestId;

    bool finished() const { return status == TransferStatus::Complete || status == TransferStatus::Error; }
    // Nothing moves while a transfer is suspended: its rates read 0 until it sends again.
    void clearRates() { throughputRate = sendRate = fileReadRate = netSendRate = 0; }
};

// Where a field of the transfer record goes.
enum class TransferFieldUse {
    Both, // the checkpoint and the JSON record
    Checkpoint, // the checkpoint only
    RecordRate, // the JSON record only: a rate kept in bytes/s, shown in kbit/s
    Neither, // left out of the JSON record while it means nothing
};

// The transfer record's fields and their keys, listed once: the checkpoints of
// the state folder (TransferEngine::saveState and loadState) and the JSON record
// clients read (transferjson::transfer) both walk this list. `visit` is called as
// visit(key, member, use), `member` referring into `record` (const or not).
// Checkpoints of earlier runs are stored under these keys: never rename one.
template <typename Record, typename Visit> void forEachTransferField(Record& record, Visit&& visit)
{
    using Use = TransferFieldUse;
    visit("transferId", record.transferId, Use::Both);
    visit("owner", record.owner, Use::Both);
    visit("tokenSession", record.tokenSession, Use::Checkpoint);
    visit("status", record.status, Use::Both);
    visit("errorMessage", record.errorMessage, Use::Both);
    visit("blockSize", record.blockSize, Use::Both);
    visit("blocksAcked", record.blocksAcked, Use::Both);
    visit("blocksSent", record.blocksSent, Use::Both);
    visit("blocksRetransmitted", record.blocksRetransmitted, Use::Both);
    visit("bytesSent", record.bytesSent, Use::Both);
    visit("bytesRecv", record.bytesRecv, Use::Both);
    visit("totalBytes", record.totalBytes, Use::Both);
    visit("totalBlocks", record.totalBlocks, Use::Both);
    visit("destinationPath", record.destinationPath, Use::Both);
    visit("requestTime", record.requestTime, Use::Both);
    // Records leave a time out until it is known rather than send 0.
    visit("startTime", record.startTime, record.startTime != 0 ? Use::Both : Use::Checkpoint);
    visit("endTime", record.endTime, record.finished() && record.endTime != 0 ? Use::Both : Use::Checkpoint);
    visit("sendRateMax", record.sendRateMax, Use::Both);
    visit("priority", record.priority, Use::Both);
    visit("priorityLane", record.priorityLane, Use::Both);
    visit("flags", record.flags, Use::Checkpoint);
    visit("transferThroughputRate", record.throughputRate, Use::RecordRate);
    visit("transferSendRate", record.sendRate, Use::RecordRate);
    // Only transfers that read their sources have a file read rate.
    visit("transferFileReadRate", record.fileReadRate,
          (record.flags & ReadSources) != 0 ? Use::RecordRate : Use::Neither);
    visit("destinationId", record.destinationId, Use::Both);
    visit("manifestId", record.manifestId, Use::Both);
}

// The sending half of transfers: one worker thread per running transfer streams
// its manifest to the destination's data listener (hello, blocks, end), follows
// suspend, resume, fail and delete, reconnects after a lost connection, and
// reports progress to the event log once a second.
class TransferEngine final
{
public:
    struct CreateParams final
    {
        std::string owner;
        std::string tokenSession;
        std::string destinationId;
        std::string manifestId;
        std::optional<std::string> destinationPath;
        int flags = AllTransferFlags;
        std::string userName;
        std::string password;
        int priority = 100;
        std::string priorityLane = "normal";
        double sendRateMax = -1;
        // Seconds between the checkpoints of saveState; 0 = never saved.
        uint64_t checkpointSeconds = 60;
        // The creating session's roots: every source is read beneath them (with
        // ReadSources); described sources are confined only then.
        std::shared_ptr<const PathConfinement> roots;
        // Transfers of `owner` that may be unfinished at once, this one included.
        std::size_t maxUnfinishedOfOwner = SIZE_MAX;
    };

    struct Outcome final
    {
        bool ok = true;
        std::string message;
        std::string errorType;
    };

    using Visible = std::function<bool(const TransferRecord&)>;

    TransferEngine(EventLog& log, DestinationStore& destinations, ManifestStore& manifests, RateLimiter& outgoing,
                   std::string serverId);
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    Outcome create(CreateParams params, std::string* transferId);

    // Records with one snapshot time for all of them.
    std::vector<TransferRecord> list(const Visible& visible, uint64_t* snapshotTime);
    std::optional<TransferRecord> get(const std::string& id, uint64_t* snapshotTime);

    Outcome suspend(const std::string& id);
    Outcome resume(const std::string& id);
    Outcome fail(const std::string& id, const std::string& message);
    Outcome remove(const std::string& id);
    Outcome setPriority(const std::string& id, std::optional<int> priority, std::optional<std::string> lane);
    Outcome setSendRateMax(const std::string& id, double kbitPerSecond);

    // Waits up to `slice` for the transfer to be complete, in error or suspended.
    // Returns true when it is (or was deleted: `deleted` set).
    bool waitSettled(const std::string& id, std::chrono::milliseconds slice, bool* deleted);

    bool destinationInUse(const std::string& destinationId) const;
    bool manifestInUse(const std::string& manifestId) const;

    // The last checkpoint of every transfer that keeps them, for the state folder;
    // checkpoints whose interval has passed (all of them with `now`) are taken
    // first. loadState brings such transfers back "suspended" with their
    // counters; having no credentials they cannot be resumed, only listed,
    // failed and deleted. It adds nothing when the tree is damaged (it throws).
    // `heldBack(owner)`: that owner's manifests could not be saved, so their
    // transfers keep the checkpoint they had (one made since is left out): none
    // refers to a manifest that does not come back after a restart.
    JsonNode saveState(bool now, const std::function<bool(const std::string& owner)>& heldBack = {});
    void loadState(const JsonNode& state);

    // Pauses every running transfer as a suspend would (at terminate) and waits
    // for the workers.
    void pauseAll();

    // Timing knobs; tests shorten them.
    struct Timing final
    {
        std::chrono::milliseconds reconnectEvery {2000};
        std::chrono::milliseconds notRespondingAfter {10000};
        std::chrono::milliseconds lostAfter {60000};
        std::chrono::milliseconds silence {30000};
    };
    void setTiming(const Timing& timing) { mTiming = timing; }
    static constexpr uint64_t kBlockSize = 262144;
    // Ended transfers of one owner whose workers still ask their receivers to drop
    // part files (each for at most Timing::lostAfter); beyond it the part files of
    // the next are left to expire at the receiver.
    static constexpr size_t kMaxPartDropsPerOwner = 16;

private:
    using Clock = std::chrono::steady_clock;
    // One transfer (transfer.h) and one data connection of it (sendconnection.h).
    struct Transfer;
    class SendConnection;
    // Busy: the receiver has no slot for the connection yet (it says so).
    // Unanswered: lost after the receiver took the TCP connection but before it
    // said anything (one beyond even its busy answers is closed unanswered).
    enum class Run { Completed, Failed, Lost, Paused, Stopped, Busy, Unanswered };
    // What the worker knows between the connections of a transfer.
    struct Reconnects final
    {
        bool lost = false; // no connection could be made or kept
        std::chrono::steady_clock::time_point lostSince {};
        bool waitingForSlot = false; // the receiver answered busy
    };
    // What the receiver answered to a connection that only drops a transfer's part files.
    enum class Drop { Dropped, Refused, Again };

    // The steps of create().
    Outcome findParts(const CreateParams& p, std::optional<Destination>* dest, std::optional<Manifest>* manifest) const;
    static std::shared_ptr<Transfer> makeTransfer(CreateParams& p, const Destination& dest, Manifest& manifest);
    Outcome admitLocked(const std::string& owner, std::size_t maxUnfinishedOfOwner) const;
    std::string addLocked(const std::shared_ptr<Transfer>& t);
    void startWorkerLocked(std::shared_ptr<Transfer> t);

    void worker(std::shared_ptr<Transfer> t);
    TransferStatus waitingStatus(const Transfer& t, const Reconnects& reconnects) const;
    // Tells the receiver of a transfer that ended in error to drop the part files
    // it may hold for it, until it acknowledges or the receiver stays away for
    // Timing::lostAfter.
    void dropPartsAtReceiver(Transfer& t);
    void askUntilDropped(Transfer& t);
    static bool mayHoldPartsLocked(const Transfer& t);
    bool mustDropPartsLocked(const Transfer& t) const;
    // One connection of the transfer, from connect to its end (SendConnection).
    Run stream(Transfer& transfer, std::string* message);
    void finishLocked(Transfer& t, TransferStatus status, const std::string& message);
    void appendUpdateLocked(Transfer& t, bool final);
    void ticker();
    void setStatusLocked(Transfer& t, TransferStatus status);
    std::shared_ptr<Transfer> find(const std::string& id) const;

    EventLog& mLog;
    DestinationStore& mDestinations;
    ManifestStore& mManifests;
    RateLimiter& mOutgoing;
    std::string mServerId;
    Timing mTiming;
    SSL_CTX* mClientContext = nullptr;
    SendScheduler mScheduler;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, std::shared_ptr<Transfer>> mTransfers;
    std::vector<std::string> mOrder;
    // Worker threads with their "finished" flags (joined when the next transfer
    // is made, and all at the end).
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> mWorkers;
    uint64_t mNextId = firstRecordId();
    size_t mRunningWorkers = 0;
    std::map<std::string, size_t> mPartDrops; // per owner, see kMaxPartDropsPerOwner
    bool mStopping = false;
    std::thread mTicker;
};

} // namespace zv::tavrin::server
