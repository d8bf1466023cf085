#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Slows down password guessing, for the API port and the receiver port alike.
// Every attempt is checked at once, on its connection's thread; what slows an
// address down is when the outcome of its attempts may be shown: no sooner than
// the delay its recent failures have earned, a right password as late as a wrong
// one would have been in its place. Outcomes of one address are released in the
// order their checks ended, so that a success is never seen before the failures
// checked ahead of it. One connection has one attempt pending at most (its
// caller's rule), so attempts in flight gain nothing beyond the connections an
// address may hold, and no attempt waits behind the others of its address: a
// right login waits out its address's delay at most.
class LoginThrottle final
{
public:
    using Clock = std::chrono::steady_clock;
    // Checks the credentials of one attempt; true when they are right.
    using Check = std::function<bool()>;

    static constexpr std::chrono::milliseconds DefaultMaxDelay {30000};

    enum class Verdict { Passed, Failed };
    struct Outcome
    {
        Verdict verdict = Verdict::Failed;
        // When the outcome may be shown; the caller holds it back until then.
        Clock::time_point answerAt;
    };

    // `maxDelay` is the longest delay an address can earn; the first one is a thirtieth of it.
    explicit LoginThrottle(std::chrono::milliseconds maxDelay = DefaultMaxDelay);
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Runs `check` for an attempt from `address`; its verdict and when it may be shown.
    Outcome attempt(const std::string& address, const Check& check);

    std::chrono::milliseconds maxDelay() const { return mMaxDelay; }

    // The wait before the outcome of an attempt made after `failures` recent failures.
    std::chrono::milliseconds delayAfter(unsigned failures) const;

    // Sleeps until `until` or until `cancelled` becomes true; true when the time came.
    static bool sleepUntil(Clock::time_point until, const std::atomic<bool>& cancelled);

private:
    struct Record
    {
        unsigned failures = 0;
        Clock::time_point lastFailure;
        Clock::time_point lastAnswer; // the latest outcome released, so that order holds
        std::size_t checking = 0;
    };

    // Drops `address`'s record once it holds nothing to remember.
    void forgetIfIdle(const std::string& address);
    void forgetStale(Clock::time_point now);

    const std::chrono::milliseconds mMaxDelay;
    const std::chrono::milliseconds mBaseDelay;
    std::mutex mMutex;
    std::map<std::string, Record> mRecords;
};

} // namespace zv::tavrin::server
