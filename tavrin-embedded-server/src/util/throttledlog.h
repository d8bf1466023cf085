#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Log lines about peers that a peer can cause at will (refused connections,
// connections closed for their deadline): at most one line per interval, the
// next one saying how many were left out, so that nobody can fill the log by
// connecting. Thread-safe.
class ThrottledLog final
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds Interval {10};

    ThrottledLog() = default;
    ThrottledLog(const ThrottledLog&) = delete;
    ThrottledLog& operator=(const ThrottledLog&) = delete;

    void warning(const std::string& line);

private:
    std::mutex mMutex;
    Clock::time_point mLastLogged;
    bool mLoggedOnce = false;
    std::size_t mLeftOut = 0;
};

} // namespace zv::tavrin::server
