#pragma once

#include "throttledlog.h"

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
// they hold at most `cap` slots, so that room remains for peers that log in.
// When the cap is reached a new connection takes the place of the oldest one of
// the address that holds the most, ties drawn at random: a flood from a few
// addresses cannot keep out one more address, and no address is picked for its
// name. A connection younger than EvictionGrace is taken only from an address that
// holds at least two more than the newcomer's, so that a peer has time for its
// handshake and login; when none may be taken the newcomer is refused. Ending a
// connection is its owner's `Interrupt` (it must only make the connection's
// blocked calls return); it is called on this object's own thread or on the
// thread that watches a new connection. Thread-safe.
class AnonymousConnections final
{
public:
    using Clock = std::chrono::steady_clock;
    using Interrupt = std::function<void()>;
    using Ticket = std::uint64_t;

    static constexpr std::size_t DefaultCap = 128;
    static constexpr std::chrono::seconds EvictionGrace {5};

    AnonymousConnections(std::chrono::milliseconds deadline, std::size_t cap);
    ~AnonymousConnections();
    AnonymousConnections(const AnonymousConnections&) = delete;
    AnonymousConnections& operator=(const AnonymousConnections&) = delete;

    // Starts watching a connection from `address` that was just accepted. When
    // there is no room for it, `interrupt` is called at once (and the ticket is one
    // that forget() ignores).
    Ticket watch(const std::string& address, Interrupt interrupt);
    // Its deadline is at least `until` (a login whose answer is held back).
    void extend(Ticket ticket, Clock::time_point until);
    // The connection logged in or ended: once this returns, its interrupt is not called.
    void forget(Ticket ticket);

private:
    struct Entry
    {
        std::string address;
        Clock::time_point accepted;
        Clock::time_point deadline;
        Interrupt interrupt;
    };
    using Entries = std::map<Ticket, Entry>;

    void run();
    // Ends `entry` and stops counting it. Called with mMutex held.
    Entries::iterator end(Entries::iterator entry);
    // The entry that expires first. Called with mMutex held, entries not empty.
    Entries::iterator nextToExpire();
    // The oldest entry past its grace of the address that holds the most; when
    // all are young, the oldest of an address that holds at least two more than
    // `newcomer`'s; end() when neither. Called with mMutex held.
    Entries::iterator evictionCandidate(Clock::time_point now, const std::string& newcomer);

    const std::chrono::milliseconds mDeadline;
    const std::size_t mCap;
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Tickets grow with time, so the first entries are the oldest.
    Entries mEntries;
    std::map<std::string, std::size_t> mPerAddress;
    Ticket mNextTicket = 1;
    bool mStopping = false;
    std::mt19937 mRandom;
    ThrottledLog mLog;
    std::thread mThread;
};

} // namespace zv::tavrin::server
