#include "passwordcheckpool.h"

#include "addressprefix.h"
#include "debug.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace zv::tavrin::server {

namespace {

// How often a caller of runAndWait looks at its cancel flag.
constexpr std::chrono::milliseconds CallerCancelPoll {50};

// The pool whose worker runs on this thread, if any.
thread_local const PasswordCheckPool* tWorkerOf = nullptr;

// Where a task handed over by runAndWait stands, shared by its caller and the
// pool: the caller's task may be touched only between Running and Done.
struct Handover final
{
    enum class Stage { Queued, Running, Done, Dropped };

    std::mutex mutex;
    std::condition_variable changed;
    Stage stage = Stage::Queued;
    std::exception_ptr failure;

    // Moves on to `to` when at `from`; false when the task stood elsewhere.
    bool advance(Stage from, Stage to)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stage != from)
            return false;
        stage = to;
        changed.notify_all();
        return true;
    }
};

// Held by the queued task alone: when the pool destroys the task unrun (it
// ended), the caller learns so rather than waiting on.
struct DropNotice final
{
    explicit DropNotice(std::shared_ptr<Handover> handover)
        : handover(std::move(handover))
    {
    }
    ~DropNotice() { handover->advance(Handover::Stage::Queued, Handover::Stage::Dropped); }
    DropNotice(const DropNotice&) = delete;
    DropNotice& operator=(const DropNotice&) = delete;

    const std::shared_ptr<Handover> handover;
};

} // namespace

std::size_t PasswordCheckPool::defaultWorkers()
{
    return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

std::size_t PasswordCheckPool::defaultReturningWorkers()
{
    return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 4);
}

PasswordCheckPool::PasswordCheckPool(std::size_t workers, std::size_t returningWorkers)
{
    workers = std::max<std::size_t>(1, workers);
    mWorkers.reserve(workers + returningWorkers);
    for (std::size_t i = 0; i < workers + returningWorkers; ++i)
        mWorkers.emplace_back([this, returningOnly = i >= workers] { work(returningOnly); });
}

PasswordCheckPool::~PasswordCheckPool()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mQueued.notify_all();
    for (auto& worker : mWorkers)
        worker.join();
}

void PasswordCheckPool::submit(const std::string& address, Lane lane, Task task)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        (lane == Lane::Returning ? mReturning : mStrangers).push(address, std::move(task));
    }
    // Not every worker may take it: each looks.
    mQueued.notify_all();
}

void PasswordCheckPool::Queue::push(const std::string& address, Task task)
{
    const std::string prefix = AddressPrefix::of(address);
    Party& party = mParties[prefix];
    if (party.turns.empty())
        mTurns.push_back(prefix);
    std::deque<Task>& queue = party.byAddress[address];
    if (queue.empty())
        party.turns.push_back(address);
    queue.push_back(std::move(task));
}

PasswordCheckPool::Task PasswordCheckPool::Queue::take()
{
    const std::string prefix = std::move(mTurns.front());
    mTurns.pop_front();
    Party& party = mParties[prefix];
    const std::string address = std::move(party.turns.front());
    party.turns.pop_front();
    std::deque<Task>& queue = party.byAddress[address];
    Task task = std::move(queue.front());
    queue.pop_front();
    // Whoever still waits goes to the back of its turns.
    if (queue.empty())
        party.byAddress.erase(address);
    else
        party.turns.push_back(address);
    if (party.turns.empty())
        mParties.erase(prefix);
    else
        mTurns.push_back(prefix);
    return task;
}

bool PasswordCheckPool::hasWork(bool returningOnly) const
{
    return !mReturning.empty() || (!returningOnly && !mStrangers.empty());
}

PasswordCheckPool::Task PasswordCheckPool::takeNext(bool returningOnly)
{
    if (returningOnly || mStrangers.empty())
        return mReturning.take();
    if (mReturning.empty())
        return mStrangers.take();
    // Both wait: turn about, so that neither lane holds the other back.
    const bool strangers = mStrangersNext;
    mStrangersNext = !mStrangersNext;
    return (strangers ? mStrangers : mReturning).take();
}

bool PasswordCheckPool::runAndWait(const std::string& address, Lane lane, const Task& task,
                                   const std::atomic<bool>& cancelled)
{
    if (tWorkerOf == this) {
        task();
        return true;
    }
    auto handover = std::make_shared<Handover>();
    submit(address, lane, [notice = std::make_shared<DropNotice>(handover), &task] {
        Handover& shared = *notice->handover;
        if (!shared.advance(Handover::Stage::Queued, Handover::Stage::Running))
            return; // its caller has gone: `task` may be gone too
        try {
            task();
        } catch (...) {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.failure = std::current_exception();
        }
        shared.advance(Handover::Stage::Running, Handover::Stage::Done);
    });
    std::unique_lock<std::mutex> lock(handover->mutex);
    for (;;) {
        switch (handover->stage) {
        case Handover::Stage::Done:
            if (handover->failure)
                std::rethrow_exception(handover->failure);
            return true;
        case Handover::Stage::Dropped: return false;
        case Handover::Stage::Queued:
            if (cancelled.load()) {
                handover->stage = Handover::Stage::Dropped;
                return false;
            }
            break;
        case Handover::Stage::Running: break;
        }
        handover->changed.wait_for(lock, CallerCancelPoll);
    }
}

void PasswordCheckPool::work(bool returningOnly)
{
    tWorkerOf = this;
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mQueued.wait(lock, [this, returningOnly] { return mStopping || hasWork(returningOnly); });
        if (mStopping)
            return;
        Task task = takeNext(returningOnly);
        lock.unlock();
        try {
            task();
        } catch (const std::exception& error) {
            ZV_LOG_ERROR("A password check failed: %s", error.what());
        }
        // What the task holds (secrets among it) goes before the next is taken.
        task = nullptr;
        lock.lock();
    }
}

} // namespace zv::tavrin::server
