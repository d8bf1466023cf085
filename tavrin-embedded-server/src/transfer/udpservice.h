#pragma once

#include "jsonnode.h"
#include "netsocket.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zv::tavrin::server {

// The receiver's UDP socket and the destinations' own sockets: route discovery
// ("discover" datagrams that complete a listen job) and liveness ("ping", answered
// with "pong"). Datagrams are small JSON objects; anything else is dropped.
class UdpService final
{
public:
    UdpService(EventLog& log, DestinationStore& destinations, std::string serverId);
    ~UdpService();
    UdpService(const UdpService&) = delete;
    UdpService& operator=(const UdpService&) = delete;

    // Binds the receiver socket (port 0: any free port) and starts the reader thread.
    bool bind(const NetAddress& address, std::string* error);
    NetAddress::port_number port() const { return mPort; }
    void stop();

    // A new discover id (random, non-zero, below 2^53) with a pending listen.
    uint64_t listen();
    // Waits for the listen's datagram; false on time-out or cancel.
    bool waitDiscover(uint64_t discoverId, std::chrono::milliseconds timeout, const std::atomic<bool>& cancelled,
                      std::string* address, uint16_t* port);
    // One discover datagram from the receiver socket; false when it cannot be sent.
    bool sendDiscover(uint64_t discoverId, const std::string& host, uint16_t port);

    // A socket of a destination's own (port 0: any free port).
    bool openDestinationSocket(const std::string& destinationId, uint16_t port, uint16_t* bound, std::string* error);
    void closeDestinationSocket(const std::string& destinationId);

    // Sends `count` pings 250 ms apart to the destination and waits 3 s after the
    // last; returns the number of pongs.
    int ping(const std::string& destinationId, int count, const std::atomic<bool>& cancelled, int* sent);

    void setTrace(bool on) { mTrace = on; }

private:
    struct Listen final
    {
        bool done = false;
        std::string address;
        uint16_t port = 0;
    };

    void readLoop();
    void handle(int handle, const char* data, size_t size, const sockaddr_in& from);
    // The three datagrams: a discover answered back to us, a ping to answer (at most
    // `size` bytes, as many as it had), a pong from a destination.
    void onDiscover(const JsonNode& message, const sockaddr_in& from);
    void onPing(int handle, const JsonNode& message, size_t size, const sockaddr_in& from);
    void onPong(int handle, const std::string& serverId, const sockaddr_in& from);
    // false when `from` has had its pongs for this second.
    bool takePongBudget(const sockaddr_in& from);
    bool sendTo(int handle, const std::string& payload, const sockaddr_in& to);
    void wake();

    EventLog& mLog;
    DestinationStore& mDestinations;
    std::string mServerId;
    NetSocket mReceiver;
    NetAddress::port_number mPort = 0;
    int mWake[2] = {-1, -1};
    std::thread mReader;
    std::atomic<bool> mStopping {false};
    std::atomic<bool> mTrace {false};

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<uint64_t, Listen> mListens;
    std::map<std::string, std::shared_ptr<NetSocket>> mDestinationSockets; // destination id -> socket
    std::map<std::string, int> mPongs; // destination id -> pongs seen
    std::map<uint32_t, std::pair<std::chrono::steady_clock::time_point, int>> mPongBudget; // per source
    uint64_t mSeq = 1;
};

} // namespace zv::tavrin::server
