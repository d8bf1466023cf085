#pragma once

#include "datachannel.h"
#include "jsonnode.h"
#include "jsonwriter.h"
#include "netsocket.h"
#include "sourcereader.h"
#include "transferengine.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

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

    // A TCP connection to the destination's data listener, or nothing when it
    // cannot be reached within the connect timeout.
    static std::optional<NetSocket> connectTo(const std::string& ip, uint16_t port);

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

} // namespace zv::tavrin::server
