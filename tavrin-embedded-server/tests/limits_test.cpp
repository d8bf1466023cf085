// What hostile or slow peers can make a real server program hold: memory per
// request, threads per connection, connection slots held by half-sent frames, and
// a server under a task limit. Sizes are measured on the process
// (/proc/PID/status, /proc/PID/task), not trusted.

#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "framecodec.h"
#include "jsonreader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using zv::tavrin::FrameCodec;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// A request whose parameters hold a flat array of `values` zeros ("0," each):
// the cheapest text per value there is.
std::string flatArrayRequest(std::size_t values)
{
    std::string text = "{\"request\": \"getServerInfo\", \"parameters\": {\"x\": [";
    text.reserve(text.size() + 2 * values + 8);
    for (std::size_t i = 0; i < values; ++i)
        text += i ? ",0" : "0";
    return text + "]}}";
}

// Logs a raw connection in as bob and waits for the login job's result.
bool rawLogin(zv::NetSocket& socket)
{
    const std::string login =
        plainFrame(API::buildRawRequest("authAsync", "\"userName\": \"bob\", \"password\": \"bob-pw\""));
    if (!socket.sendAll(login.data(), login.size()))
        return false;
    zv::JsonReader reader;
    if (!reader.parse(readResponse(socket, 30000)) || !reader.root())
        return false;
    const zv::JsonNode* id = reader.root()->findPath("return/requestId");
    if (!id)
        return false;
    const std::string result =
        plainFrame(API::buildRawRequest("getRequestResult", "\"requestId\": " + std::to_string(id->value().u)));
    return socket.sendAll(result.data(), result.size()) &&
        readResponse(socket, 30000).find("\"success\": true") != std::string::npos;
}

class LimitsTest : public ServerProgramTest
{
protected:
    void SetUp() override
    {
        ServerProgramTest::SetUp();
        mRoot = mDir + "/root";
        ASSERT_EQ(0, ::mkdir(mRoot.c_str(), 0755));
        mUsers = writeUsersFile(mDir, {{"bob", "bob-pw", false, false, {}}});
    }

    std::vector<std::string> serverArgs(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers,
                                       "--recv-address", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::string mRoot, mUsers;
};

// Before login a frame is at most 64 KiB, inflated too; after it a request is
// parsed within a value limit; a body grows only as its bytes arrive. The peak
// resident size of the server never grows by 256 MB.
TEST_F(LimitsTest, NoRequestGrowsTheServerByMoreThan256MB)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every byte the server touches";
#endif
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    ApiResponse info;
    ASSERT_TRUE(api.getServerInfo(&info));
    const std::uint64_t before = processStatusKb(pid, "VmHWM");

    // 16 MiB of "0," in one small "KZ" frame, before login: refused unread.
    {
        zv::NetSocket anonymous = connectFrom("127.0.0.1", server.port());
        const std::string frame = compressedFrame(flatArrayRequest(8 * kMiB));
        ASSERT_LT(frame.size(), 64u * 1024u);
        ASSERT_TRUE(anonymous.sendAll(frame.data(), frame.size()));
        EXPECT_TRUE(closedWithin(anonymous, 60000));
        // One byte over the cap, in either length, is refused as well; at the cap it is served.
        const std::string head = "{\"request\": \"getServerInfo\", \"x\": \"";
        const std::string atCap = head + std::string(64 * 1024 - head.size() - 2, 'x') + "\"}";
        ASSERT_EQ(atCap.size(), 64u * 1024u);
        zv::NetSocket fits = connectFrom("127.0.0.1", server.port());
        ASSERT_TRUE(fits.sendAll(plainFrame(atCap).data(), atCap.size() + 10));
        EXPECT_NE(readResponse(fits, 30000).find("\"apiVersion\""), std::string::npos);
        const std::string over = head + "x" + atCap.substr(head.size());
        for (const std::string& frame : {plainFrame(over), compressedFrame(over)}) {
            zv::NetSocket refused = connectFrom("127.0.0.1", server.port());
            ASSERT_TRUE(refused.sendAll(frame.data(), frame.size()));
            EXPECT_TRUE(closedWithin(refused, 30000));
        }
    }

