#include "loginthrottle.h"

#include <algorithm>
#include <thread>

namespace zv::tavrin::server {

namespace {

// Failures older than this no longer count, and records this old are dropped.
constexpr std::chrono::minutes Forget {15};
// Failures before the delay starts to grow (a user mistyping a few times).
constexpr unsigned FreeFailures = 3;
// The first delay is this part of the longest.
constexpr unsigned MaxToBase = 30;
constexpr std::size_t MaxRecords = 10000;
// How often a sleeping attempt looks whether it was cancelled.
constexpr std::chrono::milliseconds CancelPoll {50};

} // namespace

LoginThrottle::LoginThrottle(std::chrono::milliseconds maxDelay)
    : mMaxDelay(maxDelay)
    , mBaseDelay(maxDelay / MaxToBase)
{
}

std::chrono::milliseconds LoginThrottle::delayAfter(unsigned failures) const
{
    if (failures == 0)
        return std::chrono::milliseconds(0);
    if (failures <= FreeFailures)
        return mBaseDelay;
    const unsigned doublings = std::min(failures - FreeFailures, 5u);
    return std::min<std::chrono::milliseconds>(mBaseDelay * (1u << doublings), mMaxDelay);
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

LoginThrottle::Outcome LoginThrottle::attempt(const std::string& address, const Check& check)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mRecords.size() >= MaxRecords)
            forgetStale(Clock::now());
        // The record stays while an attempt is checked: only idle records go.
        ++mRecords[address].checking;
    }
    bool ok = false;
    try {
        ok = check();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mMutex);
        --mRecords[address].checking;
        forgetIfIdle(address);
        throw;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    Record& record = mRecords[address];
    --record.checking;
    const Clock::time_point now = Clock::now();
    if (record.failures > 0 && now - record.lastFailure > Forget)
        record.failures = 0;
    // The delay is the one earned before this attempt, whatever its verdict, so
    // that its timing tells nothing of the password.
    record.lastAnswer = std::max(now + delayAfter(record.failures), record.lastAnswer);
    const Outcome outcome {ok ? Verdict::Passed : Verdict::Failed, record.lastAnswer};
    // A right password does not clear the address's failures: in Local mode every
    // peer shares 127.0.0.1, and a user's login must not reset a guesser's delay.
    if (!ok) {
        record.failures = std::min(record.failures + 1, 64u);
        record.lastFailure = now;
    }
    forgetIfIdle(address);
    return outcome;
}

void LoginThrottle::forgetIfIdle(const std::string& address)
{
    const auto found = mRecords.find(address);
    if (found != mRecords.end() && found->second.failures == 0 && found->second.checking == 0
        && found->second.lastAnswer <= Clock::now())
        mRecords.erase(found);
}

void LoginThrottle::forgetStale(Clock::time_point now)
{
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const Record& record = it->second;
        const bool stale = record.checking == 0 && now - record.lastFailure > Forget && now > record.lastAnswer;
        it = stale ? mRecords.erase(it) : std::next(it);
    }
}

} // namespace zv::tavrin::server
