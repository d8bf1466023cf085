/*
 * Adds up measured intervals in microseconds; starting again while running logs a warning and
 * begins the interval anew, dropping the time since the earlier start.
 */
#include "stopwatch.h"

#include "debug.h"
#include "timer.h"

namespace zv {

void StopWatch::start()
{
    if (mRunning)
        ZV_LOG_WARNING("Attempted to start StopWatch that is already started.");
    mStart = nowMicroseconds();
    mRunning = true;
}

void StopWatch::stop()
{
    if (!mRunning)
        ZV_LOG_WARNING("Attempted to stop StopWatch that is already stopped.");
    mRunning = false;
    mTotal += nowMicroseconds() - mStart;
}

}  // namespace zv
