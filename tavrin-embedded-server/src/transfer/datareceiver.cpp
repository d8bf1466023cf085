/*
 * Accepts data connections, serves each on a detached thread and keeps the records of part files
 * from which stopped transfers can go on. acceptLoop passes a socket to admit, which takes a slot
 * and starts serve; serve then answers busy or runs a Connection over a DataChannel. mMutex guards
 * what these threads share: the live channels, the count of serving threads and the partials. A
 * partial with an owner is being received and its files are left alone; one without an owner can
 * go by expiry, by the cap or with its login. Records are loaded before unrecorded part files are
 * looked for.
 */
#include "datareceiver.h"

#include "datachannel.h"
#include "debug.h"
#include "files/beneathroots.h"
#include "files/pathconfinement.h"
#include "jsonnode.h"
#include "partfile.h"
#include "platform.h"
#include "receiverconnection.h"
#include "receiverkey.h"
#include "receiverpartial.h"
#include "state/eventlog.h"
#include "state/statefile.h"
#include "state/userstatefiles.h"
#include "util/jsonbuild.h"
#include "util/messagelimits.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zv::tavrin::server {

namespace {

// What the file around the records of a user's transfers takes in their state
// file besides them, at most.
constexpr uint64_t kPartFilesStateBytes = 32;

} // namespace

// Nothing runs until listen(). The throttle, the key and the incoming limiter are kept as
// references, so they have to outlive this object.
DataReceiver::DataReceiver(Authenticate authenticate, LoginThrottle& throttle, const ReceiverKey& key,
                           std::string serverId, RateLimiter& incoming, Timing timing)
    : mAuthenticate(std::move(authenticate))
    , mThrottle(throttle)
    , mTiming(timing)
    , mCaps(ConnectionCaps::MaxConnections, timing.maxConnectionsPerAddress)
    , mAnonymous(std::chrono::milliseconds(timing.loginDeadlineMs), AnonymousConnections::DefaultCap)
    , mKey(key)
    , mServerId(std::move(serverId))
    , mIncoming(incoming)
{
}

DataReceiver::~DataReceiver()
{
    // Needed before the members go: serving threads are detached and use this object, and
    // destroying a joinable accept thread would end the process.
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
        // Closed only after the message is built, since closing could overwrite the errno it
        // reports.
        mListener.close();
        return false;
    }
    mListener.setCloseOnExec(true);
    NetAddress local;
    // Read back from the socket because a requested port 0 is replaced by the one the system
    // picked.
    mListener.localAddress(&local);
    mPort = local.port();
    // Started last: from here on the loop uses the listener, and stop() is needed to end it.
    mAcceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void DataReceiver::stop()
{
    // Set before anything is woken, so that a thread that wakes sees it. A later call, such as the
    // destructor's after an explicit stop, returns here without waiting.
    if (mStopping.exchange(true)) {
        return;
    }
    if (mListener.isValid()) {
        mListener.shutdownBoth();
    }
    if (mAcceptThread.joinable()) {
        // Joined before the connections are interrupted: once the accept thread has ended, admit()
        // can add no further ones.
        mAcceptThread.join();
    }
    std::unique_lock<std::mutex> lock(mMutex);
    for (auto& c : mConnections) {
        c.second->interrupt();
    }
    // Waiting gives mMutex up, which each serving thread needs to take its channel out of the map
    // and count itself off. The detached threads cannot be joined, so this count is what tells
    // that they are done.
    mIdle.wait(lock, [this] { return mServing == 0; });
    mListener.close();
}

void DataReceiver::acceptLoop()
{
    while (!mStopping) {
        // The 500 ms limit makes the loop look at mStopping again even if the shutdown of the
        // listener does not wake it.
        const WaitResult r = waitSocket(mListener, WaitResult::Readable, 500);
        if (mStopping) {
            break;
        }
        if (r != WaitResult::Readable) {
            continue;
        }
        NetAddress peer;
        NetSocket socket = acceptConnection(mListener, &peer);
        if (socket.isValid()) {
            admit(std::move(socket), peer);
        } else if (ConnectionCaps::mustBackOff(errno)) {
            mRefusals.warning(std::string("Cannot accept data connections for now: ") + std::strerror(errno));
            // The connection not accepted keeps the listener readable, so without a pause the loop
            // would spin on the same error.
            std::this_thread::sleep_for(ConnectionCaps::AcceptBackOff);
        }
    }
}

