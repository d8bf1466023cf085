#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Slows down password guessing: every failed login is answered only after a
// delay of at least one second, growing with repeated failures from one address.
class LoginThrottle final
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds BaseDelay {1000};
    static constexpr std::chrono::milliseconds MaxDelay {30000};

    // Records a failure from `address`; returns how long to wait before answering.
    std::chrono::milliseconds failed(const std::string& address);
    // A successful login clears the address's record.
    void succeeded(const std::string& address);

private:
    struct Record
    {
        unsigned failures = 0;
        Clock::time_point last;
    };

    std::mutex mMutex;
    std::map<std::string, Record> mRecords;
};

} // namespace zv::tavrin::server
