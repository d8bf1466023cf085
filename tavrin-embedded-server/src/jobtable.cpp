/*
 * Runs the work given to start() on a detached thread and keeps its reply under an id that callers
 * poll with state() or block on with wait(). The threads share ownership of the Shared block,
 * whose mutex guards the job map, the order of finishing, the running count and the replies. The
 * cancel flag is atomic because the work reads it without that mutex. The destructor waits for the
 * running count to reach zero, so whatever raises the count must lower it again and notify.
 */
#include "jobtable.h"

#include "debug.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace zv::tavrin::server {

// Counting from 1 leaves 0 free as the sign that start() failed. All tables draw from this
// counter, so an id from one table is not found in another.
std::atomic<std::uint64_t> JobTable::sNextId {1};

JobTable::JobTable()
    : mShared(std::make_shared<Shared>())
{
}

JobTable::~JobTable()
{
    // The jobs must be told to stop before the wait, which would otherwise last as long as the
    // longest of them.
    cancelAll();
    std::unique_lock<std::mutex> lock(mShared->mutex);
    mShared->changed.wait(lock, [this] { return mShared->running == 0; });
}

std::uint64_t JobTable::start(Work work)
{
    auto job = std::make_shared<Job>();
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        // Test and increment happen under one lock, so two callers cannot both take the last
        // place. Finished jobs do not count here.
        if (mShared->running >= MaxRunning)
            return 0;
        id = sNextId.fetch_add(1);
        // The entry and the count are in place before the thread starts, so even a job that ends
        // at once finds both.
        mShared->jobs.emplace(id, job);
        ++mShared->running;
    }
    std::shared_ptr<Shared> shared = mShared;
    try {
        launch(shared, job, id, std::move(work));
    } catch (const std::system_error& error) {
        // No thread: the job never existed, and nothing waits for it to end.
        ZV_LOG_ERROR("Cannot start request %llu: %s", static_cast<unsigned long long>(id), error.what());
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->jobs.erase(id);
        --mShared->running;
        mShared->changed.notify_all();
        return 0;
    }
    return id;
}

void JobTable::launch(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                      Work work)
{
    std::thread([shared, job, id, work = std::move(work)]() mutable {
        Reply reply;
        try {
            reply = work(job->cancelled);
        } catch (const std::exception& error) {
            // An exception leaving a thread function would end the whole process, so it becomes a
            // failed reply; the details go to the log alone.
            ZV_LOG_ERROR("Request %llu failed: %s", static_cast<unsigned long long>(id), error.what());
            reply = Reply::failure("Internal error", "Internal");
        }
        // What the work holds is released before the table can see the job end.
        work = nullptr;
        std::lock_guard<std::mutex> lock(shared->mutex);
        job->reply = std::move(reply);
        job->finished = true;
        retain(*shared, id);
        --shared->running;
        // Notify under the lock: the table may be destroyed as soon as it is released.
        shared->changed.notify_all();
    }).detach();
}

void JobTable::retain(Shared& shared, std::uint64_t id)
{
    // With 256 replies kept, the next job to finish pushes out the one that finished first, and
    // asking for that id then gives Unknown.
    shared.finishedOrder.push_back(id);
    while (shared.finishedOrder.size() > MaxRetained) {
        shared.jobs.erase(shared.finishedOrder.front());
        shared.finishedOrder.pop_front();
    }
}

std::uint64_t JobTable::addHeldBack(Reply reply, Clock::time_point releaseAt)
{
    auto job = std::make_shared<Job>();
    job->reply = std::move(reply);
    // The job counts as finished from the start and never as running, so the destructor does not
    // wait for its time to come.
    job->finished = true;
    job->releaseAt = releaseAt;
    const std::uint64_t id = sNextId.fetch_add(1);
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->jobs.emplace(id, std::move(job));
    retain(*mShared, id);
    return id;
}

bool JobTable::holdsBack() const
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mShared->mutex);
    for (const auto& entry : mShared->jobs)
        if (entry.second->finished && !entry.second->released(now))
            return true;
    return false;
}

JobTable::State JobTable::state(std::uint64_t id, Reply* reply) const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    const auto found = mShared->jobs.find(id);
    if (found == mShared->jobs.end())
        return State::Unknown;
    const Job& job = *found->second;
    // This covers held-back replies as well as unfinished work, so a caller cannot tell the two
    // apart. Jobs from start() keep the default releaseAt, the clock's epoch, and show as soon as
    // they finish.
    if (!job.released(Clock::now()))
        return State::Pending;
    if (reply)
        *reply = job.reply;
    return job.reply.success() ? State::Complete : State::Error;
}

bool JobTable::wait(std::uint64_t id, std::chrono::milliseconds interval, const std::function<bool()>& tick,
                    Reply& reply) const
{
    std::unique_lock<std::mutex> lock(mShared->mutex);
    Clock::time_point nextTick = Clock::now() + interval;
    for (;;) {
        const auto found = mShared->jobs.find(id);
        if (found == mShared->jobs.end())
            return false;
        // The copy keeps the job alive while the wait below gives up the mutex, when retain() may
        // erase its map entry.
        const std::shared_ptr<Job> job = found->second;
        if (job->released(Clock::now())) {
            reply = job->reply;
            return true;
        }
        // Nobody notifies when releaseAt arrives, so the wait has to end by itself: with a tick
        // due in 5 seconds and a release in 2, it sleeps 2.
        const Clock::time_point until = job->finished ? std::min(nextTick, job->releaseAt) : nextTick;
        mShared->changed.wait_until(lock, until, [&job] { return job->finished && job->releaseAt <= Clock::now(); });
        if (Clock::now() >= nextTick && !job->released(Clock::now())) {
            // tick() runs without the mutex, so a slow one does not hold up jobs that want to
            // finish. The table may change meanwhile, which is why the loop looks the id up again.
            lock.unlock();
            const bool goOn = tick();
            lock.lock();
            if (!goOn)
                return false;
            nextTick = Clock::now() + interval;
        }
    }
}

void JobTable::cancelAll()
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    // Finished jobs get the flag too, without effect, as their work is over.
    for (auto& entry : mShared->jobs)
        entry.second->cancelled = true;
}

std::size_t JobTable::runningCount() const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mShared->running;
}

} // namespace zv::tavrin::server
