#include "receiverconnection.h"

#include "debug.h"
#include "files/beneathroots.h"
#include "files/pathconfinement.h"
#include "jsonwriter.h"
#include "partfile.h"
#include "platform.h"
#include "receiverpartial.h"
#include "receiversink.h"
#include "state/eventlog.h"
#include "state/receivecredentials.h"
#include "targetcheck.h"
#include "util/descriptor.h"
#include "util/messagelimits.h"
#include "util/ratelimiter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zv::tavrin::server {

namespace {

constexpr int kIdleNoopMs = 5000;
constexpr int kAckEveryMs = 500;
constexpr uint32_t kMaxBlockSize = 16u * 1024u * 1024u;

} // namespace

DataReceiver::Connection::Connection(DataReceiver& receiver, DataChannel& channel, std::string peer, LoggedIn loggedIn,
                                     HoldOpen holdOpen)
    : mReceiver(receiver)
    , mChannel(channel)
    , mPeer(std::move(peer))
    , mLoggedIn(std::move(loggedIn))
    , mHoldOpen(std::move(holdOpen))
{
}

DataReceiver::Connection::~Connection()
{
    secureWipe(mHello.password);
    releaseItemBytes();
}

void DataReceiver::Connection::serve()
{
    if (!readHello() || !logIn()) {
        return;
    }
    if (mHello.abortOnly) {
        if (dropStoppedTransfer()) {
            transferEnded();
            mChannel.sendControl(DataChannel::controlMessage("aborted"));
        } else {
            mChannel.sendControl(DataChannel::controlMessage("busy", "Transfer is busy on another connection"));
        }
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
        // The sender tries again later, as when the receiver is at its caps.
        mChannel.sendControl(DataChannel::controlMessage("busy", "Transfer is busy on another connection"));
        return;
    }
    findPartFiles();
    Sink sink(*mPartial, mReceiver.mMutex, mReceiver.mAfterRename);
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
    if (outcome == Outcome::Aborted) {
        // Only now are the part files gone: the sender stops asking.
        mChannel.sendControl(DataChannel::controlMessage("aborted"));
    }
}

// The first message must be a hello; a sender that sends nothing gets no answer.
bool DataReceiver::Connection::readHello()
{
    // The hello comes first and soon: a connection is not kept open for nothing.
    if (mChannel.receive(mReceiver.mTiming.frameDeadlineMs, 0, &mFrame) != DataChannel::ReadStatus::Ok ||
        mFrame.isBlock) {
        return false;
    }
    // The hello carries the login's secret: neither its frame nor its tree keeps it.
    mHelloReader.holdSecrets();
    const bool parsed = MessageLimits::parse(mHelloReader, mFrame.payload) == MessageLimits::Parse::Ok;
    secureWipe(mFrame.payload);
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
    mHelloMessage->get("abort", mHello.abortOnly);
    if (mReceiver.mTrace) {
        ZV_LOG_INFO("Data connection from %s: hello for transfer %s of %s, flags %d\n", mPeer.c_str(),
                    mHello.transferId.c_str(), mHello.senderId.c_str(), mHello.flags);
    }
    return true;
}

