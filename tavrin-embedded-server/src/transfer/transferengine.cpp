#include "transferengine.h"

#include "datachannel.h"
#include "debug.h"
#include "files/beneathroots.h"
#include "framecodec.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "netsocket.h"
#include "platform.h"
#include "state/statefile.h"
#include "transferjson.h"
#include "util/jsonbuild.h"
#include "util/messagelimits.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>

namespace zv::tavrin::server {

namespace {

constexpr size_t kRateSlice = 16 * 1024;
constexpr auto kNoopAfter = std::chrono::seconds(5);
constexpr auto kStalledAfter = std::chrono::seconds(10);
constexpr auto kRateWindow = std::chrono::seconds(3);
constexpr int kConnectTimeoutMs = 10000;
// How long a wait for the receiver's answer lasts before commands are looked at again.
constexpr int kReplyWaitMs = 200;
// How long the receiver has to acknowledge an "abort" (it removes part files first).
constexpr auto kAbortAnswerWait = std::chrono::seconds(10);

using Clock = std::chrono::steady_clock;

// The deepest folder that holds every target (reported when the client gave none).
std::string commonFolder(const std::vector<ManifestItem>& items)
{
    std::vector<std::string> common;
    bool first = true;
    for (const auto& item : items) {
        std::vector<std::string> parts;
        ManifestStore::splitClean(item.target, &parts);
        if (!parts.empty()) {
            parts.pop_back();
        }
        if (first) {
            common = parts;
            first = false;
        } else {
            size_t n = 0;
            while (n < common.size() && n < parts.size() && common[n] == parts[n])
                ++n;
            common.resize(n);
        }
    }
    const bool absolute = !items.empty() && !items.front().target.empty() && items.front().target[0] == '/';
    return ManifestStore::joinParts(common, absolute);
}

// Reads the concatenated source bytes of a manifest in item order.
class SourceReader final
{
public:
    SourceReader(const std::vector<ManifestItem>& items, const PathConfinement* roots)
        : mItems(items)
        , mRoots(roots)
    {
        uint64_t offset = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].type == ItemType::File) {
                mFiles.push_back(i);
                mStarts.push_back(offset);
                offset += items[i].size;
            }
        }
    }
    ~SourceReader() { close(); }
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Fills `out` with `n` bytes from stream offset `offset`.
    bool read(uint64_t offset, char* out, size_t n, uint64_t* bytesRead, std::string* error)
    {
        return walk(offset, n, bytesRead, error, [&](const ManifestItem& item, uint64_t local, size_t chunk) {
            size_t done = 0;
            while (done < chunk) {
                const ssize_t r = ::pread(mFd.get(), out + done, chunk - done, static_cast<off_t>(local + done));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    *error = "Source file changed: " + item.source;
                    return false;
                }
                done += static_cast<size_t>(r);
            }
            out += chunk;
            return true;
        });
    }

    // True when stream bytes [offset, offset + n) all lie in one file.
    bool withinOneFile(uint64_t offset, size_t n)
    {
        const size_t i = fileAt(offset);
        return i < mFiles.size() && offset + n <= mStarts[i] + mItems[mFiles[i]].size;
    }

    // Hands the files holding stream bytes [offset, offset + n) to `send` piece
    // by piece (file descriptor, offset in the file, length).
    bool segments(uint64_t offset, size_t n, uint64_t* bytesRead, std::string* error,
                  const std::function<bool(int, uint64_t, size_t)>& send)
    {
        return walk(offset, n, bytesRead, error, [&](const ManifestItem& item, uint64_t local, size_t chunk) {
            struct stat st
            { };
            if (::fstat(mFd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != item.size) {
                *error = "Source file changed: " + item.source;
                return false;
            }
            if (!send(mFd.get(), local, chunk)) {
                error->clear(); // the connection, not the source
                return false;
            }
            return true;
        });
    }

private:
    // Splits stream bytes [offset, offset + n) at file borders, opens each file
    // in turn (mFd) and hands `piece` the item, the offset in it and the length.
    template <typename Piece>
    bool walk(uint64_t offset, size_t n, uint64_t* bytesRead, std::string* error, Piece&& piece)
    {
        while (n > 0) {
            const size_t i = fileAt(offset);
            if (i >= mFiles.size()) {
                *error = "Source data ended early";
                return false;
            }
            const ManifestItem& item = mItems[mFiles[i]];
            if (!open(i, error)) {
                return false;
            }
            const uint64_t local = offset - mStarts[i];
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, item.size - local));
            if (!piece(item, local, chunk)) {
                return false;
            }
            *bytesRead += chunk;
            n -= chunk;
            offset += chunk;
        }
        return true;
    }

    size_t fileAt(uint64_t offset)
    {
        if (mCurrent < mFiles.size() && offset >= mStarts[mCurrent] &&
            offset < mStarts[mCurrent] + mItems[mFiles[mCurrent]].size) {
            return mCurrent;
        }
        auto it = std::upper_bound(mStarts.begin(), mStarts.end(), offset);
        size_t i = static_cast<size_t>(it - mStarts.begin());
        i = i == 0 ? 0 : i - 1;
        // Skip empty files that share a start with the next one.
        while (i < mFiles.size() && offset >= mStarts[i] + mItems[mFiles[i]].size)
            ++i;
        return i;
    }

    bool open(size_t i, std::string* error)
    {
        if (mCurrent == i && mFd) {
            return true;
        }
        close();
        const ManifestItem& item = mItems[mFiles[i]];
        // Non-blocking, so that a FIFO or device put in a file's place cannot hold
        // the sending thread in open(); the check below then refuses it.
        BeneathRoots::Opened opened = openSource(item.source, O_RDONLY | O_NONBLOCK);
        if (!opened.ok()) {
            *error = opened.error == BeneathRoots::kOutside ? BeneathRoots::outsideMessage(item.source)
                                                            : "Source file not found: " + item.source;
            return false;
        }
        mFd = std::move(opened.fd);
        struct stat st
        { };
        if (::fstat(mFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != item.size ||
            (!item.described && st.st_mtime != item.mtime)) {
            *error = "Source file changed: " + item.source;
            return false;
        }
        // Read-ahead matters to files read in many pieces, not to small ones read in one.
        if (item.size > kSequentialFrom) {
            ::posix_fadvise(mFd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        mCurrent = i;
        return true;
    }

    void close()
    {
        mFd.close();
        mCurrent = SIZE_MAX;
    }

    // Opened beneath the roots when it is read, never by the name the manifest
    // recorded: a folder on the way swapped for a link since is met as that link.
    // The files of one folder follow each other in a manifest, so the folder's
    // descriptor from that walk serves them all; the last component is opened in
    // it without following a link, as the walk itself would.
    BeneathRoots::Opened openSource(const std::string& source, int flags)
    {
        BeneathRoots::Opened opened;
        opened.error = ENOENT;
        if (mRoots == nullptr) {
            return opened;
        }
        const std::string folder = PathConfinement::parentOf(source);
        if (!mFolder.folder.ok() || folder != mFolderPath) {
            mFolder = BeneathRoots(*mRoots).openParent(source, BeneathRoots::Missing::Fail);
            mFolderPath = folder;
        }
        if (!mFolder.folder.ok()) {
            // The whole walk again, for the reason it gives.
            mFolderPath.clear();
            return BeneathRoots(*mRoots).open(source, flags, BeneathRoots::Final::NoFollow);
        }
        const std::string name = PathConfinement::nameOf(source);
        opened.fd = Descriptor(::openat(mFolder.folder.fd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        opened.error = opened.fd ? 0 : errno;
        opened.path = PathConfinement::joinPath(mFolder.folder.path, name);
        return opened;
    }

    static constexpr uint64_t kSequentialFrom = 1024 * 1024;

    const std::vector<ManifestItem>& mItems;
    const PathConfinement* mRoots; // the transfer's; null: no source can be read
    std::vector<size_t> mFiles;
    std::vector<uint64_t> mStarts;
    size_t mCurrent = SIZE_MAX;
    Descriptor mFd;
    BeneathRoots::Parent mFolder; // the folder of the last source opened
    std::string mFolderPath; // its path as the manifest names it
};

} // namespace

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

struct TransferEngine::Transfer final
{
    TransferRecord rec;
    std::vector<ManifestItem> items;
    std::string helloPath;
    std::string ip;
    uint16_t port = 0;
    std::string publicKey;
    bool authenticate = false;
    std::shared_ptr<RateLimiter> destinationLimiter;
    RateLimiter limiter;
    std::shared_ptr<const PathConfinement> roots;
    std::string userName;
    std::string password;
    uint64_t checkpointSeconds = 0;
    Clock::time_point lastCheckpoint = Clock::now();
    std::optional<TransferRecord> checkpoint;
    bool restored = false; // came from the state folder: no items, no credentials

    bool suspendRequested = false;
    bool abortRequested = false;
    std::string abortMessage;
    std::atomic<bool> cancel {false}; // wakes rate waits on suspend, abort and stop
    DataChannel* channel = nullptr;
    // A hello reached the receiver, which may hold part files for the transfer
    // since; until it has dropped them itself or acknowledged an "abort".
    bool partsAtReceiver = false;
    bool receiverDropped = false;
    uint64_t highestSent = 0;
    uint64_t bytesRead = 0;
    uint64_t wireBase = 0;
    bool connected = false;
    Clock::time_point ackMoved = Clock::now();
    struct Sample final
    {
        Clock::time_point at;
        uint64_t acked, sent, read, wire;
    };
    std::deque<Sample> samples;
};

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
    mTicker = std::thread([this] { ticker(); });
}

TransferEngine::~TransferEngine()
{
    pauseAll();
    SSL_CTX_free(mClientContext);
}

std::shared_ptr<TransferEngine::Transfer> TransferEngine::find(const std::string& id) const
{
    auto it = mTransfers.find(id);
    return it == mTransfers.end() ? nullptr : it->second;
}

TransferEngine::Outcome TransferEngine::create(CreateParams p, std::string* transferId)
{
    auto wipeParams = [&p] { secureWipe(p.password); };
    const std::optional<Destination> dest = mDestinations.get(p.destinationId);
    if (!dest) {
        wipeParams();
        return {false, "Unknown destination: " + p.destinationId, "NotFound"};
    }
    std::optional<Manifest> manifest = mManifests.get(p.manifestId);
    if (!manifest) {
        wipeParams();
        return {false, "Unknown manifest: " + p.manifestId, "NotFound"};
    }
    if (manifest->state == ManifestState::Building) {
        wipeParams();
        return {false, "Manifest is not ready", "Busy"};
    }
    if (manifest->state == ManifestState::Failed) {
        wipeParams();
        return {false, manifest->failure, "InvalidParameter"};
    }
    const bool relative = std::any_of(manifest->items.begin(), manifest->items.end(),
                                      [](const ManifestItem& i) { return i.target.empty() || i.target[0] != '/'; });
    if (relative && (!p.destinationPath || p.destinationPath->empty())) {
        wipeParams();
        return {false, "destinationPath required", "InvalidParameter"};
    }
    if (DestinationStore::priorityLanes().count(p.priorityLane) == 0) {
        wipeParams();
        return {false, "Unknown priority lane: " + p.priorityLane, "InvalidParameter"};
    }

    auto t = std::make_shared<Transfer>();
    TransferRecord& r = t->rec;
    r.owner = p.owner;
    r.tokenSession = p.tokenSession;
    r.blockSize = kBlockSize;
    r.totalBytes = manifest->totalSize;
    r.totalBlocks = (r.totalBytes + kBlockSize - 1) / kBlockSize;
    r.destinationPath = p.destinationPath ? *p.destinationPath : commonFolder(manifest->items);
    r.sendRateMax = p.sendRateMax;
    r.priority = std::clamp(p.priority, 0, 1000);
    r.priorityLane = p.priorityLane;
    r.flags = p.flags & AllTransferFlags;
    r.destinationId = p.destinationId;
    r.manifestId = p.manifestId;
    t->items = std::move(manifest->items);
    t->helloPath = p.destinationPath.value_or("");
    t->ip = dest->ip;
    t->port = dest->port;
    t->publicKey = dest->publicKey;
    t->authenticate = dest->authenticate;
    t->destinationLimiter = dest->limiter;
    t->limiter.setRate(p.sendRateMax);
    t->roots = std::move(p.roots);
    t->userName = p.userName;
    t->password = std::move(p.password);
    t->checkpointSeconds = p.checkpointSeconds;
    wipeParams();

    std::lock_guard<std::mutex> lock(mMutex);
    const auto unfinished = std::count_if(mTransfers.begin(), mTransfers.end(), [&r](const auto& entry) {
        return entry.second->rec.owner == r.owner && !entry.second->rec.finished();
    });
    if (static_cast<std::size_t>(unfinished) >= p.maxUnfinishedOfOwner) {
        return {false,
                "Too many transfers: user " + r.owner + " may have at most " + std::to_string(p.maxUnfinishedOfOwner) +
                    " unfinished transfers at once",
                "Busy"};
    }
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
    r.requestTime = mLog.append(std::move(created));
    mTransfers[r.transferId] = t;
    mOrder.push_back(r.transferId);
    *transferId = r.transferId;
    for (auto it = mWorkers.begin(); it != mWorkers.end();) {
        if (*it->second) {
            it->first.join();
            it = mWorkers.erase(it);
        } else {
            ++it;
        }
    }
    ++mRunningWorkers;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    mWorkers.emplace_back(std::thread([this, t, finished] {
                              worker(t);
                              *finished = true;
                          }),
                          finished);
    return {};
}

std::vector<TransferRecord> TransferEngine::list(const Visible& visible, uint64_t* snapshotTime)
{
    std::vector<TransferRecord> out;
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
    if (!t.rec.finished()) {
        t.rec.status = status;
    }
}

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
    const uint64_t start = r.startTime;
    t.rec.endTime = mLog.append(std::move(e), [start](Event& stamped) {
        // The start is at or before the end even when no connection was made.
        stamped.members.emplace_back("startTime", start != 0 ? start : stamped.timestamp);
        stamped.members.emplace_back("endTime", stamped.timestamp);
    });
    if (t.rec.startTime == 0) {
        t.rec.startTime = t.rec.endTime;
    }
}

void TransferEngine::finishLocked(Transfer& t, TransferStatus status, const std::string& message)
{
    if (t.rec.finished()) {
        return;
    }
    t.rec.status = status;
    t.rec.errorMessage = status == TransferStatus::Error ? message : std::string();
    if (status == TransferStatus::Complete) {
        t.rec.blocksAcked = t.rec.totalBlocks;
    }
    appendUpdateLocked(t, true);
    t.cancel = true;
    // Part files left at the receiver are dropped on a connection of their own
    // (dropPartsAtReceiver), which logs in once more; the worker wipes it after.
    if (!mayHoldPartsLocked(t)) {
        secureWipe(t.password);
    }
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
    if (t->suspendRequested)
        return {};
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
    if (t->rec.status != TransferStatus::Suspended)
        return {false, "Transfer is not suspended", "Conflict"};
    if (t->restored) {
        return {false, "The server was restarted since this transfer ran; start the transfer again", "Conflict"};
    }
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

JsonNode TransferEngine::saveState(bool now, const std::function<bool(const std::string& owner)>& heldBack)
{
    JsonNode transfers = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    const auto at = Clock::now();
    for (const auto& id : mOrder) {
        Transfer& t = *mTransfers.at(id);
        if (t.checkpointSeconds == 0) {
            continue;
        }
        const bool held = heldBack && heldBack(t.rec.owner);
        if (!held && (t.restored || now || (at - t.lastCheckpoint >= std::chrono::seconds(t.checkpointSeconds)))) {
            t.checkpoint = t.rec;
            t.lastCheckpoint = at;
        }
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
            if constexpr (std::is_same_v<Value, TransferStatus>) {
                status = StateFile::field<std::string>(node, key);
            } else {
                value = StateFile::field<Value>(node, key);
            }
        });
        t->checkpointSeconds = StateFile::field<uint64_t>(node, "checkpointFrequencySeconds");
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
        t->suspendRequested = true;
        t->checkpoint = r;
        loaded.push_back(std::move(t));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& t : loaded) {
        const std::string id = t->rec.transferId;
        // Receivers keep partial files by (server id, transfer id): a new transfer
        // must not take the id of one listed from before.
        mNextId = std::max<uint64_t>(mNextId, std::strtoull(id.c_str(), nullptr, 10) + 1);
        if (mTransfers.count(id) == 0) {
            mOrder.push_back(id);
        }
        mTransfers[id] = std::move(t);
    }
}

