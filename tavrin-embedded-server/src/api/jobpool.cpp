/*
 * Runs submitted tasks on detached threads, with turns shared out between principals and between
 * each principal's queues. submit() files a job and calls startMore(), which wakes an idle thread
 * or starts one; each thread loops in work(), where take() picks the next job and the task runs
 * with the mutex released. abandon() removes a waiting job, or gives back a running job's slot and
 * counts its thread as stuck until it returns. Everything shares one State under one mutex, and
 * each thread holds a shared_ptr to it, so the State outlives a pool whose stop() timed out.
 */
#include "jobpool.h"

#include "debug.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace zv::tavrin::server {

namespace {

using Clock = std::chrono::steady_clock;

// An abandoned job whose thread takes longer than this to return is logged.
constexpr std::chrono::seconds kStuckReport {10};
// How long the pool's end waits for its threads. One stuck in the file system
// longer ends with the process: an abandoned job touches nothing but its own
// records when it returns, so the server's stop is not held up for it.

} // namespace

struct JobPool::Job
{
    Ticket ticket = 0;
    std::string principal;
    std::uint64_t queue = 0;
    Task task;
    bool running = false;
    // Tells work() that the principal's running count was already lowered, so that it is not
    // lowered twice.
    bool abandoned = false;
    Clock::time_point abandonedAt;
};

// A queue is in `queues` and in `queueTurns` exactly while it has waiting tickets, and `waiting`
// is the sum over those queues. Abandoned jobs are not in `running`.
struct JobPool::Principal
{
    std::size_t maxRunning = 1;
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::map<std::uint64_t, std::deque<Ticket>> queues;
    std::deque<std::uint64_t> queueTurns; // the queues with waiting jobs, next first
};

struct JobPool::State
{
    std::size_t threads = 0;
    std::size_t maxStuck = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::map<Ticket, std::shared_ptr<Job>> jobs;
    std::map<std::string, Principal> principals;
    std::list<std::string> turns; // the principals with waiting jobs, next first
    // Includes the stuck threads, so `workers - stuck` is what counts against `threads`.
    std::size_t workers = 0;
    std::size_t idle = 0;
    std::size_t stuck = 0;
    bool stopping = false;
    bool reportedFull = false;
    Ticket nextTicket = 1;

    // The next job whose turn it is, counted as running; null when none may run.
    std::shared_ptr<Job> take();
    bool runnable() const;
    // Wakes or starts a thread when a job may run and none is free for it.
    void startMore(const std::shared_ptr<State>& self);
    // A principal with nothing running or waiting is forgotten.
    void forgetIfIdle(const std::string& name);
    void dequeue(const Job& job);
};

// Example: A has queue 1 with tickets 10 and 11 and queue 2 with 12, B has 13, and no limit is
// reached. The order is 10, 13, 12, 11: A goes behind B after its first job, and its queue 1 goes
// behind queue 2.
std::shared_ptr<JobPool::Job> JobPool::State::take()
{
    for (auto name = turns.begin(); name != turns.end(); ++name) {
        Principal& principal = principals.at(*name);
        // A principal at its limit is passed over but keeps its place, so it is looked at early
        // again once one of its jobs ends.
        if (principal.running >= principal.maxRunning)
            continue;
        const std::uint64_t queueId = principal.queueTurns.front();
        principal.queueTurns.pop_front();
        std::deque<Ticket>& queue = principal.queues.at(queueId);
        const Ticket ticket = queue.front();
        queue.pop_front();
        if (queue.empty())
            principal.queues.erase(queueId);
        else
            principal.queueTurns.push_back(queueId);
        --principal.waiting;
        ++principal.running;
        // Served: this principal's next job comes after every other principal's.
        const std::string served = *name;
        // Erasing the node destroys the string `name` points to, which is why it was copied first.
        turns.erase(name);
        if (principal.waiting > 0)
            turns.push_back(served);
        std::shared_ptr<Job> job = jobs.at(ticket);
        job->running = true;
        return job;
    }
    return nullptr;
}

// Applies the same test as take(), so a thread is woken or started only when there is a job it
// could get.
bool JobPool::State::runnable() const
{
    return std::any_of(turns.begin(), turns.end(), [this](const std::string& name) {
        const Principal& principal = principals.at(name);
        return principal.running < principal.maxRunning;
    });
}

void JobPool::State::startMore(const std::shared_ptr<State>& self)
{
    if (stopping || !runnable())
        return;
    if (idle > 0) {
        wake.notify_one();
        return;
    }
    // With 32 threads and 3 stuck, 35 workers are enough (35 - 3 = 32), while 34 leave room for
    // one more.
    if (workers - stuck >= threads)
        return; // every thread runs a job: the next one free takes it
    if (workers >= threads + maxStuck) {
        if (!reportedFull)
            ZV_LOG_ERROR("%zu threads of cancelled requests have not returned: requests wait for them", stuck);
        reportedFull = true;
        return;
    }
    try {
        // The caller holds the mutex, so the new thread cannot go past its first lock before
        // `workers` counts it. If the start throws, the count stays as it was and the job stays
        // queued for a later call or a thread that comes free.
        std::thread([self] { work(self); }).detach();
        ++workers;
    } catch (const std::system_error& error) {
        ZV_LOG_ERROR("Cannot start a thread for requests: %s", error.what());
    }
}

void JobPool::State::forgetIfIdle(const std::string& name)
{
    const auto found = principals.find(name);
    if (found != principals.end() && found->second.running == 0 && found->second.waiting == 0)
        principals.erase(found);
}

