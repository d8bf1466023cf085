#include "jobtable.h"

#include "debug.h"
#include "jsonwriter.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace zv::tavrin::server {

namespace {

// Every kept reply costs this much besides its texts: the job, its entries in
// the table's maps and the allocator's own records.
constexpr std::uint64_t kKeptOverhead = 512;

// The form a finished reply is kept in: its result as the compact text it is sent
// as, which takes a fraction of what a tree of nodes would.
Reply keptForm(Reply reply)
{
    if (reply.result() == nullptr || reply.result()->isUndefined() || !reply.success())
        return reply;
    JsonWriter writer(JsonWriter::Layout::Compact);
    writer << *reply.result();
    return Reply::okWithJson(writer.text(), reply.message());
}

// The bytes a kept reply holds: what its texts have allocated.
std::uint64_t footprint(const Reply& reply)
{
    std::uint64_t bytes = kKeptOverhead + reply.message().capacity() + reply.errorType().capacity();
    if (reply.resultJson() != nullptr)
        bytes += reply.resultJson()->capacity();
    return bytes;
}

Reply cancelledReply()
{
    return Reply::failure("Cancelled: the connection closed", "Internal");
}

std::atomic<std::uint64_t> sNextQueue {1};

} // namespace

std::atomic<std::uint64_t> JobTable::sNextId {1};

JobTable::JobTable(UserJobLimits* limits)
    : mOwnLimits(limits == nullptr ? std::make_unique<UserJobLimits>(UINT64_MAX, UINT64_MAX) : nullptr)
    , mShared(std::make_shared<Shared>())
    , mQueue(sNextQueue.fetch_add(1))
{
    mShared->limits = limits != nullptr ? limits : mOwnLimits.get();
}

JobTable::~JobTable()
{
    cancelAll();
    std::unique_lock<std::mutex> lock(mShared->mutex);
    // Only jobs that finished their work just now and are keeping its reply.
    mShared->changed.wait(lock, [this] { return mShared->running == 0; });
    // The replies go with the table: they no longer count against their owners.
    for (auto& entry : mShared->jobs)
        mShared->limits->release(std::exchange(entry.second->ticket, 0));
}

std::uint64_t JobTable::admit(const std::shared_ptr<Job>& job, const JobOwner& owner)
{
    UserJobLimits& limits = *mShared->limits;
    std::vector<std::string> holds;
    const auto hold = [&limits, &holds](const std::string& key, std::size_t cap) {
        if (!limits.hold(key, cap))
            return false;
        holds.push_back(key);
        return true;
    };
    std::lock_guard<std::mutex> lock(mShared->mutex);
    if (mShared->running >= MaxRunning)
        return 0;
    const bool admitted = (!job->waits || owner.name.empty() || hold("waiting " + owner.name, owner.waiting)) &&
        (owner.link.empty() || hold(owner.link, UserJobLimits::kMaxUnfinishedPerLink));
    if (!admitted) {
        for (const std::string& key : holds)
            limits.unhold(key);
        return 0;
    }
    job->holds = std::move(holds);
    const std::uint64_t id = sNextId.fetch_add(1);
    mShared->jobs.emplace(id, job);
    ++mShared->running;
    return id;
}

void JobTable::releaseHolds(Shared& shared, Job& job)
{
    for (const std::string& key : std::exchange(job.holds, {}))
        shared.limits->unhold(key);
}

std::uint64_t JobTable::start(Work work, const JobOwner& owner)
{
    auto job = std::make_shared<Job>();
    const std::uint64_t id = admit(job, owner);
    if (id == 0)
        return 0;
    // Before login the connection's jobs take turns of their own.
    const std::string principal = owner.name.empty() ? "connection " + std::to_string(mQueue) : owner.name;
    const std::size_t maxRunning = owner.name.empty() ? UserJobLimits::kMaxRunningPerUser : owner.running;
    const JobPool::Ticket turn = mShared->limits->pool().submit(
        principal, maxRunning, mQueue,
        [shared = mShared, job, id, work = std::move(work), kept = owner.name]() mutable {
            run(shared, job, id, work, kept);
        });
    std::lock_guard<std::mutex> lock(mShared->mutex);
    job->turn = turn;
    return id;
}

