/*
 * Runs outgoing transfers, each on a worker thread of its own, and keeps their records, events and
 * checkpoints. create() builds a transfer, admits it against its owner's limit, lists it and
 * starts the worker, which streams and reconnects until the transfer ends or the server stops. The
 * public calls mostly change records and flags under mMutex and wake the waiting threads through
 * mChanged; network work happens outside that lock. A ticker thread samples the rates and appends
 * an update for each active transfer once a second. Shutdown goes through pauseAll(), which joins
 * the threads before what they use is destroyed.
 */
#include "transferengine.h"

#include "datachannel.h"
#include "debug.h"
#include "jsonnode.h"
#include "platform.h"
#include "sendconnection.h"
#include "state/statefile.h"
#include "transfer.h"
#include "transferjson.h"
#include "util/jsonbuild.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace zv::tavrin::server {

namespace {

// Counted from the last time ackMoved was set and tested in the ticker's pass, so a transfer turns
// stalled up to about a second later than this.
constexpr auto kStalledAfter = std::chrono::seconds(10);

// The deepest folder that holds every target (reported when the client gave none).
std::string commonFolder(const std::vector<ManifestItem>& items)
{
    std::vector<std::string> common;
    bool first = true;
    for (const auto& item : items) {
        std::vector<std::string> parts;
        ManifestStore::splitClean(item.target, &parts);
        // The last component is the item's own name, so a folder item counts by its parent as
        // well.
        if (!parts.empty()) {
            parts.pop_back();
        }
        if (first) {
            common = parts;
            first = false;
        } else {
            // Whole components are compared: /a/b/x and /a/b/c/y leave [a, b] and [a, b, c], which
            // are cut to /a/b, while /ab/x and /abc/y share nothing but the root.
            size_t n = 0;
            while (n < common.size() && n < parts.size() && common[n] == parts[n])
                ++n;
            common.resize(n);
        }
    }
    // The first target speaks for all of them: without a destination path, findParts() lets a
    // manifest through only when every target is absolute. An empty item list gives a relative,
    // empty result.
    const bool absolute = !items.empty() && !items.front().target.empty() && items.front().target[0] == '/';
    return ManifestStore::joinParts(common, absolute);
}

} // namespace

// loadState() compares a saved status with these words. If "complete" or "error" changed, finished
// transfers saved under the old word would come back as suspended.
const char* transferStatusWord(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Pending: return "pending";
    case TransferStatus::Sending: return "sending";
    case TransferStatus::Stalled: return "stalled";
    case TransferStatus::Suspended: return "suspended";
    case TransferStatus::Resuming: return "resuming";
    case TransferStatus::NotResponding: return "not responding";
    case TransferStatus::Complete: return "complete";
    case TransferStatus::Error: return "error";
    }
    return "unknown";
}

TransferEngine::TransferEngine(EventLog& log, DestinationStore& destinations, ManifestStore& manifests,
                               RateLimiter& outgoing, std::string serverId)
    : mLog(log)
    , mDestinations(destinations)
    , mManifests(manifests)
    , mOutgoing(outgoing)
    , mServerId(std::move(serverId))
{
    mClientContext = SSL_CTX_new(TLS_client_method());
    if (mClientContext != nullptr) {
        SSL_CTX_set_min_proto_version(mClientContext, TLS1_2_VERSION);
        SSL_CTX_set_options(mClientContext, SSL_OP_NO_COMPRESSION);
        SSL_CTX_set_default_verify_paths(mClientContext);
    }
    // The ticker takes mMutex and walks mTransfers as soon as it runs, so it starts after the rest
    // is set up; pauseAll() joins it.
    mTicker = std::thread([this] { ticker(); });
}

TransferEngine::~TransferEngine()
{
    // The threads are joined before the context is freed, so none of them can still be using it.
    pauseAll();
    SSL_CTX_free(mClientContext);
}

std::shared_ptr<TransferEngine::Transfer> TransferEngine::find(const std::string& id) const
{
    // The caller holds mMutex. The returned pointer shares ownership, so the transfer outlives its
    // removal from the map for as long as the caller keeps it.
    auto it = mTransfers.find(id);
    return it == mTransfers.end() ? nullptr : it->second;
}