    // The largest request after login, 64 MiB inflated, as 32 M values.
    const std::string huge = compressedFrame(flatArrayRequest(32 * kMiB - 64));
    {
        zv::NetSocket raw = connectFrom("127.0.0.1", server.port());
        ASSERT_TRUE(rawLogin(raw));
        ASSERT_TRUE(raw.sendAll(huge.data(), huge.size()));
        const std::string answer = readResponse(raw, 300000);
        EXPECT_NE(answer.find("Invalid request: too many JSON values"), std::string::npos) << answer.substr(0, 200);
    }

    // On the receiver port, a first frame of 16 MiB of "[" (as deep as JSON gets)
    // is refused at its header.
    {
        zv::NetSocket raw = connectFrom("127.0.0.1", receiverPortOf(api));
        const std::string deep = "KS01000000" + std::string(16 * kMiB, '[');
        raw.sendAll(deep.data(), deep.size()); // fails once the server has closed
        EXPECT_TRUE(closedWithin(raw, 60000));
    }

    // Logged-in peers that announce 16 MiB bodies and send a few bytes hold a few bytes.
    std::vector<zv::NetSocket> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(connectFrom("127.0.0.1", server.port()));
        ASSERT_TRUE(rawLogin(stalled.back()));
    }
    for (auto& socket : stalled)
        ASSERT_TRUE(socket.sendAll("KS01000000{\"request\"", 20));
    std::this_thread::sleep_for(1s);

    EXPECT_TRUE(api.getServerInfo(&info)) << "the server and its other connections go on";
    const std::uint64_t grown = processStatusKb(pid, "VmHWM") - before;
    std::printf("[ figures  ] peak resident size grew by %llu kB\n", static_cast<unsigned long long>(grown));
    EXPECT_LT(grown, 256u * 1024u);
}

// The receiver port starts a thread per connection only within the same caps as
// the API port: 256 in all, 32 per address.
// The results a user's connections keep unfetched have one budget: beyond it the
// oldest expires, and fetching it later says so; another user's results stay.
TEST_F(LimitsTest, KeptResultsBeyondAUsersBudgetExpireOldestFirst)
{
    mUsers = writeUsersFile(mDir, {{"bob", "bob-pw", false, false, {}}, {"eve", "eve-pw", false, false, {}}});
    const std::string folder = mRoot + "/many";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    for (int i = 0; i < 2000; ++i)
        writeFile(folder + "/file-" + std::to_string(i), "");
    // A listing of the folder takes about 130,000 bytes: two fit, three do not.
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--max-kept-result-bytes-per-user", "300000"}), {}, 1));
    std::vector<std::unique_ptr<API>> connections;
    for (const char* user : {"bob", "bob", "eve"}) {
        connections.push_back(std::make_unique<API>());
        connections.back()->connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(connections.back()->auth(user, std::string(user) + "-pw"));
    }
    API& first = *connections[0];
    API& second = *connections[1];
    API& eve = *connections[2];
    // Starts a listing on `api` and waits until it has ended, without fetching it.
    const auto list = [&](API& api) {
        std::uint64_t id = 0;
        ApiResponse r;
        EXPECT_TRUE(api.lsAsync(folder, false, &id, &r)) << r.message;
        EXPECT_TRUE(waitFor([&] { return api.getRequestStatus(id, &r) && text(r.result, "status") != "pending"; }))
            << r.message;
        return id;
    };
    const std::uint64_t oldest = list(first);
    const std::uint64_t eves = list(eve);
    const std::uint64_t older = list(first);
    ApiResponse r;
    ASSERT_TRUE(first.getRequestResult(oldest, &r));
    EXPECT_TRUE(r.success) << r.message;
    const std::uint64_t newest = list(second);

    const std::string expired = "The result of request " + std::to_string(oldest) + " has expired";
    EXPECT_FALSE(first.getRequestResult(oldest, &r));
    EXPECT_EQ(r.message.rfind(expired, 0), 0u) << r.message;
    EXPECT_FALSE(first.getRequestStatus(oldest, &r));
    EXPECT_EQ(r.message.rfind(expired, 0), 0u) << r.message;
    for (const auto& [api, id] : {std::pair {&first, older}, {&second, newest}, {&eve, eves}}) {
        ASSERT_TRUE(api->getRequestResult(id, &r)) << id;
        EXPECT_TRUE(r.success) << r.message;
        const zv::JsonNode* files = r.result.findPath("ls/files");
        EXPECT_TRUE(files != nullptr && files->size() == 2000u) << id;
    }
}

