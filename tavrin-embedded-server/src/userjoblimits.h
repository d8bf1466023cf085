#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

class ServerState;

// What the jobs of all connections of one user may hold at once, so that a user
// who starts many requests and never fetches their results cannot hold the
// server's memory and processors:
// - at most kMaxRunningPerUser of them run at once, the others wait their turn;
// - the bytes of finished results kept until the connections close are held
//   against one budget per user: beyond it the user's oldest kept results are
//   dropped (a later fetch answers that they expired). The newest is always kept.
class UserJobLimits final
{
public:
    static constexpr std::size_t kMaxRunningPerUser = 8;

    using Ticket = std::uint64_t; // 0: nothing kept
    using Expire = std::function<void()>;

    explicit UserJobLimits(std::uint64_t bytesPerUser);
    // The budget of the server's configuration (ServerState::component).
    explicit UserJobLimits(ServerState& server);
    UserJobLimits(const UserJobLimits&) = delete;
    UserJobLimits& operator=(const UserJobLimits&) = delete;

    // Waits until `user` may run one more job, and counts it; false, without
    // counting it, when `cancelled` became true first.
    bool enter(const std::string& user, const std::atomic<bool>& cancelled);
    // The job that entered has ended.
    void leave(const std::string& user);

    // Counts a kept result of `bytes` against `user`. The user's oldest results
    // beyond the budget are dropped: their `expire` is called, on this thread and
    // with no lock of this object held.
    Ticket keep(const std::string& user, std::uint64_t bytes, Expire expire);
    // The result went otherwise (its connection closed, or it was dropped by
    // its connection): it no longer counts.
    void release(Ticket ticket);

    std::uint64_t keptBytes(const std::string& user) const;

private:
    struct Kept final
    {
        Ticket ticket = 0;
        std::uint64_t bytes = 0;
        Expire expire;
    };
    struct UserKept final
    {
        std::deque<Kept> kept; // oldest first
        std::uint64_t bytes = 0;
    };

    const std::uint64_t mBytesPerUser;
    mutable std::mutex mMutex;
    std::condition_variable mLeft;
    std::map<std::string, std::size_t> mRunning;
    std::map<std::string, UserKept> mUsers;
    std::map<Ticket, std::string> mUserOf;
    Ticket mNextTicket = 1;
};

} // namespace zv::tavrin::server
