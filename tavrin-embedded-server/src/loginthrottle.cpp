#include "loginthrottle.h"

#include <algorithm>
#include <thread>

namespace zv::tavrin::server {

namespace {

// Failures older than this no longer count, and records this old are dropped.
constexpr std::chrono::minutes Forget {15};
// Failures before the delay starts to grow (a user mistyping a few times).
constexpr unsigned FreeFailures = 3;
constexpr std::size_t MaxRecords = 10000;
// How often a waiting attempt looks whether it was cancelled.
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

bool LoginThrottle::sleepUntil(Clock::time_point until, const std::atomic<bool>& cancelled)
{
    while (!cancelled.load()) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, CancelPoll));
    }
    return false;
}

LoginThrottle::Outcome LoginThrottle::attempt(const std::string& address, const Check& check,
                                              const std::atomic<bool>& cancelled)
{
    std::unique_lock<std::mutex> lock(mMutex);
    if (mRecords.size() >= MaxRecords)
        forgetStale(Clock::now());
    // The record stays while this attempt is queued or checked: only idle records go.
    Record& record = mRecords[address];
    if (record.queued >= MaxQueued)
        return {Verdict::TooMany, Clock::now()};
    ++record.queued;
    while (record.checking && !cancelled.load())
        mChanged.wait_for(lock, CancelPoll);
    --record.queued;
    if (cancelled.load()) {
        forgetIfIdle(address);
        return {};
    }
    record.checking = true;
    lock.unlock();
    bool ok = false;
    try {
        ok = check();
    } catch (...) {
        lock.lock();
        record.checking = false;
        forgetIfIdle(address);
        mChanged.notify_all();
        throw;
    }
    lock.lock();
    record.checking = false;
    mChanged.notify_all();
    // A right password does not clear the address's failures: in Local mode every
    // peer shares 127.0.0.1, and a user's login must not reset a guesser's delay.
    const Outcome outcome =
        ok ? Outcome {Verdict::Passed, Clock::now()} : Outcome {Verdict::Failed, chargeFailure(record)};
    forgetIfIdle(address);
    return outcome;
}

LoginThrottle::Clock::time_point LoginThrottle::chargeFailure(Record& record)
{
    const Clock::time_point now = Clock::now();
    if (record.failures > 0 && now - record.last > Forget)
        record.failures = 0;
    record.failures = std::min(record.failures + 1, 64u);
    record.last = now;
    record.lastAnswer = std::max(now + delayAfter(record.failures), record.lastAnswer + BaseDelay);
    return record.lastAnswer;
}

void LoginThrottle::forgetIfIdle(const std::string& address)
{
    const auto found = mRecords.find(address);
    if (found != mRecords.end() && found->second.failures == 0 && found->second.queued == 0 && !found->second.checking)
        mRecords.erase(found);
}

void LoginThrottle::forgetStale(Clock::time_point now)
{
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const Record& record = it->second;
        const bool stale =
            !record.checking && record.queued == 0 && now - record.last > Forget && now > record.lastAnswer;
        it = stale ? mRecords.erase(it) : std::next(it);
    }
}

} // namespace zv::tavrin::server