// The sender logs in with what the hello carries (a receive credential this
// server issued for the transfer), by the login throttle of the API port: either
// answer comes when the throttle lets it show. The check takes its turn among the
// server's password checks, fair by address, while this connection's thread
// waits; the server's stop or the login deadline ends a wait still queued, and
// the connection with it, unanswered. Only a credential that logged in from this
// address before takes the returning lane: a user's name never logs in here, so
// its hello is a stranger's whatever the API port knows of the address.
bool DataReceiver::Connection::logIn()
{
    // The check's own deadline: until then, queued or running, it keeps the
    // connection from being closed or made room with.
    constexpr std::chrono::seconds SendAnswer {1};
    mHoldOpen(LoginThrottle::Clock::now() + mReceiver.mThrottle.longestHoldBack() + SendAnswer);
    const LoginThrottle::Party party = LoginThrottle::Party::password(mPeer, mHello.userName);
    const bool returning =
        ReceiveCredentials::isCredentialName(mHello.userName) && mReceiver.mThrottle.returning(party);
    const auto lane = returning ? PasswordCheckPool::Lane::Returning : PasswordCheckPool::Lane::Stranger;
    LoginThrottle::Outcome outcome;
    bool gone = false;
    const auto attempt = [this, &party, &outcome, &gone] {
        outcome = mReceiver.mThrottle.attempt(party, [this, &gone] {
            ReceiveCredentials::Admission admission = mReceiver.mAuthenticate(
                ReceiveCredentials::Login {mHello.userName, mHello.password, mHello.senderId, mHello.transferId});
            gone = admission.verdict == ReceiveCredentials::Admission::Verdict::Gone;
            if (admission.admitted()) {
                mAccount = std::move(admission.account);
                mScope = std::move(admission.scope);
            }
            // A credential that ended was given out here: its holder is no guesser.
            return admission.verdict != ReceiveCredentials::Admission::Verdict::Refused;
        });
    };
    bool checked = true;
    if (mReceiver.mPasswordChecks != nullptr)
        checked = mReceiver.mPasswordChecks->runAndWait(mPeer, lane, attempt, mChannel.interrupted());
    else
        attempt();
    secureWipe(mHello.password);
    if (JsonNode* password = mHelloReader.root()->find("password")) {
        password->wipeStrings();
    }
    if (!checked)
        return false;
    // The login deadline must not cut off an answer that waits out its delay;
    // a second more for sending it.
    mHoldOpen(outcome.answerAt + SendAnswer);
    // Ended early by the server's stop: no answer at all.
    if (!LoginThrottle::sleepUntil(outcome.answerAt, mChannel.interrupted()) || mReceiver.mStopping)
        return false;
    if (outcome.verdict != LoginThrottle::Verdict::Passed) {
        reject(outcome.verdict == LoginThrottle::Verdict::Refused ? LoginThrottle::RefusedMessage
                                                                  : "Invalid user name or password");
        return false;
    }
    if (gone) {
        refuseEndedLogin();
        return false;
    }
    mLoggedIn(mAccount->userName);
    // From here on the peer is a user of this server: frames as large as the
    // items of a transfer take.
    mChannel.setControlLimits(FrameLimits {DataChannel::kControlCap, DataChannel::kControlCap});
    return true;
}