void TransferEngine::pauseAll()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            return;
        }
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
        if (!mChanged.wait_for(lock, std::chrono::seconds(2), [this] { return mRunningWorkers == 0; })) {
            for (auto& t : mTransfers) {
                if (t.second->channel != nullptr) {
                    t.second->channel->interrupt();
                }
            }
        }
    }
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
        if (now < next) {
            continue;
        }
        next = now + std::chrono::seconds(1);
        for (auto& entry : mTransfers) {
            Transfer& t = *entry.second;
            if (t.rec.finished() || t.rec.status == TransferStatus::Suspended) {
                t.samples.clear();
                continue;
            }
            const uint64_t wire = t.wireBase + (t.channel != nullptr ? t.channel->wireBytesSent() : 0);
            t.samples.push_back({now, t.rec.blocksAcked * t.rec.blockSize, t.rec.bytesSent, t.bytesRead, wire});
            while (t.samples.size() > 2 && now - t.samples[1].at >= kRateWindow) {
                t.samples.pop_front();
            }
            const auto& a = t.samples.front();
            const auto& b = t.samples.back();
            const double secs = std::chrono::duration<double>(b.at - a.at).count();
            if (secs > 0) {
                t.rec.throughputRate =
                    static_cast<double>(std::min(b.acked, t.rec.totalBytes) - std::min(a.acked, t.rec.totalBytes)) /
                    secs;
                t.rec.sendRate = static_cast<double>(b.sent - a.sent) / secs;
                t.rec.fileReadRate = static_cast<double>(b.read - a.read) / secs;
                t.rec.netSendRate = static_cast<double>(b.wire - a.wire) / secs;
            }
            if (t.connected && (t.rec.status == TransferStatus::Sending || t.rec.status == TransferStatus::Stalled)) {
                const bool stuck = now - t.ackMoved > kStalledAfter && t.rec.blocksAcked < t.rec.totalBlocks;
                t.rec.status = stuck ? TransferStatus::Stalled : TransferStatus::Sending;
            }
            appendUpdateLocked(t, false);
        }
    }
}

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
            t.cancel = false;
            if (!first) {
                setStatusLocked(t, waitingStatus(t, reconnects));
            }
        }
        std::string message;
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
        if (run == Run::Paused) {
            reconnects = Reconnects {};
            continue;
        }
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
        if (!t.suspendRequested) {
            setStatusLocked(t, waitingStatus(t, reconnects));
        }
        mChanged.wait_for(lock, mTiming.reconnectEvery,
                          [&] { return mStopping || t.abortRequested || t.rec.finished(); });
    }
    dropPartsAtReceiver(t);
    mScheduler.remove(t.rec.transferId);
    std::lock_guard<std::mutex> lock(mMutex);
    secureWipe(t.password);
    secureWipe(t.userName);
    --mRunningWorkers;
    mChanged.notify_all();
}