// Each connection has a thread of its own, within the same caps as the API port;
// one beyond them is answered "busy" on a thread of the few kept for that.
void DataReceiver::admit(NetSocket socket, const NetAddress& peer)
{
    const std::string address = peer.hostText();
    bool busy = false;
    if (!mCaps.admit(address)) {
        if (!mBusyAnswers.admit(address)) {
            mRefusals.warning("Refusing data connection from " + address + ": too many connections");
            return;
        }
        busy = true;
    }
    // A connection holds a slot in exactly one of the two caps, and the same one has to get it
    // back, here on failure or at the end of serve().
    ConnectionCaps& caps = busy ? mBusyAnswers : mCaps;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Counted before the thread exists. If the thread counted itself, stop() could find zero
        // and return while one was about to start.
        ++mServing;
    }
    try {
        // The address is copied into the thread because this function returns before the thread is
        // done with it; the lambda is mutable so that the socket can be moved on.
        std::thread([this, s = std::move(socket), address, busy]() mutable { serve(std::move(s), address, busy); })
            .detach();
    } catch (const std::system_error& error) {
        ZV_LOG_ERROR("Cannot serve data connection from %s: %s\n", address.c_str(), error.what());
        // No serve() will run for this connection, so its slot and its count are given back here;
        // otherwise stop() would wait for ever.
        caps.release(address);
        std::lock_guard<std::mutex> lock(mMutex);
        --mServing;
        mIdle.notify_all();
    }
}

// Runs on the connection's own thread and undoes what admit() took, the slot and the count,
// whichever way the connection ends.
void DataReceiver::serve(NetSocket socket, const std::string& address, bool busy)
{
    NetAddress local;
    socket.localAddress(&local);
    // Taken before the socket is moved into the channel, as it is the key of the channel in
    // mConnections.
    const int socketHandle = socket.handle();
    // Between frames the sender's noops come every few seconds.
    socket.setReceiveTimeout(busy ? kBusyAnswerMs : kSilenceMs);
    // Looks at the address the connection arrived on, not at the peer's. On this one the TLS
    // handshake is left out, for the busy answer as well.
    const bool plain = local.hostText() == "127.0.0.1";
    {
        DataChannel channel(std::move(socket));
        // Until it has logged in a peer is anybody: small frames, each on time.
        channel.setFrameDeadline(busy ? std::min(kBusyAnswerMs, mTiming.frameDeadlineMs) : mTiming.frameDeadlineMs);
        channel.setControlLimits(MessageLimits::frames(false));
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Registered before mStopping is looked at below. stop() sets the flag first and then
            // walks the map under the mutex, so either it finds this channel or this thread sees
            // the flag.
            mConnections[socketHandle] = &channel;
        }
        // The callback holds a reference to the channel, so the ticket must be forgotten before
        // the channel is destroyed.
        const AnonymousConnections::Ticket ticket = mAnonymous.watch(address, [&channel] { channel.interrupt(); });
        const auto unwatch = [this, ticket] { mAnonymous.forget(ticket); };
        // Called by the connection at its login: the address is noted for that user and the login
        // deadline no longer applies.
        const auto loggedIn = [this, ticket, address](const std::string& userName) {
            mAnonymous.loggedIn(address, userName);
            mAnonymous.forget(ticket);
        };
        const auto holdOpen = [this, ticket](AnonymousConnections::Clock::time_point until) {
            mAnonymous.extend(ticket, until);
        };
        std::string error;
        try {
            if (mStopping) {
                // stop() may have missed this connection; do not start on it
            } else if (busy) {
                answerBusy(channel, plain, address);
            } else if (plain || channel.startTlsServer(mKey.serverContext(), &error)) {
                Connection(*this, channel, address, loggedIn, holdOpen).serve();
            } else {
                ZV_LOG_WARNING("Data connection from %s: %s\n", address.c_str(), error.c_str());
            }
        } catch (const std::bad_alloc&) {
            // That connection goes, the server stays.
            ZV_LOG_ERROR("Closing data connection from %s: out of memory\n", address.c_str());
        }
        unwatch(); // before the channel goes
        // Declared after the channel, the lock is released before the channel is destroyed, and by
        // then stop() can no longer reach it through the map.
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.erase(socketHandle);
    }
    (busy ? mBusyAnswers : mCaps).release(address);
    // The count goes down last and under the mutex: once it is zero and the mutex is free, stop()
    // may return and this object may be destroyed, so no member may be used after that.
    std::lock_guard<std::mutex> lock(mMutex);
    --mServing;
    mIdle.notify_all();
}

