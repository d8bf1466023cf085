#pragma once

#include "reply.h"
#include "userjoblimits.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::tavrin::server {

// The asynchronous jobs of one connection ("...Async" requests). Each job waits
// its owner's turn in the server's JobPool, unless it only waits for an event and
// needs no thread (startWaiting); ids come from one server-wide counter
// and are never reused. A finished job's reply is kept, as the text it is sent
// as, until the connection closes, at most MaxRetained of them (oldest dropped
// first); the budgets of UserJobLimits may drop replies earlier ("expired").
// Cancelling the table (its connection closed) gives up every job at once: a
// waiting one never runs, and a running one gives its turn back and is forgotten
// when it returns, even while it is stuck in the file system.
class JobTable final
{
public:
    static constexpr std::size_t MaxRunning = 64;
    static constexpr std::size_t MaxRetained = 256;

    enum class State { Unknown, Pending, Complete, Error, Expired };

    // The work of a job; it should return soon after `cancelled` becomes true.
    using Work = std::function<Reply(const std::atomic<bool>& cancelled)>;
    using Clock = std::chrono::steady_clock;

    // `limits` outlives the table; null: the table has a pool of its own and no
    // budget for kept results.
    explicit JobTable(UserJobLimits* limits = nullptr);
    ~JobTable();
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // Queues a job that runs in `owner`'s turns and whose reply counts against
    // their budget (no name before login: such jobs take the connection's own
    // turns and are capped by MaxRunning and MaxRetained alone); 0 when MaxRunning
    // jobs of this connection are unfinished or the owner's link has all it may.
    std::uint64_t start(Work work, const JobOwner& owner = {});

    // A job that waits for an event (a datagram, a timer) holds no thread: `arm`
    // sets up what ends it and returns what undoes that (called with the table's
    // lock held, so it never calls Finish). The Finish it is given shows the job's
    // reply, from any thread; it does nothing after its first call, once the job
    // was given up, or once the table is gone.
    using Finish = std::function<void(Reply reply)>;
    using Disarm = std::function<void()>;
    using Arm = std::function<Disarm(Finish finish)>;
    // Starts such a job, counted against `owner`'s waiting jobs (and its link's
    // jobs); 0, without calling `arm`, when a cap is reached, as for start.
    std::uint64_t startWaiting(const Arm& arm, const JobOwner& owner);

    // Adds a job whose work is done already and needs no thread: it is pending
    // until `releaseAt`, then shows `reply` (a failed login waits out its delay so).
    std::uint64_t addHeldBack(Reply reply, Clock::time_point releaseAt);

    // The work of a job that runs on a queue of the caller's (addQueued): its
    // reply and when it may show.
    struct Settled
    {
        Reply reply;
        Clock::time_point releaseAt;
    };
    using QueuedWork = std::function<Settled()>;
    // Hands a task to the caller's queue; the task may run on any thread, or never.
    using Schedule = std::function<void(std::function<void()> task)>;

    // Adds a job whose work runs when `schedule`'s queue gets to it, then shows its
    // reply from its time on, like addHeldBack; it is pending until then. While the
    // work runs the table waits for it when destroyed, so the work may use what
    // outlives the table; once the table is cancelled or gone, the work is skipped.
    std::uint64_t addQueued(QueuedWork work, const Schedule& schedule);

    // True while a reply added with addHeldBack or addQueued waits for its time.
    bool holdsBack() const;

    // The job's state, and its reply once finished (`reply` may be null). A job
    // whose reply its user's budget dropped is Expired.
    State state(std::uint64_t id, Reply* reply) const;

    // Waits until the job has finished. Every `interval` without an end, `tick` is
    // called (it sends a heartbeat); when it returns false the wait is given up.
    // Returns false for an unknown or expired id or a given-up wait.
    bool wait(std::uint64_t id, std::chrono::milliseconds interval, const std::function<bool()>& tick,
              Reply& reply) const;

    // Gives up every unfinished job: the waiting ones end as cancelled, the
    // running ones are asked to stop and forgotten.
    void cancelAll();

    std::size_t runningCount() const;

private:
    struct Job
    {
        std::atomic<bool> cancelled {false};
        bool finished = false;
        bool abandoned = false; // given up while running: its reply is not kept
        bool expired = false; // the reply was dropped by the budget
        bool heldBack = false; // added by addHeldBack or addQueued
        bool waits = false; // added by startWaiting: it holds no turn of the pool
        Disarm disarm; // a waiting job's, until it ends
        std::vector<std::string> holds; // what it counts under in UserJobLimits, until it ends
        Clock::time_point releaseAt; // a finished job shows its reply from then on
        Reply reply;
        UserJobLimits::Ticket ticket = 0;
        JobPool::Ticket turn = 0;

        bool released(Clock::time_point now) const { return finished && now >= releaseAt; }
    };
    struct Shared
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::map<std::uint64_t, std::shared_ptr<Job>> jobs;
        std::deque<std::uint64_t> finishedOrder;
        std::size_t running = 0; // unfinished and not given up
        UserJobLimits* limits = nullptr;
    };

    // Counts a new job against this connection's and `owner`'s caps; its id, or
    // 0 when one of them is full.
    std::uint64_t admit(const std::shared_ptr<Job>& job, const JobOwner& owner);
    // The job no longer counts against its owner's caps. Called with the mutex held.
    static void releaseHolds(Shared& shared, Job& job);
    // Shows a waiting job's reply, unless it ended already or its table is gone.
    static void finishWaiting(const std::weak_ptr<Shared>& table, const std::shared_ptr<Job>& job, std::uint64_t id,
                              const std::string& owner, Reply reply);
    // Runs `work` on a thread of the pool and keeps its reply.
    static void run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                    Work& work, const std::string& owner);
    // Keeps a job's reply and charges it to `owner`, unless the job was given up
    // or ended before.
    static void settle(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                       const std::string& owner, Reply reply);
    // Ends a job that never ran or was given up. Called with the mutex held.
    static void giveUp(Shared& shared, std::uint64_t id, Job& job);

    // Runs a queued job's work unless its table is cancelled or gone.
    static void runQueued(const std::weak_ptr<Shared>& table, const std::shared_ptr<Job>& job, std::uint64_t id,
                          const QueuedWork& work);
    // Keeps a finished job's reply, within MaxRetained. Called with the mutex held.
    static void retain(Shared& shared, std::uint64_t id);
    // Counts a finished job's reply against `user`'s budget. Called without the mutex.
    static void charge(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                       const std::string& user, std::uint64_t bytes);
    // Drops job `id`'s reply for the budget, when the table still exists.
    static void expire(const std::weak_ptr<Shared>& table, std::uint64_t id);

    static std::atomic<std::uint64_t> sNextId;
    std::unique_ptr<UserJobLimits> mOwnLimits;
    std::shared_ptr<Shared> mShared;
    const std::uint64_t mQueue; // this connection's queue in the pool
};

} // namespace zv::tavrin::server
