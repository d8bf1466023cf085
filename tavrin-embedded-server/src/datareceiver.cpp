#include "datareceiver.h"

#include "datachannel.h"
#include "debug.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "manifeststore.h"
#include "pathconfinement.h"
#include "receiverkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv::tavrin::server {

namespace {

constexpr int kIdleNoopMs = 5000;
constexpr int kSilenceMs = 30000;
constexpr int kAckEveryMs = 500;
constexpr uint32_t kMaxBlockSize = 16u * 1024u * 1024u;
constexpr auto kKeepPartials = std::chrono::hours(24);

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// Opens a folder, creating missing ones. Existing components were confined by
// the target check; created ones are entered without following links.
int openFolderCreating(const std::string& path, bool create) {
    int fd = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create || path == "/") {
        return fd;
    }
    const int parent = openFolderCreating(parentOf(path), create);
    if (parent < 0) {
        return -1;
    }
    const std::string name = nameOf(path);
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        ::close(parent);
        return -1;
    }
    fd = ::openat(parent, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    const int saved = errno;
    ::close(parent);
    errno = saved;
    return fd;
}

std::string errnoText() {
    return std::strerror(errno);
}

} // namespace

struct DataReceiver::Item final {
    std::string target; // full path on this server ("" when discarding)
    bool folder = false;
    uint64_t size = 0;
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint64_t start = 0; // offset of the file's first byte in the stream
};

struct DataReceiver::Partial final {
    std::string key;
    int flags = 0;
    uint64_t blockSize = 0;
    uint64_t totalBytes = 0;
    std::vector<Item> items;
    std::vector<size_t> files;          // indexes of file items
    uint64_t blocksHeld = 0;
    std::set<std::string> temps;        // part files this transfer made
    DataChannel* owner = nullptr;       // connection serving it now
    std::chrono::steady_clock::time_point touched = std::chrono::steady_clock::now();
};

// Writes the stream of one transfer into its part files.
class DataReceiver::Sink final {
public:
    explicit Sink(Partial& p) : mP(p) {}
    ~Sink() { closeAll(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool writing() const { return (mP.flags & 2) != 0; }

    bool prepareFolders(std::string* error) {
        if (!writing()) {
            return true;
        }
        std::set<std::string> made;
        for (const auto& item : mP.items) {
            const std::string folder = item.folder ? item.target : parentOf(item.target);
            if (!made.insert(folder).second) {
                continue;
            }
            const int fd = openFolderCreating(folder, true);
            if (fd < 0) {
                *error = "Cannot create folder " + folder + ": " + errnoText();
                return false;
            }
            ::close(fd);
        }
        return true;
    }

    // Positions the stream at `offset` (a resume point; the files before it are done).
    void seek(uint64_t offset) {
        closeFile();
        mIndex = mP.files.size();
        mOffset = 0;
        for (size_t i = 0; i < mP.files.size(); ++i) {
            const Item& f = mP.items[mP.files[i]];
            if (offset < f.start + f.size || (f.size == 0 && f.start >= offset)) {
                mIndex = i;
                mOffset = offset - std::min(offset, f.start);
                break;
            }
        }
    }

    // Takes the next `n` bytes of the stream straight from the connection.
    bool writeFrom(DataChannel& channel, size_t n, std::string* error) {
        while (n > 0) {
            if (!ready(error)) {
                return false;
            }
            if (mIndex >= mP.files.size()) {
                *error = "More data than announced";
                return false;
            }
            const Item& f = mP.items[mP.files[mIndex]];
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, f.size - mOffset));
            const bool moved = writing() ? channel.moveTo(mFd, chunk) : channel.skip(chunk);
            if (!moved) {
                *error = writing() ? "Cannot write " + f.target + ": " + errnoText() : "Connection lost";
                return false;
            }
            n -= chunk;
            mOffset += chunk;
            if (mOffset == f.size && !completeFile(error)) {
                return false;
            }
        }
        return true;
    }