// A transfer that has not started waits "pending" for its first slot; one that
// cannot reach its receiver is "resuming", then "not responding".
TransferStatus TransferEngine::waitingStatus(const Transfer& t, const Reconnects& reconnects) const
{
    if (reconnects.lost && Clock::now() - reconnects.lostSince > mTiming.notRespondingAfter) {
        return TransferStatus::NotResponding;
    }
    return reconnects.waitingForSlot && t.rec.startTime == 0 ? TransferStatus::Pending : TransferStatus::Resuming;
}

// A transfer in error never goes on, so its part files have no use: the receiver
// would otherwise keep them for a day.
bool TransferEngine::mayHoldPartsLocked(const Transfer& t)
{
    return t.rec.status == TransferStatus::Error && t.partsAtReceiver && !t.receiverDropped &&
        (t.rec.flags & WriteTargets) != 0;
}

bool TransferEngine::mustDropPartsLocked(const Transfer& t) const
{
    return !mStopping && mayHoldPartsLocked(t);
}

// One data connection of a transfer to its destination, in steps: secureChannel
// (TLS, then checkDestination: the pinned key or a verified chain), sendHello,
// waitForAccept, sendBlocks (each block: payForBlock, waitForTurn, sendBlock,
// countSent) and finishStream. Between steps followCommands acts on suspend,
// fail, delete and stop, and pollReceiver reads the receiver's messages
// (handleControl) and keeps the connection alive. A step that ends the
// connection returns false with the outcome set (stopWith, failWith).
class TransferEngine::SendConnection final
{
public:
    SendConnection(TransferEngine& engine, Transfer& transfer, NetSocket socket);
    ~SendConnection();
    SendConnection(const SendConnection&) = delete;
    SendConnection& operator=(const SendConnection&) = delete;

