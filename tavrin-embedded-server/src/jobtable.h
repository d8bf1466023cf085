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

// The asynchronous jobs of one connection ("...Async" requests). Each job runs on
// its own thread; ids come from one server-wide counter and are never reused. A
// finished job's reply is kept until the connection closes, at most MaxRetained
// of them (oldest dropped first). The jobs of a logged-in user run within that
// user's UserJobLimits, whose result budget may drop replies earlier
// ("expired"). Destroying
// the table cancels every job, waits for the running ones, so no job outlives
// what its work refers to, and frees every kept reply.
class JobTable final
{
public:
    static constexpr std::size_t MaxRunning = 64;
    static constexpr std::size_t MaxRetained = 256;

    enum class State { Unknown, Pending, Complete, Error, Expired };

    // The work of a job; it should return soon after `cancelled` becomes true.
    using Work = std::function<Reply(const std::atomic<bool>& cancelled)>;
    using Clock = std::chrono::steady_clock;

    // `limits` (may be null: no limit) outlives the table.
    explicit JobTable(UserJobLimits* limits = nullptr);
    ~JobTable();
    JobTable(const JobTable&) = delete;
    JobTable& operator=(const JobTable&) = delete;

    // Starts a job that runs within `user`'s limits and whose reply counts against
    // their budget ("" before login: such jobs are small and capped by MaxRunning
    // and MaxRetained alone); 0 when MaxRunning
    // jobs of this connection are still running or no thread can be had for it.
    std::uint64_t start(Work work, const std::string& user = {});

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

    // Asks every running job to stop.
    void cancelAll();

    std::size_t runningCount() const;

private:
    struct Job
    {
        std::atomic<bool> cancelled {false};
        bool finished = false;
        bool expired = false; // the reply was dropped by the budget
        bool heldBack = false; // added by addHeldBack or addQueued
        Clock::time_point releaseAt; // a finished job shows its reply from then on
        Reply reply;
        UserJobLimits::Ticket ticket = 0;

        bool released(Clock::time_point now) const { return finished && now >= releaseAt; }
    };
    struct Shared
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::map<std::uint64_t, std::shared_ptr<Job>> jobs;
        std::deque<std::uint64_t> finishedOrder;
        std::size_t running = 0;
        UserJobLimits* limits = nullptr;
    };

    // Runs `work` on a thread of its own; throws std::system_error when there is none.
    static void launch(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                       Work work, std::string user);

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
    std::shared_ptr<Shared> mShared;
};

} // namespace zv::tavrin::server