TEST_F(LimitsTest, ReceiverPortConnectionsAndThreadsAreCapped)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    const std::uint16_t port = receiverPortOf(api);
    ASSERT_NE(port, 0);
    std::this_thread::sleep_for(500ms);
    const std::size_t idle = threadCount(pid);

    std::vector<zv::NetSocket> open;
    for (int address = 1; address <= 9; ++address) {
        for (int i = 0; i < 40; ++i) {
            open.push_back(connectFrom("127.0.0." + std::to_string(address), port));
            ASSERT_TRUE(open.back().isValid());
        }
    }
    std::this_thread::sleep_for(2s);
    const std::size_t busy = threadCount(pid);
    std::size_t closed = 0;
    for (const auto& socket : open)
        closed += closedWithin(socket, 10) ? 1 : 0;
    std::printf("[ figures  ] 360 idle receiver connections: %zu threads before, %zu after, %zu closed\n", idle, busy,
                closed);
    EXPECT_LE(busy, idle + 256);
    EXPECT_GE(closed, 360u - 256u);
    // Beyond its own cap, one more address is still served.
    zv::NetSocket more = connectFrom("127.0.0.99", port);
    EXPECT_FALSE(closedWithin(more, 500));
}

// A frame must be whole soon after its first byte: peers that send a header and
// stop hold their connection slots only that long, on either port. The login
// deadline is far beyond the test's time, so that only the frame deadline can
// end them, however slowly a loaded machine goes.
TEST_F(LimitsTest, HalfSentFramesLoseTheirConnectionsAtTheFrameDeadline)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--frame-deadline", "2", "--login-deadline", "3600"}), {}, 1));
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    const std::uint16_t receiver = receiverPortOf(api);
    api.close();

    for (const std::uint16_t port : {server.port(), receiver}) {
        SCOPED_TRACE(port == receiver ? "receiver port" : "API port");
        std::vector<zv::NetSocket> halfOpen;
        for (int i = 0; i < 32; ++i) {
            halfOpen.push_back(connectFrom("127.0.0.1", port));
            ASSERT_TRUE(halfOpen.back().sendAll("KS00008000{", 11));
        }
        // It sends nothing, so that nothing but the cap closes it.
        zv::NetSocket refused = connectFrom("127.0.0.1", port);
        EXPECT_TRUE(closedWithin(refused, 60000)) << "32 connections are this address's share";
        for (const auto& socket : halfOpen)
            EXPECT_TRUE(closedWithin(socket, 60000));
    }
    API again;
    again.connect("127.0.0.1", server.port(), 20);
    ApiResponse info;
    EXPECT_TRUE(again.getServerInfo(&info));
    EXPECT_TRUE(again.auth("bob", "bob-pw"));
}

// Bytes of a second request that came with the first are a request too.
TEST_F(LimitsTest, TwoRequestsInOneWriteBeforeLoginAreBothAnswered)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    zv::NetSocket raw = connectFrom("127.0.0.1", server.port());
    const std::string request = plainFrame(API::buildRawRequest("getServerInfo", ""));
    const std::string both = request + request;
    ASSERT_TRUE(raw.sendAll(both.data(), both.size()));
    EXPECT_NE(readResponse(raw, 10000).find("\"apiVersion\""), std::string::npos);
    EXPECT_NE(readResponse(raw, 10000).find("\"apiVersion\""), std::string::npos);
}

// A user id of no one else's, so that its thread limit counts this server alone.
constexpr uid_t kUnprivilegedUid = 47017;