    Run run();
    // Instead of run(): a hello that only asks the receiver to drop what it holds
    // of the transfer.
    Drop dropPartFiles();
    // Why the transfer failed (Run::Failed).
    const std::string& failure() const { return mFailure; }

private:
    bool secureChannel();
    bool checkDestination();
    bool sendHello();
    // With mEngine.mMutex held.
    void startHello(JsonWriter& writer) const;
    std::string helloMessage(bool withItems) const;
    // The items of the stream as frames {"t":"items","items":[...]}, for a hello too
    // large for a frame before login.
    std::vector<std::string> itemFrames() const;
    // Where each of those frames starts in the items.
    std::vector<size_t> itemFrameStarts() const;
    // False when the items cannot fit in a frame before login.
    bool itemsMayFit() const;
    bool sendItemFrames();
    bool waitForAccept();
    bool sendBlocks();
    bool payForBlock(size_t size);
    bool waitForTurn();
    bool sendBlock(uint64_t block, size_t size);
    bool sendBlockFromFiles(uint64_t block, size_t size);
    bool readBlock(uint64_t block, size_t size);
    void countSent(uint64_t block, size_t size);
    bool finishStream();

    // Sends "abort" and waits for the receiver to acknowledge it.
    void sendAbort(const std::string& message);
    // Reads the receiver's messages until it says it dropped the transfer's part
    // files (true), the connection ends, kAbortAnswerWait passes or the server stops.
    bool awaitDropped();
    void noteReceiverDropped();
    bool followCommands();
    bool pollReceiver(int waitMs);
    bool readReceiverMessages(int waitMs);
    bool keepAlive();
    bool handleControl(const std::string& payload);
    void noteAccept(const JsonNode& message);
    void noteAck(const JsonNode& message);

    bool stopWith(Run outcome);
    bool failWith(const std::string& message);

    TransferEngine& mEngine;
    Transfer& mTransfer;
    DataChannel mChannel;
    const bool mEncrypted;
    Run mOutcome = Run::Lost;
    std::string mFailure;
    bool mAccepted = false;
    bool mPartsBefore = false; // partsAtReceiver before this connection's hello
    bool mHeard = false; // the receiver sent something on this connection
    uint64_t mResumeBlock = 0;
    std::vector<size_t> mItemFrameStarts; // the items' frames when they do not fit in the hello
    std::vector<std::string> mItemFrames; // sent when the receiver asks with "continue"

