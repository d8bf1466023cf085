#include "loginthrottle.h"

#include <algorithm>

namespace zv::tavrin::server {

namespace {

// Failures older than this no longer count, and records this old are dropped.
constexpr std::chrono::minutes Forget {15};
// Free attempts before the delay starts to grow (a user mistyping a few times).
constexpr unsigned FreeFailures = 3;
constexpr std::size_t MaxRecords = 10000;

} // namespace

std::chrono::milliseconds LoginThrottle::failed(const std::string& address)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRecords.size() >= MaxRecords) {
        for (auto it = mRecords.begin(); it != mRecords.end();)
            it = now - it->second.last > Forget ? mRecords.erase(it) : std::next(it);
    }
    Record& record = mRecords[address];
    if (record.failures > 0 && now - record.last > Forget)
        record.failures = 0;
    record.failures = std::min(record.failures + 1, 64u);
    record.last = now;
    if (record.failures <= FreeFailures)
        return BaseDelay;
    const unsigned doublings = std::min(record.failures - FreeFailures, 5u);
    return std::min<std::chrono::milliseconds>(BaseDelay * (1u << doublings), MaxDelay);
}

void LoginThrottle::succeeded(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.erase(address);
}

} // namespace zv::tavrin::server
