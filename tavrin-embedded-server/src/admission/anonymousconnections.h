#pragma once

#include "knownlogins.h"
#include "util/throttledlog.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace zv::tavrin::server {

// The connections of one port whose peers have not logged in yet. Each has one
// deadline from its accept for everything before its login (a TLS handshake, a
// hello, requests, the login itself) whatever it sends meanwhile, and together
// they hold at most `cap` slots, so that room remains for peers that log in; the
// last Reserved of them only addresses that logged in before with a password
// (one of some user's last few: KnownLogins) may take.
// New connections are paced per address and per prefix (AddressPrefix): a burst,
// then a few a second. Once half the slots are held, one beyond its address's
// pace is refused (addresses that logged in before are not paced); a prefix
// beyond its pace gives way first (below). When the slots are
// full a new connection takes the place of the oldest one of the address that
// holds the most, ties drawn at random, among those past EvictionGrace (time for
// a handshake and a login) and not held open for a login (extend), nor, for a
// newcomer of an address that never logged in, one of the reserved slots'
// holders; when every such holder is younger, the youngest of the
// prefix that opens fastest gives way, unless that prefix is the newcomer's own,
// which is then refused. So a flood from a few addresses cannot keep out one more
// address, and no address is picked for its name. Ending a connection is its
// owner's `Interrupt` (it must only make the connection's blocked calls return);
// it is called on this object's own thread or on the thread that watches a new
// connection. Thread-safe.
class AnonymousConnections final
{
public:
    using Clock = std::chrono::steady_clock;
    using Interrupt = std::function<void()>;
    using Ticket = std::uint64_t;

    using Now = std::function<Clock::time_point()>;

    static constexpr std::size_t DefaultCap = 128;
    static constexpr std::size_t Reserved = 8;
    static constexpr std::chrono::seconds EvictionGrace {5};
    // The pace of new connections: a burst, then so many a second.
    struct Pace
    {
        double burst;
        double perSecond;
    };
    static constexpr Pace AddressPace {8, 2};
    static constexpr Pace PrefixPace {32, 8};

    // `now` (tests) tells the age of connections and their pace; deadlines are
    // waited for on the steady clock.
    AnonymousConnections(std::chrono::milliseconds deadline, std::size_t cap, Now now = Clock::now);
    ~AnonymousConnections();
    AnonymousConnections(const AnonymousConnections&) = delete;
    AnonymousConnections& operator=(const AnonymousConnections&) = delete;

    // Starts watching a connection from `address` that was just accepted. When
    // there is no room for it, `interrupt` is called at once (and the ticket is one
    // that forget() ignores).
    Ticket watch(const std::string& address, Interrupt interrupt);
    // A login of the connection is pending (its check queued or running, or its
    // answer held back) until `until` at most: the connection is neither closed
    // nor made room with before then.
    void extend(Ticket ticket, Clock::time_point until);
    // The connection logged in or ended: once this returns, its interrupt is not called.
    void forget(Ticket ticket);
    // A peer at `address` logged in as `userName` with a password: its address
    // may take the reserved slots and is not paced while it is one of the last
    // few addresses of that user's.
    void loggedIn(const std::string& address, const std::string& userName);

private:
    struct Entry
    {
        std::string address;
        std::string prefix;
        Clock::time_point accepted;
        Clock::time_point deadline;
        Clock::time_point heldOpenUntil; // a pending login's
        Interrupt interrupt;
    };
    using Entries = std::map<Ticket, Entry>;
    // What is left of a pace's burst, as of `at`; below zero while opening faster.
    struct Budget
    {
        double tokens = 0;
        Clock::time_point at;
    };
    using Budgets = std::map<std::string, Budget>;

    void run();
    // Ends `entry` and stops counting it. Called with mMutex held.
    Entries::iterator end(Entries::iterator entry);
    // The entry that expires first. Called with mMutex held, entries not empty.
    Entries::iterator nextToExpire();
    // The entry that gives way to a newcomer of `prefix`; end() when the newcomer
    // is refused. Called with mMutex held.
    Entries::iterator evictionCandidate(Clock::time_point now, const std::string& prefix, bool newcomerKnown);
    // The oldest entry past its grace of the address that holds the most.
    Entries::iterator oldestPastGrace(Clock::time_point now, bool spareKnown);
    // The youngest entry of the prefix that opens fastest, unless that is `prefix`.
    Entries::iterator youngestOfFastest(Clock::time_point now, const std::string& prefix, bool spareKnown);
    // `key`'s budget refilled up to `now`.
    static Budget& refill(Budgets& budgets, const std::string& key, const Pace& pace, Clock::time_point now);
    // Drops budgets that are full again, once there are many.
    void dropFullBudgets(Clock::time_point now);
    // True when `entry` may not give way: its login is pending, or it is of an
    // address that logged in before and `spareKnown`.
    bool spared(const Entry& entry, Clock::time_point clock, bool spareKnown) const;

    const std::chrono::milliseconds mDeadline;
    const std::size_t mCap;
    const Now mNow;
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Tickets grow with time, so the first entries are the oldest.
    Entries mEntries;
    std::map<std::string, std::size_t> mPerAddress;
    Budgets mAddressBudgets;
    Budgets mPrefixBudgets;
    KnownLogins mKnown;
    Ticket mNextTicket = 1;
    bool mStopping = false;
    std::mt19937 mRandom;
    ThrottledLog mLog;
    std::thread mThread;
};

} // namespace zv::tavrin::server