    Clock::time_point mLastSend;
    Clock::time_point mLastReceive;
    SourceReader mSources;
    // Header room, then one block; stays zeroed for transfers that read no sources.
    std::vector<char> mBlockBuffer;
};

namespace {

// A TCP connection to the destination's data listener, or nothing when it cannot
// be reached within the connect timeout.
std::optional<NetSocket> connectTo(const std::string& ip, uint16_t port)
{
    NetAddress address;
    std::string lookupError;
    if (!lookupNetHostByName(ip, port, &address, &lookupError)) {
        return std::nullopt;
    }
    NetSocket socket = NetSocket::createTcp();
    socket.setNonBlocking(true);
    if (!socket.connect(address)) {
        if (errno != EINPROGRESS ||
            waitSocket(socket, WaitResult::Writable, kConnectTimeoutMs) != WaitResult::Writable) {
            return std::nullopt;
        }
        int connectError = 0;
        socklen_t length = sizeof connectError;
        if (::getsockopt(socket.handle(), SOL_SOCKET, SO_ERROR, &connectError, &length) != 0 || connectError != 0) {
            return std::nullopt;
        }
    }
    socket.setNonBlocking(false);
    socket.setNoDelay(true);
    socket.setKeepAlive(10);
    return socket;
}

} // namespace

TransferEngine::Run TransferEngine::stream(Transfer& transfer, std::string* message)
{
    std::optional<NetSocket> socket = connectTo(transfer.ip, transfer.port);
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
        if (mPartDrops[owner] >= kMaxPartDropsPerOwner) {
            ZV_LOG_WARNING("Transfer %s: too many ended transfers of its owner wait for their destinations; its part "
                           "files stay there until their time is up\n",
                           t.rec.transferId.c_str());
            return;
        }
        ++mPartDrops[owner];
    }
    askUntilDropped(t);
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mPartDrops[owner] == 0) {
        mPartDrops.erase(owner);
    }
}

void TransferEngine::askUntilDropped(Transfer& t)
{
    const auto giveUpAt = Clock::now() + mTiming.lostAfter;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mustDropPartsLocked(t)) {
                return;
            }
        }
        Drop drop = Drop::Again;
        if (std::optional<NetSocket> socket = connectTo(t.ip, t.port)) {
            drop = SendConnection(*this, t, std::move(*socket)).dropPartFiles();
        }
        std::unique_lock<std::mutex> lock(mMutex);
        if (drop != Drop::Again || !mustDropPartsLocked(t)) {
            return;
        }
        if (Clock::now() >= giveUpAt) {
            ZV_LOG_WARNING("Transfer %s: the destination did not take its abort; its part files stay there until "
                           "their time is up\n",
                           t.rec.transferId.c_str());
            return;
        }
        mChanged.wait_for(lock, mTiming.reconnectEvery, [&] { return mStopping; });
    }
}

// The channel is known to the transfer while it lives, for the wire rate and so
// that pauseAll() can cut it loose.
TransferEngine::SendConnection::SendConnection(TransferEngine& engine, Transfer& transfer, NetSocket socket)
    : mEngine(engine)
    , mTransfer(transfer)
    , mChannel(std::move(socket))
    , mEncrypted(transfer.ip != "127.0.0.1")
    , mSources(transfer.items, transfer.roots.get())
{
    std::lock_guard<std::mutex> lock(mEngine.mMutex);
    mTransfer.channel = &mChannel;
}

TransferEngine::SendConnection::~SendConnection()
{
    std::lock_guard<std::mutex> lock(mEngine.mMutex);
    mTransfer.wireBase += mChannel.wireBytesSent();
    mTransfer.channel = nullptr;
}

TransferEngine::Run TransferEngine::SendConnection::run()
{
    if (secureChannel() && sendHello() && waitForAccept() && sendBlocks()) {
        finishStream();
    }
    if (mOutcome == Run::Busy) {
        // Turned away before the receiver made anything for this connection.
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        mTransfer.partsAtReceiver = mPartsBefore;
    }
    if (mOutcome == Run::Lost && !mHeard) {
        mOutcome = Run::Unanswered;
    }
    return mOutcome;
}

TransferEngine::Drop TransferEngine::SendConnection::dropPartFiles()
{
    if (!secureChannel()) {
        return mOutcome == Run::Failed ? Drop::Refused : Drop::Again;
    }
    std::string hello;
    {
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        JsonWriter writer;
        startHello(writer);
        writer.Key("abort");
        writer.Bool(true);
        writer << JsonWriter::EndObject;
        hello = writer.text();
    }
    const bool sent = mChannel.sendControl(hello);
    secureWipe(hello);
    if (!sent) {
        return Drop::Again;
    }
    mLastReceive = Clock::now();
    if (awaitDropped()) {
        return Drop::Dropped;
    }
    // Refused by the receiver (its login, say): asking again changes nothing.
    return mOutcome == Run::Failed ? Drop::Refused : Drop::Again;
}

bool TransferEngine::SendConnection::awaitDropped()
{
    const auto giveUpAt = Clock::now() + kAbortAnswerWait;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mEngine.mMutex);
            if (mTransfer.receiverDropped || mEngine.mStopping) {
                return mTransfer.receiverDropped;
            }
        }
        if (Clock::now() >= giveUpAt || !readReceiverMessages(kReplyWaitMs)) {
            std::lock_guard<std::mutex> lock(mEngine.mMutex);
            return mTransfer.receiverDropped;
        }
    }
}

void TransferEngine::SendConnection::noteReceiverDropped()
{
    std::lock_guard<std::mutex> lock(mEngine.mMutex);
    mTransfer.receiverDropped = true;
}

void TransferEngine::SendConnection::sendAbort(const std::string& message)
{
    if (mChannel.sendControl(DataChannel::controlMessage("abort", message))) {
        awaitDropped();
    }
}