TransferEngine::Outcome TransferEngine::create(CreateParams p, std::string* transferId)
{
    std::optional<Destination> dest;
    std::optional<Manifest> manifest;
    const Outcome found = findParts(p, &dest, &manifest);
    if (!found.ok) {
        secureWipe(p.password);
        return found;
    }
    std::shared_ptr<Transfer> t = makeTransfer(p, *dest, *manifest);
    // The password has been moved into the transfer, but moving a short std::string can leave its
    // characters behind in the source, so that is wiped too.
    secureWipe(p.password);

    // The limit is checked and the transfer listed under one lock; otherwise two calls for the
    // same owner could both take the last free place.
    std::lock_guard<std::mutex> lock(mMutex);
    const Outcome admitted = admitLocked(t->rec.owner, p.maxUnfinishedOfOwner);
    if (!admitted.ok) {
        // The refused transfer holds the sender's password too.
        secureWipe(t->password);
        return admitted;
    }
    *transferId = addLocked(t);
    startWorkerLocked(std::move(t));
    return {};
}

// The destination and the manifest a new transfer names, or why it cannot be made
// of them; the manifest is looked up only once the destination is known.
TransferEngine::Outcome TransferEngine::findParts(const CreateParams& p, std::optional<Destination>* dest,
                                                  std::optional<Manifest>* manifest) const
{
    *dest = mDestinations.get(p.destinationId);
    if (!*dest) {
        return {false, "Unknown destination: " + p.destinationId, "NotFound"};
    }
    *manifest = mManifests.get(p.manifestId);
    if (!*manifest) {
        return {false, "Unknown manifest: " + p.manifestId, "NotFound"};
    }
    // A manifest still being built may succeed later, hence "Busy"; a failed one stays unusable
    // and its own failure text is passed on.
    if ((*manifest)->state == ManifestState::Building) {
        return {false, "Manifest is not ready", "Busy"};
    }
    if ((*manifest)->state == ManifestState::Failed) {
        return {false, (*manifest)->failure, "InvalidParameter"};
    }
    const std::vector<ManifestItem>& items = (*manifest)->items;
    // An empty target counts as relative. A manifest without items has no relative target and
    // needs no destination path.
    const bool relative = std::any_of(items.begin(), items.end(),
                                      [](const ManifestItem& i) { return i.target.empty() || i.target[0] != '/'; });
    if (relative && (!p.destinationPath || p.destinationPath->empty())) {
        return {false, "destinationPath required", "InvalidParameter"};
    }
    if (DestinationStore::priorityLanes().count(p.priorityLane) == 0) {
        return {false, "Unknown priority lane: " + p.priorityLane, "InvalidParameter"};
    }
    return {};
}

// A transfer of `manifest` to `dest`, not listed yet: it takes the manifest's
// items and the password and roots of `p`.
std::shared_ptr<TransferEngine::Transfer> TransferEngine::makeTransfer(CreateParams& p, const Destination& dest,
                                                                       Manifest& manifest)
{
    auto t = std::make_shared<Transfer>();
    TransferRecord& r = t->rec;
    r.owner = p.owner;
    r.tokenSession = p.tokenSession;
    r.blockSize = kBlockSize;
    r.totalBytes = manifest.totalSize;
    // Rounds up, so a short last block counts: kBlockSize + 1 bytes make 2 blocks, exactly
    // kBlockSize bytes make 1, and 0 bytes make 0.
    r.totalBlocks = (r.totalBytes + kBlockSize - 1) / kBlockSize;
    // The common folder goes into the record alone; helloPath below stays empty when the client
    // gave no path. The items must still be in the manifest here, as they are moved out further
    // down.
    r.destinationPath = p.destinationPath ? *p.destinationPath : commonFolder(manifest.items);
    r.sendRateMax = p.sendRateMax;
    r.priority = std::clamp(p.priority, 0, 1000);
    r.priorityLane = p.priorityLane;
    // Bits outside AllTransferFlags are dropped without an error.
    r.flags = p.flags & AllTransferFlags;
    r.destinationId = p.destinationId;
    r.manifestId = p.manifestId;
    t->items = std::move(manifest.items);
    t->helloPath = p.destinationPath.value_or("");
    t->ip = dest.ip;
    t->port = dest.port;
    t->publicKey = dest.publicKey;
    t->authenticate = dest.authenticate;
    t->destinationLimiter = dest.limiter;
    t->limiter.setRate(p.sendRateMax);
    t->roots = std::move(p.roots);
    t->userName = p.userName;
    t->password = std::move(p.password);
    t->checkpointSeconds = p.checkpointSeconds;
    return t;
}