// The answer goes at once with the end of the connection; the sender's hello is
// read after it (and dropped) so that closing does not reset the connection
// under the answer.
void DataReceiver::answerBusy(DataChannel& channel, bool plain, const std::string& address)
{
    std::string error;
    if (!plain && !channel.startTlsServer(mKey.serverContext(), &error)) {
        return;
    }
    channel.sendControl(DataChannel::controlMessage("busy", "Too many data connections from " + address));
    channel.endSending();
    DataChannel::Frame hello;
    channel.receive(kBusyAnswerMs, 0, &hello);
    // A hello can carry a login, so its bytes are wiped even though nobody reads them.
    secureWipe(hello.payload);
}

void DataReceiver::removeExpiredPartFiles()
{
    std::lock_guard<std::mutex> lock(mMutex);
    dropExpired();
}

void DataReceiver::dropLogins(const std::vector<std::string>& logins)
{
    if (logins.empty()) {
        return;
    }
    const std::set<std::string> ended(logins.begin(), logins.end());
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mPartials.begin(); it != mPartials.end();) {
        Partial& partial = *it->second;
        if (ended.count(std::get<2>(it->first)) == 0) {
            ++it;
        } else if (partial.owner != nullptr) {
            // The connection still writes to these files, so the entry stays. The mark tells it
            // that the login is gone, and the interrupt makes it let go soon.
            partial.loginEnded = true;
            partial.owner->interrupt();
            ++it;
        } else {
            removePartFiles(partial.roots.get(), partial.temps);
            it = mPartials.erase(it);
        }
    }
}

// A login with several transfers under way appears once for each of them.
std::vector<std::string> DataReceiver::liveLogins() const
{
    std::vector<std::string> logins;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, partial] : mPartials) {
        if (partial->owner != nullptr) {
            logins.push_back(std::get<2>(key));
        }
    }
    return logins;
}

JsonNode DataReceiver::savePartFiles(const std::string& userName) const
{
    JsonNode partials = json::array();
    std::lock_guard<std::mutex> lock(mMutex);
    // The smaller of the two is subtracted so that the unsigned value cannot wrap: a cap of 1000
    // leaves 968 bytes for records, a cap of 20 leaves 0.
    uint64_t room = mPartFileCap - std::min<uint64_t>(mPartFileCap, kPartFilesStateBytes);
    // Stopped transfers come first, so one being received only gets the room they leave.
    for (const auto& partial : partialsOf(userName)) {
        const uint64_t bytes = partial->recordBytes();
        if (partial->temps.empty() || bytes > room) {
            continue; // stopped ones are kept within the cap: one being received
        }
        room -= bytes;
        const PartialKey& key = partial->key;
        JsonNode entry = json::object();
        json::set(entry, "senderId", std::get<0>(key));
        json::set(entry, "transferId", std::get<1>(key));
        json::set(entry, "userName", partial->user);
        json::set(entry, "login", std::get<2>(key));
        // One that is being received counts as stopped when the server stops.
        json::set(entry, "stoppedAt", partial->stoppedAt);
        json::set(entry, "tag", partial->tag);
        JsonNode targets = json::array();
        for (const auto& [target, part] : partial->temps) {
            JsonNode path = json::object();
            json::set(path, "target", target);
            json::set(path, "partFile", part.name);
            // Written as a group or not at all; loadPartFiles takes the three numbers only when
            // all of them are there.
            if (part.identified()) {
                json::set(path, "device", static_cast<uint64_t>(part.device));
                json::set(path, "inode", static_cast<uint64_t>(part.inode));
                json::set(path, "owner", static_cast<uint64_t>(part.owner));
            }
            json::append(targets, std::move(path));
        }
        json::set(entry, "targets", std::move(targets));
        json::append(partials, std::move(entry));
    }
    JsonNode state = json::object();
    json::set(state, "partFiles", std::move(partials));
    return state;
}

std::map<std::string, uint64_t> DataReceiver::partFileVersions() const
{
    std::map<std::string, uint64_t> versions;
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, partial] : mPartials) {
        // Fingerprints are mixed in map order, starting from 0 for each user, so unchanged records
        // give the same number on each call.
        Partial::mix(versions[partial->user], partial->fingerprint());
    }
    for (const auto& [user, version] : versions) {
        mRecordedUsers.insert(user);
    }
    for (const std::string& user : mRecordedUsers) {
        // emplace leaves the numbers computed above alone; only users without a partial get 0.
        versions.emplace(user, 0); // none left: the user's file goes
    }
    return versions;
}

