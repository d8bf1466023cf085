#pragma once

#include "admission/loginthrottle.h"
#include "datachannel.h"
#include "datareceiver.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "state/userdatabase.h"
#include "transferflags.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zv::tavrin::server {

// One data connection on the receiver port, from the sender's hello to the end of
// its stream, in steps: readHello, logIn, checkHello, planTransfer (with the
// targets' folder checks), claimPartial, sendAccept, then receiveStream with
// takeBlock, takeControl and acknowledge; releasePartial keeps or drops the part
// files at the end.
class DataReceiver::Connection final
{
public:
    using HoldOpen = std::function<void(LoginThrottle::Clock::time_point)>;
    // `loggedIn` runs once the sender has logged in, with its user; `holdOpen`
    // keeps the connection while its login's check waits or runs and until the
    // held-back answer has been sent.
    using LoggedIn = std::function<void(const std::string& userName)>;
    Connection(DataReceiver& receiver, DataChannel& channel, std::string peer, LoggedIn loggedIn, HoldOpen holdOpen);
    ~Connection();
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
        // The sender only drops what a stopped connection of the transfer left.
        bool abortOnly = false;

        bool writing() const { return (flags & WriteTargets) != 0; }
    };

    // What the receive loop goes on with.
    // Aborted drops the part files like DropPartFiles, then acknowledges that.
    enum class Outcome { Continue, KeepPartFiles, DropPartFiles, Aborted };

    bool readHello();
    bool logIn();
    // The login's credential has ended: what its transfer left goes, and the
    // sender is told to start again.
    void refuseEndedLogin();
    std::string checkHello();
    std::string planTransfer();
    // Items that did not fit in the hello; `plan` takes each frame's items.
    std::string readDeferredItems(const std::function<std::string(const JsonNode*)>& plan);
    // Counts item bytes this connection holds against its user's share; false
    // (nothing counted) when they would go beyond it.
    bool holdItemBytes(uint64_t bytes);
    void releaseItemBytes();
    bool claimPartial();
    void adoptPartFiles(const Partial& earlier);
    void findPartFiles();
    bool sendAccept();
    Outcome receiveStream(Sink& sink);
    Outcome takeBlock(Sink& sink);
    Outcome takeControl(Sink& sink);
    bool acknowledge(Clock::time_point now);
    void releasePartial(bool keep);
    bool dropStoppedTransfer();
    void reject(const std::string& reason);
    void transferEnded();

    DataReceiver& mReceiver;
    DataChannel& mChannel;
    const std::string mPeer;
    const LoggedIn mLoggedIn;
    const HoldOpen mHoldOpen;
    DataChannel::Frame mFrame;
    JsonReader mHelloReader;
    const JsonNode* mHelloMessage = nullptr;
    Hello mHello;
    std::optional<UserDatabase::Account> mAccount;
    std::shared_ptr<const ReceiveScope> mScope; // what the login opens (null: its roots)
    std::shared_ptr<Partial> mPartial;
    Clock::time_point mLastSend;
    Clock::time_point mLastAck;
    Clock::time_point mLastReceive;
    uint64_t mAckedBlocks = 0;
    uint64_t mHeldItemBytes = 0;
};

} // namespace zv::tavrin::server