std::uint64_t JobTable::startWaiting(const Arm& arm, const JobOwner& owner)
{
    auto job = std::make_shared<Job>();
    job->waits = true;
    const std::uint64_t id = admit(job, owner);
    if (id == 0)
        return 0;
    Disarm disarm = arm([table = std::weak_ptr<Shared>(mShared), job, id, kept = owner.name](Reply reply) {
        finishWaiting(table, job, id, kept, std::move(reply));
    });
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        if (!job->finished) {
            job->disarm = std::move(disarm);
            return id;
        }
    }
    // It ended meanwhile: given up (its event is still armed), or finished.
    if (disarm)
        disarm();
    return id;
}

void JobTable::finishWaiting(const std::weak_ptr<Shared>& table, const std::shared_ptr<Job>& job, std::uint64_t id,
                             const std::string& owner, Reply reply)
{
    if (const std::shared_ptr<Shared> shared = table.lock())
        settle(shared, job, id, owner, keptForm(std::move(reply)));
}

void JobTable::run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                   Work& work, const std::string& owner)
{
    Reply reply;
    try {
        reply = job->cancelled ? cancelledReply() : keptForm(work(job->cancelled));
    } catch (const std::exception& error) {
        ZV_LOG_ERROR("Request %llu failed: %s", static_cast<unsigned long long>(id), error.what());
        reply = Reply::failure("Internal error", "Internal");
    }
    // What the work holds is released before the table can see the job end.
    work = nullptr;
    settle(shared, job, id, owner, std::move(reply));
}

void JobTable::settle(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                      const std::string& owner, Reply reply)
{
    const std::uint64_t bytes = footprint(reply);
    Disarm disarmed; // a waiting job's: its event came, so nothing to undo; it goes without the lock
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Given up (nobody waits for it, the table may be gone, its holds went
        // then), or ended before.
        if (job->abandoned || job->finished)
            return;
        releaseHolds(*shared, *job);
        disarmed = std::move(job->disarm);
        job->reply = std::move(reply);
        job->finished = true;
        retain(*shared, id);
    }
    // Still counted as running: the table, and the budget beyond it, stay.
    if (!owner.empty())
        charge(shared, job, id, owner, bytes);
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->running;
    // Notify under the lock: the table may be destroyed as soon as it is released.
    shared->changed.notify_all();
}

void JobTable::giveUp(Shared& shared, std::uint64_t id, Job& job)
{
    --shared.running;
    releaseHolds(shared, job);
    if (job.waits) {
        // It holds no thread: undoing what would end it is all.
        if (const Disarm disarm = std::exchange(job.disarm, nullptr))
            disarm();
        job.reply = cancelledReply();
        job.finished = true;
        retain(shared, id);
        return;
    }
    switch (shared.limits->pool().abandon(job.turn)) {
    case JobPool::Abandoned::Dequeued:
        job.reply = cancelledReply();
        job.finished = true;
        retain(shared, id);
        break;
    case JobPool::Abandoned::Released:
    case JobPool::Abandoned::Unknown:
        job.abandoned = true;
        break;
    }
}

void JobTable::retain(Shared& shared, std::uint64_t id)
{
    shared.finishedOrder.push_back(id);
    while (shared.finishedOrder.size() > MaxRetained) {
        const auto dropped = shared.jobs.find(shared.finishedOrder.front());
        if (dropped != shared.jobs.end()) {
            shared.limits->release(dropped->second->ticket);
            shared.jobs.erase(dropped);
        }
        shared.finishedOrder.pop_front();
    }
}

void JobTable::charge(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Job>& job, std::uint64_t id,
                      const std::string& owner, std::uint64_t bytes)
{
    const UserJobLimits::Ticket ticket =
        shared->limits->keep(owner, bytes, [table = std::weak_ptr<Shared>(shared), id] { expire(table, id); });
    std::lock_guard<std::mutex> lock(shared->mutex);
    const auto found = shared->jobs.find(id);
    if (found != shared->jobs.end() && found->second == job && !job->expired)
        job->ticket = ticket;
    else
        shared->limits->release(ticket); // dropped meanwhile by the table
}

