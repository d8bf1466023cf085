/*
 * Limits per user how many jobs run at once and how many bytes of finished results stay kept.
 * Running jobs are counted between entering and leaving, while kept results sit in a queue per
 * user, with a second map leading from ticket to user. One mutex guards both halves.
 */
#include "userjoblimits.h"

#include "serverstate.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace zv::tavrin::server {

UserJobLimits::UserJobLimits(std::uint64_t bytesPerUser)
    : mBytesPerUser(bytesPerUser)
{
}

UserJobLimits::UserJobLimits(ServerState& server)
    : UserJobLimits(server.config().maxKeptResultBytesPerUser)
{
}

bool UserJobLimits::enter(const std::string& user, const std::atomic<bool>& cancelled)
{
    // Cancelling does not notify: a waiting job looks at its flag now and then.
    constexpr std::chrono::milliseconds kCancelCheck {100};
    std::unique_lock<std::mutex> lock(mMutex);
    // The flag is read only while the user is at the limit, so a job that finds a free place
    // enters even if already cancelled.
    while (mRunning[user] >= kMaxRunningPerUser) {
        if (cancelled) {
            return false;
        }
        mLeft.wait_for(lock, kCancelCheck);
    }
    ++mRunning[user];
    return true;
}

void UserJobLimits::leave(const std::string& user)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mRunning.find(user);
    // Erasing at zero keeps the map from growing with users who have gone idle.
    if (found != mRunning.end() && --found->second == 0) {
        mRunning.erase(found);
    }
    // Jobs of all users wait on this one condition, so waking a single waiter might pick one whose
    // user is still at the limit.
    mLeft.notify_all();
}

UserJobLimits::Ticket UserJobLimits::keep(const std::string& user, std::uint64_t bytes, Expire expire)
{
    std::vector<Expire> expired;
    Ticket ticket = 0;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ticket = mNextTicket++;
        UserKept& kept = mUsers[user];
        kept.kept.push_back(Kept {ticket, bytes, std::move(expire)});
        kept.bytes += bytes;
        mUserOf.emplace(ticket, user);
        // With a budget of 100 and 60 and 30 kept, adding 50 makes 140; dropping the 60 leaves 80.
        // A lone result of 150 stays.
        while (kept.bytes > mBytesPerUser && kept.kept.size() > 1) {
            Kept& oldest = kept.kept.front();
            kept.bytes -= oldest.bytes;
            mUserOf.erase(oldest.ticket);
            expired.push_back(std::move(oldest.expire));
            kept.kept.pop_front();
        }
    }
    // Runs unlocked, so a callback may call back into this object without deadlock; releasing a
    // ticket dropped above then finds nothing.
    for (const Expire& drop : expired) {
        drop();
    }
    return ticket;
}

void UserJobLimits::release(Ticket ticket)
{
    // The callback may hold the last reference to what it refers to: it goes
    // after the lock is released.
    Expire expire;
    std::lock_guard<std::mutex> lock(mMutex);
    const auto owner = mUserOf.find(ticket);
    if (owner == mUserOf.end()) {
        return;
    }
    // Must come before the erase, which destroys the name used for the lookup.
    const auto user = mUsers.find(owner->second);
    mUserOf.erase(owner);
    UserKept& kept = user->second;
    const auto found =
        std::find_if(kept.kept.begin(), kept.kept.end(), [ticket](const Kept& k) { return k.ticket == ticket; });
    kept.bytes -= found->bytes;
    expire = std::move(found->expire);
    kept.kept.erase(found);
    if (kept.kept.empty()) {
        mUsers.erase(user);
    }
}

std::uint64_t UserJobLimits::keptBytes(const std::string& user) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mUsers.find(user);
    return found == mUsers.end() ? 0 : found->second.bytes;
}

} // namespace zv::tavrin::server