TransferEngine::Outcome TransferEngine::admitLocked(const std::string& owner, std::size_t maxUnfinishedOfOwner) const
{
    // Suspended transfers count as unfinished, so they use up the owner's allowance too. The new
    // transfer is not listed yet: with a limit of 3, three unfinished ones refuse the fourth, and
    // a limit of 0 refuses everything.
    const auto unfinished = std::count_if(mTransfers.begin(), mTransfers.end(), [&owner](const auto& entry) {
        return entry.second->rec.owner == owner && !entry.second->rec.finished();
    });
    if (static_cast<std::size_t>(unfinished) >= maxUnfinishedOfOwner) {
        return {false,
                "Too many transfers: user " + owner + " may have at most " + std::to_string(maxUnfinishedOfOwner) +
                    " unfinished transfers at once",
                "Busy"};
    }
    return {};
}

// Gives the transfer its id, reports it created and lists it; returns the id.
std::string TransferEngine::addLocked(const std::shared_ptr<Transfer>& t)
{
    TransferRecord& r = t->rec;
    // The id must be set before the event is built, since the event carries it.
    r.transferId = std::to_string(mNextId++);
    Event created;
    created.name = "transferCreated";
    created.transferId = r.transferId;
    created.owner = r.owner;
    created.tokenSession = r.tokenSession;
    created.members = {{"destinationId", r.destinationId},
                       {"manifestId", r.manifestId},
                       {"totalBytes", r.totalBytes},
                       {"owner", r.owner}};
    // The request time is the value the log returns for this event, so the record and the event
    // agree.
    r.requestTime = mLog.append(std::move(created));
    mTransfers[r.transferId] = t;
    mOrder.push_back(r.transferId);
    return r.transferId;
}

// Starts the transfer's worker, after joining those that have finished.
void TransferEngine::startWorkerLocked(std::shared_ptr<Transfer> t)
{
    // A set flag means worker() has returned, so the join is brief. Joining one that still runs
    // would deadlock: it needs mMutex, which is held here, in order to end.
    for (auto it = mWorkers.begin(); it != mWorkers.end();) {
        if (*it->second) {
            it->first.join();
            it = mWorkers.erase(it);
        } else {
            ++it;
        }
    }
    // Counted here and not in the thread itself, so that pauseAll() cannot see zero while a new
    // worker has yet to take its first step.
    ++mRunningWorkers;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own reference to the transfer, which keeps it alive when remove() takes
    // it off the list while the worker is still winding down.
    mWorkers.emplace_back(std::thread([this, t, finished] {
                              worker(t);
                              *finished = true;
                          }),
                          finished);
}

std::vector<TransferRecord> TransferEngine::list(const Visible& visible, uint64_t* snapshotTime)
{
    std::vector<TransferRecord> out;
    // Records and snapshot time are taken under one lock. The events appended in this code are
    // logged under it as well, so none of them can fall between the copies and the time that goes
    // with them.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& id : mOrder) {
        const TransferRecord& r = mTransfers.at(id)->rec;
        if (!visible || visible(r)) {
            out.push_back(r);
        }
    }
    *snapshotTime = mLog.snapshotTime();
    return out;
}

std::optional<TransferRecord> TransferEngine::get(const std::string& id, uint64_t* snapshotTime)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t) {
        return std::nullopt;
    }
    *snapshotTime = mLog.snapshotTime();
    return t->rec;
}

void TransferEngine::setStatusLocked(Transfer& t, TransferStatus status)
{
    // A finished status is final: a worker that reports late cannot bring the transfer back to a
    // running one.
    if (!t.rec.finished()) {
        t.rec.status = status;
    }
}

// Appends the transfer's current figures as an event. The final one also carries start and end
// times and sets them in the record, so the status and counters must have their last values before
// the call.
void TransferEngine::appendUpdateLocked(Transfer& t, bool final)
{
    const TransferRecord& r = t.rec;
    Event e;
    e.name = "transferUpdated";
    e.transferId = r.transferId;
    e.owner = r.owner;
    e.tokenSession = r.tokenSession;
    e.members = {{"status", std::string(transferStatusWord(r.status))},
                 {"blockSize", r.blockSize},
                 {"blocksAcked", r.blocksAcked},
                 {"blocksSent", r.blocksSent},
                 {"blocksRetransmitted", r.blocksRetransmitted},
                 {"totalBlocks", r.totalBlocks},
                 {"transferThroughputRate", r.throughputRate},
                 {"transferSendRate", r.sendRate}};
    if (r.flags & ReadSources) {
        e.members.emplace_back("transferFileReadRate", r.fileReadRate);
        e.members.emplace_back("transferNetSendRate", r.netSendRate);
    }
    if (!final) {
        mLog.append(std::move(e));
        return;
    }
    // The end time is not known until the log stamps the event, so the callback adds both times at
    // that moment.
    const uint64_t start = r.startTime;
    t.rec.endTime = mLog.append(std::move(e), [start](Event& stamped) {
        // The start is at or before the end even when no connection was made.
        stamped.members.emplace_back("startTime", start != 0 ? start : stamped.timestamp);
        stamped.members.emplace_back("endTime", stamped.timestamp);
    });
    // Same fallback as in the event: a transfer that ended at 500 without ever starting gets 500
    // for both times.
    if (t.rec.startTime == 0) {
        t.rec.startTime = t.rec.endTime;
    }
}

