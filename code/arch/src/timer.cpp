#include "timer.h"

namespace zv {

// Set before main so that a clock read before initTimer cannot divide by zero.
int64_t performanceFrequency = 1000000000;

void initTimer()
{
    // The counter is CLOCK_MONOTONIC in nanoseconds whatever the hardware.
    performanceFrequency = 1000000000;
}

}  // namespace zv