bool TransferEngine::SendConnection::stopWith(Run outcome)
{
    mOutcome = outcome;
    return false;
}

bool TransferEngine::SendConnection::failWith(const std::string& message)
{
    mFailure = message;
    return stopWith(Run::Failed);
}

// Data leaves this machine only encrypted; on 127.0.0.1 it stays plain.
bool TransferEngine::SendConnection::secureChannel()
{
    if (mEncrypted) {
        std::string error;
        if (!mChannel.startTlsClient(mEngine.mClientContext, mTransfer.ip, &error)) {
            ZV_LOG_WARNING("Transfer %s: %s\n", mTransfer.rec.transferId.c_str(), error.c_str());
            return stopWith(Run::Lost);
        }
        if (!checkDestination()) {
            return false;
        }
    }
    mEngine.mDestinations.setEncrypted(mTransfer.rec.destinationId, mEncrypted);
    return true;
}

// The destination proves itself by the receiver key it was added with, or else by
// a certificate chain the system trusts, when the destination asks for that.
bool TransferEngine::SendConnection::checkDestination()
{
    if (!mTransfer.publicKey.empty()) {
        if (mChannel.peerPublicKey() != mTransfer.publicKey) {
            return failWith("Destination public key does not match");
        }
    } else if (!mChannel.peerVerified()) {
        if (mTransfer.authenticate) {
            return failWith("Cannot authenticate destination: no receiver key");
        }
        ZV_LOG_WARNING("Transfer %s: destination %s is not authenticated\n", mTransfer.rec.transferId.c_str(),
                       mTransfer.ip.c_str());
    }
    return true;
}

bool TransferEngine::SendConnection::sendHello()
{
    // A receiver takes small frames only until the sender has logged in: the
    // items of a large transfer follow once it has.
    std::string hello = itemsMayFit() ? helloMessage(true) : std::string();
    if (hello.empty() || hello.size() > MessageLimits::AnonymousFrame) {
        secureWipe(hello);
        mItemFrameStarts = itemFrameStarts();
        hello = helloMessage(false);
    }
    {
        // Once the hello is out the receiver may make part files, before its answer.
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        mPartsBefore = mTransfer.partsAtReceiver;
        mTransfer.partsAtReceiver = true;
    }
    const bool sent = mChannel.sendControl(hello);
    secureWipe(hello);
    if (!sent) {
        return stopWith(Run::Lost);
    }
    mLastSend = mLastReceive = Clock::now();
    // Written while the receiver checks the login.
    mItemFrames = itemFrames();
    return true;
}

namespace {

void writeItem(JsonWriter& writer, const ManifestItem& item)
{
    writer << JsonWriter::StartObject;
    writer.Key("path");
    writer.String(item.target);
    writer.Key("type");
    writer.String(item.type == ItemType::Folder ? "folder" : "file");
    writer.Key("size");
    writer.Uint64(item.size);
    writer.Key("mode");
    writer.Uint64(item.mode);
    writer.Key("mtime");
    writer.Int64(item.mtime);
    writer << JsonWriter::EndObject;
}

} // namespace

// The hello: who sends, the credentials of the receiving user and the items of
// the stream (or how many frames of items follow). Read under the lock: a
// failing transfer wipes its password.
// The members every hello starts with: who sends, who logs in, which transfer.
void TransferEngine::SendConnection::startHello(JsonWriter& writer) const
{
    writer << JsonWriter::StartObject;
    writer.Key("t");
    writer.String("hello");
    writer.Key("v");
    writer.Uint64(1);
    writer.Key("serverId");
    writer.String(mEngine.mServerId);
    writer.Key("userName");
    writer.String(mTransfer.userName);
    writer.Key("password");
    writer.String(mTransfer.password);
    writer.Key("transferId");
    writer.String(mTransfer.rec.transferId);
}

std::string TransferEngine::SendConnection::helloMessage(bool withItems) const
{
    std::lock_guard<std::mutex> lock(mEngine.mMutex);
    const TransferRecord& record = mTransfer.rec;
    JsonWriter writer;
    startHello(writer);
    writer.Key("flags");
    writer.Int(record.flags);
    writer.Key("blockSize");
    writer.Uint64(record.blockSize);
    writer.Key("totalBytes");
    writer.Uint64(record.totalBytes);
    writer.Key("destinationPath");
    writer.String(mTransfer.helloPath);
    if (withItems) {
        writer.Key("items");
        writer << JsonWriter::StartArray;
        for (const auto& item : mTransfer.items) {
            writeItem(writer, item);
        }
        writer << JsonWriter::EndArray;
    } else {
        writer.Key("itemFrames");
        writer.Uint64(mItemFrameStarts.size());
    }
    writer << JsonWriter::EndObject;
    return writer.text();
}

namespace {

// Frames of items of about a megabyte: well within what a logged-in peer may send.
constexpr size_t kFrameItemsBytes = 1024 * 1024;
// What an item takes in a frame at the least besides its target:
// {"path":"","type":"file","size":0,"mode":0,"mtime":0}.
constexpr size_t kLeastItemBytes = 52;

} // namespace

bool TransferEngine::SendConnection::itemsMayFit() const
{
    size_t least = 0;
    for (const auto& item : mTransfer.items) {
        least += item.target.size() + kLeastItemBytes;
        if (least > MessageLimits::AnonymousFrame) {
            return false;
        }
    }
    return true;
}

std::vector<size_t> TransferEngine::SendConnection::itemFrameStarts() const
{
    std::vector<size_t> starts;
    // An item takes its target and well under a hundred bytes besides.
    size_t bytes = kFrameItemsBytes;
    for (size_t next = 0; next < mTransfer.items.size(); ++next) {
        if (bytes >= kFrameItemsBytes) {
            starts.push_back(next);
            bytes = 0;
        }
        bytes += mTransfer.items[next].target.size() + 100;
    }
    return starts;
}

