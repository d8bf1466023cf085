/*
 * Keeps two sets of books under one mutex: unfinished jobs counted per key, where each successful
 * hold() needs its unhold(), and bytes of finished results. keep() queues a result under its
 * owner, trims that owner first and the whole server second, and returns the ticket by which
 * release() finds it again. Entry sizes, the owner's sum and mBytes change together, so the sums
 * match the queues whenever the mutex is free.
 */
#include "userjoblimits.h"

#include "serverstate.h"

#include <algorithm>
#include <utility>

namespace zv::tavrin::server {

UserJobLimits::UserJobLimits(std::uint64_t bytesPerUser, std::uint64_t bytesInAll)
    : mBytesPerUser(bytesPerUser)
    , mBytesInAll(bytesInAll)
{
}

UserJobLimits::UserJobLimits(ServerState& server)
    : UserJobLimits(server.config().maxKeptResultBytesPerUser, server.config().maxKeptResultBytes)
{
}

JobOwner UserJobLimits::userOwner(const std::string& userName)
{
    return JobOwner {"user " + userName, kMaxRunningPerUser, kMaxWaitingPerUser, {}};
}

JobOwner UserJobLimits::linkOwner(const std::string& owner, const std::string& token)
{
    return JobOwner {"links of " + owner, kMaxRunningOfLinks, kMaxWaitingOfLinks, "link " + token};
}

bool UserJobLimits::hold(const std::string& key, std::size_t cap)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mHeld.find(key);
    if (found == mHeld.end()) {
        mHeld.emplace(key, 1);
        return true;
    }
    // With a cap of 8 the eighth job finds 7 counted and passes, the ninth finds 8 and is refused.
    if (cap != 0 && found->second >= cap)
        return false;
    ++found->second;
    return true;
}

void UserJobLimits::unhold(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mHeld.find(key);
    if (found != mHeld.end() && --found->second == 0)
        mHeld.erase(found);
}

UserJobLimits::Ticket UserJobLimits::keep(const std::string& owner, std::uint64_t bytes, Expire expire)
{
    std::vector<Expire> expired;
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ticket = mNextTicket++;
        const auto kept = mOwners.try_emplace(owner).first;
        kept->second.kept.push_back(Kept {ticket, bytes, std::move(expire)});
        kept->second.bytes += bytes;
        mBytes += bytes;
        mOwnerOf.emplace(ticket, owner);
        // Keeping at least one entry spares the new result and keeps the iterator valid, since
        // dropOldest() erases an emptied owner. With a budget of 10 and results of 4, 5 and 6, the
        // sum 15 falls to 11, then 6.
        while (kept->second.bytes > mBytesPerUser && kept->second.kept.size() > 1)
            dropOldest(kept, expired);
        // May erase this owner, so the iterator is not used afterwards.
        keepWithinAll(expired);
    }
    // Run after the lock is gone, because a callback that called release() would otherwise block
    // on the mutex its own thread holds.
    for (const Expire& drop : expired)
        drop();
    return ticket;
}

void UserJobLimits::dropOldest(std::map<std::string, OwnerKept>::iterator owner, std::vector<Expire>& expired)
{
    Kept& oldest = owner->second.kept.front();
    owner->second.bytes -= oldest.bytes;
    mBytes -= oldest.bytes;
    mOwnerOf.erase(oldest.ticket);
    expired.push_back(std::move(oldest.expire));
    owner->second.kept.pop_front();
    if (owner->second.kept.empty())
        mOwners.erase(owner);
}

void UserJobLimits::keepWithinAll(std::vector<Expire>& expired)
{
    // A per-user budget under 4 MiB lowers the floor to itself.
    const std::uint64_t floor = std::min(kKeptFloor, mBytesPerUser);
    while (mBytes > mBytesInAll) {
        const auto most = std::max_element(mOwners.begin(), mOwners.end(), [](const auto& a, const auto& b) {
            return a.second.bytes < b.second.bytes;
        });
        // Whoever keeps most keeps more than an even share: a result of theirs goes,
        // unless all are at the floor.
        if (most == mOwners.end() || most->second.bytes <= floor)
            return;
        dropOldest(most, expired);
    }
}

void UserJobLimits::release(Ticket ticket)
{
    // The callback may hold the last reference to what it refers to: it goes
    // after the lock is released.
    Expire expire;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto owner = mOwnerOf.find(ticket);
    // A result already dropped for the budgets has no entry here, so releasing it later changes
    // nothing.
    if (owner == mOwnerOf.end())
        return;
    const auto kept = mOwners.find(owner->second);
    mOwnerOf.erase(owner);
    std::deque<Kept>& results = kept->second.kept;
    // The search cannot miss: both maps and the queue change under one lock.
    const auto found =
        std::find_if(results.begin(), results.end(), [ticket](const Kept& k) { return k.ticket == ticket; });
    kept->second.bytes -= found->bytes;
    mBytes -= found->bytes;
    expire = std::move(found->expire);
    results.erase(found);
    if (results.empty())
        mOwners.erase(kept);
}

std::uint64_t UserJobLimits::keptBytes(const std::string& owner) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mOwners.find(owner);
    return found == mOwners.end() ? 0 : found->second.bytes;
}

std::uint64_t UserJobLimits::keptBytes() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
}

} // namespace zv::tavrin::server
