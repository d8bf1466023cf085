#pragma once

#include "netsocket.h"
#include "peerowner.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <thread>

namespace zv::tavrin::server {

// Checks who owns the other end of each connection accepted by the Local
// server, on a thread of its own, so that the accept thread does no more per
// connection than take it: another user's crowd costs the accept thread
// nothing beyond that. Connections run by this process's user are handed on;
// the rest are closed (`refuse` says why). At most Capacity wait; then the
// accept thread waits for room, leaving new connections in the listener's
// backlog: none is dropped unchecked, since that could be the user's own. An
// address whose connections were another user's (or gone before their lookup)
// SuspectAfter times within SuspectFor waits behind the others; one connection
// of this user from there clears it. So a crowd from an address of its own
// does not hold up the user's connections, and an address is never shut out,
// only put after the others. Thread-safe.
class LocalOwnerCheck final
{
public:
    // Connections accepted and waiting for their owner's lookup.
    static constexpr std::size_t Capacity = 256;
    static constexpr unsigned SuspectAfter = 8;
    static constexpr std::chrono::seconds SuspectFor {10};
    // Addresses remembered (the set starts afresh beyond it).
    static constexpr std::size_t SuspectRecords = 1024;

    using Admit = std::function<void(zv::NetSocket socket, const zv::NetAddress& peer)>;
    enum class Refusal { AnotherUser, OwnerUnknown };
    using Refuse = std::function<void(const zv::NetAddress& peer, Refusal why)>;

    LocalOwnerCheck(Admit admit, Refuse refuse);
    // Stops, closing the connections still waiting.
    ~LocalOwnerCheck();
    LocalOwnerCheck(const LocalOwnerCheck&) = delete;
    LocalOwnerCheck& operator=(const LocalOwnerCheck&) = delete;

    // Waits until a connection may be queued; false once stopping.
    bool waitForRoom();
    // Queues `socket` for its owner's lookup (closed at once when stopping).
    void submit(zv::NetSocket socket, const zv::NetAddress& peer);
    // Ends the thread; connections still waiting are closed. Idempotent.
    void stop();

private:
    struct Waiting
    {
        zv::NetSocket socket;
        zv::NetAddress peer;
    };

    using Clock = std::chrono::steady_clock;
    struct Suspicion
    {
        unsigned refusals = 0;
        Clock::time_point last;
    };

    void work();
    // Hands `waiting` on or refuses it.
    void check(Waiting waiting);
    // Called with mMutex held, something waiting: the oldest waiting connection
    // from an address not suspect, else the oldest from a suspect one.
    Waiting takeNext();
    // Called with mMutex held.
    bool suspect(const std::string& address, Clock::time_point now) const;
    void remember(const std::string& address, bool foreign);

    const Admit mAdmit;
    const Refuse mRefuse;
    PeerOwner mPeerOwner; // the thread's
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Connections queued from addresses not suspect, and from suspect ones (as they
    // were when queued): the second are looked at only when the first is empty.
    std::deque<Waiting> mWaiting;
    std::deque<Waiting> mSuspected;
    std::map<std::string, Suspicion> mSuspicions;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace zv::tavrin::server