// The server under resource limits; its stdout is read for the listening port.
class LimitedServer final
{
public:
    ~LimitedServer()
    {
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mOutput >= 0)
            ::close(mOutput);
    }

    struct Limits
    {
        // Threads, counted per user: the server then runs as kUnprivilegedUid, since
        // the limit does not hold for root.
        rlim_t tasks = RLIM_INFINITY;
        rlim_t addressSpace = RLIM_INFINITY; // bytes
    };

    // False with the reason in error() when the server did not come up listening.
    bool start(const std::vector<std::string>& args, const Limits& limits)
    {
        // Opened here, as the test's user, and executed through the descriptor: the
        // other user may not search the folders above the build (a checkout in a 0700
        // home), yet still runs the program file itself.
        const std::string program = serverProgram();
        const FileHandle executable(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
        if (executable.fd < 0)
            return fail("cannot open " + program + ": " + std::strerror(errno));
        int output[2];
        int failure[2];
        if (::pipe(output) != 0)
            return fail(std::string("pipe: ") + std::strerror(errno));
        mOutput = output[0];
        FileHandle outputEnd(output[1]);
        if (::pipe2(failure, O_CLOEXEC) != 0)
            return fail(std::string("pipe2: ") + std::strerror(errno));
        const FileHandle failureRead(failure[0]);
        FileHandle failureWrite(failure[1]);
        std::vector<std::string> all {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Prepared before fork(): the child only calls what is safe there.
        std::vector<std::string> environment {"ASAN_OPTIONS=detect_leaks=0"};
        for (char** entry = environ; *entry; ++entry)
            if (std::string(*entry).rfind("ASAN_OPTIONS=", 0) != 0)
                environment.push_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const rlimit tasks {limits.tasks, limits.tasks};
        const rlimit addressSpace {limits.addressSpace, limits.addressSpace};
        const bool switchUser = limits.tasks != RLIM_INFINITY;
        mPid = ::fork();
        if (mPid < 0)
            return fail(std::string("fork: ") + std::strerror(errno));
        if (mPid == 0) {
            // A step that fails tells which and why through the failure pipe, which
            // a successful exec closes.
            const auto check = [&](bool ok, ChildStep step) {
                if (ok)
                    return;
                const ChildFailure report {step, errno};
                [[maybe_unused]] const ssize_t written = ::write(failure[1], &report, sizeof report);
                ::_exit(120);
            };
            check(::dup2(output[1], 1) == 1, ChildStep::RedirectOutput);
            check(::setrlimit(RLIMIT_AS, &addressSpace) == 0, ChildStep::LimitAddressSpace);
            if (switchUser) {
                check(::setgroups(0, nullptr) == 0, ChildStep::DropGroups);
                check(::setgid(kUnprivilegedUid) == 0, ChildStep::SwitchGroup);
                check(::setrlimit(RLIMIT_NPROC, &tasks) == 0, ChildStep::LimitTasks);
                check(::setuid(kUnprivilegedUid) == 0, ChildStep::SwitchUser);
            }
            ::fexecve(executable.fd, argv.data(), envp.data());
            check(false, ChildStep::Execute);
        }
        // The child's ends only: the reads below end when the child has gone.
        outputEnd.close();
        failureWrite.close();
        ChildFailure report {};
        if (::read(failureRead.fd, &report, sizeof report) == static_cast<ssize_t>(sizeof report))
            return fail(std::string(stepName(report.step)) + ": " + std::strerror(report.error));
        std::string line;
        char c = 0;
        while (::read(mOutput, &c, 1) == 1 && c != '\n')
            line += c;
        const auto colon = line.rfind(':');
        if (line.rfind("Listening on ", 0) != 0 || colon == std::string::npos)
            return fail("the server's first line was \"" + line + "\", not the port it listens on");
        mPort = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
        return true;
    }

    const std::string& error() const { return mError; }

    // The exit code when the server ended within `timeout`.
    std::optional<int> waitForExit(std::chrono::seconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mPid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    pid_t pid() const { return mPid; }
    std::uint16_t port() const { return mPort; }

private:
    enum class ChildStep {
        RedirectOutput,
        LimitAddressSpace,
        DropGroups,
        SwitchGroup,
        LimitTasks,
        SwitchUser,
        Execute
    };
    struct ChildFailure
    {
        ChildStep step;
        int error;
    };

    struct FileHandle
    {
        explicit FileHandle(int handle)
            : fd(handle)
        {
        }
        ~FileHandle() { close(); }
        FileHandle(const FileHandle&) = delete;
        FileHandle& operator=(const FileHandle&) = delete;
        void close()
        {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
        int fd;
    };

    static const char* stepName(ChildStep step)
    {
        switch (step) {
        case ChildStep::RedirectOutput: return "dup2 of the output pipe";
        case ChildStep::LimitAddressSpace: return "setrlimit(RLIMIT_AS)";
        case ChildStep::DropGroups: return "setgroups";
        case ChildStep::SwitchGroup: return "setgid";
        case ChildStep::LimitTasks: return "setrlimit(RLIMIT_NPROC)";
        case ChildStep::SwitchUser: return "setuid";
        case ChildStep::Execute: return "fexecve of the server program";
        }
        return "unknown step";
    }

    bool fail(std::string reason)
    {
        mError = std::move(reason);
        return false;
    }

    pid_t mPid = -1;
    int mOutput = -1;
    std::uint16_t mPort = 0;
    std::string mError;
};

// Under a task limit a server cannot start a thread per job: jobs wait for the
// pool's threads instead, the server goes on and still ends on SIGTERM.
TEST_F(LimitsTest, ServerUnderATaskLimitQueuesJobsAndStillStops)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    // The server runs as another user: let it reach its files.
    const char* base = std::getenv("TAVRIN_TEST_TMP");
    for (const std::string& folder : {std::string(base ? base : "/tmp"), mDir})
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0711));
    ASSERT_EQ(0, ::chown(mUsers.c_str(), kUnprivilegedUid, kUnprivilegedUid));
    ASSERT_EQ(0, ::chown(mRoot.c_str(), kUnprivilegedUid, kUnprivilegedUid));
    const std::string stalled = mRoot + "/stalled";
    ASSERT_EQ(0, ::mkdir(stalled.c_str(), 0755));
    ASSERT_EQ(0, ::chown(stalled.c_str(), kUnprivilegedUid, kUnprivilegedUid));
    const ScopedEnv stall("TAVRIN_TEST_SLOW_LISTING", "stalled:20000");

    LimitedServer server;
    LimitedServer::Limits limits;
    limits.tasks = 48;
    ASSERT_TRUE(server.start(serverArgs(), limits)) << server.error();
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    // Listings of a stalled folder: each running one holds a thread until it
    // ends, the others wait their turn without one.
    std::string refusal;
    for (int i = 0; i < 60 && refusal.empty(); ++i) {
        ApiResponse response;
        std::uint64_t id = 0;
        if (!api.lsAsync(stalled, false, &id, &response))
            refusal = response.message;
    }
    EXPECT_EQ(refusal, "");
    ApiResponse r;
    std::uint64_t id = 0;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(api.lsAsync(stalled, false, &id, &r)) << r.message;
    EXPECT_FALSE(api.lsAsync(stalled, false, &id, &r)) << "64 jobs are this connection's share";
    EXPECT_EQ(r.message, "Too many requests running on this connection");
    ApiResponse info;
    EXPECT_TRUE(api.getServerInfo(&info)) << "the connection goes on";
    ASSERT_EQ(0, ::kill(server.pid(), SIGTERM));
    EXPECT_EQ(server.waitForExit(15s), std::optional<int>(0));
}

