#include "loginthrottle.h"

#include <algorithm>

namespace zv::tavrin::server {

namespace {

// Failures older than this no longer count, and records this old are dropped.
constexpr std::chrono::minutes Forget {15};
// Failures before the delay starts to grow (a user mistyping a few times).
constexpr unsigned FreeFailures = 3;
constexpr std::size_t MaxRecords = 10000;
// How often a waiting attempt looks whether its connection has gone.
constexpr std::chrono::milliseconds CancelPoll {50};

} // namespace

std::chrono::milliseconds LoginThrottle::delayAfter(unsigned failures)
{
    if (failures == 0)
        return std::chrono::milliseconds(0);
    if (failures <= FreeFailures)
        return BaseDelay;
    const unsigned doublings = std::min(failures - FreeFailures, 5u);
    return std::min<std::chrono::milliseconds>(BaseDelay * (1u << doublings), MaxDelay);
}

bool LoginThrottle::attempt(const std::string& address, const Check& check, const std::atomic<bool>& cancelled)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (!takeTurn(lock, address, cancelled))
        return false;
    const Clock::time_point start = Clock::now();
    Record& record = mRecords[address];
    if (record.failures > 0 && start - record.last > Forget)
        record.failures = 0;
    if (!sleepUntil(lock, start + delayAfter(record.failures), cancelled)) {
        endTurn(address, false);
        return false;
    }
    lock.unlock();
    bool ok = false;
    try {
        ok = check();
    } catch (...) {
        lock.lock();
        endTurn(address, false);
        throw;
    }
    lock.lock();
    if (!ok) {
        Record& failed = mRecords[address];
        failed.failures = std::min(failed.failures + 1, 64u);
        failed.last = Clock::now();
        sleepUntil(lock, start + BaseDelay, cancelled);
    }
    endTurn(address, ok);
    return ok;
}

bool LoginThrottle::takeTurn(std::unique_lock<std::mutex>& lock, const std::string& address,
                             const std::atomic<bool>& cancelled)
{
    if (mRecords.size() >= MaxRecords)
        forgetStale(Clock::now());
    ++mRecords[address].queued;
    while (mRecords[address].busy && !cancelled.load())
        mChanged.wait_for(lock, CancelPoll);
    Record& record = mRecords[address];
    --record.queued;
    if (cancelled.load()) {
        if (!record.busy && record.queued == 0 && record.failures == 0)
            mRecords.erase(address);
        return false;
    }
    record.busy = true;
    return true;
}

bool LoginThrottle::sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                               const std::atomic<bool>& cancelled)
{
    while (!cancelled.load()) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        mChanged.wait_for(lock, std::min<Clock::duration>(until - now, CancelPoll));
    }
    return false;
}

void LoginThrottle::endTurn(const std::string& address, bool succeeded)
{
    Record& record = mRecords[address];
    record.busy = false;
    if (succeeded)
        record.failures = 0;
    if (record.failures == 0 && record.queued == 0)
        mRecords.erase(address);
    mChanged.notify_all();
}

void LoginThrottle::forgetStale(Clock::time_point now)
{
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const Record& record = it->second;
        const bool stale = !record.busy && record.queued == 0 && now - record.last > Forget;
        it = stale ? mRecords.erase(it) : std::next(it);
    }
}

} // namespace zv::tavrin::server