    // Every byte has arrived: the part files replace their targets.
    bool finish(std::string* error) {
        if (!ready(error)) {
            return false;
        }
        if (mIndex != mP.files.size()) {
            *error = "Transfer ended before all data arrived";
            return false;
        }
        closeAll();
        if (!writing()) {
            return true;
        }
        for (size_t index : mP.files) {
            const std::string& target = mP.items[index].target;
            const int dir = folder(parentOf(target), error);
            if (dir < 0) {
                return false;
            }
            const std::string name = nameOf(target);
            const std::string part = name + kPartSuffix;
            if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
                *error = (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
                             ? "A folder is in the way of " + target
                             : "Cannot replace " + target + ": " + errnoText();
                return false;
            }
            mP.temps.erase(target);
        }
        return true;
    }

    void closeAll() {
        closeFile();
        if (mDirFd >= 0) {
            ::close(mDirFd);
            mDirFd = -1;
        }
    }

private:
    // Opens the current file, passing (and creating) empty files on the way.
    bool ready(std::string* error) {
        while (mIndex < mP.files.size()) {
            const Item& f = mP.items[mP.files[mIndex]];
            if (mFd < 0 && !openFile(f, error)) {
                return false;
            }
            if (f.size != 0 && mOffset < f.size) {
                return true;
            }
            if (!completeFile(error)) {
                return false;
            }
        }
        return true;
    }

    bool openFile(const Item& f, std::string* error) {
        if (!writing()) {
            mFd = 0; // nothing to open: data is counted and dropped
            return true;
        }
        const int dir = folder(parentOf(f.target), error);
        if (dir < 0) {
            return false;
        }
        const std::string part = nameOf(f.target) + kPartSuffix;
        const bool ours = mP.temps.count(f.target) != 0;
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
        if (!ours) {
            flags |= O_EXCL;
        } else if (mOffset == 0) {
            flags |= O_TRUNC;
        }
        mFd = ::openat(dir, part.c_str(), flags, 0600);
        if (mFd < 0 && errno == EEXIST && !ours) {
            // Left by an attempt this process no longer knows (a restart): the
            // suffix is ours, so the stale part file goes and a fresh one is made.
            ::unlinkat(dir, part.c_str(), 0);
            mFd = ::openat(dir, part.c_str(), flags, 0600);
        }
        if (mFd < 0) {
            *error = "Cannot create " + f.target + kPartSuffix + ": " + errnoText();
            return false;
        }
        mP.temps.insert(f.target);
        if (mOffset != 0 && (::ftruncate(mFd, static_cast<off_t>(mOffset)) != 0 ||
                             ::lseek(mFd, static_cast<off_t>(mOffset), SEEK_SET) < 0)) {
            *error = "Cannot resume " + f.target + ": " + errnoText();
            return false;
        }
        return true;
    }

    bool completeFile(std::string* error) {
        const Item& f = mP.items[mP.files[mIndex]];
        if (mFd < 0 && !openFile(f, error)) {
            return false;
        }
        if (writing()) {
            if (f.mode != 0) {
                ::fchmod(mFd, f.mode & 0777);
            }
            if (f.mtime > 0) {
                const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(f.mtime), 0}};
                ::futimens(mFd, times);
            }
        }
        closeFile();
        ++mIndex;
        mOffset = 0;
        return true;
    }

    int folder(const std::string& path, std::string* error) {
        if (mDirFd >= 0 && mDirPath == path) {
            return mDirFd;
        }
        if (mDirFd >= 0) {
            ::close(mDirFd);
        }
        mDirFd = openFolderCreating(path, true);
        mDirPath = path;
        if (mDirFd < 0) {
            *error = "Cannot open folder " + path + ": " + errnoText();
        }
        return mDirFd;
    }

    void closeFile() {
        if (mFd > 0) {
            ::close(mFd);
        }
        mFd = -1;
    }

    Partial& mP;
    size_t mIndex = 0;
    uint64_t mOffset = 0;
    int mFd = -1;
    int mDirFd = -1;
    std::string mDirPath;
};

DataReceiver::DataReceiver(Authenticate authenticate, const ReceiverKey& key, std::string serverId,
                           RateLimiter& incoming)
    : mAuthenticate(std::move(authenticate)), mKey(key), mServerId(std::move(serverId)), mIncoming(incoming) {}

DataReceiver::~DataReceiver() {
    stop();
}