void TransferEngine::finishLocked(Transfer& t, TransferStatus status, const std::string& message)
{
    // The first ending wins. When fail() has put the transfer in error, a worker that then returns
    // with Completed changes nothing and logs no second final event.
    if (t.rec.finished()) {
        return;
    }
    t.rec.status = status;
    t.rec.errorMessage = status == TransferStatus::Error ? message : std::string();
    if (status == TransferStatus::Complete) {
        // The count is brought up to the total before the last update is built, so a complete
        // transfer reports all its blocks as acknowledged.
        t.rec.blocksAcked = t.rec.totalBlocks;
    }
    appendUpdateLocked(t, true);
    t.cancel = true;
    // Part files left at the receiver are dropped on a connection of their own
    // (dropPartsAtReceiver), which logs in once more; the worker wipes it after.
    if (!mayHoldPartsLocked(t)) {
        secureWipe(t.password);
    }
    // Wakes the worker out of its waits and lets waitSettled() see the end.
    mChanged.notify_all();
}

TransferEngine::Outcome TransferEngine::suspend(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t)
        return {false, "Unknown transfer: " + id, "NotFound"};
    if (t->rec.finished())
        return {false, "Transfer has finished", "Conflict"};
    // Suspending twice succeeds without a second event.
    if (t->suspendRequested)
        return {};
    // The flag parks the worker at the head of its loop; cancel cuts short a rate wait, so that
    // the worker gets there sooner.
    t->suspendRequested = true;
    t->cancel = true;
    t->rec.status = TransferStatus::Suspended;
    t->rec.clearRates();
    Event e;
    e.name = "transferSuspended";
    e.transferId = id;
    e.owner = t->rec.owner;
    e.tokenSession = t->rec.tokenSession;
    mLog.append(std::move(e), [](Event& s) { s.members.emplace_back("suspendTime", s.timestamp); });
    mChanged.notify_all();
    return {};
}

TransferEngine::Outcome TransferEngine::resume(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t)
        return {false, "Unknown transfer: " + id, "NotFound"};
    // The status is tested, not the flag: a finished transfer may still have suspendRequested set.
    if (t->rec.status != TransferStatus::Suspended)
        return {false, "Transfer is not suspended", "Conflict"};
    // A restored transfer has neither items nor a worker, so clearing its flag would leave it
    // "resuming" for good.
    if (t->restored) {
        return {false, "The server was restarted since this transfer ran; start the transfer again", "Conflict"};
    }
    // Releases the worker waiting at the head of its loop. It clears cancel itself there, after
    // the stream interrupted by the suspend has returned.
    t->suspendRequested = false;
    t->rec.status = TransferStatus::Resuming;
    Event e;
    e.name = "transferResumed";
    e.transferId = id;
    e.owner = t->rec.owner;
    e.tokenSession = t->rec.tokenSession;
    mLog.append(std::move(e), [](Event& s) { s.members.emplace_back("resumeTime", s.timestamp); });
    mChanged.notify_all();
    return {};
}

TransferEngine::Outcome TransferEngine::fail(const std::string& id, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t)
        return {false, "Unknown transfer: " + id, "NotFound"};
    if (t->rec.finished())
        return {false, "Transfer has finished", "Conflict"};
    // Ends the worker's waits. The call returns once the record is final and does not wait for the
    // worker, which may still be asking the receiver to drop part files.
    t->abortRequested = true;
    t->abortMessage = message;
    finishLocked(*t, TransferStatus::Error, message);
    return {};
}

TransferEngine::Outcome TransferEngine::remove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t)
        return {false, "Unknown transfer: " + id, "NotFound"};
    // A running transfer is ended first, so listeners get its final update before the deletion
    // event.
    if (!t->rec.finished()) {
        t->abortRequested = true;
        t->abortMessage = "Transfer was deleted";
        finishLocked(*t, TransferStatus::Error, t->abortMessage);
    }
    mTransfers.erase(id);
    mOrder.erase(std::remove(mOrder.begin(), mOrder.end(), id), mOrder.end());
    mLog.transferDeleted(id);
    mChanged.notify_all();
    return {};
}

