#pragma once

#include "netsocket.h"
#include "ratelimiter.h"
#include "userdatabase.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zv::tavrin::server {

class DataChannel;
class ReceiverKey;

// The receiving half of transfers: the TCP data listener on the receiver port.
// Each connection logs in like an API user, has its targets checked against that
// user's roots, and writes the streamed files into "NAME.tavrin-part" files that
// replace their targets only once the sender has sent everything. What a
// connection had written survives a pause or a lost connection for 24 hours so
// that the sender can go on where it stopped.
class DataReceiver final
{
public:
    using Authenticate =
        std::function<std::optional<UserDatabase::Account>(const std::string& userName, const std::string& password)>;

    DataReceiver(Authenticate authenticate, const ReceiverKey& key, std::string serverId, RateLimiter& incoming);
    ~DataReceiver();
    DataReceiver(const DataReceiver&) = delete;
    DataReceiver& operator=(const DataReceiver&) = delete;

    // Binds and listens; port 0 picks a free port.
    bool listen(const NetAddress& address, std::string* error);
    NetAddress::port_number port() const { return mPort; }
    void stop();

    // Bytes received on data connections, for the incoming rate.
    uint64_t bytesReceived() const { return mBytesReceived.load(); }

    // The file suffix of files still being received.
    static constexpr const char* kPartSuffix = ".tavrin-part";

    // Trace every control message (never data or secrets).
    void setTrace(bool on) { mTrace = on; }

private:
    struct Item;
    struct Partial;
    class Sink;
    class Connection;

    void acceptLoop();
    void serve(NetSocket socket);
    void dropExpired();

    Authenticate mAuthenticate;
    const ReceiverKey& mKey;
    std::string mServerId;
    RateLimiter& mIncoming;
    NetSocket mListener;
    NetAddress::port_number mPort = 0;
    std::thread mAcceptThread;
    std::atomic<bool> mStopping {false};
    std::atomic<bool> mTrace {false};
    std::atomic<uint64_t> mBytesReceived {0};

    std::mutex mMutex;
    std::condition_variable mIdle;
    std::map<int, DataChannel*> mConnections; // handle -> live channel, to interrupt at stop
    size_t mServing = 0;
    std::map<std::string, std::shared_ptr<Partial>> mPartials; // "sender/transfer"
};

} // namespace zv::tavrin::server
