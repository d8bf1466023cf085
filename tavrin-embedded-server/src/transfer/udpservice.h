#pragma once

#include "jsonnode.h"
#include "netsocket.h"
#include "state/destinationstore.h"
#include "state/eventlog.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::tavrin::server {

// The receiver's UDP socket and the destinations' own sockets: route discovery
// ("discover" datagrams that complete a listen job) and liveness ("ping", answered
// with "pong"). Datagrams are small JSON objects; anything else is dropped. Listens
// and pings wait on the service's own thread, which reads the sockets and keeps
// their times, so a request that only waits for a datagram holds no thread.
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

    // What a listen heard: the source of its discover datagram.
    struct Source
    {
        std::string address; // dotted IPv4
        uint16_t port = 0;
    };
    // Called once, on the service's thread and without its lock: the source, or
    // nothing when the time ran out.
    using Heard = std::function<void(std::optional<Source> source)>;
    // Undoes a listen or a ping: its callback is never called after it returns.
    using Stop = std::function<void()>;
    struct Listening
    {
        uint64_t discoverId = 0; // random, non-zero, below 2^53
        Stop stop;
    };
    // Listens for a discover datagram with a new id for up to `timeout`. Nothing
    // waits on a thread: the service's own thread hears it or ends it.
    Listening listen(std::chrono::milliseconds timeout, Heard heard);
    // One discover datagram from the receiver socket; false when it cannot be sent.
    bool sendDiscover(uint64_t discoverId, const std::string& host, uint16_t port);

    // A socket of a destination's own (port 0: any free port).
    bool openDestinationSocket(const std::string& destinationId, uint16_t port, uint16_t* bound, std::string* error);
    void closeDestinationSocket(const std::string& destinationId);

    struct PingOutcome
    {
        int sent = 0;
        int pongs = 0;
    };
    // Called once, like Heard.
    using Pinged = std::function<void(PingOutcome outcome)>;
    // Sends `count` pings 250 ms apart to the destination and waits 3 s after the
    // last, or less once a pong for every ping is in, on the service's own thread.
    Stop ping(const std::string& destinationId, int count, Pinged pinged);

    void setTrace(bool on) { mTrace = on; }

private:
    using Clock = std::chrono::steady_clock;
    // When a listen or a ping has its next step, in mTimers.
    using Timers = std::multimap<Clock::time_point, std::pair<bool, uint64_t>>; // (is a ping, id)

    struct Listen final
    {
        Timers::iterator timer;
        Heard heard;
    };
    struct Pinging final
    {
        std::string destinationId;
        std::shared_ptr<NetSocket> own; // the destination's own socket, kept open meanwhile
        int handle = -1;
        sockaddr_in to {};
        int count = 0;
        int issued = 0;
        int sent = 0;
        int pongsBefore = 0;
        Timers::iterator timer;
        Pinged pinged;
    };
    // A ping datagram that is due, sent without the lock.
    struct DuePing final
    {
        uint64_t id = 0;
        std::shared_ptr<NetSocket> own;
        int handle = -1;
        sockaddr_in to {};
        std::string destinationId;
        std::string payload;
    };
    using Callbacks = std::vector<std::function<void()>>;

    // Milliseconds until the next timer, -1 when none. Takes the lock.
    int untilNextTimer();
    // Ends the listens whose time ran out and sends the pings that are due.
    void runTimers();
    // Takes the due timers into `due` (pings to send) and `ended`. Called with mMutex held.
    void takeDueTimers(Clock::time_point now, std::vector<DuePing>& due, Callbacks& ended);
    // After a ping was sent (or not): the next one's time, or the wait for pongs.
    // Called with mMutex held.
    void pingSent(uint64_t id, bool ok, Clock::time_point now, Callbacks& ended);
    // Ends `ping` when all its pings are out and their pongs in. Called with mMutex held.
    void endPingIfAnswered(std::map<uint64_t, Pinging>::iterator ping, Callbacks& ended);
    // Ends `ping` with the pongs it has. Called with mMutex held.
    void endPing(std::map<uint64_t, Pinging>::iterator ping, Callbacks& ended);
    // Drops a listen or a ping without calling it back.
    void dropListen(uint64_t discoverId);
    void dropPing(uint64_t id);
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
    Timers mTimers;
    std::map<uint64_t, Listen> mListens;
    std::map<uint64_t, Pinging> mPings;
    uint64_t mNextPing = 1;
    std::map<std::string, std::shared_ptr<NetSocket>> mDestinationSockets; // destination id -> socket
    std::map<std::string, int> mPongs; // destination id -> pongs seen
    std::map<uint32_t, std::pair<std::chrono::steady_clock::time_point, int>> mPongBudget; // per source
    uint64_t mSeq = 1;
};

} // namespace zv::tavrin::server