TransferEngine::Outcome TransferEngine::setPriority(const std::string& id, std::optional<int> priority,
                                                    std::optional<std::string> lane)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t)
        return {false, "Unknown transfer: " + id, "NotFound"};
    if (t->rec.finished())
        return {false, "Transfer has finished", "Conflict"};
    // Both values are checked before either is applied, so a bad lane leaves the priority as it
    // was. A priority of 1200 is refused here, while makeTransfer() clamps it to 1000.
    if (priority && (*priority < 0 || *priority > 1000))
        return {false, "Invalid priority", "InvalidParameter"};
    if (lane && DestinationStore::priorityLanes().count(*lane) == 0) {
        return {false, "Unknown priority lane: " + *lane, "InvalidParameter"};
    }
    if (priority)
        t->rec.priority = *priority;
    if (lane)
        t->rec.priorityLane = *lane;
    return {};
}

TransferEngine::Outcome TransferEngine::setSendRateMax(const std::string& id, double kbitPerSecond)
{
    // Negative values pass and are recorded as -1. Zero and other rates below the minimum are
    // refused, so a rate cannot be used to hold a transfer; suspend() does that.
    if (kbitPerSecond >= 0 && kbitPerSecond < RateLimiter::kMinimumKbitPerSecond) {
        return {false, "Invalid send rate", "InvalidParameter"};
    }
    std::lock_guard<std::mutex> lock(mMutex);
    auto t = find(id);
    if (!t)
        return {false, "Unknown transfer: " + id, "NotFound"};
    if (t->rec.finished())
        return {false, "Transfer has finished", "Conflict"};
    t->rec.sendRateMax = kbitPerSecond < 0 ? -1.0 : kbitPerSecond;
    t->limiter.setRate(kbitPerSecond);
    return {};
}

bool TransferEngine::waitSettled(const std::string& id, std::chrono::milliseconds slice, bool* deleted)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Looked up by id on each wake, since the transfer may be removed while the caller waits.
    // Removal counts as settled, with `deleted` telling the two apart; a false return means that
    // the slice ran out, and the caller may wait again.
    auto settled = [&] {
        auto t = find(id);
        if (!t) {
            *deleted = true;
            return true;
        }
        *deleted = false;
        return t->rec.finished() || t->rec.status == TransferStatus::Suspended;
    };
    return mChanged.wait_for(lock, slice, settled);
}

bool TransferEngine::destinationInUse(const std::string& destinationId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& t : mTransfers) {
        // Suspended transfers count as using their destination, restored ones included.
        if (t.second->rec.destinationId == destinationId && !t.second->rec.finished())
            return true;
    }
    return false;
}

bool TransferEngine::manifestInUse(const std::string& manifestId) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& t : mTransfers) {
        if (t.second->rec.manifestId == manifestId && !t.second->rec.finished())
            return true;
    }
    return false;
}

// Returns the checkpoints of the transfers that asked for them, refreshing those that are due.
// `heldBack` is called with mMutex held, so it must not call back into the engine: that mutex is
// not recursive.
JsonNode TransferEngine::saveState(bool now, const std::function<bool(const std::string& owner)>& heldBack)
{
    JsonNode transfers = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    const auto at = Clock::now();
    for (const auto& id : mOrder) {
        Transfer& t = *mTransfers.at(id);
        // A frequency of 0 means that the transfer is not saved at all.
        if (t.checkpointSeconds == 0) {
            continue;
        }
        const bool held = heldBack && heldBack(t.rec.owner);
        // A copy not due yet is written as it last was: with a frequency of 30 s, a save 10 s
        // after the last refresh repeats the old figures. An owner held back keeps the old copy
        // even when `now` is set.
        if (!held && (t.restored || now || (at - t.lastCheckpoint >= std::chrono::seconds(t.checkpointSeconds)))) {
            t.checkpoint = t.rec;
            t.lastCheckpoint = at;
        }
        // Nothing has been captured yet, for instance because the owner is held back or the first
        // interval has not passed.
        if (!t.checkpoint) {
            continue;
        }
        JsonNode node = transferjson::checkpoint(*t.checkpoint);
        json::set(node, "checkpointFrequencySeconds", t.checkpointSeconds);
        json::append(transfers, std::move(node));
    }
    JsonNode state = json::object();
    json::set(state, "transfers", std::move(transfers));
    return state;
}