// The job must still be waiting, since its ticket and queue are looked up without a check that
// they are there.
void JobPool::State::dequeue(const Job& job)
{
    Principal& principal = principals.at(job.principal);
    std::deque<Ticket>& queue = principal.queues.at(job.queue);
    queue.erase(std::find(queue.begin(), queue.end(), job.ticket));
    if (queue.empty()) {
        principal.queues.erase(job.queue);
        principal.queueTurns.erase(std::find(principal.queueTurns.begin(), principal.queueTurns.end(), job.queue));
    }
    if (--principal.waiting == 0)
        turns.remove(job.principal);
    forgetIfIdle(job.principal);
}

JobPool::JobPool(std::size_t threads, std::size_t maxStuck)
    : mState(std::make_shared<State>())
{
    // With 0 threads startMore() would find the pool full from the start and no job would run.
    mState->threads = std::max<std::size_t>(threads, 1);
    mState->maxStuck = maxStuck;
}

JobPool::~JobPool()
{
    if (!stop(kEndWait)) {
        std::lock_guard<std::mutex> lock(mState->mutex);
        ZV_LOG_ERROR("%zu request threads have not returned at the end (%zu of cancelled requests)",
                     mState->workers, mState->stuck);
    }
}

// Jobs still waiting are left unrun. Stuck threads count too, so one of them is enough to make
// this return false after the full wait.
bool JobPool::stop(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mState->mutex);
    mState->stopping = true;
    mState->wake.notify_all();
    return mState->ended.wait_for(lock, wait, [this] { return mState->workers == 0; });
}

JobPool::Ticket JobPool::submit(const std::string& principal, std::size_t maxRunning, std::uint64_t queue, Task task)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    Principal& owner = mState->principals[principal];
    // The latest limit applies to the whole principal, its earlier jobs included. Zero is raised
    // to 1, as take() would otherwise pass it over forever.
    owner.maxRunning = std::max<std::size_t>(maxRunning, 1);
    auto job = std::make_shared<Job>();
    job->ticket = mState->nextTicket++;
    job->principal = principal;
    job->queue = queue;
    job->task = std::move(task);
    std::deque<Ticket>& jobs = owner.queues[queue];
    if (jobs.empty())
        owner.queueTurns.push_back(queue);
    jobs.push_back(job->ticket);
    // Only the step from 0 to 1 adds the principal; a second entry would give it two turns a
    // round.
    if (owner.waiting++ == 0)
        mState->turns.push_back(principal);
    mState->jobs.emplace(job->ticket, job);
    mState->startMore(mState);
    return job->ticket;
}

JobPool::Abandoned JobPool::abandon(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    const auto found = mState->jobs.find(ticket);
    if (found == mState->jobs.end())
        return Abandoned::Unknown;
    Job& job = *found->second;
    if (!job.running) {
        // dequeue() reads the job, so it comes before the erase that drops the table's reference.
        mState->dequeue(job);
        mState->jobs.erase(found);
        return Abandoned::Dequeued;
    }
    // A second call for the same job also returns Released but must not give the turn back or
    // count the thread again.
    if (!job.abandoned) {
        job.abandoned = true;
        job.abandonedAt = Clock::now();
        --mState->principals.at(job.principal).running;
        mState->forgetIfIdle(job.principal);
        ++mState->stuck;
        mState->startMore(mState);
    }
    return Abandoned::Released;
}

std::size_t JobPool::threadCount() const
{
    std::lock_guard<std::mutex> lock(mState->mutex);
    return mState->workers;
}

void JobPool::work(const std::shared_ptr<State>& state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        std::shared_ptr<Job> job = state->stopping ? nullptr : state->take();
        if (job) {
            // An idle thread stays counted until it wakes and gets the mutex, so two quick submits
            // may both signal the same one. Whoever takes a job therefore checks whether another
            // thread is needed for the rest.
            state->startMore(state);
            // Moved out of the job so that its captures are destroyed here, while the mutex is
            // released.
            Task task = std::move(job->task);
            lock.unlock();
            try {
                task();
            } catch (const std::exception& error) {
                ZV_LOG_ERROR("A request's job failed: %s", error.what());
            }
            task = nullptr; // what it holds goes before its turn
            lock.lock();
            state->jobs.erase(job->ticket);
            // The flag is final now: with the ticket erased, abandon() answers Unknown.
            if (!job->abandoned) {
                --state->principals.at(job->principal).running;
                state->forgetIfIdle(job->principal);
                continue;
            }
            --state->stuck;
            state->reportedFull = false;
            const auto late = Clock::now() - job->abandonedAt;
            if (late > kStuckReport)
                ZV_LOG_WARNING("A cancelled request's thread returned after %lld s",
                               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(late).count()));
            // Example with 32 threads: if a replacement was started, 33 workers with none stuck is
            // over the limit and this thread ends; without one, 32 is within it and the thread
            // serves on.
            if (state->workers - state->stuck <= state->threads) {
                state->startMore(state);
                continue;
            }
            // Its place was taken meanwhile: the pool has one thread more than it keeps.
        } else if (!state->stopping) {
            ++state->idle;
            // Needs no predicate: after any wake-up the loop checks `stopping` and take() again
            // under the mutex.
            state->wake.wait(lock);
            --state->idle;
            continue;
        }
        --state->workers;
        state->ended.notify_all();
        return;
    }
}

} // namespace zv::tavrin::server
