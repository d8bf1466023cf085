#include "process.h"

#include "debug.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <thread>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace zv {

namespace {

// Marks the descriptors first..last close-on-exec. Runs in the child between fork
// and exec, so only async-signal-safe calls; `openMax` is the fallback's bound.
void closeOnExecRange(unsigned first, unsigned last, long openMax)
{
    if (first > last)
        return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    // Kernels before 5.11: one call per possible descriptor.
    const unsigned bound = static_cast<unsigned>(openMax > 0 ? openMax : 1024);
    for (unsigned fd = first; fd <= last && fd < bound; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0)
            (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void failInChild(int errorPipe)
{
    const int code = errno;
    ssize_t written;
    do {
        written = ::write(errorPipe, &code, sizeof(code));
    } while (written < 0 && errno == EINTR);
    ::_exit(127);
}

// The child's side of launchProcess: hand over exactly `inherit`, undo what the
// parent changed process-wide, and run the program.
[[noreturn]] void execChild(const char* program, char* const* argv, const int* inherit,
                            std::size_t inheritCount, int errorPipe, long openMax, pid_t endsWith)
{
    // Killed with its parent; a parent that ended before the call is noticed here.
    if (endsWith > 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != endsWith))
        failInChild(errorPipe);
    // The parent may ignore SIGPIPE or block signals; a fresh program starts clean.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Descriptors opened without close-on-exec elsewhere in the process (a library,
    // the parent's parent) must not reach the child: mark every gap between the
    // inherited ones.
    unsigned next = 3;
    for (std::size_t i = 0; i < inheritCount; ++i) {
        const unsigned fd = static_cast<unsigned>(inherit[i]);
        if (fd >= next) {
            if (fd > next)
                closeOnExecRange(next, fd - 1, openMax);
            next = fd + 1;
        }
    }
    closeOnExecRange(next, UINT_MAX, openMax);

    for (std::size_t i = 0; i < inheritCount; ++i) {
        const int flags = ::fcntl(inherit[i], F_GETFD);
        if (flags < 0 || ::fcntl(inherit[i], F_SETFD, flags & ~FD_CLOEXEC) != 0)
            failInChild(errorPipe);
    }
    // The error pipe was just marked too; it closes by itself when exec succeeds.
    ::execv(program, argv);
    failInChild(errorPipe);
}

}  // namespace

Process::~Process()
{
    if (isRunning())
        (void)kill();
}

void Process::setMessageCallback(MessageCallback callback, void* userData) noexcept
{
    mMessageCallback = callback;
    mMessageUserData = userData;
}

bool Process::launchProcess(const std::vector<std::string>& args, const std::set<int>& inherit)
{
    if (args.empty() || args[0].empty() || mPid > 0)
        return false;
    for (const int fd : inherit) {
        if (fd < 0 || ::fcntl(fd, F_GETFD) < 0)
            return false;
    }

    // Everything the child needs is built before fork: after it, in a process
    // that may have other threads, the child must not allocate.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::vector<int> inherited(inherit.begin(), inherit.end());
    const long openMax = ::sysconf(_SC_OPEN_MAX);

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return false;

    const pid_t parent = mEndsWithParent ? ::getpid() : 0;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int code = errno;
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        errno = code;
        return false;
    }
    if (pid == 0) {
        ::close(errorPipe[0]);
        execChild(argv[0], argv.data(), inherited.data(), inherited.size(), errorPipe[1], openMax, parent);
    }

    ::close(errorPipe[1]);
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(errorPipe[0], &childError, sizeof(childError));
    } while (got < 0 && errno == EINTR);
    ::close(errorPipe[0]);

    if (got > 0) {
        // The program could not be started: collect the child that said so.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        errno = childError;
        return false;
    }
    mPid = pid;
    mCollected = false;
    mExitCode = ExitRunning;
    return true;
}

bool Process::isRunning()
{
    if (mPid <= 0)
        return false;
    if (mCollected) {
        reap();
        return false;
    }
    for (;;) {
        int status = 0;
        const pid_t rc = ::waitpid(mPid, &status, WNOHANG);
        if (rc == 0)
            return true;
        if (rc == mPid) {
            collect(status);
            reap();
            return false;
        }
        if (errno == EINTR)
            continue;
        queryFailed();
        return false;
    }
}

void Process::wait(int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    // A short first pause catches a child that is just ending; longer ones after it
    // keep a long wait cheap.
    std::chrono::milliseconds pause(1);
    while (isRunning()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

void Process::reap()
{
    ZV_FATAL(mPid > 0);
    if (!mCollected) {
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(mPid, &status, WNOHANG);
        } while (rc < 0 && errno == EINTR);
        if (rc == mPid)
            collect(status);
    }
    if (!mCollected)
        mExitCode = ExitUnknown;
    else if (WIFEXITED(mStatus))
        mExitCode = WEXITSTATUS(mStatus);
    else if (WIFSIGNALED(mStatus))
        mExitCode = 128 + WTERMSIG(mStatus);
    else
        mExitCode = ExitUnknown;
    mPid = -1;
    mCollected = false;
    mStatus = 0;
}

bool Process::kill()
{
    return killWithin(std::numeric_limits<int>::max());
}

bool Process::killWithin(int milliseconds)
{
    if (mPid <= 0)
        return false;
    if (mCollected) {
        reap();
        return true;
    }
    if (::kill(mPid, SIGKILL) != 0)
        return false;
    wait(milliseconds);
    if (mPid > 0) {
        mPid = -1;
        mCollected = false;
        mStatus = 0;
        mExitCode = ExitUnknown;
        return false;
    }
    mExitCode = ExitKilled;
    return true;
}

void Process::collect(int status)
{
    mStatus = status;
    mCollected = true;
}

// The child's state cannot be read: rather than keep a child of unknown state,
// end it. A child that someone else has reaped is gone already, and its process id
// may belong to another process by now: that one is only forgotten.
void Process::queryFailed()
{
    const int code = errno;
    reportError("Failed to query child process");
    if (code == ECHILD || !kill())
        reap();
}

void Process::report(const char* format, ...)
{
    if (!mMessageCallback)
        return;
    char text[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    mMessageCallback(mMessageUserData, text);
}

void Process::reportError(const char* message)
{
    const std::string reason = errnoText();
    report("ERROR: %s: %s", message, reason.c_str());
}

}  // namespace zv
