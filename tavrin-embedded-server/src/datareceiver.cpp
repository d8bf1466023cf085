#include "datareceiver.h"

#include "beneathroots.h"
#include "datachannel.h"
#include "debug.h"
#include "eventlog.h"
#include "jsonbuild.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "manifeststore.h"
#include "messagelimits.h"
#include "pathconfinement.h"
#include "platform.h"
#include "receiverkey.h"
#include "statefile.h"
#include "transferflags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

namespace zv::tavrin::server {

namespace {

constexpr int kIdleNoopMs = 5000;
constexpr int kSilenceMs = 30000;
constexpr int kAckEveryMs = 500;
constexpr uint32_t kMaxBlockSize = 16u * 1024u * 1024u;

using Clock = std::chrono::steady_clock;

std::string errnoText()
{
    return std::strerror(errno);
}

// Why a walk beneath the roots failed.
std::string errorText(int walkError)
{
    return walkError == BeneathRoots::kOutside ? "Path outside the served roots" : std::strerror(walkError);
}

// Deletes the part files of these targets, each through its folder beneath the roots.
void removePartFiles(const PathConfinement* roots, const std::set<std::string>& targets)
{
    for (const auto& target : targets) {
        const BeneathRoots::Parent parent =
            roots ? BeneathRoots(*roots).openParent(target, BeneathRoots::Missing::Fail) : BeneathRoots::Parent {};
        if (parent.folder.ok()) {
            ::unlinkat(parent.folder.fd.get(), (parent.name + DataReceiver::kPartSuffix).c_str(), 0);
        }
    }
}

} // namespace

struct DataReceiver::Item final
{
    std::string target; // full path on this server ("" when discarding)
    bool folder = false;
    uint64_t size = 0;
    uint32_t mode = 0;
    int64_t mtime = 0;
    uint64_t start = 0; // offset of the file's first byte in the stream
};

struct DataReceiver::Partial final
{
    PartialKey key;
    int flags = 0;
    uint64_t blockSize = 0;
    uint64_t totalBytes = 0;
    std::vector<Item> items;
    std::vector<size_t> files; // indexes of file items
    uint64_t blocksHeld = 0;
    std::set<std::string> temps; // part files this transfer made
    std::shared_ptr<const PathConfinement> roots; // the receiving user's: every file is written beneath them
    DataChannel* owner = nullptr; // connection serving it now
    Clock::time_point touched = Clock::now();
    // When its last connection ended, in µs since 1970 (0 while one serves it),
    // for the state folder.
    uint64_t stoppedAt = 0;

    // True when `other` announced the same stream, so that this one's part files
    // hold the start of it.
    bool sameStreamAs(const Partial& other) const
    {
        if (flags != other.flags || blockSize != other.blockSize || totalBytes != other.totalBytes ||
            items.size() != other.items.size()) {
            return false;
        }
        for (size_t index = 0; index < items.size(); ++index) {
            if (items[index].target != other.items[index].target || items[index].size != other.items[index].size) {
                return false;
            }
        }
        return true;
    }
};

// Writes the stream of one transfer into its part files.
class DataReceiver::Sink final
{
public:
    explicit Sink(Partial& partial)
        : mPartial(partial)
    {
    }
    ~Sink() { closeAll(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool writing() const { return (mPartial.flags & WriteTargets) != 0; }

    bool prepareFolders(std::string* error)
    {
        if (!writing()) {
            return true;
        }
        std::set<std::string> made;
        for (const auto& item : mPartial.items) {
            const std::string folder = item.folder ? item.target : PathConfinement::parentOf(item.target);
            if (!made.insert(folder).second) {
                continue;
            }
            const BeneathRoots::Opened made = openFolder(folder);
            if (!made.ok()) {
                *error = "Cannot create folder " + folder + ": " + errorText(made.error);
                return false;
            }
        }
        return true;
    }

    // Positions the stream at `offset` (a resume point; the files before it are done).
    void seek(uint64_t offset)
    {
        closeFile();
        mIndex = mPartial.files.size();
        mOffset = 0;
        for (size_t i = 0; i < mPartial.files.size(); ++i) {
            const Item& file = mPartial.items[mPartial.files[i]];
            if (offset < file.start + file.size || (file.size == 0 && file.start >= offset)) {
                mIndex = i;
                mOffset = offset - std::min(offset, file.start);
                break;
            }
        }
    }

    enum class Write { Done, ConnectionLost, Failed };

    // Takes the next `n` bytes of the stream straight from the connection. Only a
    // failure on this side is Failed (`error` says why); a connection that breaks
    // off is ConnectionLost, and what was written stays for the next connection.
    Write writeFrom(DataChannel& channel, size_t n, std::string* error)
    {
        while (n > 0) {
            if (!ready(error)) {
                return Write::Failed;
            }
            if (mIndex >= mPartial.files.size()) {
                *error = "More data than announced";
                return Write::Failed;
            }
            const Item& file = mPartial.items[mPartial.files[mIndex]];
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, file.size - mOffset));
            const DataChannel::MoveStatus moved =
                writing() ? channel.moveTo(mFd, chunk)
                          : (channel.skip(chunk) ? DataChannel::MoveStatus::Moved : DataChannel::MoveStatus::ReadFailed);
            if (moved == DataChannel::MoveStatus::ReadFailed) {
                return Write::ConnectionLost;
            }
            if (moved == DataChannel::MoveStatus::WriteFailed) {
                *error = "Cannot write " + file.target + ": " + errnoText();
                return Write::Failed;
            }
            n -= chunk;
            mOffset += chunk;
            if (mOffset == file.size && !completeFile(error)) {
                return Write::Failed;
            }
        }
        return Write::Done;
    }

