/*
 * Points the shared logger configuration at an object that stores lines and levels in matching
 * order; captures may nest if they end in reverse order, since each puts back what it found.
 */
#pragma once
// Collects the logger's lines for one test and restores the configuration after.

#include <string>
#include <vector>

#include "debug.h"

class LogCapture final {
public:
    LogCapture() : mSaved(zv::debugConfig())
    {
        zv::DebugConfig& config = zv::debugConfig();
        config.callback = &LogCapture::collect;
        config.callbackData = this;
        config.output = nullptr;
    }
    ~LogCapture() { zv::debugConfig() = mSaved; }
    // The logger holds this object's address as callback data, and a copy would restore the saved
    // configuration a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const { return mLines; }
    std::vector<int> levels() const { return mLevels; }
    std::string text() const
    {
        std::string all;
        for (const std::string& line : mLines)
            all += line;
        return all;
    }
    void clear()
    {
        mLines.clear();
        mLevels.clear();
    }

private:
    static void collect(void* data, int level, const char* line)
    {
        auto* self = static_cast<LogCapture*>(data);
        self->mLines.emplace_back(line);
        self->mLevels.push_back(level);
    }

    zv::DebugConfig mSaved;
    std::vector<std::string> mLines;
    std::vector<int> mLevels;
};
