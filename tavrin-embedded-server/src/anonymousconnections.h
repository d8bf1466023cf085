#pragma once

#include "throttledlog.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace zv::tavrin::server {

// The connections of one port whose peers have not logged in yet. Each has one
// deadline from its accept for everything before its login (a TLS handshake, a
// hello, requests, the login itself) whatever it sends meanwhile, and together
// they hold at most `cap` slots, so that room remains for peers that log in.
// When the cap is reached a new connection takes the place of the oldest one of
// the address that holds the most: a flood from a few addresses cannot keep out
// one more address. Ending a connection is its owner's `Interrupt` (it must only
// make the connection's blocked calls return); it is called on this object's own
// thread or on the thread that watches a new connection. Thread-safe.
class AnonymousConnections final
{
public:
    using Clock = std::chrono::steady_clock;
    using Interrupt = std::function<void()>;
    using Ticket = std::uint64_t;

    static constexpr std::size_t DefaultCap = 128;

    AnonymousConnections(std::chrono::milliseconds deadline, std::size_t cap);
    ~AnonymousConnections();
    AnonymousConnections(const AnonymousConnections&) = delete;
    AnonymousConnections& operator=(const AnonymousConnections&) = delete;

    // Starts watching a connection from `address` that was just accepted.
    Ticket watch(const std::string& address, Interrupt interrupt);
    // The connection logged in or ended: once this returns, its interrupt is not called.
    void forget(Ticket ticket);

private:
    struct Entry
    {
        std::string address;
        Clock::time_point deadline;
        Interrupt interrupt;
    };
    using Entries = std::map<Ticket, Entry>;

    void run();
    // Ends `entry` and stops counting it. Called with mMutex held.
    Entries::iterator end(Entries::iterator entry);
    // The oldest entry of the address that holds the most. Called with mMutex held.
    Entries::iterator evictionCandidate();

    const std::chrono::milliseconds mDeadline;
    const std::size_t mCap;
    std::mutex mMutex;
    std::condition_variable mChanged;
    // Tickets grow with time and every entry has the same deadline, so the first
    // entry is always the next to expire.
    Entries mEntries;
    std::map<std::string, std::size_t> mPerAddress;
    Ticket mNextTicket = 1;
    bool mStopping = false;
    ThrottledLog mLog;
    std::thread mThread;
};

} // namespace zv::tavrin::server