void TransferEngine::loadState(const JsonNode& state)
{
    // Everything is read and checked before the lock is taken and the list touched, so an
    // exception on a bad entry leaves the engine as it was.
    std::vector<std::shared_ptr<Transfer>> loaded;
    const JsonNode& transfers = StateFile::array(state, "transfers");
    for (size_t i = 0; i < transfers.size(); ++i) {
        const JsonNode& node = transfers.at(i);
        auto t = std::make_shared<Transfer>();
        TransferRecord& r = t->rec;
        std::string status;
        forEachTransferField(r, [&](const char* key, auto& value, TransferFieldUse use) {
            if (use != TransferFieldUse::Both && use != TransferFieldUse::Checkpoint) {
                return;
            }
            using Value = std::decay_t<decltype(value)>;
            // The status is saved as a word, so it is set aside here and turned into a value
            // below.
            if constexpr (std::is_same_v<Value, TransferStatus>) {
                status = StateFile::field<std::string>(node, key);
            } else {
                value = StateFile::field<Value>(node, key);
            }
        });
        t->checkpointSeconds = StateFile::field<uint64_t>(node, "checkpointFrequencySeconds");
        // An empty id could not be looked up, and a zero block size or more acknowledged than
        // total blocks cannot come from a real transfer.
        if (r.transferId.empty() || r.blockSize == 0 || r.blocksAcked > r.totalBlocks) {
            throw std::runtime_error("inconsistent transfer " + r.transferId);
        }
        // Finished transfers stay as they ended; every other one lost its worker
        // and its credentials with the last run.
        if (status == transferStatusWord(TransferStatus::Complete)) {
            r.status = TransferStatus::Complete;
        } else if (status == transferStatusWord(TransferStatus::Error)) {
            r.status = TransferStatus::Error;
        } else {
            r.status = TransferStatus::Suspended;
        }
        t->restored = true;
        // No worker is started for these. The copy kept as checkpoint lets saveState() write the
        // transfer again even while its owner is held back.
        t->suspendRequested = true;
        t->checkpoint = r;
        loaded.push_back(std::move(t));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& t : loaded) {
        // With "41" in the list the next id is at least 42. A text without leading digits reads as
        // 0 and asks for no more than 1.
        const std::string id = t->rec.transferId;
        // Receivers keep partial files by (server id, transfer id): a new transfer
        // must not take the id of one listed from before.
        mNextId = std::max<uint64_t>(mNextId, std::strtoull(id.c_str(), nullptr, 10) + 1);
        // When an id is there already, the loaded transfer replaces it but keeps its place in the
        // order, so the order holds no id twice.
        if (mTransfers.count(id) == 0) {
            mOrder.push_back(id);
        }
        mTransfers[id] = std::move(t);
    }
}

// Stops the transfers and joins all threads. A repeated call returns at once, without waiting for
// a first one that is still under way.
void TransferEngine::pauseAll()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            return;
        }
        // Set together with the cancel flags under the lock: a worker that gets the lock
        // afterwards sees the stop at the head of its loop before it could clear its flag.
        mStopping = true;
        for (auto& t : mTransfers) {
            t.second->cancel = true;
        }
        mChanged.notify_all();
    }
    {
        // Workers pause their connections themselves; one stuck in a write to a
        // peer that stopped reading is cut loose so that the server can end in time.
        std::unique_lock<std::mutex> lock(mMutex);
        // The wait gives up mMutex, which the workers need to count themselves out. After two
        // seconds the channels still open are interrupted under the lock.
        if (!mChanged.wait_for(lock, std::chrono::seconds(2), [this] { return mRunningWorkers == 0; })) {
            for (auto& t : mTransfers) {
                if (t.second->channel != nullptr) {
                    t.second->channel->interrupt();
                }
            }
        }
    }
    // Joined without the lock, since both the workers and the ticker must take it to finish.
    for (auto& w : mWorkers) {
        if (w.first.joinable())
            w.first.join();
    }
    if (mTicker.joinable()) {
        mTicker.join();
    }
}

