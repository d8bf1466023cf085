#include "ratelimiter.h"

#include <algorithm>
#include <thread>

namespace zv::tavrin::server {

namespace {
constexpr auto kTick = std::chrono::milliseconds(10);
}

RateLimiter::RateLimiter(double kbitPerSecond)
{
    setRate(kbitPerSecond);
}

void RateLimiter::setRate(double kbitPerSecond)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRate = kbitPerSecond;
    mTokens = 0;
    mLast = std::chrono::steady_clock::now();
}

double RateLimiter::rate() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRate;
}

bool RateLimiter::limited() const
{
    return rate() > 0;
}

bool RateLimiter::acquire(uint64_t bytes, const std::atomic<bool>& cancelled)
{
    for (;;) {
        if (cancelled) {
            return false;
        }
        std::chrono::duration<double> wait {0};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mRate <= 0) {
                return true;
            }
            const double bytesPerSecond = mRate * 1000.0 / 8.0;
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - mLast).count();
            mLast = now;
            // A burst of at most 100 ms worth of data, so an idle cap does not
            // let a large backlog through at once.
            mTokens = std::min(mTokens + elapsed * bytesPerSecond, std::max(bytesPerSecond * 0.1, 1.0));
            if (mTokens >= 0) {
                mTokens -= static_cast<double>(bytes); // may go into debt: big blocks pass whole
                return true;
            }
            wait = std::chrono::duration<double>(-mTokens / bytesPerSecond);
        }
        std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(wait, kTick));
    }
}

} // namespace zv::tavrin::server