// Returns shared pointers rather than references into the map, so keepWithinCap can erase entries
// while it walks the result.
std::vector<std::shared_ptr<DataReceiver::Partial>> DataReceiver::partialsOf(const std::string& userName) const
{
    // Called with mMutex held.
    std::vector<std::shared_ptr<Partial>> partials;
    for (const auto& [key, partial] : mPartials) {
        if (partial->user == userName) {
            partials.push_back(partial);
        }
    }
    // Each test orders by one thing: first stopped before being received, then the latest touched.
    // Equal ones keep the order of their keys.
    std::stable_sort(partials.begin(), partials.end(), [](const auto& a, const auto& b) {
        if ((a->owner == nullptr) != (b->owner == nullptr)) {
            return a->owner == nullptr;
        }
        return a->touched > b->touched;
    });
    return partials;
}

// Works in two stages: every record is read and checked into a local list first, and only then are
// they added under the mutex. An exception while reading therefore leaves mPartials as it was.
void DataReceiver::loadPartFiles(const JsonNode& state, const RootsOf& rootsOf)
{
    std::vector<std::shared_ptr<Partial>> loaded;
    const JsonNode& partials = StateFile::array(state, "partFiles");
    const uint64_t now = EventLog::realtimeMicroseconds();
    for (size_t i = 0; i < partials.size(); ++i) {
        const JsonNode& entry = partials.at(i);
        auto partial = std::make_shared<Partial>();
        partial->user = StateFile::field<std::string>(entry, "userName");
        // Records of earlier versions were kept by user: no credential takes them.
        std::string login = partial->user;
        entry.get("login", login);
        partial->key = PartialKey {StateFile::field<std::string>(entry, "senderId"),
                                   StateFile::field<std::string>(entry, "transferId"), login};
        partial->roots = rootsOf(partial->user);
        partial->stoppedAt = StateFile::field<uint64_t>(entry, "stoppedAt");
        // A missing time or one ahead of the clock counts as stopped just now. It also keeps the
        // subtraction below from wrapping.
        if (partial->stoppedAt == 0 || partial->stoppedAt > now) {
            partial->stoppedAt = now;
        }
        // Carries the wall-clock age over to the steady clock that expiry uses. Stopped 3 hours
        // ago becomes 3 hours before now, so of the default 24 hours 21 remain.
        partial->touched = Clock::now() - std::chrono::microseconds(now - partial->stoppedAt);
        // Files of earlier versions have neither tags nor part file names: theirs
        // are "NAME.tavrin-part".
        entry.get("tag", partial->tag);
        const JsonNode& targets = StateFile::array(entry, "targets");
        for (size_t k = 0; k < targets.size(); ++k) {
            const std::string target = StateFile::field<std::string>(targets.at(k), "target");
            std::string name = partial->partName(target);
            targets.at(k).get("partFile", name);
            // The name is later used to open and unlink within a folder, so it may not hold a
            // slash and must end in the suffix. The length test comes first as the subtraction
            // would wrap on a shorter name; the 12-character suffix alone is refused too, so
            // "a.tavrin-part" is the shortest kind that passes.
            if (name.find('/') != std::string::npos || name.size() <= std::strlen(kPartSuffix) ||
                name.compare(name.size() - std::strlen(kPartSuffix), std::string::npos, kPartSuffix) != 0) {
                throw std::runtime_error("not a part file: " + name);
            }
            // Records of earlier versions name no file: theirs are taken only as
            // far as PartFile::matches can still tell.
            PartFile part {name};
            uint64_t device = 0;
            uint64_t inode = 0;
            uint64_t owner = 0;
            // Read into locals first, so that a record with only some of the numbers leaves the
            // part unidentified instead of half filled.
            if (targets.at(k).get("device", device) && targets.at(k).get("inode", inode) &&
                targets.at(k).get("owner", owner)) {
                part.device = static_cast<dev_t>(device);
                part.inode = static_cast<ino_t>(inode);
                part.owner = static_cast<uid_t>(owner);
            }
            partial->temps[target] = std::move(part);
        }
        loaded.push_back(std::move(partial));
    }
    // A server that ended without closing its part files (killed) may have left
    // disk taken ahead of their bytes.
    for (const auto& partial : loaded) {
        // Done before the mutex is taken, so file access does not hold up other threads; no
        // connection can know these partials yet.
        trimPartFiles(partial->roots.get(), partial->temps);
    }
    std::lock_guard<std::mutex> lock(mMutex);
    std::set<std::string> users;
    for (auto& partial : loaded) {
        users.insert(partial->user);
        // A key already present keeps its entry and the loaded one is dropped.
        mPartials.emplace(partial->key, std::move(partial));
    }
    for (const std::string& user : users) {
        // Noted even if the cap then drops all the user's partials, so that partFileVersions still
        // reports the user, with 0.
        mRecordedUsers.insert(user);
        keepWithinCap(user);
    }
}

