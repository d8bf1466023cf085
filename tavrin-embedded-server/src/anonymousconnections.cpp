#include "anonymousconnections.h"

#include <algorithm>
#include <vector>

namespace zv::tavrin::server {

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
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    mThread.join();
}

AnonymousConnections::Ticket AnonymousConnections::watch(const std::string& address, Interrupt interrupt)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Clock::time_point now = Clock::now();
    if (mEntries.size() >= mCap) {
        const auto victim = evictionCandidate(now);
        if (victim == mEntries.end()) {
            mLog.warning("Refusing a connection from " + address + ": too many connections that have not logged in");
            interrupt();
            return 0;
        }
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
    return std::min_element(mEntries.begin(), mEntries.end(), [](const auto& a, const auto& b) {
        return a.second.deadline < b.second.deadline;
    });
}

AnonymousConnections::Entries::iterator AnonymousConnections::evictionCandidate(Clock::time_point now)
{
    // The oldest evictable entry of each address, in ticket order: the first seen is the oldest.
    std::map<std::string, Entries::iterator> oldest;
    for (auto it = mEntries.begin(); it != mEntries.end() && now - it->second.accepted >= EvictionGrace; ++it)
        oldest.emplace(it->second.address, it);
    std::vector<Entries::iterator> tied;
    std::size_t most = 0;
    for (const auto& [address, entry] : oldest) {
        const std::size_t held = mPerAddress[address];
        if (held > most)
            tied.clear();
        if (held >= most) {
            most = held;
            tied.push_back(entry);
        }
    }
    if (tied.empty())
        return mEntries.end();
    return tied[std::uniform_int_distribution<std::size_t>(0, tied.size() - 1)(mRandom)];
}

} // namespace zv::tavrin::server
