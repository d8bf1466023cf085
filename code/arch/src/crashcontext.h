#pragma once
// The few process-wide strings a crash report needs. They are set while the program
// runs and read by the crash handler (crashhandler.h); the last fatal log line lives
// beside them as zv::lastError (debug.h).

#include <string>

namespace zv {

struct CrashContext final {
    // Names the report folder ("." + name in the profile) and the report files. Set
    // before installCrashHandler().
    static std::string applicationName;
    // Set by captureCommandLine().
    static std::string commandLine;
    // The version and build lines.
    static std::string versionText;
};

}  // namespace zv
