/*
 * Keeps a bounded table of connections that have not logged in and closes those that overstay.
 * watch() enters a connection and returns its ticket, extend() grants it more time and forget()
 * takes it out, while one thread in run() ends entries whose deadline has passed. When the table
 * is full, watch() evicts an entry or turns the newcomer away. One mutex guards the table and the
 * counts per address, which must change together because the counts decide who is evicted.
 */
#include "anonymousconnections.h"

#include <algorithm>
#include <vector>

namespace zv::tavrin::server {

// The thread may enter run() before the constructor returns, so mThread must be declared after
// every member that run() uses.
AnonymousConnections::AnonymousConnections(std::chrono::milliseconds deadline, std::size_t cap)
    : mDeadline(deadline)
    , mCap(cap)
    , mRandom(std::random_device {}())
    , mThread([this] { run(); })
{
}

AnonymousConnections::~AnonymousConnections()
{
    {
        // Set under the lock, so that run() cannot test the flag, miss the notification and then
        // sleep on, leaving join() stuck. Entries still held are not interrupted.
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    mThread.join();
}

// Interrupts run with mMutex held, the newcomer's own on refusal included, so they must not call
// back into this object on the same thread.
AnonymousConnections::Ticket AnonymousConnections::watch(const std::string& address, Interrupt interrupt)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Clock::time_point now = Clock::now();
    if (mEntries.size() >= mCap) {
        const auto victim = evictionCandidate(now, address);
        if (victim == mEntries.end()) {
            mLog.warning("Refusing a connection from " + address + ": too many connections that have not logged in");
            interrupt();
            return 0;
        }
        // Logged before end(), which destroys the entry and its address.
        mLog.warning("Closing a connection from " + victim->second.address + " that has not logged in, to make room");
        end(victim);
    }
    const Ticket ticket = mNextTicket++;
    mEntries.emplace(ticket, Entry {address, now, now + mDeadline, std::move(interrupt)});
    ++mPerAddress[address];
    if (mEntries.size() == 1)
        mChanged.notify_all();
    return ticket;
}

// A deadline only ever moves later, so the thread needs no waking: it wakes at the old one and
// picks again.
void AnonymousConnections::extend(Ticket ticket, Clock::time_point until)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mEntries.find(ticket);
    if (found != mEntries.end())
        found->second.deadline = std::max(found->second.deadline, until);
}

void AnonymousConnections::forget(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mEntries.find(ticket);
    // The entry may have been ended already, by its deadline or an eviction.
    if (found == mEntries.end())
        return;
    if (--mPerAddress[found->second.address] == 0)
        mPerAddress.erase(found->second.address);
    mEntries.erase(found);
}

void AnonymousConnections::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        if (mEntries.empty()) {
            mChanged.wait(lock);
            continue;
        }
        const auto first = nextToExpire();
        // A copy: the entry may go while this waits.
        const Clock::time_point deadline = first->second.deadline;
        if (Clock::now() < deadline) {
            mChanged.wait_until(lock, deadline);
            continue;
        }
        mLog.warning("Closing connection from " + first->second.address + ": no login in time");
        end(first);
    }
}

AnonymousConnections::Entries::iterator AnonymousConnections::end(Entries::iterator entry)
{
    // Under the lock, so that the connection cannot be gone (its forget() waits).
    entry->second.interrupt();
    if (--mPerAddress[entry->second.address] == 0)
        mPerAddress.erase(entry->second.address);
    return mEntries.erase(entry);
}

AnonymousConnections::Entries::iterator AnonymousConnections::nextToExpire()
{
    // Callers must make sure that the table is not empty, since run() dereferences the result.
    return std::min_element(mEntries.begin(), mEntries.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
    });
}

AnonymousConnections::Entries::iterator AnonymousConnections::evictionCandidate(Clock::time_point now,
                                                                                const std::string& newcomer)
{
    const auto held = [this](const std::string& address) {
        const auto found = mPerAddress.find(address);
        return found == mPerAddress.end() ? std::size_t {0} : found->second;
    };
    // The oldest entry of each address, past its grace or not, in ticket order:
    // the first seen is the oldest.
    std::map<std::string, Entries::iterator> oldestPast, oldestYoung;
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
        (now - it->second.accepted >= EvictionGrace ? oldestPast : oldestYoung).emplace(it->second.address, it);
    // Picks among the addresses holding the most connections, at random when they tie: with counts
    // 3, 5 and 5, the 3 is dropped at the first 5, and either 5 may be drawn.
    const auto pick = [&](const std::map<std::string, Entries::iterator>& oldest, std::size_t atLeast) {
        std::vector<Entries::iterator> tied;
        std::size_t most = atLeast;
        for (const auto& [address, entry] : oldest) {
            const std::size_t count = held(address);
            if (count > most)
                tied.clear();
            if (count >= most) {
                most = count;
                tied.push_back(entry);
            }
        }
        return tied.empty() ? mEntries.end()
                            : tied[std::uniform_int_distribution<std::size_t>(0, tied.size() - 1)(mRandom)];
    };
    // Each address listed holds at least one entry, so a single entry past its grace is enough to
    // find a victim here.
    const auto past = pick(oldestPast, 1);
    if (past != mEntries.end())
        return past;
    // All are young: an address that holds more than the newcomer's would after
    // it came still gives way, so that being quick wins an address no more than
    // its share.
    return pick(oldestYoung, held(newcomer) + 2);
}

} // namespace zv::tavrin::server