    // Every byte has arrived: the part files replace their targets.
    bool finish(std::string* error)
    {
        if (!ready(error)) {
            return false;
        }
        if (mIndex != mPartial.files.size()) {
            *error = "Transfer ended before all data arrived";
            return false;
        }
        closeAll();
        if (!writing()) {
            return true;
        }
        for (size_t index : mPartial.files) {
            const std::string& target = mPartial.items[index].target;
            const int dir = folder(PathConfinement::parentOf(target), error);
            if (dir < 0) {
                return false;
            }
            const std::string name = PathConfinement::nameOf(target);
            const std::string part = name + kPartSuffix;
            if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) {
                *error = (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
                    ? "A folder is in the way of " + target
                    : "Cannot replace " + target + ": " + errnoText();
                return false;
            }
            mPartial.temps.erase(target);
        }
        return true;
    }

    void closeAll()
    {
        closeFile();
        mDir.close();
    }

private:
    // Opens the current file, passing (and creating) empty files on the way.
    bool ready(std::string* error)
    {
        while (mIndex < mPartial.files.size()) {
            const Item& file = mPartial.items[mPartial.files[mIndex]];
            if (mFd < 0 && !openFile(file, error)) {
                return false;
            }
            if (file.size != 0 && mOffset < file.size) {
                return true;
            }
            if (!completeFile(error)) {
                return false;
            }
        }
        return true;
    }

    bool openFile(const Item& file, std::string* error)
    {
        if (!writing()) {
            mFd = 0; // nothing to open: data is counted and dropped
            return true;
        }
        const int dir = folder(PathConfinement::parentOf(file.target), error);
        if (dir < 0) {
            return false;
        }
        const std::string part = PathConfinement::nameOf(file.target) + kPartSuffix;
        const bool ours = mPartial.temps.count(file.target) != 0;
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
            *error = "Cannot create " + file.target + kPartSuffix + ": " + errnoText();
            return false;
        }
        mPartial.temps.insert(file.target);
        if (mOffset != 0 &&
            (::ftruncate(mFd, static_cast<off_t>(mOffset)) != 0 ||
             ::lseek(mFd, static_cast<off_t>(mOffset), SEEK_SET) < 0)) {
            *error = "Cannot resume " + file.target + ": " + errnoText();
            return false;
        }
        return true;
    }

