#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Slows down password guessing, for the API port and the receiver port alike.
// The login attempts of one address are checked one at a time; while that
// address has recent failures, every attempt (a correct one too) first waits the
// delay its failures have earned, so that guesses sent in parallel gain nothing.
// A failed attempt is answered no sooner than BaseDelay after it was taken up.
class LoginThrottle final
{
public:
    using Clock = std::chrono::steady_clock;
    // Checks the credentials of one attempt; true when they are right.
    using Check = std::function<bool()>;

    static constexpr std::chrono::milliseconds BaseDelay {1000};
    static constexpr std::chrono::milliseconds MaxDelay {30000};

    LoginThrottle() = default;
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // Runs `check` for an attempt from `address` in its turn and returns its result;
    // false without checking when `cancelled` becomes true while it waits.
    bool attempt(const std::string& address, const Check& check, const std::atomic<bool>& cancelled);

    // The wait before the next attempt after `failures` recent failures.
    static std::chrono::milliseconds delayAfter(unsigned failures);

private:
    struct Record
    {
        unsigned failures = 0;
        Clock::time_point last;
        bool busy = false;   // an attempt is being checked or waits its delay
        unsigned queued = 0; // attempts waiting for their turn
    };

    // Waits for `address`'s turn; false when cancelled first.
    bool takeTurn(std::unique_lock<std::mutex>& lock, const std::string& address, const std::atomic<bool>& cancelled);
    // Waits until `until` or cancellation; true when the time came.
    bool sleepUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until, const std::atomic<bool>& cancelled);
    void endTurn(const std::string& address, bool succeeded);
    void forgetStale(Clock::time_point now);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, Record> mRecords;
};

} // namespace zv::tavrin::server
