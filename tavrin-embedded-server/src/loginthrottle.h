#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Slows down password guessing, for the API port and the receiver port alike.
// The attempts of one address are checked one at a time, at once when it is
// their turn; at most MaxQueued wait for that turn, and one more is refused at
// once. The delay is charged to the failing attempts alone: a failure is answered
// no sooner than the delay its address's recent failures have earned, and the
// failures of one address one after another at least BaseDelay apart, so that
// guesses sent in parallel gain nothing. A right password is answered as soon as
// it has been checked, whatever failed before it.
class LoginThrottle final
{
public:
    using Clock = std::chrono::steady_clock;
    // Checks the credentials of one attempt; true when they are right.
    using Check = std::function<bool()>;

    static constexpr std::chrono::milliseconds BaseDelay {1000};
    static constexpr std::chrono::milliseconds MaxDelay {30000};
    // Attempts of one address that may wait for their check.
    static constexpr std::size_t MaxQueued = 8;

    enum class Verdict { Passed, Failed, TooMany, Cancelled };
    struct Outcome
    {
        Verdict verdict = Verdict::Cancelled;
        // When a failure may be answered; the caller holds its answer back until then.
        Clock::time_point answerAt;
    };

    LoginThrottle() = default;
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Runs `check` for an attempt from `address` in its turn; Cancelled without
    // checking when `cancelled` becomes true while it waits for the turn.
    Outcome attempt(const std::string& address, const Check& check, const std::atomic<bool>& cancelled);

    // The least wait for the answer to a failure after `failures` recent failures.
    static std::chrono::milliseconds delayAfter(unsigned failures);

    // Sleeps until `until` or until `cancelled` becomes true; true when the time came.
    static bool sleepUntil(Clock::time_point until, const std::atomic<bool>& cancelled);

private:
    struct Record
    {
        unsigned failures = 0;
        Clock::time_point last; // of the latest failure
        Clock::time_point lastAnswer; // when the latest failure may be answered
        bool checking = false;
        std::size_t queued = 0; // attempts waiting for their turn
    };

    // Takes the failure of an attempt checked now; when it may be answered.
    Clock::time_point chargeFailure(Record& record);
    // Drops `address`'s record once it holds nothing to remember.
    void forgetIfIdle(const std::string& address);
    void forgetStale(Clock::time_point now);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, Record> mRecords;
};

} // namespace zv::tavrin::server
