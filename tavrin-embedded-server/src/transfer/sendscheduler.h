#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Shares the sending between transfers that run at once: lanes with a lower
// number go first, and transfers in one lane take turns in proportion to their
// priority (stride scheduling: each block advances a transfer's pass by 1/weight,
// and the lowest pass sends next). A transfer that has not asked for a turn for a
// short while (suspended, reconnecting, held by a cap) no longer holds others up.
class SendScheduler final
{
public:
    using Clock = std::chrono::steady_clock;

    explicit SendScheduler(std::function<Clock::time_point()> now = &Clock::now);

    // Whether `id` may send its next block now; records that it wants to.
    bool mayGo(const std::string& id, double lane, int priority);
    // Charges one block to `id` after it was sent.
    void sent(const std::string& id);
    void remove(const std::string& id);

    // Waits (in short sleeps) for a turn; false when `cancelled` is set.
    bool waitTurn(const std::string& id, double lane, int priority, const std::atomic<bool>& cancelled);

    static constexpr std::chrono::milliseconds kIdleAfter {200};

private:
    struct Entry final
    {
        double lane = 5;
        double weight = 100;
        double pass = 0;
        Clock::time_point asked {};
    };

    std::function<Clock::time_point()> mNow;
    std::mutex mMutex;
    std::map<std::string, Entry> mEntries;
};

} // namespace zv::tavrin::server
