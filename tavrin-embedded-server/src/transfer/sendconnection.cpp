#include "sendconnection.h"

#include "debug.h"
#include "framecodec.h"
#include "jsonreader.h"
#include "platform.h"
#include "state/receivecredentials.h"
#include "transfer.h"
#include "util/messagelimits.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zv::tavrin::server {

namespace {

constexpr size_t kRateSlice = 16 * 1024;
constexpr auto kNoopAfter = std::chrono::seconds(5);
constexpr int kConnectTimeoutMs = 10000;
// How long a wait for the receiver's answer lasts before commands are looked at again.
constexpr int kReplyWaitMs = 200;
// How long the receiver has to acknowledge an "abort" (it removes part files first).
constexpr auto kAbortAnswerWait = std::chrono::seconds(10);

} // namespace

std::optional<NetSocket> TransferEngine::SendConnection::connectTo(const std::string& ip, uint16_t port)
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

// The members every hello starts with: who sends, who logs in, which transfer.
void TransferEngine::SendConnection::startHello(JsonWriter& writer) const
{
    // The login's secret goes in: the writer leaves no copy of it behind.
    writer.holdSecrets();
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

// The hello: who sends, the credentials of the receiving user and the items of
// the stream (or how many frames of items follow). Read under the lock: a
// failing transfer wipes its password.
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
        std::string reason;
        message.get("message", reason);
        // A receiver that failed the stream has dropped it, as one whose credential
        // ended has. Any other refusal of a hello leaves what earlier connections
        // wrote there: the transfer asks for it to go once it has failed.
        if (type == "error" || reason == ReceiveCredentials::kGoneMessage) {
            noteReceiverDropped();
        }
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
