#include "passwordcheckpool.h"

#include "addressprefix.h"
#include "debug.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace zv::tavrin::server {

std::size_t PasswordCheckPool::defaultWorkers()
{
    return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 2);
}

PasswordCheckPool::PasswordCheckPool(std::size_t workers)
{
    workers = std::max<std::size_t>(1, workers);
    mWorkers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        mWorkers.emplace_back([this] { work(); });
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

void PasswordCheckPool::submit(const std::string& address, Task task)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::string prefix = AddressPrefix::of(address);
        Party& party = mParties[prefix];
        if (party.turns.empty())
            mTurns.push_back(prefix);
        std::deque<Task>& queue = party.byAddress[address];
        if (queue.empty())
            party.turns.push_back(address);
        queue.push_back(std::move(task));
    }
    mQueued.notify_one();
}

PasswordCheckPool::Task PasswordCheckPool::takeNext()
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

void PasswordCheckPool::work()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mQueued.wait(lock, [this] { return mStopping || !mTurns.empty(); });
        if (mStopping)
            return;
        Task task = takeNext();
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