void JobTable::expire(const std::weak_ptr<Shared>& table, std::uint64_t id)
{
    const std::shared_ptr<Shared> shared = table.lock();
    if (!shared)
        return;
    Reply dropped;
    std::lock_guard<std::mutex> lock(shared->mutex);
    const auto found = shared->jobs.find(id);
    if (found == shared->jobs.end())
        return;
    Job& job = *found->second;
    std::swap(dropped, job.reply);
    job.expired = true;
    job.ticket = 0;
    shared->changed.notify_all();
}

std::uint64_t JobTable::addHeldBack(Reply reply, Clock::time_point releaseAt)
{
    auto job = std::make_shared<Job>();
    job->reply = std::move(reply);
    job->finished = true;
    job->releaseAt = releaseAt;
    job->heldBack = true;
    const std::uint64_t id = sNextId.fetch_add(1);
    std::lock_guard<std::mutex> lock(mShared->mutex);
    mShared->jobs.emplace(id, std::move(job));
    retain(*mShared, id);
    return id;
}

std::uint64_t JobTable::addQueued(QueuedWork work, const Schedule& schedule)
{
    auto job = std::make_shared<Job>();
    job->heldBack = true;
    const std::uint64_t id = sNextId.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(mShared->mutex);
        mShared->jobs.emplace(id, job);
    }
    schedule([table = std::weak_ptr<Shared>(mShared), job, id, work = std::move(work)] {
        runQueued(table, job, id, work);
    });
    return id;
}

void JobTable::runQueued(const std::weak_ptr<Shared>& table, const std::shared_ptr<Job>& job, std::uint64_t id,
                         const QueuedWork& work)
{
    const std::shared_ptr<Shared> shared = table.lock();
    if (!shared)
        return;
    {
        // Counted as running from here on, so that the table's end waits for it;
        // a table that was cancelled already is ending, and its job is dropped.
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (job->cancelled)
            return;
        ++shared->running;
    }
    Settled settled;
    try {
        settled = work();
    } catch (const std::exception& error) {
        ZV_LOG_ERROR("Request %llu failed: %s", static_cast<unsigned long long>(id), error.what());
        settled = Settled {Reply::failure("Internal error", "Internal"), Clock::now()};
    }
    std::lock_guard<std::mutex> lock(shared->mutex);
    job->reply = std::move(settled.reply);
    job->releaseAt = settled.releaseAt;
    job->finished = true;
    retain(*shared, id);
    --shared->running;
    // Notify under the lock: the table may be destroyed as soon as it is released.
    shared->changed.notify_all();
}

bool JobTable::holdsBack() const
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mShared->mutex);
    for (const auto& entry : mShared->jobs)
        if ((entry.second->finished || entry.second->heldBack) && !entry.second->released(now))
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
    if (job.expired)
        return State::Expired;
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
        const std::shared_ptr<Job> job = found->second;
        if (job->expired)
            return false;
        if (job->released(Clock::now())) {
            reply = job->reply;
            return true;
        }
        const Clock::time_point until = job->finished ? std::min(nextTick, job->releaseAt) : nextTick;
        mShared->changed.wait_until(lock, until, [&job] { return job->finished && job->releaseAt <= Clock::now(); });
        if (Clock::now() >= nextTick && !job->released(Clock::now())) {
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
    // Collected first: a cancelled job's reply is retained, which may drop others.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Job>>> unfinished;
    for (auto& entry : mShared->jobs) {
        entry.second->cancelled = true;
        // A queued job (a login check) holds no turn of the pool: one that has not
        // started never will, and one that runs is waited for, since its work
        // reaches into the connection's session.
        if (!entry.second->finished && !entry.second->abandoned && !entry.second->heldBack)
            unfinished.emplace_back(entry);
    }
    for (const auto& [id, job] : unfinished)
        giveUp(*mShared, id, *job);
    mShared->changed.notify_all();
}

std::size_t JobTable::runningCount() const
{
    std::lock_guard<std::mutex> lock(mShared->mutex);
    return mShared->running;
}

} // namespace zv::tavrin::server
