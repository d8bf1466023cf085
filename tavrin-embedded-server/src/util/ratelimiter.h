#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace zv::tavrin::server {

// A token bucket in kbit/s shared by every thread that moves data under one cap.
// A rate of zero or below means no cap. Waiting is done in short sleeps so that
// rate changes and cancellation take effect within a tick.
class RateLimiter final
{
public:
    // The lowest cap anyone may set: below it one block takes minutes to pass,
    // which stalls every transfer under the cap.
    static constexpr double kMinimumKbitPerSecond = 32.768;

    RateLimiter() = default;
    explicit RateLimiter(double kbitPerSecond);

    void setRate(double kbitPerSecond);
    double rate() const;
    bool limited() const;

    // Blocks until `bytes` may pass (or `cancelled` is set); returns false when cancelled.
    bool acquire(uint64_t bytes, const std::atomic<bool>& cancelled);

private:
    mutable std::mutex mMutex;
    double mRate = 0; // kbit/s
    double mTokens = 0; // bytes that may pass now (negative: debt)
    std::chrono::steady_clock::time_point mLast = std::chrono::steady_clock::now();
};

} // namespace zv::tavrin::server
