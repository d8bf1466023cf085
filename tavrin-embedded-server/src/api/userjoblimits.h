#pragma once

#include "jobpool.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class ServerState;

// Whose jobs these are: the principal whose turns they take and whose budget
// their kept results count against. A user's sessions share one; all the
// download links a user made share another, so that whoever holds links never
// takes the turns of the user who made them, nor buys a share per link.
struct JobOwner
{
    std::string name; // "" before login: the connection's jobs have no principal beyond it
    std::size_t running = 1; // jobs of the pool running at once
    std::size_t waiting = 0; // jobs waiting for an event (no thread) at once; 0: no cap
    std::string link; // a link session's: its link, whose jobs are capped together
};

// What the jobs of all connections may hold at once, so that a user or a link's
// holder who starts many requests and never fetches their results cannot hold
// the server's memory and processors:
// - jobs run on one bounded JobPool; a user runs at most kMaxRunningPerUser of
//   them at once, all links of one owner together kMaxRunningOfLinks; the
//   others wait their turn;
// - jobs that only wait for an event (a datagram, a timer) hold no thread; a
//   user has at most kMaxWaitingPerUser of them, all links of one owner together
//   kMaxWaitingOfLinks;
// - one link has at most kMaxUnfinishedPerLink jobs running or waiting, of
//   either kind;
// - the bytes of finished results kept until the connections close (as the text
//   they are sent as) are held against one budget per owner, and all of them
//   against a server-wide budget: beyond an owner's budget its oldest kept
//   results are dropped (a later fetch answers that they expired; its newest is
//   kept), beyond the server-wide one those of the owner who keeps most, none
//   below kKeptFloor.
class UserJobLimits final
{
public:
    static constexpr std::size_t kMaxRunningPerUser = 8;
    static constexpr std::size_t kMaxRunningOfLinks = 2;
    static constexpr std::size_t kMaxWaitingPerUser = 128;
    static constexpr std::size_t kMaxWaitingOfLinks = 32;
    static constexpr std::size_t kMaxUnfinishedPerLink = 8;
    // The results an owner keeps while the server-wide budget is full.
    static constexpr std::uint64_t kKeptFloor = 4u * 1024u * 1024u;

    using Ticket = std::uint64_t; // 0: nothing kept
    using Expire = std::function<void()>;

    UserJobLimits(std::uint64_t bytesPerUser, std::uint64_t bytesInAll);
    // The budgets of the server's configuration (ServerState::component).
    explicit UserJobLimits(ServerState& server);
    UserJobLimits(const UserJobLimits&) = delete;
    UserJobLimits& operator=(const UserJobLimits&) = delete;

    static JobOwner userOwner(const std::string& userName);
    // The jobs of a session of `token`, a link `owner` made.
    static JobOwner linkOwner(const std::string& owner, const std::string& token);

    JobPool& pool() { return mPool; }

    // Counts a kept result of `bytes` against `owner`. The oldest results beyond
    // the budgets are dropped: their `expire` is called, on this thread and with
    // no lock of this object held (the new result's own, when it alone is over).
    Ticket keep(const std::string& owner, std::uint64_t bytes, Expire expire);
    // The result went otherwise (its connection closed, or it was dropped by
    // its connection): it no longer counts.
    void release(Ticket ticket);

    std::uint64_t keptBytes(const std::string& owner) const;
    std::uint64_t keptBytes() const;

    // Counts one more unfinished job under `key`; false, counting nothing, when
    // `cap` are counted already (0: no cap).
    bool hold(const std::string& key, std::size_t cap);
    // One job counted under `key` ended.
    void unhold(const std::string& key);

private:
    struct Kept final
    {
        Ticket ticket = 0;
        std::uint64_t bytes = 0;
        Expire expire;
    };
    struct OwnerKept final
    {
        std::deque<Kept> kept; // oldest first
        std::uint64_t bytes = 0;
    };

    // Drops `owner`'s oldest kept result into `expired`. Called with mMutex held.
    void dropOldest(std::map<std::string, OwnerKept>::iterator owner, std::vector<Expire>& expired);
    // Drops the oldest results of whoever keeps most while all are over the
    // server-wide budget. Called with mMutex held.
    void keepWithinAll(std::vector<Expire>& expired);

    const std::uint64_t mBytesPerUser;
    const std::uint64_t mBytesInAll;
    mutable std::mutex mMutex;
    std::map<std::string, OwnerKept> mOwners;
    std::map<Ticket, std::string> mOwnerOf;
    std::uint64_t mBytes = 0;
    Ticket mNextTicket = 1;
    std::map<std::string, std::size_t> mHeld; // unfinished jobs per key, none kept at 0
    // Declared last, so it ends first: its threads may still keep results meanwhile.
    JobPool mPool;
};

} // namespace zv::tavrin::server
