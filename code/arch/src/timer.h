#pragma once
// The monotonic microsecond clock. Ticks are CLOCK_MONOTONIC nanoseconds, so the
// frequency is fixed; initTimer still exists for start-up's order of things.

#include <cstdint>
#include <ctime>

namespace zv {

// Ticks per second of the clock behind nowMicroseconds.
extern int64_t performanceFrequency;

void initTimer();

inline int64_t performanceCounter()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double nowMicroseconds()
{
    return static_cast<double>(performanceCounter()) * 1000000.0 /
           static_cast<double>(performanceFrequency);
}

// Integer form: whole seconds and the remainder are scaled apart so that the
// product cannot overflow.
inline int64_t nowMicrosecondsExact()
{
    const int64_t counter = performanceCounter();
    const int64_t seconds = counter / performanceFrequency;
    const int64_t remainder = counter % performanceFrequency;
    return seconds * 1000000 + remainder * 1000000 / performanceFrequency;
}

}  // namespace zv
