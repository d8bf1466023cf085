// The child program that the process and crash tests start.
//
//   child_helper inherit <fdA> <fdB> <fdC>   receive "hello" on A, answer on B with the
//                                            descriptors this process holds
//   child_helper exit <code>                 end with that exit code
//   child_helper block                       wait until killed
//   child_helper crash <kind> <profile> <lines> [more args...]
//                                            install the crash handler under HOME
//                                            <profile>, log <lines> lines, then crash:
//                                            null-write, abort, fatal or overflow

#include "crashhandler.h"
#include "debug.h"
#include "netsocket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string heldDescriptors()
{
    std::string list;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return "unreadable";
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own)
            list += std::to_string(fd) + ",";
    }
    ::closedir(folder);
    return list;
}

int inherit(int a, int b)
{
    zv::NetSocket in(a);
    zv::NetSocket out(b);
    char hello[5];
    if (!in.receiveAll(hello, sizeof(hello)) || std::memcmp(hello, "hello", 5) != 0)
        return 3;
    const int flags = ::fcntl(a, F_GETFL);
    // Padded to a fixed size so that the test reads it with one receiveAll.
    char answer[256] = {};
    std::snprintf(answer, sizeof(answer), "fds=%s nonblocking=%d", heldDescriptors().c_str(),
                  (flags & O_NONBLOCK) ? 1 : 0);
    return out.sendAll(answer, sizeof(answer)) ? 0 : 4;
}

void toRing(void*, int, const char* line)
{
    zv::addTtyText(line);
}

// Read through a volatile so that no optimiser turns the store into a trap.
int* volatile gNullPointer = nullptr;

__attribute__((no_sanitize("address", "undefined"))) void nullWrite()
{
    *gNullPointer = 1;
}

__attribute__((noinline)) int recurse(int depth)
{
    // An end that is never reached in practice: the stack runs out long before.
    if (depth == INT_MAX)
        return 0;
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    return recurse(depth + 1) + pad[0];
}

int crash(int argc, char** argv)
{
    const std::string kind = argv[2];
    ::setenv("HOME", argv[3], 1);
    const int lines = std::atoi(argv[4]);
    // A test crash leaves no core file behind.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);

    zv::CrashContext::applicationName = "Tavrin";
    zv::CrashContext::versionText = "test build";
    zv::installCrashHandler();
    zv::captureCommandLine(argc, argv);
    zv::debugConfig().callback = toRing;
    for (int i = 0; i < lines; ++i)
        ZV_LOG_INFO("recent line %d", i);

    if (kind == "null-write")
        nullWrite();
    else if (kind == "abort")
        std::abort();
    else if (kind == "fatal")
        ZV_FATAL_ERROR("fatal marker %d", 42);
    else if (kind == "overflow")
        return recurse(0);
    return 5;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "inherit" && argc == 5)
        return inherit(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "block") {
        for (;;)
            ::pause();
    }
    if (mode == "crash" && argc >= 5)
        return crash(argc, argv);
    std::fprintf(stderr, "child_helper: bad arguments\n");
    return 2;
}