    bool completeFile(std::string* error)
    {
        const Item& file = mPartial.items[mPartial.files[mIndex]];
        if (mFd < 0 && !openFile(file, error)) {
            return false;
        }
        if (writing()) {
            if (file.mode != 0) {
                ::fchmod(mFd, file.mode & 0777);
            }
            if (file.mtime > 0) {
                const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(file.mtime), 0}};
                ::futimens(mFd, times);
            }
        }
        closeFile();
        ++mIndex;
        mOffset = 0;
        return true;
    }

    int folder(const std::string& path, std::string* error)
    {
        if (mDir && mDirPath == path) {
            return mDir.get();
        }
        BeneathRoots::Opened opened = openFolder(path);
        mDir = std::move(opened.fd);
        mDirPath = path;
        if (!opened.ok()) {
            *error = "Cannot open folder " + path + ": " + errorText(opened.error);
        }
        return mDir ? mDir.get() : -1;
    }

    // A target folder, made when missing, reached beneath the receiving user's
    // roots each time it is opened (the hello's check does not hold any longer).
    BeneathRoots::Opened openFolder(const std::string& path) const
    {
        if (!mPartial.roots) {
            BeneathRoots::Opened none;
            none.error = BeneathRoots::kOutside;
            return none;
        }
        return BeneathRoots(*mPartial.roots).openFolder(path, BeneathRoots::Missing::Create);
    }

    void closeFile()
    {
        if (mFd > 0) {
            ::close(mFd);
        }
        mFd = -1;
    }

    Partial& mPartial;
    size_t mIndex = 0;
    uint64_t mOffset = 0;
    int mFd = -1;
    Descriptor mDir; // the folder of the current file
    std::string mDirPath;
};

