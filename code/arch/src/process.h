#pragma once
// One child process that inherits exactly a chosen set of descriptors.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace zv {

class Process final {
public:
    static constexpr std::int32_t ExitNotStarted = static_cast<std::int32_t>(0x80000000u);
    static constexpr std::int32_t ExitRunning = static_cast<std::int32_t>(0x80000001u);
    static constexpr std::int32_t ExitUnknown = static_cast<std::int32_t>(0x80000004u);
    // Recorded for a child that this object killed.
    static constexpr std::int32_t ExitKilled = 255;

    using MessageCallback = void (*)(void* userData, const char* text);

    Process() = default;
    // Kills and reaps a child that still runs.
    ~Process();

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the program `args[0]` (a path; no search of PATH) with `args` as its
    // argument vector. The child inherits the descriptors of `inherit`, blocking state
    // unchanged and close-on-exec cleared, plus the standard streams; every other
    // descriptor is closed on exec. False when `args` is empty, a child is still held,
    // a descriptor of `inherit` is not open, or the program cannot be executed.
    bool launchProcess(const std::vector<std::string>& args, const std::set<int>& inherit);

    // For children of tests and their helpers: a child launched from now on is killed
    // by the system when this process ends, however it ends (PR_SET_PDEATHSIG; it
    // applies to the launching thread, so launch from a thread that outlives the
    // child).
    void setEndsWithParent(bool ends) noexcept { mEndsWithParent = ends; }

    // False when there is no child; a child that has ended is reaped.
    bool isRunning();
    // Waits at most `milliseconds` for the child to end and reaps it when it does.
    void wait(int milliseconds);
    // Collects an ended child: its exit status, or 128 + the signal that ended it.
    // Stops the process (a fatal assertion) when no child is held.
    void reap();
    // SIGKILL, waits for the child and reaps it with ExitKilled (one that had ended
    // by itself keeps its own exit code). False when there is no child or the signal
    // cannot be sent.
    bool kill();
    // SIGKILL, then waits at most `milliseconds` for the child to end: true when it
    // did (reaped with ExitKilled). A killed child can still take unbounded time to
    // end (a thread of it waits on a file system that does not answer): one that has
    // not ended by then is let go instead, neither waited for nor killed again by the
    // destructor; the system reaps it once this process has ended. The exit code is
    // then ExitUnknown. False too when there is no child or the signal cannot be sent.
    bool killWithin(int milliseconds);

    std::int32_t exitCode() const noexcept { return mExitCode; }
    // The child's process id, or -1 when none is held.
    pid_t pid() const noexcept { return mPid; }

    // Receives the object's error reports ("ERROR: %s: %s"); none by default.
    void setMessageCallback(MessageCallback callback, void* userData) noexcept;

private:
    void report(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void reportError(const char* message);
    void collect(int status);
    void queryFailed();

    pid_t mPid = -1;
    bool mCollected = false;  // mStatus holds the ended child's wait status
    int mStatus = 0;
    std::int32_t mExitCode = ExitNotStarted;
    bool mEndsWithParent = false;
    MessageCallback mMessageCallback = nullptr;
    void* mMessageUserData = nullptr;
};

}  // namespace zv
