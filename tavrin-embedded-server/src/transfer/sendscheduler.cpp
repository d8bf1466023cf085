#include "sendscheduler.h"

#include <algorithm>
#include <thread>

namespace zv::tavrin::server {

SendScheduler::SendScheduler(std::function<Clock::time_point()> now)
    : mNow(std::move(now))
{
}

bool SendScheduler::mayGo(const std::string& id, double lane, int priority)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto now = mNow();
    auto found = mEntries.find(id);
    if (found == mEntries.end()) {
        // A newcomer starts level with the lowest active pass of its lane, so it
        // neither jumps the queue nor waits for others to catch up.
        double start = -1;
        for (const auto& e : mEntries) {
            if (e.second.lane == lane && now - e.second.asked <= kIdleAfter) {
                start = start < 0 ? e.second.pass : std::min(start, e.second.pass);
            }
        }
        found = mEntries.emplace(id, Entry {}).first;
        found->second.pass = std::max(start, 0.0);
    }
    Entry& me = found->second;
    if (now - me.asked > kIdleAfter) {
        // Back after a pause: no credit saved up for the time away.
        for (const auto& e : mEntries) {
            if (&e.second != &me && e.second.lane == lane && now - e.second.asked <= kIdleAfter) {
                me.pass = std::max(me.pass, e.second.pass);
            }
        }
    }
    me.lane = lane;
    me.weight = std::max(priority, 1);
    me.asked = now;
    for (const auto& e : mEntries) {
        if (&e.second == &me || now - e.second.asked > kIdleAfter) {
            continue;
        }
        if (e.second.lane < lane) {
            return false; // a lane with precedence is sending
        }
        // Ties go to the lower id so that two equal passes do not both wait.
        if (e.second.lane == lane && (e.second.pass < me.pass || (e.second.pass == me.pass && e.first < id))) {
            return false;
        }
    }
    return true;
}

void SendScheduler::sent(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mEntries.find(id);
    if (found != mEntries.end()) {
        found->second.pass += 1.0 / found->second.weight;
    }
}

void SendScheduler::remove(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.erase(id);
}

bool SendScheduler::waitTurn(const std::string& id, double lane, int priority, const std::atomic<bool>& cancelled)
{
    while (!mayGo(id, lane, priority)) {
        if (cancelled) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !cancelled;
}

} // namespace zv::tavrin::server