void TransferEngine::ticker()
{
    std::unique_lock<std::mutex> lock(mMutex);
    auto next = Clock::now() + std::chrono::seconds(1);
    while (!mStopping) {
        // Woken by every change; updates still go out once a second.
        mChanged.wait_until(lock, next);
        if (mStopping) {
            break;
        }
        const auto now = Clock::now();
        // An early wake keeps the same deadline, so frequent changes neither add updates nor put
        // them off.
        if (now < next) {
            continue;
        }
        // Counted from now and not from the missed deadline, so a late pass is not followed by a
        // burst of updates.
        next = now + std::chrono::seconds(1);
        for (auto& entry : mTransfers) {
            Transfer& t = *entry.second;
            if (t.rec.finished() || t.rec.status == TransferStatus::Suspended) {
                // Old samples would spread the rates after a resume over the whole pause.
                t.samples.clear();
                continue;
            }
            t.sampleRates(now);
            if (t.connected && (t.rec.status == TransferStatus::Sending || t.rec.status == TransferStatus::Stalled)) {
                // A quiet receiver is a stall only while blocks are still unacknowledged. The
                // status is worked out afresh each pass, so it returns to sending once
                // acknowledgements move again.
                const bool stuck = now - t.ackMoved > kStalledAfter && t.rec.blocksAcked < t.rec.totalBlocks;
                t.rec.status = stuck ? TransferStatus::Stalled : TransferStatus::Sending;
            }
            appendUpdateLocked(t, false);
        }
    }
}

// Carries one transfer from its first connection to its end. Each round waits until the transfer
// may run, streams without the lock, then decides from the outcome whether to finish, wait for a
// resume or connect again.
void TransferEngine::worker(std::shared_ptr<Transfer> tp)
{
    Transfer& t = *tp;
    Reconnects reconnects;
    bool first = true;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mChanged.wait(lock,
                          [&] { return mStopping || t.abortRequested || t.rec.finished() || !t.suspendRequested; });
            if (mStopping || t.abortRequested || t.rec.finished()) {
                break;
            }
            // Cleared under the lock, after the stop and abort checks. Left set from a suspend, it
            // would cut short the rate waits of the next stream.
            t.cancel = false;
            // The first attempt keeps the status the record was made with; later ones show why the
            // transfer is waiting.
            if (!first) {
                setStatusLocked(t, waitingStatus(t, reconnects));
            }
        }
        std::string message;
        // Runs without mMutex, so the public calls can change the transfer meanwhile; their effect
        // is picked up through the flags.
        const Run run = stream(t, &message);
        std::unique_lock<std::mutex> lock(mMutex);
        if (t.connected) {
            reconnects.lost = false; // the minute without a connection starts again
        }
        t.connected = false;
        if (run == Run::Completed) {
            finishLocked(t, TransferStatus::Complete, {});
            break;
        }
        if (run == Run::Failed) {
            finishLocked(t, TransferStatus::Error, message);
            break;
        }
        if (run == Run::Stopped) {
            break;
        }
        first = false;
        // A pause says nothing against the receiver, so the time it was lost is forgotten, and the
        // head of the loop waits for the resume.
        if (run == Run::Paused) {
            reconnects = Reconnects {};
            continue;
        }
        // Busy followed by unanswered attempts keeps the transfer waiting for a slot without a
        // time limit. A single lost connection ends that, and the time limit starts from that
        // moment.
        const auto now = Clock::now();
        // A receiver that answered busy and now takes connections without a word
        // is there still, too loaded even for that answer.
        reconnects.waitingForSlot =
            run == Run::Busy || (run == Run::Unanswered && reconnects.waitingForSlot);
        if (reconnects.waitingForSlot) {
            // The receiver is there and says when it has a slot: the transfer
            // waits its turn for as long as that takes.
            reconnects.lost = false;
        } else if (!reconnects.lost) {
            // Set at the first failure in a row alone, so later attempts measure from there
            // instead of starting the limit again.
            reconnects.lost = true;
            reconnects.lostSince = now;
        }
        // Lost: retry every few seconds, give up after a minute.
        if (reconnects.lost && now - reconnects.lostSince > mTiming.lostAfter) {
            // Only a connection the receiver took can have been lost.
            finishLocked(t, TransferStatus::Error,
                         t.rec.startTime != 0 ? "Lost connection to destination" : "Cannot reach destination");
            break;
        }
        // A suspend that arrived during the stream has set its own status, which must stay.
        if (!t.suspendRequested) {
            setStatusLocked(t, waitingStatus(t, reconnects));
        }
        // A suspend does not shorten this wait; the head of the loop deals with it afterwards.
        // Stopping and ending do, so that shutdown is not held up between attempts.
        mChanged.wait_for(lock, mTiming.reconnectEvery,
                          [&] { return mStopping || t.abortRequested || t.rec.finished(); });
    }
    // Leaving the loop has released the lock, which this call takes itself. It must come before
    // the wipe below, since it logs in with the same credentials.
    dropPartsAtReceiver(t);
    mScheduler.remove(t.rec.transferId);
    std::lock_guard<std::mutex> lock(mMutex);
    secureWipe(t.password);
    secureWipe(t.userName);
    // Counted down last, after all use of the transfer, because pauseAll() takes zero to mean that
    // no worker needs its connection cut.
    --mRunningWorkers;
    mChanged.notify_all();
}