std::vector<std::string> TransferEngine::SendConnection::itemFrames() const
{
    std::vector<std::string> frames;
    for (size_t frame = 0; frame < mItemFrameStarts.size(); ++frame) {
        const size_t end = frame + 1 < mItemFrameStarts.size() ? mItemFrameStarts[frame + 1] : mTransfer.items.size();
        JsonWriter writer;
        writer << JsonWriter::StartObject;
        writer.Key("t");
        writer.String("items");
        writer.Key("items");
        writer << JsonWriter::StartArray;
        for (size_t next = mItemFrameStarts[frame]; next < end; ++next) {
            writeItem(writer, mTransfer.items[next]);
        }
        writer << JsonWriter::EndArray;
        writer << JsonWriter::EndObject;
        frames.push_back(writer.text());
    }
    return frames;
}

bool TransferEngine::SendConnection::sendItemFrames()
{
    for (const std::string& frame : mItemFrames) {
        if (!mChannel.sendControl(frame)) {
            return stopWith(Run::Lost);
        }
    }
    mItemFrames.clear();
    mLastSend = Clock::now();
    return true;
}

// The receiver answers the hello with "accept" and the block to go on from.
bool TransferEngine::SendConnection::waitForAccept()
{
    while (!mAccepted) {
        if (!followCommands() || !pollReceiver(kReplyWaitMs)) {
            return false;
        }
    }
    return true;
}

bool TransferEngine::SendConnection::sendBlocks()
{
    const TransferRecord& record = mTransfer.rec;
    mBlockBuffer.assign(DataChannel::kBlockHeaderSize + record.blockSize, '\0');
    for (uint64_t block = mResumeBlock; block < record.totalBlocks; ++block) {
        const size_t size =
            static_cast<size_t>(std::min<uint64_t>(record.blockSize, record.totalBytes - block * record.blockSize));
        if (!payForBlock(size) || !followCommands() || !waitForTurn() || !sendBlock(block, size)) {
            return false;
        }
        countSent(block, size);
        if (!pollReceiver(0)) {
            return false;
        }
    }
    return true;
}

// Under a cap the block is paid for in slices, answering the receiver between
// them; without one it goes at once.
bool TransferEngine::SendConnection::payForBlock(size_t size)
{
    RateLimiter& destination = *mTransfer.destinationLimiter;
    const bool capped = mEngine.mOutgoing.limited() || destination.limited() || mTransfer.limiter.limited();
    for (size_t passed = 0; capped && passed < size; passed += kRateSlice) {
        const uint64_t slice = std::min<uint64_t>(kRateSlice, size - passed);
        if (!followCommands()) {
            return false;
        }
        if (!mEngine.mOutgoing.acquire(slice, mTransfer.cancel) || !destination.acquire(slice, mTransfer.cancel) ||
            !mTransfer.limiter.acquire(slice, mTransfer.cancel)) {
            continue; // cancelled: followCommands() decides on the next slice
        }
        if (!pollReceiver(0)) {
            return false;
        }
    }
    return true;
}

// Lanes and priorities decide who sends when several transfers run.
bool TransferEngine::SendConnection::waitForTurn()
{
    double lane = 5;
    int priority = 100;
    {
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        const auto& lanes = DestinationStore::priorityLanes();
        const auto found = lanes.find(mTransfer.rec.priorityLane);
        lane = found != lanes.end() ? found->second : lane;
        priority = mTransfer.rec.priority;
    }
    while (!mEngine.mScheduler.waitTurn(mTransfer.rec.transferId, lane, priority, mTransfer.cancel)) {
        if (!followCommands()) {
            return false;
        }
    }
    return true;
}

// Plain connections send a block of one file straight from the page cache.
// Encrypted ones read the sources into the block buffer first, and so does a
// block across files (small files): one send of the whole block, where a
// sendfile for each file would cost a call and a small segment of its own.
// A connection test sends zeros.
bool TransferEngine::SendConnection::sendBlock(uint64_t block, size_t size)
{
    const bool readSources = (mTransfer.rec.flags & ReadSources) != 0;
    if (readSources && !mEncrypted && mSources.withinOneFile(block * mTransfer.rec.blockSize, size)) {
        return sendBlockFromFiles(block, size);
    }
    if (readSources && !readBlock(block, size)) {
        return false;
    }
    if (!mChannel.sendBlock(block, mBlockBuffer.data(), size)) {
        return stopWith(Run::Lost);
    }
    return true;
}

bool TransferEngine::SendConnection::sendBlockFromFiles(uint64_t block, size_t size)
{
    uint64_t read = 0;
    std::string error;
    const bool sent = mChannel.sendBlockHeader(block, size) &&
        mSources.segments(
            block * mTransfer.rec.blockSize, size, &read, &error,
            [this](int fd, uint64_t offset, size_t length) { return mChannel.sendFromFile(fd, offset, length); });
    {
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        mTransfer.bytesRead += read;
    }
    if (!sent && !error.empty()) {
        // The block's header is already out, so no "abort" can follow: closing
        // the connection ends it, and the transfer fails.
        return failWith(error);
    }
    return sent || stopWith(Run::Lost);
}

bool TransferEngine::SendConnection::readBlock(uint64_t block, size_t size)
{
    uint64_t read = 0;
    std::string error;
    char* data = mBlockBuffer.data() + DataChannel::kBlockHeaderSize;
    const bool ok = mSources.read(block * mTransfer.rec.blockSize, data, size, &read, &error);
    {
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        mTransfer.bytesRead += read;
    }
    if (!ok) {
        sendAbort(error);
        return failWith(error);
    }
    return true;
}