// Under a memory limit that no largest request fits in, such requests cost only
// their own connections: the server answers on.
TEST_F(LimitsTest, AnAllocationFailureEndsOnlyItsConnection)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends a program that runs out of memory instead of throwing std::bad_alloc";
#elif defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run in a bounded address space";
#endif
    // What the server takes idle, logged in, with three connections: the limit
    // leaves 96 MB above that, less than a 64 MiB request and its tree.
    std::uint64_t idleKb = 0;
    {
        ServerProcess probe;
        ASSERT_TRUE(probe.start(serverArgs(), {}, 1));
        std::vector<std::unique_ptr<API>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<API>());
            clients.back()->connect("127.0.0.1", probe.port(), 20);
            ASSERT_TRUE(clients.back()->auth("bob", "bob-pw"));
        }
        idleKb = processStatusKb(probe.process().pid(), "VmSize");
    }
    LimitedServer server;
    LimitedServer::Limits limits;
    limits.addressSpace = (idleKb + 96 * 1024) * 1024;
    ASSERT_TRUE(server.start(serverArgs(), limits)) << server.error();

    API api;
    api.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    const std::string huge = compressedFrame(flatArrayRequest(32 * kMiB - 64));
    std::vector<zv::NetSocket> peers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(connectFrom("127.0.0.1", server.port()));
        ASSERT_TRUE(rawLogin(peers.back()));
    }
    for (auto& peer : peers)
        ASSERT_TRUE(peer.sendAll(huge.data(), huge.size()));
    int closed = 0;
    for (auto& peer : peers)
        closed += readResponse(peer, 120000).empty() ? 1 : 0;
    std::printf("[ figures  ] two 64 MiB requests under a limit of idle + 96 MB: %d connection(s) closed\n", closed);
    EXPECT_GE(closed, 1);
    ApiResponse info;
    EXPECT_TRUE(api.getServerInfo(&info)) << "the server is still there";
    EXPECT_FALSE(server.waitForExit(1s).has_value());
}

} // namespace
