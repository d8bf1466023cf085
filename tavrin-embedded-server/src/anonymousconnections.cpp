#include "anonymousconnections.h"

namespace zv::tavrin::server {

AnonymousConnections::AnonymousConnections(std::chrono::milliseconds deadline, std::size_t cap)
    : mDeadline(deadline)
    , mCap(cap)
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
    if (mEntries.size() >= mCap) {
        const auto victim = evictionCandidate();
        mLog.warning("Closing a connection from " + victim->second.address + " that has not logged in, to make room");
        end(victim);
    }
    const Ticket ticket = mNextTicket++;
    mEntries.emplace(ticket, Entry {address, Clock::now() + mDeadline, std::move(interrupt)});
    ++mPerAddress[address];
    if (mEntries.size() == 1)
        mChanged.notify_all();
    return ticket;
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
        const auto first = mEntries.begin();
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

AnonymousConnections::Entries::iterator AnonymousConnections::evictionCandidate()
{
    auto most = mPerAddress.begin();
    for (auto it = mPerAddress.begin(); it != mPerAddress.end(); ++it)
        if (it->second > most->second)
            most = it;
    for (auto it = mEntries.begin(); it != mEntries.end(); ++it)
        if (it->second.address == most->first)
            return it;
    return mEntries.begin();
}

} // namespace zv::tavrin::server
