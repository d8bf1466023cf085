#pragma once

// Collects the logger's lines while alive, with the console output off, and puts
// the previous logger set-up back afterwards. For tests that log from one thread.

#include "debug.h"

#include <string>

class LogLines final
{
public:
    LogLines() : mSaved(zv::debugConfig())
    {
        zv::debugConfig().callback = [](void* data, int, const char* line) {
            static_cast<LogLines*>(data)->mText += line;
        };
        zv::debugConfig().callbackData = this;
        zv::debugConfig().output = nullptr;
    }
    ~LogLines() { zv::debugConfig() = mSaved; }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    const std::string& text() const { return mText; }

private:
    zv::DebugConfig mSaved;
    std::string mText;
};
