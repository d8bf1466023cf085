#pragma once

// Collects the client's log lines in a test. Lines may come from worker threads
// (connection threads, the Local server watcher), hence the lock.

#include "debug.h"

#include <mutex>
#include <string>
#include <vector>

class LogCapture final
{
public:
    LogCapture()
    {
        zv::debugConfig().callbackData = this;
        zv::debugConfig().callback = [](void* data, int, const char* line) {
            auto* self = static_cast<LogCapture*>(data);
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mLines.emplace_back(line);
        };
    }
    ~LogCapture()
    {
        zv::debugConfig().callback = nullptr;
        zv::debugConfig().callbackData = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

    // The lines that contain `text`, in order.
    std::vector<std::string> matching(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> found;
        for (const std::string& line : mLines) {
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

    bool contains(const std::string& text) const { return !matching(text).empty(); }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

// The whole run's log, for tests that look for a line anywhere in it; the first
// call starts the capture.
inline LogCapture& logCapture()
{
    static LogCapture capture;
    return capture;
}

inline bool logged(const std::string& text)
{
    return logCapture().contains(text);
}