void DataReceiver::Connection::refuseEndedLogin()
{
    mReceiver.dropLogins({mHello.userName});
    if (mHello.abortOnly) {
        // What the sender asked for is done.
        mChannel.sendControl(DataChannel::controlMessage("aborted"));
        return;
    }
    reject(ReceiveCredentials::kGoneMessage);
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
    mPartial->key = PartialKey {mHello.senderId, mHello.transferId, mHello.userName};
    mPartial->user = mAccount->userName;
    mPartial->scope = mScope;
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
            if (mHello.writing() && mScope && !mScope->opens(item.target, item.folder)) {
                return "Permission denied: the receive credential does not open " + item.target;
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
    mPartial->tagStream();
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
        if (!holdItemBytes(mFrame.payload.size())) {
            return "Too many items held for user " + mAccount->userName + ", try again later";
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

bool DataReceiver::Connection::holdItemBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mReceiver.mMutex);
    uint64_t& held = mReceiver.mItemBytes[mAccount->userName];
    if (held + bytes > kMaxItemBytesPerUser) {
        if (held == 0) {
            mReceiver.mItemBytes.erase(mAccount->userName);
        }
        return false;
    }
    held += bytes;
    mHeldItemBytes += bytes;
    return true;
}

void DataReceiver::Connection::releaseItemBytes()
{
    if (mHeldItemBytes == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mReceiver.mMutex);
    const auto found = mReceiver.mItemBytes.find(mAccount->userName);
    if (found != mReceiver.mItemBytes.end() && (found->second -= mHeldItemBytes) == 0) {
        mReceiver.mItemBytes.erase(found);
    }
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
    if (earlier.tag != mPartial->tag) {
        removePartFiles(earlier.roots.get(), earlier.temps);
    } else {
        // What the part files hold is counted again from disk (findPartFiles); a
        // stream that writes nothing goes on from the blocks it had taken.
        mPartial->blocksHeld = earlier.blocksHeld;
        mPartial->temps = earlier.temps;
    }
}

// The blocks held of a stream that writes files are what its recorded part files
// hold: the files before the first incomplete one whole, and that one's whole
// blocks. A part file counts only while its name still holds the very file
// recorded for it; one found under the name alone holds nothing.
void DataReceiver::Connection::findPartFiles()
{
    Partial& partial = *mPartial;
    if (!mHello.writing()) {
        return;
    }
    uint64_t held = 0;
    Descriptor dir;
    std::string dirPath;
    for (size_t index : partial.files) {
        const Item& file = partial.items[index];
        const auto part = partial.temps.find(file.target);
        if (part == partial.temps.end() || !partial.roots) {
            break;
        }
        const std::string folder = PathConfinement::parentOf(file.target);
        if (!dir || dirPath != folder) {
            dir = BeneathRoots(*partial.roots).openFolder(folder, BeneathRoots::Missing::Fail).fd;
            dirPath = folder;
        }
        struct stat st
        { };
        if (!dir || ::fstatat(dir.get(), part->second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !part->second.matches(st)) {
            break;
        }
        const uint64_t size = std::min(static_cast<uint64_t>(st.st_size), file.size);
        held = file.start + size;
        if (size < file.size) {
            break;
        }
    }
    partial.blocksHeld =
        held == partial.totalBytes ? (held + partial.blockSize - 1) / partial.blockSize : held / partial.blockSize;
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
    // The wait under the incoming cap ends when the server stops.
    if (!mReceiver.mIncoming.acquire(size, mReceiver.mStopping)) {
        return Outcome::KeepPartFiles;
    }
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
        transferEnded();
        return Outcome::DropPartFiles;
    }
    if (type == "abort") {
        transferEnded();
        return Outcome::Aborted;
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
    mPartial->forgetItems();
    if (keep && !mPartial->loginEnded) {
        mReceiver.keepWithinCap(mPartial->user);
    } else {
        removePartFiles(mPartial->roots.get(), mPartial->temps);
        mPartial->temps.clear();
        const auto it = mReceiver.mPartials.find(mPartial->key);
        if (it != mReceiver.mPartials.end() && it->second == mPartial) {
            mReceiver.mPartials.erase(it);
        }
    }
    mReceiver.mIdle.notify_all();
}

// A transfer its sender cancelled or deleted while no connection carried it: what
// an earlier connection left goes now, not when its keeping time is up. False
// when a connection still holds the transfer and does not let go in time.
bool DataReceiver::Connection::dropStoppedTransfer()
{
    const PartialKey key {mHello.senderId, mHello.transferId, mHello.userName};
    std::unique_lock<std::mutex> lock(mReceiver.mMutex);
    auto found = mReceiver.mPartials.find(key);
    if (found != mReceiver.mPartials.end() && found->second->owner != nullptr) {
        found->second->owner->interrupt();
        mReceiver.mIdle.wait_for(lock, std::chrono::seconds(10), [&] {
            const auto now = mReceiver.mPartials.find(key);
            return now == mReceiver.mPartials.end() || now->second->owner == nullptr;
        });
        found = mReceiver.mPartials.find(key);
        if (found != mReceiver.mPartials.end() && found->second->owner != nullptr) {
            return false;
        }
    }
    if (found != mReceiver.mPartials.end()) {
        removePartFiles(found->second->roots.get(), found->second->temps);
        mReceiver.mPartials.erase(found);
    }
    return true;
}

// The transfer is over either way: its login (a credential) opens nothing any more.
void DataReceiver::Connection::transferEnded()
{
    if (mReceiver.mTransferEnded) {
        mReceiver.mTransferEnded(mHello.userName);
    }
}

void DataReceiver::Connection::reject(const std::string& reason)
{
    mChannel.sendControl(DataChannel::controlMessage("reject", reason));
}

} // namespace zv::tavrin::server
