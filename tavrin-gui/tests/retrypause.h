#pragma once
// Shortens the request threads' back-off for a test that waits for their retries to
// run out.

#include "api/asyncapirequest.h"

#include <chrono>

// While it lives, every request thread pauses `pause` before a reconnection rather
// than its usual two intervals: a test that waits for ten failed passes in a row need
// not sit through the product's back-off. Tests whose server must be back within the
// retries keep the default.
class ShortRetryPause final
{
public:
    explicit ShortRetryPause(std::chrono::microseconds pause = std::chrono::milliseconds(200))
    {
        AsyncAPIRequest::setRetryPause(pause);
    }
    ~ShortRetryPause() { AsyncAPIRequest::setRetryPause(std::chrono::microseconds::zero()); }
    ShortRetryPause(const ShortRetryPause&) = delete;
    ShortRetryPause& operator=(const ShortRetryPause&) = delete;
};
