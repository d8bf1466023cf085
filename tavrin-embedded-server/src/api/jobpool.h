#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// The threads that run the server's jobs ("...Async" requests). A job waits in
// the queue of its principal (a user, or all links one user made) and gets a
// thread only when its turn comes, so a waiting job costs memory alone. Principals with
// waiting jobs take turns, one job each; within a principal its queues (one per
// connection) take turns too, so one connection's many jobs cannot starve
// another's. A principal runs at most its own number of jobs at once.
//
// A job abandoned while it runs (its connection closed) gives its principal's
// turn and its place in the pool back at once; its thread, which may be stuck in
// the file system, is counted apart until it returns, at most kMaxStuckThreads
// of them.
class JobPool final
{
public:
    // Threads that run jobs at once, server-wide.
    static constexpr std::size_t kThreads = 32;
    // Threads of abandoned jobs that have not returned yet; beyond them the
    // pool runs fewer jobs at once until they do.
    static constexpr std::size_t kMaxStuckThreads = 32;

    using Ticket = std::uint64_t; // 0: not queued
    using Task = std::function<void()>;

    enum class Abandoned {
        Unknown, // finished already, or never queued
        Dequeued, // it was waiting: it never runs
        Released, // it runs on: its turn is given back, its thread counted apart
    };

    explicit JobPool(std::size_t threads = kThreads, std::size_t maxStuck = kMaxStuckThreads);
    // Stops the pool as stop(kEndWait) does, logging threads that do not return.
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Queues `task` for `principal` in its queue `queue`; the principal runs at
    // most `maxRunning` jobs at once.
    Ticket submit(const std::string& principal, std::size_t maxRunning, std::uint64_t queue, Task task);

    Abandoned abandon(Ticket ticket);

    // Runs no more jobs and waits up to `wait` for the threads to return; false
    // when some still run then (stuck in the file system, say).
    bool stop(std::chrono::milliseconds wait);

    // How long the end of the pool waits for its threads.
    static constexpr std::chrono::seconds kEndWait {3};

    // The pool's threads now, stuck ones included.
    std::size_t threadCount() const;

private:
    struct Job;
    struct Principal;
    struct State;

    // Runs jobs until the pool stops or has more threads than it may keep.
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> mState;
};

} // namespace zv::tavrin::server
