#include "throttledlog.h"

#include "debug.h"

namespace zv::tavrin::server {

void ThrottledLog::warning(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Clock::time_point now = Clock::now();
    if (mLoggedOnce && now - mLastLogged < Interval) {
        ++mLeftOut;
        return;
    }
    if (mLeftOut > 0)
        ZV_LOG_WARNING("%s (and %zu more like it since the last such line)", line.c_str(), mLeftOut);
    else
        ZV_LOG_WARNING("%s", line.c_str());
    mLoggedOnce = true;
    mLastLogged = now;
    mLeftOut = 0;
}

} // namespace zv::tavrin::server