// One data connection on the receiver port, from the sender's hello to the end of
// its stream, in steps: readHello, logIn, checkHello, planTransfer (with the
// targets' folder checks), claimPartial, sendAccept, then receiveStream with
// takeBlock, takeControl and acknowledge; releasePartial keeps or drops the part
// files at the end.
class DataReceiver::Connection final
{
public:
    Connection(DataReceiver& receiver, DataChannel& channel, std::string peer)
        : mReceiver(receiver)
        , mChannel(channel)
        , mPeer(std::move(peer))
    {
    }
    ~Connection() { secureWipe(mHello.password); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void serve();

private:
    // The hello's scalar members as the sender wrote them; its items are read
    // from the parsed message by planTransfer, once the sender has logged in.
    struct Hello final
    {
        std::string senderId;
        std::string userName;
        std::string password; // wiped once checked
        std::string transferId;
        std::string destinationPath;
        uint64_t blockSize = 0;
        uint64_t totalBytes = 0;
        int flags = 0;
        uint64_t itemFrames = 0; // frames of items that follow the receiver's "continue"

        bool writing() const { return (flags & WriteTargets) != 0; }
    };

    // What the receive loop goes on with.
    enum class Outcome { Continue, KeepPartFiles, DropPartFiles };

    bool readHello();
    bool logIn();
    std::string checkHello();
    std::string planTransfer();
    // Items that did not fit in the hello; `plan` takes each frame's items.
    std::string readDeferredItems(const std::function<std::string(const JsonNode*)>& plan);
    bool claimPartial();
    void adoptPartFiles(const Partial& earlier);
    bool sendAccept();
    Outcome receiveStream(Sink& sink);
    Outcome takeBlock(Sink& sink);
    Outcome takeControl(Sink& sink);
    bool acknowledge(Clock::time_point now);
    void releasePartial(bool keep);
    void reject(const std::string& reason);

    DataReceiver& mReceiver;
    DataChannel& mChannel;
    const std::string mPeer;
    DataChannel::Frame mFrame;
    JsonReader mHelloReader;
    const JsonNode* mHelloMessage = nullptr;
    Hello mHello;
    std::optional<UserDatabase::Account> mAccount;
    std::shared_ptr<Partial> mPartial;
    Clock::time_point mLastSend;
    Clock::time_point mLastAck;
    Clock::time_point mLastReceive;
    uint64_t mAckedBlocks = 0;
    std::atomic<bool> mNeverCancelled {false}; // incoming rate waits run to the end
};

DataReceiver::DataReceiver(Authenticate authenticate, LoginThrottle& throttle, const ReceiverKey& key,
                           std::string serverId, RateLimiter& incoming, Timing timing)
    : mAuthenticate(std::move(authenticate))
    , mThrottle(throttle)
    , mTiming(timing)
    , mKey(key)
    , mServerId(std::move(serverId))
    , mIncoming(incoming)
{
}

DataReceiver::~DataReceiver()
{
    stop();
}

bool DataReceiver::listen(const NetAddress& address, std::string* error)
{
    mListener = NetSocket::createTcp();
    const int one = 1;
    ::setsockopt(mListener.handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!mListener.isValid() || !mListener.bind(address) || !mListener.listen(64)) {
        *error = "Cannot listen for data connections on " + address.hostText() + ":" + std::to_string(address.port()) +
            ": " + std::strerror(errno);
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

void DataReceiver::stop()
{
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

void DataReceiver::acceptLoop()
{
    while (!mStopping) {
        const WaitResult r = waitSocket(mListener, WaitResult::Readable, 500);
        if (mStopping) {
            break;
        }
        if (r != WaitResult::Readable) {
            continue;
        }
        NetSocket socket = acceptConnection(mListener);
        if (socket.isValid()) {
            admit(std::move(socket));
        }
    }
}

// Each connection has a thread of its own, within the same caps as the API port.
void DataReceiver::admit(NetSocket socket)
{
    NetAddress peer;
    socket.peerAddress(&peer);
    const std::string address = peer.hostText();
    if (!mCaps.admit(address)) {
        ZV_LOG_WARNING("Refusing data connection from %s: too many connections\n", address.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mServing;
    }
    try {
        std::thread([this, s = std::move(socket), address]() mutable { serve(std::move(s), address); }).detach();
    } catch (const std::system_error& error) {
        ZV_LOG_ERROR("Cannot serve data connection from %s: %s\n", address.c_str(), error.what());
        mCaps.release(address);
        std::lock_guard<std::mutex> lock(mMutex);
        --mServing;
        mIdle.notify_all();
    }
}

void DataReceiver::serve(NetSocket socket, const std::string& address)
{
    NetAddress local;
    socket.localAddress(&local);
    const int socketHandle = socket.handle();
    // Between frames the sender's noops come every few seconds.
    socket.setReceiveTimeout(kSilenceMs);
    const bool plain = local.hostText() == "127.0.0.1";
    {
        DataChannel channel(std::move(socket));
        // Until it has logged in a peer is anybody: small frames, each on time.
        channel.setFrameDeadline(mTiming.frameDeadlineMs);
        channel.setControlLimits(MessageLimits::frames(false));
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mConnections[socketHandle] = &channel;
        }
        std::string error;
        try {
            if (mStopping) {
                // stop() may have missed this connection; do not start on it
            } else if (plain || channel.startTlsServer(mKey.serverContext(), &error)) {
                Connection(*this, channel, address).serve();
            } else {
                ZV_LOG_WARNING("Data connection from %s: %s\n", address.c_str(), error.c_str());
            }
        } catch (const std::bad_alloc&) {
            // That connection goes, the server stays.
            ZV_LOG_ERROR("Closing data connection from %s: out of memory\n", address.c_str());
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.erase(socketHandle);
    }
    mCaps.release(address);
    std::lock_guard<std::mutex> lock(mMutex);
    --mServing;
    mIdle.notify_all();
}

void DataReceiver::removeExpiredPartFiles()
{
    std::lock_guard<std::mutex> lock(mMutex);
    dropExpired();
}

JsonNode DataReceiver::savePartFiles() const
{
    JsonNode partials = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, partial] : mPartials) {
        if (partial->temps.empty()) {
            continue;
        }
        JsonNode entry = json::object();
        json::set(entry, "senderId", std::get<0>(key));
        json::set(entry, "transferId", std::get<1>(key));
        json::set(entry, "userName", std::get<2>(key));
        // One that is being received counts as stopped when the server stops.
        json::set(entry, "stoppedAt", partial->stoppedAt);
        JsonNode targets = json::array();
        for (const std::string& target : partial->temps) {
            JsonNode path = json::object();
            json::set(path, "target", target);
            json::append(targets, std::move(path));
        }
        json::set(entry, "targets", std::move(targets));
        json::append(partials, std::move(entry));
    }
    JsonNode state = json::object();
    json::set(state, "partFiles", std::move(partials));
    return state;
}

void DataReceiver::loadPartFiles(const JsonNode& state, const RootsOf& rootsOf)
{
    std::vector<std::shared_ptr<Partial>> loaded;
    const JsonNode& partials = StateFile::array(state, "partFiles");
    const uint64_t now = EventLog::realtimeMicroseconds();
    for (size_t i = 0; i < partials.size(); ++i) {
        const JsonNode& entry = partials.at(i);
        auto partial = std::make_shared<Partial>();
        partial->key = PartialKey {StateFile::field<std::string>(entry, "senderId"),
                                   StateFile::field<std::string>(entry, "transferId"),
                                   StateFile::field<std::string>(entry, "userName")};
        partial->roots = rootsOf(std::get<2>(partial->key));
        partial->stoppedAt = StateFile::field<uint64_t>(entry, "stoppedAt");
        if (partial->stoppedAt == 0 || partial->stoppedAt > now) {
            partial->stoppedAt = now;
        }
        partial->touched = Clock::now() - std::chrono::microseconds(now - partial->stoppedAt);
        const JsonNode& targets = StateFile::array(entry, "targets");
        for (size_t k = 0; k < targets.size(); ++k) {
            partial->temps.insert(StateFile::field<std::string>(targets.at(k), "target"));
        }
        loaded.push_back(std::move(partial));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& partial : loaded) {
        mPartials.emplace(partial->key, std::move(partial));
    }
}

void DataReceiver::dropExpired()
{
    // Called with mMutex held.
    const auto now = Clock::now();
    for (auto it = mPartials.begin(); it != mPartials.end();) {
        if (it->second->owner == nullptr && now - it->second->touched > mTiming.keepPartFiles) {
            removePartFiles(it->second->roots.get(), it->second->temps);
            it = mPartials.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

// Resolves the targets of a hello to paths on this server within the user's
// served roots. Targets of one folder share their folder check: with the final
// component not followed, a target is confined exactly when its folder is.
class TargetCheck final
{
public:
    TargetCheck(const UserDatabase::Account& account, const std::string& destinationPath, bool writing)
        : mAccount(account)
        , mDestinationPath(destinationPath)
        , mWriting(writing)
    {
    }

    // Checks the sender's `path` (absolute, or under the destination folder) and
    // sets `target` to the full path it writes; "" or the refusal.
    std::string resolve(const std::string& path, bool folder, std::string* target)
    {
        std::vector<std::string> parts;
        const bool absolute = !path.empty() && path[0] == '/';
        if (path.empty() || !ManifestStore::splitClean(path, &parts) || (!absolute && parts.empty())) {
            return "Invalid target path: " + path;
        }
        if (!mWriting) {
            return {}; // nothing is written: no target
        }
        if (!absolute && mDestinationPath.empty()) {
            return "Invalid target path: " + path + " (no destination folder)";
        }
        const std::string full = absolute
            ? ManifestStore::joinParts(parts, true)
            : (mDestinationPath == "/" ? "" : mDestinationPath) + "/" + ManifestStore::joinParts(parts, false);
        const PathConfinement::Result checked = confined(full);
        if (!checked.ok) {
            return checked.message.empty() ? BeneathRoots::outsideMessage(full) : checked.message;
        }
        if ((checked.path == "/" || mAccount.confinement->isRoot(checked.path)) && !folder) {
            return "Invalid target path: " + full;
        }
        *target = checked.path;
        return {};
    }

private:
    PathConfinement::Result confined(const std::string& full)
    {
        if (!mAccount.confinement) {
            return {};
        }
        if (folderInside(PathConfinement::parentOf(full)) && full != "/") {
            PathConfinement::Result inside;
            inside.ok = true;
            inside.path = full;
            return inside;
        }
        return mAccount.confinement->check(full, false);
    }

    bool folderInside(const std::string& folder)
    {
        auto known = mFolderInside.find(folder);
        if (known == mFolderInside.end()) {
            known = mFolderInside.emplace(folder, mAccount.confinement->check(folder, true).ok).first;
        }
        return known->second;
    }

    const UserDatabase::Account& mAccount;
    const std::string& mDestinationPath;
    const bool mWriting;
    std::map<std::string, bool> mFolderInside;
};

} // namespace

void DataReceiver::Connection::serve()
{
    if (!readHello() || !logIn()) {
        return;
    }
    std::string refusal = checkHello();
    if (refusal.empty()) {
        refusal = planTransfer();
    }
    if (!refusal.empty()) {
        reject(refusal);
        return;
    }
    if (!claimPartial()) {
        reject("Transfer is busy on another connection");
        return;
    }
    Sink sink(*mPartial);
    std::string error;
    sink.seek(mPartial->blocksHeld * mHello.blockSize);
    if (!sink.prepareFolders(&error)) {
        reject(error);
        releasePartial(false);
        return;
    }
    if (!sendAccept()) {
        releasePartial(true);
        return;
    }
    const Outcome outcome = receiveStream(sink);
    sink.closeAll();
    releasePartial(outcome == Outcome::KeepPartFiles);
}

// The first message must be a hello; a sender that sends nothing gets no answer.
bool DataReceiver::Connection::readHello()
{
    // The hello comes first and soon: a connection is not kept open for nothing.
    if (mChannel.receive(mReceiver.mTiming.frameDeadlineMs, 0, &mFrame) != DataChannel::ReadStatus::Ok ||
        mFrame.isBlock) {
        return false;
    }
    const bool parsed = MessageLimits::parse(mHelloReader, mFrame.payload) == MessageLimits::Parse::Ok;
    mHelloMessage = parsed ? mHelloReader.root() : nullptr;
    std::string type;
    if (mHelloMessage == nullptr || !mHelloMessage->isMapping() || !mHelloMessage->get("t", type) || type != "hello") {
        reject("Expected hello");
        return false;
    }
    mHelloMessage->get("serverId", mHello.senderId);
    mHelloMessage->get("userName", mHello.userName);
    mHelloMessage->get("password", mHello.password);
    mHelloMessage->get("transferId", mHello.transferId);
    mHelloMessage->get("flags", mHello.flags);
    mHelloMessage->get("blockSize", mHello.blockSize);
    mHelloMessage->get("totalBytes", mHello.totalBytes);
    mHelloMessage->get("destinationPath", mHello.destinationPath);
    mHelloMessage->get("itemFrames", mHello.itemFrames);
    if (mReceiver.mTrace) {
        ZV_LOG_INFO("Data connection from %s: hello for transfer %s of %s, flags %d\n", mPeer.c_str(),
                    mHello.transferId.c_str(), mHello.senderId.c_str(), mHello.flags);
    }
    return true;
}

// The sender logs in as a user of this server, like an API client and in the
// same turns of the login throttle.
bool DataReceiver::Connection::logIn()
{
    mReceiver.mThrottle.attempt(
        mPeer,
        [this] {
            mAccount = mReceiver.mAuthenticate(mHello.userName, mHello.password);
            return mAccount.has_value();
        },
        mReceiver.mStopping);
    secureWipe(mHello.password);
    if (!mAccount) {
        reject("Invalid user name or password");
        return false;
    }
    // From here on the peer is a user of this server: frames as large as the
    // items of a transfer take.
    mChannel.setControlLimits(FrameLimits {DataChannel::kControlCap, DataChannel::kControlCap});
    return true;
}

// The hello's own members against this server and the user; "" or the refusal.
std::string DataReceiver::Connection::checkHello()
{
    if (mHello.blockSize == 0 || mHello.blockSize > kMaxBlockSize) {
        return "Invalid block size";
    }
    if (mHello.writing() && mAccount->readOnly) {
        return "Permission denied: user " + mAccount->userName + " may not receive files";
    }
    if (mHello.writing() && !mHello.destinationPath.empty()) {
        const auto normalised = PathConfinement::normalize(mHello.destinationPath);
        if (!normalised) {
            return "Invalid target path: " + mHello.destinationPath;
        }
        mHello.destinationPath = *normalised;
    }
    return {};
}

// The transfer's items with their targets and places in the stream; "" or the refusal.
std::string DataReceiver::Connection::planTransfer()
{
    mPartial = std::make_shared<Partial>();
    mPartial->key = PartialKey {mHello.senderId, mHello.transferId, mAccount->userName};
    mPartial->flags = mHello.flags;
    mPartial->blockSize = mHello.blockSize;
    mPartial->totalBytes = mHello.totalBytes;
    mPartial->roots = mAccount->confinement;
    TargetCheck targets(*mAccount, mHello.destinationPath, mHello.writing());
    uint64_t offset = 0;
    const auto plan = [&](const JsonNode* items) -> std::string {
        for (size_t index = 0; items != nullptr && index < items->size(); ++index) {
            const JsonNode& entry = items->at(index);
            Item item;
            std::string path;
            std::string type;
            entry.get("path", path);
            entry.get("type", type);
            entry.get("size", item.size);
            entry.get("mode", item.mode);
            entry.get("mtime", item.mtime);
            item.folder = type == "folder";
            const std::string refusal = targets.resolve(path, item.folder, &item.target);
            if (!refusal.empty()) {
                return refusal;
            }
            if (!item.folder) {
                // Sizes that wrap around would make a small total of huge files.
                if (item.size > UINT64_MAX - offset) {
                    return "Item sizes do not add up to the transfer size";
                }
                item.start = offset;
                offset += item.size;
                mPartial->files.push_back(mPartial->items.size());
            } else {
                item.size = 0;
            }
            mPartial->items.push_back(std::move(item));
        }
        return {};
    };
    std::string refusal = plan(mHelloMessage->find("items"));
    if (refusal.empty()) {
        refusal = readDeferredItems(plan);
    }
    if (refusal.empty() && offset != mHello.totalBytes) {
        refusal = "Item sizes do not add up to the transfer size";
    }
    return refusal;
}

// The items of a hello too large for a frame before login, now that the sender
// has logged in: asked for with "continue", within kMaxItemBytes in all.
std::string DataReceiver::Connection::readDeferredItems(const std::function<std::string(const JsonNode*)>& plan)
{
    if (mHello.itemFrames == 0) {
        return {};
    }
    if (!mChannel.sendControl(DataChannel::controlMessage("continue"))) {
        return "Connection lost";
    }
    uint64_t bytes = 0;
    for (uint64_t frame = 0; frame < mHello.itemFrames; ++frame) {
        if (mChannel.receive(kSilenceMs, 0, &mFrame) != DataChannel::ReadStatus::Ok || mFrame.isBlock) {
            return "Expected the transfer's items";
        }
        bytes += mFrame.payload.size();
        if (bytes > kMaxItemBytes) {
            return "Too many items";
        }
        JsonReader reader;
        std::string type;
        if (MessageLimits::parse(reader, mFrame.payload) != MessageLimits::Parse::Ok ||
            !reader.root()->isMapping() || !reader.root()->get("t", type) || type != "items") {
            return "Expected the transfer's items";
        }
        const std::string refusal = plan(reader.root()->find("items"));
        if (!refusal.empty()) {
            return refusal;
        }
    }
    return {};
}

// Takes over what an earlier connection of the same transfer left; false when
// that connection is still busy with it and does not let go in time.
bool DataReceiver::Connection::claimPartial()
{
    std::unique_lock<std::mutex> lock(mReceiver.mMutex);
    mReceiver.dropExpired();
    const auto found = mReceiver.mPartials.find(mPartial->key);
    if (found != mReceiver.mPartials.end()) {
        const std::shared_ptr<Partial> earlier = found->second;
        if (earlier->owner != nullptr) {
            earlier->owner->interrupt();
            mReceiver.mIdle.wait_for(lock, std::chrono::seconds(10), [&] { return earlier->owner == nullptr; });
            if (earlier->owner != nullptr) {
                return false;
            }
        }
        adoptPartFiles(*earlier);
    }
    mPartial->owner = &mChannel;
    mReceiver.mPartials[mPartial->key] = mPartial;
    return true;
}

// An earlier connection's part files carry on when it announced the same stream;
// otherwise they are stale and go.
void DataReceiver::Connection::adoptPartFiles(const Partial& earlier)
{
    if (earlier.sameStreamAs(*mPartial)) {
        mPartial->blocksHeld = earlier.blocksHeld;
        mPartial->temps = earlier.temps;
    } else {
        removePartFiles(earlier.roots.get(), earlier.temps);
    }
}

bool DataReceiver::Connection::sendAccept()
{
    JsonWriter writer;
    writer << JsonWriter::StartObject;
    writer.Key("t");
    writer.String("accept");
    writer.Key("serverId");
    writer.String(mReceiver.mServerId);
    writer.Key("resumeBlock");
    writer.Uint64(mPartial->blocksHeld);
    writer << JsonWriter::EndObject;
    return mChannel.sendControl(writer.text());
}

// Blocks and control messages until the stream ends, pauses or is lost.
DataReceiver::Connection::Outcome DataReceiver::Connection::receiveStream(Sink& sink)
{
    mLastSend = mLastAck = mLastReceive = Clock::now();
    mAckedBlocks = mPartial->blocksHeld;
    for (;;) {
        const DataChannel::ReadStatus status =
            mChannel.receive(kAckEveryMs, static_cast<uint32_t>(mHello.blockSize), &mFrame, true);
        const auto now = Clock::now();
        Outcome outcome = Outcome::Continue;
        if (status == DataChannel::ReadStatus::TimedOut) {
            if (now - mLastReceive > std::chrono::milliseconds(kSilenceMs)) {
                return Outcome::KeepPartFiles; // the sender's noops would have come by now
            }
        } else if (status != DataChannel::ReadStatus::Ok) {
            return Outcome::KeepPartFiles;
        } else {
            mLastReceive = now;
            outcome = mFrame.isBlock ? takeBlock(sink) : takeControl(sink);
        }
        if (outcome != Outcome::Continue) {
            return outcome;
        }
        if (!acknowledge(now)) {
            return Outcome::KeepPartFiles;
        }
    }
}

// Writes the block whose header mFrame holds (its bytes are still in the connection).
DataReceiver::Connection::Outcome DataReceiver::Connection::takeBlock(Sink& sink)
{
    const size_t size = mFrame.pendingBytes;
    mReceiver.mBytesReceived += size;
    mReceiver.mIncoming.acquire(size, mNeverCancelled);
    // The block's bytes arrive within one deadline, however many files they fill.
    const DataChannel::Deadline deadline(mChannel);
    Partial& partial = *mPartial;
    if (mFrame.block < partial.blocksHeld) {
        // Already held: a retransmission after a resume.
        return mChannel.skip(size) ? Outcome::Continue : Outcome::KeepPartFiles;
    }
    if (mFrame.block != partial.blocksHeld ||
        (size != mHello.blockSize && partial.blocksHeld * mHello.blockSize + size != mHello.totalBytes)) {
        mChannel.sendControl(DataChannel::controlMessage("error", "Unexpected block " + std::to_string(mFrame.block)));
        return Outcome::KeepPartFiles;
    }
    std::string error;
    switch (sink.writeFrom(mChannel, size, &error)) {
    case Sink::Write::Done: break;
    case Sink::Write::ConnectionLost:
        // What was written stays: the next connection goes on from the blocks held.
        return Outcome::KeepPartFiles;
    case Sink::Write::Failed:
        mChannel.sendControl(DataChannel::controlMessage("error", error));
        return Outcome::DropPartFiles;
    }
    ++partial.blocksHeld;
    return Outcome::Continue;
}

// "end" completes the files, "abort" drops them, "pause" keeps them for a resume.
DataReceiver::Connection::Outcome DataReceiver::Connection::takeControl(Sink& sink)
{
    JsonReader reader;
    std::string type;
    if (MessageLimits::parse(reader, mFrame.payload) != MessageLimits::Parse::Ok || !reader.root()->get("t", type)) {
        return Outcome::KeepPartFiles;
    }
    if (mReceiver.mTrace) {
        ZV_LOG_INFO("Data connection from %s: %s\n", mPeer.c_str(), type.c_str());
    }
    if (type == "end") {
        std::string error;
        const bool done = sink.finish(&error);
        mChannel.sendControl(done ? DataChannel::controlMessage("complete")
                                  : DataChannel::controlMessage("error", error));
        return Outcome::DropPartFiles;
    }
    if (type == "abort") {
        return Outcome::DropPartFiles;
    }
    if (type == "pause") {
        return Outcome::KeepPartFiles;
    }
    return Outcome::Continue; // "noop" and anything newer: nothing to do
}

// Acknowledges the blocks held every half second, else keeps an idle connection alive.
bool DataReceiver::Connection::acknowledge(Clock::time_point now)
{
    if (mPartial->blocksHeld != mAckedBlocks && now - mLastAck >= std::chrono::milliseconds(kAckEveryMs)) {
        if (!mChannel.sendControl(DataChannel::ackMessage(mPartial->blocksHeld))) {
            return false;
        }
        mAckedBlocks = mPartial->blocksHeld;
        mLastAck = mLastSend = now;
    } else if (now - mLastSend > std::chrono::milliseconds(kIdleNoopMs)) {
        if (!mChannel.sendControl(DataChannel::controlMessage("noop"))) {
            return false;
        }
        mLastSend = now;
    }
    return true;
}

// Lets go of the transfer's state: kept for a later connection to go on with, or
// dropped with its part files.
void DataReceiver::Connection::releasePartial(bool keep)
{
    std::lock_guard<std::mutex> lock(mReceiver.mMutex);
    mPartial->owner = nullptr;
    mPartial->touched = Clock::now();
    mPartial->stoppedAt = EventLog::realtimeMicroseconds();
    if (!keep) {
        removePartFiles(mPartial->roots.get(), mPartial->temps);
        mPartial->temps.clear();
        const auto it = mReceiver.mPartials.find(mPartial->key);
        if (it != mReceiver.mPartials.end() && it->second == mPartial) {
            mReceiver.mPartials.erase(it);
        }
    }
    mReceiver.mIdle.notify_all();
}

void DataReceiver::Connection::reject(const std::string& reason)
{
    mChannel.sendControl(DataChannel::controlMessage("reject", reason));
}

} // namespace zv::tavrin::server