void TransferEngine::SendConnection::countSent(uint64_t block, size_t size)
{
    mLastSend = Clock::now();
    mEngine.mScheduler.sent(mTransfer.rec.transferId);
    {
        std::lock_guard<std::mutex> lock(mEngine.mMutex);
        TransferRecord& record = mTransfer.rec;
        ++record.blocksSent;
        if (block < mTransfer.highestSent) {
            ++record.blocksRetransmitted;
        }
        mTransfer.highestSent = std::max(mTransfer.highestSent, block + 1);
        record.bytesSent += size;
    }
    mEngine.mDestinations.addSent(mTransfer.rec.destinationId, size);
    mEngine.mDestinations.noteSend(mTransfer.rec.destinationId, mEngine.mLog.now());
}

// Every block is out: "end", then the receiver's "complete" once its files are in place.
bool TransferEngine::SendConnection::finishStream()
{
    if (!mChannel.sendControl(DataChannel::controlMessage("end"))) {
        return stopWith(Run::Lost);
    }
    mLastSend = Clock::now();
    for (;;) {
        if (!followCommands() || !pollReceiver(kReplyWaitMs)) {
            return false;
        }
    }
}

// Acts on what was asked of the transfer meanwhile: fail or delete end the
// connection with "abort", suspend and stop with "pause".
bool TransferEngine::SendConnection::followCommands()
{
    std::unique_lock<std::mutex> lock(mEngine.mMutex);
    if (mTransfer.abortRequested || mTransfer.rec.finished()) {
        const std::string message = mTransfer.abortMessage;
        lock.unlock();
        sendAbort(message);
        return stopWith(Run::Stopped);
    }
    if (mTransfer.suspendRequested || mEngine.mStopping) {
        mChannel.sendControl(DataChannel::controlMessage("pause"));
        return stopWith(mEngine.mStopping ? Run::Stopped : Run::Paused);
    }
    if (mTransfer.cancel) {
        // Suspended and resumed before this connection noticed: go on with it.
        mTransfer.cancel = false;
        if (mTransfer.connected) {
            mEngine.setStatusLocked(mTransfer, TransferStatus::Sending);
        }
    }
    return true;
}

bool TransferEngine::SendConnection::pollReceiver(int waitMs)
{
    return readReceiverMessages(waitMs) && keepAlive();
}

// Reads what the receiver sent; waits up to `waitMs` for the first message.
bool TransferEngine::SendConnection::readReceiverMessages(int waitMs)
{
    DataChannel::Frame frame;
    for (int wait = waitMs;; wait = 0) {
        const DataChannel::ReadStatus status = mChannel.receive(wait, 0, &frame);
        const auto now = Clock::now();
        if (status == DataChannel::ReadStatus::TimedOut) {
            return now - mLastReceive > mEngine.mTiming.silence ? stopWith(Run::Lost) : true;
        }
        if (status != DataChannel::ReadStatus::Ok || frame.isBlock) {
            return stopWith(Run::Lost);
        }
        mLastReceive = now;
        mHeard = true;
        {
            std::lock_guard<std::mutex> lock(mEngine.mMutex);
            mTransfer.rec.bytesRecv += frame.payload.size() + FrameCodec::kHeaderSize;
        }
        if (!handleControl(frame.payload)) {
            return false;
        }
    }
}

bool TransferEngine::SendConnection::keepAlive()
{
    if (Clock::now() - mLastSend > kNoopAfter) {
        if (!mChannel.sendControl(DataChannel::controlMessage("noop"))) {
            return stopWith(Run::Lost);
        }
        mLastSend = Clock::now();
    }
    return true;
}

// One control message from the receiver; false when it ends the connection.
bool TransferEngine::SendConnection::handleControl(const std::string& payload)
{
    JsonReader reader;
    std::string type;
    if (!reader.parse(payload) || reader.root() == nullptr || !reader.root()->get("t", type)) {
        return stopWith(Run::Lost);
    }
    const JsonNode& message = *reader.root();
    if (type == "ack") {
        noteAck(message);
    } else if (type == "accept") {
        noteAccept(message);
    } else if (type == "reject" || type == "error") {
        // Either way the receiver holds nothing more for the transfer.
        noteReceiverDropped();
        std::string reason;
        message.get("message", reason);
        return failWith(reason.empty() ? "Destination refused the transfer" : reason);
    } else if (type == "busy") {
        // Heard from: the destination is there, only without a slot for now.
        mEngine.mDestinations.noteReceive(mTransfer.rec.destinationId, mEngine.mLog.now(), {});
        return stopWith(Run::Busy);
    } else if (type == "aborted") {
        noteReceiverDropped();
        return stopWith(Run::Stopped);
    } else if (type == "complete") {
        return stopWith(Run::Completed);
    } else if (type == "continue") {
        return sendItemFrames();
    }
    return true; // noop and anything unknown
}

void TransferEngine::SendConnection::noteAccept(const JsonNode& message)
{
    const uint64_t now = mEngine.mLog.now();
    std::string serverId;
    message.get("serverId", serverId);
    message.get("resumeBlock", mResumeBlock);
    mAccepted = true;
    std::lock_guard<std::mutex> lock(mEngine.mMutex);
    TransferRecord& record = mTransfer.rec;
    if (record.startTime == 0) {
        record.startTime = now;
    }
    record.blocksAcked = std::min(mResumeBlock, record.totalBlocks);
    mTransfer.ackMoved = Clock::now();
    mTransfer.connected = true;
    if (!mTransfer.suspendRequested) {
        mEngine.setStatusLocked(mTransfer, TransferStatus::Sending);
    }
    mEngine.mDestinations.noteReceive(record.destinationId, now, serverId);
}

void TransferEngine::SendConnection::noteAck(const JsonNode& message)
{
    const uint64_t now = mEngine.mLog.now();
    uint64_t blocks = 0;
    message.get("blocks", blocks);
    std::lock_guard<std::mutex> lock(mEngine.mMutex);
    TransferRecord& record = mTransfer.rec;
    if (blocks > record.blocksAcked) {
        record.blocksAcked = std::min(blocks, record.totalBlocks);
        mTransfer.ackMoved = Clock::now();
    }
    mEngine.mDestinations.noteReceive(record.destinationId, now, {});
}

} // namespace zv::tavrin::server