// A transfer that has not started waits "pending" for its first slot; one that
// cannot reach its receiver is "resuming", then "not responding".
TransferStatus TransferEngine::waitingStatus(const Transfer& t, const Reconnects& reconnects) const
{
    // Being lost for long outranks the rest. Otherwise a start time of 0 tells a transfer still
    // waiting for its first slot from one that was already under way.
    if (reconnects.lost && Clock::now() - reconnects.lostSince > mTiming.notRespondingAfter) {
        return TransferStatus::NotResponding;
    }
    return reconnects.waitingForSlot && t.rec.startTime == 0 ? TransferStatus::Pending : TransferStatus::Resuming;
}

// A transfer in error never goes on, so its part files have no use: the receiver
// would otherwise keep them for a day.
bool TransferEngine::mayHoldPartsLocked(const Transfer& t)
{
    // Part files can exist only if a hello got through and the transfer writes targets, and they
    // matter until the receiver is known to have dropped them.
    return t.rec.status == TransferStatus::Error && t.partsAtReceiver && !t.receiverDropped &&
        (t.rec.flags & WriteTargets) != 0;
}

bool TransferEngine::mustDropPartsLocked(const Transfer& t) const
{
    // A stopping server does not begin or go on with the clean-up, which could take as long as the
    // reconnect limit.
    return !mStopping && mayHoldPartsLocked(t);
}

TransferEngine::Run TransferEngine::stream(Transfer& transfer, std::string* message)
{
    // A failed connect counts as lost and leaves the message empty; worker() words that error
    // itself if the attempts run out.
    std::optional<NetSocket> socket = SendConnection::connectTo(transfer.ip, transfer.port);
    if (!socket) {
        return Run::Lost;
    }
    SendConnection connection(*this, transfer, std::move(*socket));
    const Run run = connection.run();
    *message = connection.failure();
    return run;
}

void TransferEngine::dropPartsAtReceiver(Transfer& t)
{
    const std::string owner = t.rec.owner;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mustDropPartsLocked(t)) {
            return;
        }
        // Each clean-up keeps a worker thread alive while it retries, so the number per owner is
        // bounded. The count is raised under the same lock as the check, so two workers cannot
        // share the last place.
        if (mPartDrops[owner] >= kMaxPartDropsPerOwner) {
            ZV_LOG_WARNING("Transfer %s: too many ended transfers of its owner wait for their destinations; its part "
                           "files stay there until their time is up\n",
                           t.rec.transferId.c_str());
            return;
        }
        ++mPartDrops[owner];
    }
    // Called without the lock, since it connects and waits between attempts.
    askUntilDropped(t);
    std::lock_guard<std::mutex> lock(mMutex);
    // The entry goes with the owner's last clean-up, so the map does not grow with owners long
    // gone.
    if (--mPartDrops[owner] == 0) {
        mPartDrops.erase(owner);
    }
}

void TransferEngine::askUntilDropped(Transfer& t)
{
    // The limit covers all attempts together. It is tested after an attempt, so at least one is
    // made unless the clean-up is no longer needed.
    const auto giveUpAt = Clock::now() + mTiming.lostAfter;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Checked again each round, since the server may have begun to stop during the wait.
            if (!mustDropPartsLocked(t)) {
                return;
            }
        }
        // Stays so when no connection can be made, which makes that a reason to retry and not a
        // refusal.
        Drop drop = Drop::Again;
        if (std::optional<NetSocket> socket = SendConnection::connectTo(t.ip, t.port)) {
            drop = SendConnection(*this, t, std::move(*socket)).dropPartFiles();
        }
        std::unique_lock<std::mutex> lock(mMutex);
        if (drop == Drop::Refused) {
            ZV_LOG_WARNING("Transfer %s: the destination refused its abort; its part files stay there until their "
                           "time is up\n",
                           t.rec.transferId.c_str());
        }
        if (drop != Drop::Again || !mustDropPartsLocked(t)) {
            return;
        }
        if (Clock::now() >= giveUpAt) {
            ZV_LOG_WARNING("Transfer %s: the destination did not take its abort; its part files stay there until "
                           "their time is up\n",
                           t.rec.transferId.c_str());
            return;
        }
        // The transfer has already ended, so stopping the server is the one change worth waking
        // for.
        mChanged.wait_for(lock, mTiming.reconnectEvery, [&] { return mStopping; });
    }
}

} // namespace zv::tavrin::server
