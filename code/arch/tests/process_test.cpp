#include "childhelper.h"
#include "process.h"
#include "reaphold.h"
#include "tcppair.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <vector>

using zv::Process;

namespace {

// Generous: the machine may be a loaded CI runner with sanitizers on.
constexpr int kChildEndsMs = 60000;

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(ProcessTest, ChildInheritsExactlyTheListedSocketsAndTalksOverThem)
{
    TcpPair a = makeTcpPair();
    TcpPair b = makeTcpPair();
    // A descriptor opened without close-on-exec, as a library might leave one.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);

    Process process;
    const int fdA = a.server.handle();
    const int fdB = b.server.handle();
    ASSERT_TRUE(process.launchProcess(
        {childHelperPath(), "inherit", std::to_string(fdA), std::to_string(fdB),
         std::to_string(leaky[0])},
        {fdA, fdB}));
    EXPECT_EQ(process.exitCode(), Process::ExitRunning);
    EXPECT_GT(process.pid(), 0);
    // The parent's own copies stay close-on-exec.
    EXPECT_TRUE(::fcntl(fdA, F_GETFD) & FD_CLOEXEC);

    ASSERT_TRUE(a.client.sendAll("hello", 5));
    char answer[256] = {};
    ASSERT_TRUE(b.client.receiveAll(answer, sizeof(answer)));
    EXPECT_EQ(std::string(answer),
              "fds=" + std::to_string(fdA) + "," + std::to_string(fdB) + ", nonblocking=0");

    process.wait(kChildEndsMs);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.exitCode(), 0);
    ::close(leaky[0]);
    ::close(leaky[1]);
}

TEST(ProcessTest, EndedChildIsReapedWithItsExitCode)
{
    const struct {
        const char* name;
        std::string arg;
        int expected;
    } cases[] = {{"zero", "0", 0}, {"seven", "7", 7}};
    for (const auto& c : cases) {
        Process process;
        ASSERT_TRUE(process.launchProcess({childHelperPath(), "exit", c.arg}, {})) << c.name;
        process.wait(kChildEndsMs);
        EXPECT_FALSE(process.isRunning()) << c.name;
        EXPECT_EQ(process.exitCode(), c.expected) << c.name;
        EXPECT_EQ(process.pid(), -1) << c.name;
    }

    // Ended by a signal from elsewhere: 128 + the signal.
    Process process;
    ASSERT_TRUE(process.launchProcess({childHelperPath(), "block"}, {}));
    ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
    process.wait(kChildEndsMs);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.exitCode(), 128 + SIGTERM);
}

TEST(ProcessTest, WaitTimesOutAndKillEndsAChildThatDoesNotEnd)
{
    Process process;
    ASSERT_TRUE(process.launchProcess({childHelperPath(), "block"}, {}));
    const pid_t pid = process.pid();
    process.wait(50);
    EXPECT_TRUE(process.isRunning());
    EXPECT_EQ(process.exitCode(), Process::ExitRunning);

    EXPECT_TRUE(process.kill());
    EXPECT_EQ(process.exitCode(), Process::ExitKilled);
    EXPECT_FALSE(process.isRunning());
    EXPECT_TRUE(processGone(pid));  // reaped, not left a zombie
    EXPECT_FALSE(process.kill());
}

// A killed child that does not end in time is let go: the wait is bounded, and the
// destructor does not wait for it again.
TEST(ProcessTest, KillWithinLetsGoOfAChildThatDoesNotEnd)
{
    {
        Process process;
        ASSERT_TRUE(process.launchProcess({childHelperPath(), "block"}, {}));
        EXPECT_TRUE(process.killWithin(kChildEndsMs));
        EXPECT_EQ(process.exitCode(), Process::ExitKilled);
        EXPECT_EQ(process.pid(), -1);
    }
    pid_t pid = -1;
    std::optional<ReapHold> hold;
    {
        Process process;
        ASSERT_TRUE(process.launchProcess({childHelperPath(), "block"}, {}));
        pid = process.pid();
        hold.emplace(pid);
        ASSERT_TRUE(hold->holding());
        EXPECT_FALSE(process.killWithin(200));
        EXPECT_EQ(process.exitCode(), Process::ExitUnknown);
        EXPECT_EQ(process.pid(), -1);
        EXPECT_FALSE(process.isRunning());
    } // the destructor must not wait for the child, still held
    hold.reset();
    // Collected here, as the system would once this process ended.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// A child launched to end with its parent is killed when the parent ends without
// killing it (a test that aborts, say).
TEST(ProcessTest, ChildEndsWithItsParentHoweverTheParentEnds)
{
    // Orphans come to this process, which can then collect them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        Process process;
        process.setEndsWithParent(true);
        const pid_t child = process.launchProcess({childHelperPath(), "block"}, {}) ? process.pid() : -1;
        (void)!::write(pids[1], &child, sizeof child);
        ::_exit(0);  // without the destructor's kill
    }
    ::close(pids[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pids[0]);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t collected = 0;
    for (int waited = 0; waited < kChildEndsMs && (collected = ::waitpid(child, &status, WNOHANG)) == 0; waited += 10)
        ::usleep(10000);
    if (collected == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_EQ(collected, child) << "the child outlived its parent";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ProcessTest, ChildReapedElsewhereIsReportedAndForgotten)
{
    std::vector<std::string> reports;
    Process process;
    process.setMessageCallback(
        [](void* data, const char* text) { static_cast<std::vector<std::string>*>(data)->push_back(text); },
        &reports);
    ASSERT_TRUE(process.launchProcess({childHelperPath(), "exit", "3"}, {}));
    ASSERT_EQ(::waitpid(process.pid(), nullptr, 0), process.pid());

    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.exitCode(), Process::ExitUnknown);
    EXPECT_EQ(process.pid(), -1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("ERROR: Failed to query child process: (Error code 0xa) ", 0), 0u)
        << reports[0];
}

TEST(ProcessDeathTest, ReapWithoutAChildStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Process process;
            process.reap();
        },
        testing::KilledBySignal(SIGABRT), "");
}

TEST(ProcessTest, DestructorKillsAndReapsARunningChild)
{
    pid_t pid = -1;
    {
        Process process;
        ASSERT_TRUE(process.launchProcess({childHelperPath(), "block"}, {}));
        pid = process.pid();
    }
    EXPECT_TRUE(processGone(pid));
}

TEST(ProcessTest, FailedLaunchesLeaveNoChild)
{
    int closedFd[2];
    ASSERT_EQ(::pipe(closedFd), 0);
    ::close(closedFd[0]);
    ::close(closedFd[1]);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::set<int> inherit;
    } cases[] = {
        {"no arguments", {}, {}},
        {"missing program", {"/nonexistent/tavrin-embedded-server", "server"}, {}},
        {"not executable", {"/dev/null"}, {}},
        {"closed descriptor", {childHelperPath(), "exit", "0"}, {closedFd[0]}},
    };
    for (const auto& c : cases) {
        Process process;
        EXPECT_FALSE(process.launchProcess(c.args, c.inherit)) << c.name;
        EXPECT_EQ(process.exitCode(), Process::ExitNotStarted) << c.name;
        EXPECT_FALSE(process.isRunning()) << c.name;
        process.wait(kChildEndsMs);  // returns at once without a child
    }

    // A second launch while the first child runs would lose track of it.
    Process process;
    ASSERT_TRUE(process.launchProcess({childHelperPath(), "block"}, {}));
    EXPECT_FALSE(process.launchProcess({childHelperPath(), "exit", "0"}, {}));
    EXPECT_TRUE(process.isRunning());
}