void DataReceiver::removeUnrecordedPartFiles()
{
    // Under mMutex all along: a connection that takes one of these transfers on
    // records each part file it makes under it, so none of them can be taken here.
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, partial] : mPartials) {
        if (partial->owner != nullptr || partial->tag.empty() || !partial->roots) {
            continue; // the part files of earlier versions are named by their target alone
        }
        // Grouped by folder so that each is listed once, however many targets it holds.
        std::map<std::string, std::set<std::string>> recorded; // folder -> part file names
        for (const auto& [target, part] : partial->temps) {
            recorded[PathConfinement::parentOf(target)].insert(part.name);
        }
        // Names this stream gives its part files: "NAME.TAG.tavrin-part" or "NAME.TAG.OTHER.tavrin-part".
        const std::string infix = "." + partial->tag + ".";
        for (const auto& [folder, names] : recorded) {
            const BeneathRoots::Opened dir =
                BeneathRoots(*partial->roots).openFolder(folder, BeneathRoots::Missing::Fail);
            std::vector<std::string> entries;
            // A folder that is gone or cannot be read is passed over. The names are collected
            // before any file is unlinked, so removal does not disturb the listing.
            if (!dir.ok() || !readFolderNames(dir.fd.get(), entries)) {
                continue;
            }
            for (const std::string& name : entries) {
                if (names.count(name) != 0 || name.find(infix) == std::string::npos ||
                    name.size() < std::strlen(kPartSuffix) ||
                    name.compare(name.size() - std::strlen(kPartSuffix), std::string::npos, kPartSuffix) != 0) {
                    continue;
                }
                // Only a file nobody else can have made, as for the records of earlier versions.
                struct stat st
                { };
                // The name alone is not enough. Built without an identity, the part matches only a
                // regular file of the server's own user with a single link, and a symbolic link is
                // looked at itself, not followed.
                if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && PartFile {name}.matches(st)) {
                    ZV_LOG_INFO("Removing part file %s/%s that no record names\n", folder.c_str(), name.c_str());
                    ::unlinkat(dir.fd.get(), name.c_str(), 0);
                }
            }
        }
    }
}

void DataReceiver::keepWithinCap(const std::string& userName)
{
    // Called with mMutex held.
    uint64_t room = mPartFileCap - std::min<uint64_t>(mPartFileCap, kPartFilesStateBytes);
    size_t kept = 0;
    for (const auto& partial : partialsOf(userName)) {
        // Transfers being received are neither dropped nor counted, and those without part files
        // take no room.
        if (partial->owner != nullptr || partial->temps.empty()) {
            continue;
        }
        const uint64_t bytes = partial->recordBytes();
        // A record that does not fit is dropped without ending the walk, so smaller, older ones
        // can still be kept. With room for 100 bytes and records of 60, 50 and 30, the first and
        // third stay.
        if (kept < kMaxKeptTransfersPerUser && bytes <= room) {
            room -= bytes;
            ++kept;
            continue;
        }
        if (bytes > room) {
            ZV_LOG_WARNING("Dropping the %zu part files of transfer %s: the records of user %s would pass %llu bytes\n",
                           partial->temps.size(), std::get<1>(partial->key).c_str(),
                           UserStateFiles::forLog(userName).c_str(), static_cast<unsigned long long>(mPartFileCap));
        }
        // Files first, while the record still says where they are; after the erase nothing here
        // would find them again.
        removePartFiles(partial->roots.get(), partial->temps);
        mPartials.erase(partial->key);
    }
}

void DataReceiver::dropExpired()
{
    // Called with mMutex held.
    const auto now = Clock::now();
    for (auto it = mPartials.begin(); it != mPartials.end();) {
        // A partial with an owner does not expire, however long ago it was touched. At exactly the
        // keeping time it is still kept.
        if (it->second->owner == nullptr && now - it->second->touched > mTiming.keepPartFiles) {
            removePartFiles(it->second->roots.get(), it->second->temps);
            it = mPartials.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace zv::tavrin::server