bool DataReceiver::listen(const NetAddress& address, std::string* error) {
    mListener = NetSocket::createTcp();
    const int one = 1;
    ::setsockopt(mListener.handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!mListener.isValid() || !mListener.bind(address) || !mListener.listen(64)) {
        *error = "Cannot listen for data connections on " + address.hostText() + ":" +
                 std::to_string(address.port()) + ": " + std::strerror(errno);
        mListener.close();
        return false;
    }
    mListener.setCloseOnExec(true);
    NetAddress local;
    mListener.localAddress(&local);
    mPort = local.port();
    mAcceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void DataReceiver::stop() {
    if (mStopping.exchange(true)) {
        return;
    }
    if (mListener.isValid()) {
        mListener.shutdownBoth();
    }
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    std::unique_lock<std::mutex> lock(mMutex);
    for (auto& c : mConnections) {
        c.second->interrupt();
    }
    mIdle.wait(lock, [this] { return mServing == 0; });
    mListener.close();
}

void DataReceiver::acceptLoop() {
    while (!mStopping) {
        const WaitResult r = waitSocket(mListener, WaitResult::Readable, 500);
        if (mStopping) {
            break;
        }
        if (r != WaitResult::Readable) {
            continue;
        }
        NetSocket socket = acceptConnection(mListener);
        if (!socket.isValid()) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        ++mServing;
        std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
    }
}

void DataReceiver::serve(NetSocket socket) {
    NetAddress local;
    NetAddress peer;
    socket.localAddress(&local);
    socket.peerAddress(&peer);
    const int socketHandle = socket.handle();
    // A peer that stops in the middle of a frame must not hold the thread for ever.
    socket.setReceiveTimeout(kSilenceMs);
    const bool plain = local.hostText() == "127.0.0.1";
    {
        DataChannel channel(std::move(socket));
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections[socketHandle] = &channel;
        }
        std::string error;
        if (mStopping) {
            // stop() may have missed this connection; do not start on it
        } else if (plain || channel.startTlsServer(mKey.serverContext(), &error)) {
            handle(channel, peer.hostText());
        } else {
            ZV_LOG_WARNING("Data connection from %s: %s\n", peer.hostText().c_str(), error.c_str());
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.erase(socketHandle);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    --mServing;
    mIdle.notify_all();
}

void DataReceiver::dropExpired() {
    // Called with mMutex held.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = mPartials.begin(); it != mPartials.end();) {
        if (it->second->owner == nullptr && now - it->second->touched > kKeepPartials) {
            Partial& p = *it->second;
            for (const auto& target : p.temps) {
                ::unlink((target + kPartSuffix).c_str());
            }
            it = mPartials.erase(it);
        } else {
            ++it;
        }
    }
}

void DataReceiver::handle(DataChannel& channel, const std::string& peer) {
    DataChannel::Frame frame;
    if (channel.receive(kSilenceMs, 0, &frame) != DataChannel::ReadStatus::Ok || frame.isBlock) {
        return;
    }
    JsonReader reader;
    const JsonNode* hello = reader.parse(frame.payload) ? reader.root() : nullptr;
    std::string type;
    if (hello == nullptr || !hello->isMapping() || !hello->get("t", type) || type != "hello") {
        channel.sendControl(DataChannel::controlMessage("reject", "Expected hello"));
        return;
    }
    std::string senderId, userName, password, transferId, destinationPath;
    uint64_t blockSize = 0, totalBytes = 0;
    int flags = 0;
    hello->get("serverId", senderId);
    hello->get("userName", userName);
    hello->get("password", password);
    hello->get("transferId", transferId);
    hello->get("flags", flags);
    hello->get("blockSize", blockSize);
    hello->get("totalBytes", totalBytes);
    hello->get("destinationPath", destinationPath);
    if (mTrace) {
        ZV_LOG_INFO("Data connection from %s: hello for transfer %s of %s, flags %d\n", peer.c_str(),
                    transferId.c_str(), senderId.c_str(), flags);
    }

    const std::optional<UserDatabase::Account> account = mAuthenticate(userName, password);
    if (!password.empty()) {
        OPENSSL_cleanse(&password[0], password.size());
    }
    if (!account) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        channel.sendControl(DataChannel::controlMessage("reject", "Invalid user name or password"));
        return;
    }
    if (blockSize == 0 || blockSize > kMaxBlockSize) {
        channel.sendControl(DataChannel::controlMessage("reject", "Invalid block size"));
        return;
    }

    auto partial = std::make_shared<Partial>();
    partial->key = senderId + "/" + transferId;
    partial->flags = flags;
    partial->blockSize = blockSize;
    partial->totalBytes = totalBytes;
    const bool writing = (flags & 2) != 0;
    std::string refusal;
    const JsonNode* items = hello->find("items");
    if (writing && account->readOnly) {
        refusal = "Permission denied: user " + account->userName + " may not receive files";
    }
    if (writing && !destinationPath.empty() && refusal.empty()) {
        const auto norm = PathConfinement::normalize(destinationPath);
        if (!norm) {
            refusal = "Invalid target path: " + destinationPath;
        } else {
            destinationPath = *norm;
        }
    }
    // Targets of one folder share their check: with the final component not
    // followed, a target is confined exactly when its folder is.
    std::map<std::string, bool> folderInside;
    auto confined = [&](const std::string& full) {
        PathConfinement::Result r;
        if (!account->confinement) {
            return r;
        }
        const std::string folder = parentOf(full);
        auto known = folderInside.find(folder);
        if (known == folderInside.end()) {
            known = folderInside.emplace(folder, account->confinement->check(folder, true).ok).first;
        }
        if (known->second && full != "/") {
            r.ok = true;
            r.path = full;
            return r;
        }
        return account->confinement->check(full, false);
    };
    uint64_t offset = 0;
    for (size_t i = 0; refusal.empty() && items != nullptr && i < items->size(); ++i) {
        const JsonNode& e = items->at(i);
        Item item;
        std::string path;
        std::string itemType;
        e.get("path", path);
        e.get("type", itemType);
        e.get("size", item.size);
        e.get("mode", item.mode);
        e.get("mtime", item.mtime);
        item.folder = itemType == "folder";
        std::vector<std::string> parts;
        const bool absolute = !path.empty() && path[0] == '/';
        if (path.empty() || !ManifestStore::splitClean(path, &parts) || (!absolute && parts.empty())) {
            refusal = "Invalid target path: " + path;
            break;
        }
        if (writing) {
            if (!absolute && destinationPath.empty()) {
                refusal = "Invalid target path: " + path + " (no destination folder)";
                break;
            }
            const std::string full = absolute ? ManifestStore::joinParts(parts, true)
                                              : (destinationPath == "/" ? "" : destinationPath) + "/" +
                                                    ManifestStore::joinParts(parts, false);
            const PathConfinement::Result checked = confined(full);
            if (!checked.ok) {
                refusal = checked.message.empty() ? "Path outside the served roots: " + full : checked.message;
                break;
            }
            if (checked.path == "/" || account->confinement->isRoot(checked.path)) {
                if (!item.folder) {
                    refusal = "Invalid target path: " + full;
                    break;
                }
            }
            item.target = checked.path;
        }
        if (!item.folder) {
            item.start = offset;
            offset += item.size;
            partial->files.push_back(partial->items.size());
        } else {
            item.size = 0;
        }
        partial->items.push_back(std::move(item));
    }
    if (refusal.empty() && offset != totalBytes) {
        refusal = "Item sizes do not add up to the transfer size";
    }
    if (!refusal.empty()) {
        channel.sendControl(DataChannel::controlMessage("reject", refusal));
        return;
    }

    // Take over the state kept from an earlier connection of the same transfer.
    {
        std::unique_lock<std::mutex> lock(mMutex);
        dropExpired();
        auto found = mPartials.find(partial->key);
        if (found != mPartials.end()) {
            std::shared_ptr<Partial> old = found->second;
            if (old->owner != nullptr) {
                old->owner->interrupt();
                mIdle.wait_for(lock, std::chrono::seconds(10), [&] { return old->owner == nullptr; });
                if (old->owner != nullptr) {
                    lock.unlock();
                    channel.sendControl(DataChannel::controlMessage("reject", "Transfer is busy on another connection"));
                    return;
                }
            }
            bool same = old->flags == partial->flags && old->blockSize == partial->blockSize &&
                        old->totalBytes == partial->totalBytes && old->items.size() == partial->items.size();
            for (size_t i = 0; same && i < old->items.size(); ++i) {
                same = old->items[i].target == partial->items[i].target &&
                       old->items[i].size == partial->items[i].size;
            }
            if (same) {
                partial->blocksHeld = old->blocksHeld;
                partial->temps = old->temps;
            } else {
                for (const auto& target : old->temps) {
                    ::unlink((target + kPartSuffix).c_str());
                }
            }
        }
        partial->owner = &channel;
        mPartials[partial->key] = partial;
    }

    auto release = [&](bool keep) {
        std::lock_guard<std::mutex> lock(mMutex);
        partial->owner = nullptr;
        partial->touched = std::chrono::steady_clock::now();
        if (!keep) {
            for (const auto& target : partial->temps) {
                ::unlink((target + kPartSuffix).c_str());
            }
            partial->temps.clear();
            auto it = mPartials.find(partial->key);
            if (it != mPartials.end() && it->second == partial) {
                mPartials.erase(it);
            }
        }
        mIdle.notify_all();
    };

    Sink sink(*partial);
    std::string error;
    sink.seek(partial->blocksHeld * blockSize);
    if (!sink.prepareFolders(&error)) {
        channel.sendControl(DataChannel::controlMessage("reject", error));
        release(false);
        return;
    }
    {
        JsonWriter w;
        w << JsonWriter::StartObject;
        w.Key("t");
        w.String("accept");
        w.Key("serverId");
        w.String(mServerId);
        w.Key("resumeBlock");
        w.Uint64(partial->blocksHeld);
        w << JsonWriter::EndObject;
        if (!channel.sendControl(w.text())) {
            release(true);
            return;
        }
    }

    auto lastSend = std::chrono::steady_clock::now();
    auto lastAck = lastSend;
    auto lastRecv = lastSend;
    uint64_t ackedSent = partial->blocksHeld;
    std::atomic<bool> never{false};
    for (;;) {
        const DataChannel::ReadStatus st =
            channel.receive(kAckEveryMs, static_cast<uint32_t>(blockSize), &frame, true);
        const auto now = std::chrono::steady_clock::now();
        if (st == DataChannel::ReadStatus::TimedOut) {
            if (now - lastRecv > std::chrono::milliseconds(kSilenceMs)) {
                break; // the sender's noops would have come by now
            }
        } else if (st != DataChannel::ReadStatus::Ok) {
            break;
        } else if ((lastRecv = now), frame.isBlock) {
            const size_t size = frame.pendingBytes;
            mBytesReceived += size;
            mIncoming.acquire(size, never);
            if (frame.block < partial->blocksHeld) {
                if (!channel.skip(size)) {
                    break;
                }
                continue; // already held: a retransmission after a resume
            }
            if (frame.block != partial->blocksHeld ||
                (size != blockSize && partial->blocksHeld * blockSize + size != totalBytes)) {
                channel.sendControl(DataChannel::controlMessage("error", "Unexpected block " + std::to_string(frame.block)));
                break;
            }
            if (!sink.writeFrom(channel, size, &error)) {
                // A lost connection keeps what was written; a failed write ends the transfer.
                if (error == "Connection lost") {
                    break;
                }
                channel.sendControl(DataChannel::controlMessage("error", error));
                release(false);
                return;
            }
            ++partial->blocksHeld;
        } else {
            JsonReader r;
            std::string t;
            if (!r.parse(frame.payload) || r.root() == nullptr || !r.root()->get("t", t)) {
                break;
            }
            if (mTrace) {
                ZV_LOG_INFO("Data connection from %s: %s\n", peer.c_str(), t.c_str());
            }
            if (t == "end") {
                const bool done = sink.finish(&error);
                channel.sendControl(done ? DataChannel::controlMessage("complete") : DataChannel::controlMessage("error", error));
                release(false);
                return;
            }
            if (t == "abort") {
                release(false);
                return;
            }
            if (t == "pause") {
                break;
            }
            // "noop" and anything newer: nothing to do
        }
        if (partial->blocksHeld != ackedSent && now - lastAck >= std::chrono::milliseconds(kAckEveryMs)) {
            if (!channel.sendControl(DataChannel::ackMessage(partial->blocksHeld))) {
                break;
            }
            ackedSent = partial->blocksHeld;
            lastAck = lastSend = now;
        } else if (now - lastSend > std::chrono::milliseconds(kIdleNoopMs)) {
            if (!channel.sendControl(DataChannel::controlMessage("noop"))) {
                break;
            }
            lastSend = now;
        }
    }
    sink.closeAll();
    release(true);
}

} // namespace zv::tavrin::server
