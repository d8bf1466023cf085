// Whose turn a job takes, on a real server program: a download link's holder
// never takes its owner's, jobs that wait (queued, or for a datagram) hold no
// thread, a closed connection's
// stuck jobs give their turns back, and kept results stay within their budgets
// in what the process really holds (/proc/PID/status, /proc/PID/task).

#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"

#include <gtest/gtest.h>

#include "netsocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// What "at once" may take here on a loaded machine; what these tests tell apart
// takes 60 s or more when it goes wrong.
constexpr auto kPromptly = 30s;
// How long the stalled jobs here stall.
constexpr char kStallMs[] = "120000";

// The server's threads for jobs (JobPool::kThreads).
constexpr std::size_t kPoolThreads = 32;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class JobTurnsTest : public ServerProgramTest
{
protected:
    void SetUp() override
    {
        ServerProgramTest::SetUp();
        mRoot = mDir + "/root";
        ASSERT_EQ(0, ::mkdir(mRoot.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((mRoot + "/stalled").c_str(), 0755));
        writeFile(mRoot + "/shared.txt", "shared");
        mUsers = writeUsersFile(mDir, {{"alice", "alice-pw", false, false, {}},
                                       {"bob", "bob-pw", false, false, {}},
                                       {"carol", "carol-pw", false, false, {}},
                                       {"dave", "dave-pw", false, false, {}}});
    }

    bool start(ServerProcess& server, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers,
                                       "--recv-address", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return server.start(args, {}, 1);
    }

    static std::unique_ptr<API> connectAs(const ServerProcess& server, const std::string& user)
    {
        auto api = std::make_unique<API>();
        api->connect("127.0.0.1", server.port(), 20);
        EXPECT_TRUE(api->auth(user, user + "-pw")) << user;
        return api;
    }

    // The job's outcome once it has ended within `limit`; false when it has not.
    static bool finishedWithin(API& api, std::uint64_t id, std::chrono::seconds limit, ApiResponse& result)
    {
        ApiResponse r;
        if (!waitFor([&] { return api.getRequestStatus(id, &r) && text(r.result, "status") != "pending"; }, limit))
            return false;
        api.getRequestResult(id, &result);
        return true;
    }

    static bool pending(API& api, std::uint64_t id)
    {
        ApiResponse r;
        return api.getRequestStatus(id, &r) && text(r.result, "status") == "pending";
    }

    // How long `api` takes to list the root and make `folder` in it, both jobs at
    // once; a negative figure when either failed or had not ended after 60 s.
    double secondsToListAndMakeAFolder(API& api, const std::string& folder) const
    {
        const auto begin = Clock::now();
        std::uint64_t listing = 0;
        std::uint64_t made = 0;
        ApiResponse r;
        if (!api.lsAsync(mRoot, false, &listing, &r) || !api.mkdirAsync(mRoot + "/" + folder, &made, &r))
            return -1;
        ApiResponse listed, madeResult;
        const bool ended = finishedWithin(api, listing, 60s, listed) && finishedWithin(api, made, 60s, madeResult);
        return ended && listed.success && madeResult.success ? secondsSince(begin) : -1;
    }

    // A session of the download link `token`.
    static std::unique_ptr<API> linkSession(const ServerProcess& server, const std::string& token)
    {
        auto api = std::make_unique<API>();
        api->connect("127.0.0.1", server.port(), 20);
        std::uint64_t login = 0;
        ApiResponse r;
        EXPECT_TRUE(api->authAsync(nullptr, nullptr, &token, nullptr, &login, &r)) << r.message;
        EXPECT_TRUE(api->getRequestResult(login, &r)) << r.message;
        return api;
    }

    // A link of alice's to shared.txt.
    std::string makeLink(API& alice, std::string& manifestId) const
    {
        ApiResponse r;
        if (manifestId.empty()) {
            EXPECT_TRUE(alice.createManifest(zv::tavrin::FileMappings {{mRoot + "/shared.txt", "shared.txt"}}, &r))
                << r.message;
            manifestId = text(r.result, "manifestId");
            EXPECT_TRUE(alice.waitForManifest(manifestId, &r)) << r.message;
        }
        EXPECT_TRUE(alice.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
        return text(r.result, "token");
    }

    std::string mRoot, mUsers;
};

// A holder of alice's link starts 64 route discoveries that nobody answers on
// each of two connections: the link has a few turns of its own and refuses the
// rest, and alice lists and makes a folder at once meanwhile.
TEST_F(JobTurnsTest, ALinksHolderNeverHoldsItsOwnersTurns)
{
    ServerProcess server;
    ASSERT_TRUE(start(server));
    const auto alice = connectAs(server, "alice");
    ApiResponse r;
    std::string manifestId;
    const std::string token = makeLink(*alice, manifestId);

    std::vector<std::unique_ptr<API>> holders;
    std::vector<std::pair<API*, std::uint64_t>> discoveries;
    std::size_t refused = 0;
    for (int connection = 0; connection < 2; ++connection) {
        holders.push_back(std::make_unique<API>());
        API& holder = *holders.back();
        holder.connect("127.0.0.1", server.port(), 20);
        std::uint64_t login = 0;
        ASSERT_TRUE(holder.authAsync(nullptr, nullptr, &token, nullptr, &login, &r)) << r.message;
        ASSERT_TRUE(holder.getRequestResult(login, &r)) << r.message;
        // Only the requests a link session needs: waiting for a manifest is not one.
        EXPECT_FALSE(holder.waitForManifest(manifestId, &r));
        EXPECT_EQ("Not allowed for a link session", r.message);
        for (int i = 0; i < 64; ++i) {
            std::uint64_t id = 0;
            if (holder.recvDiscoverPacketAsync(60, &id, &r))
                discoveries.emplace_back(&holder, id);
            else
                ++refused;
        }
    }
    std::printf("[ figures  ] the link's holder: %zu discoveries taken, %zu refused\n", discoveries.size(), refused);
    EXPECT_GT(refused, 0u) << "a link runs a few jobs and queues a few more, no more";

    const auto begin = Clock::now();
    std::uint64_t listing = 0;
    std::uint64_t folder = 0;
    ASSERT_TRUE(alice->lsAsync(mRoot, false, &listing, &r)) << r.message;
    ASSERT_TRUE(alice->mkdirAsync(mRoot + "/made", &folder, &r)) << r.message;
    ApiResponse listed, made;
    EXPECT_TRUE(finishedWithin(*alice, listing, kPromptly, listed));
    EXPECT_TRUE(finishedWithin(*alice, folder, kPromptly, made));
    std::printf("[ figures  ] alice listed and made a folder in %.2f s (goal: within 2 s)\n", secondsSince(begin));
    EXPECT_TRUE(listed.success) << listed.message;
    EXPECT_TRUE(made.success) << made.message;
    EXPECT_TRUE(exists(mRoot + "/made"));
    ASSERT_FALSE(discoveries.empty());
    EXPECT_TRUE(pending(*discoveries.back().first, discoveries.back().second))
        << "alice did not wait for the link's jobs to end";
}

// alice makes 16 links and starts 8 route discoveries that nobody answers (60 s)
// on a session of each link and on 8 sessions of her own: jobs that only wait
// hold no thread, so bob lists and makes a folder long before they end, as fast
// as beside none of them (the control, on the same server first). A link's
// discovery still hears its datagram.
TEST_F(JobTurnsTest, WaitingDiscoveriesOfAUserAndHerLinksLeaveAnotherUsersJobsRunning)
{
    constexpr int kLinks = 16;
    constexpr int kOwnSessions = 8;
    constexpr int kDiscoveriesEach = 8;
    // Far from both figures: about 0.2 s at ease, 59 s when the waits hold the threads.
    constexpr double kBoundSeconds = 15;
    ServerProcess server;
    ASSERT_TRUE(start(server));
    const auto alice = connectAs(server, "alice");
    const auto bob = connectAs(server, "bob");
    const double control = secondsToListAndMakeAFolder(*bob, "control");
    ASSERT_GE(control, 0) << "bob's jobs on a quiet server";

    std::string manifestId;
    std::vector<std::unique_ptr<API>> sessions;
    std::vector<std::pair<API*, std::uint64_t>> discoveries;
    std::size_t refused = 0;
    const auto discover = [&](API& api) {
        for (int i = 0; i < kDiscoveriesEach; ++i) {
            std::uint64_t id = 0;
            ApiResponse r;
            if (api.recvDiscoverPacketAsync(60, &id, &r))
                discoveries.emplace_back(&api, id);
            else
                ++refused;
        }
    };
    std::uint64_t heardDiscoverId = 0;
    std::pair<API*, std::uint64_t> heard {nullptr, 0};
    for (int link = 0; link < kLinks; ++link) {
        sessions.push_back(linkSession(server, makeLink(*alice, manifestId)));
        if (link == 0) {
            // The link's first discovery is the one answered below.
            std::uint64_t id = 0;
            ApiResponse r;
            ASSERT_TRUE(sessions.back()->recvDiscoverPacketAsync(60, &id, &r)) << r.message;
            heardDiscoverId = number(r.result, "discoverId");
            heard = {sessions.back().get(), id};
        }
        discover(*sessions.back());
    }
    for (int session = 0; session < kOwnSessions; ++session) {
        sessions.push_back(connectAs(server, "alice"));
        discover(*sessions.back());
    }
    const std::size_t threads = threadCount(server.process().pid());
    const double beside = secondsToListAndMakeAFolder(*bob, "beside");
    std::printf("[ figures  ] alice's discoveries: %zu waiting, %zu refused; server threads %zu\n",
                discoveries.size() + 1, refused, threads);
    std::printf("[ figures  ] bob listed and made a folder in %.2f s beside them (control %.2f s, bound %.0f s)\n",
                beside, control, kBoundSeconds);
    EXPECT_GE(beside, 0) << "bob's jobs failed or did not end within 60 s";
    EXPECT_LT(beside, kBoundSeconds);
    EXPECT_GE(discoveries.size(), static_cast<std::size_t>(kOwnSessions * kDiscoveriesEach))
        << "alice's own discoveries are within her cap";
    ASSERT_FALSE(discoveries.empty());
    EXPECT_TRUE(pending(*discoveries.back().first, discoveries.back().second))
        << "bob did not wait for alice's discoveries to end";

    zv::NetSocket prober(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(prober.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)));
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(receiverPortOf(*bob));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string datagram =
        "{\"v\":1,\"t\":\"discover\",\"discoverId\":" + std::to_string(heardDiscoverId) + ",\"serverId\":\"x\"}";
    ASSERT_EQ(static_cast<ssize_t>(datagram.size()),
              ::sendto(prober.handle(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    ApiResponse found;
    ASSERT_TRUE(finishedWithin(*heard.first, heard.second, kPromptly, found)) << "the link's discovery heard nothing";
    EXPECT_TRUE(found.success) << found.message;
    EXPECT_EQ("127.0.0.1", text(found.result, "address"));

    // Its turn given back, the link's session pings a destination of its own (this
    // server's receiver port), as a download's transfer monitor does.
    ApiResponse info, r;
    ASSERT_TRUE(bob->getServerInfo(&info));
    const std::uint16_t receiverPort = receiverPortOf(*bob);
    const std::string key = text(info.result, "publicKey");
    const bool authenticate = false;
    const int senderPort = -1;
    ASSERT_TRUE(heard.first->createDestination("127.0.0.1", nullptr, &receiverPort, &authenticate, &key, &senderPort,
                                               nullptr, &r))
        << r.message;
    std::uint64_t ping = 0;
    ASSERT_TRUE(heard.first->schedulePingAsync(text(r.result, "destinationId"), 1, &ping, &r)) << r.message;
    ApiResponse pinged;
    ASSERT_TRUE(finishedWithin(*heard.first, ping, kPromptly, pinged)) << "the ping never ended";
    EXPECT_TRUE(pinged.success) << pinged.message;
    EXPECT_EQ(1u, number(pinged.result, "pongsReceived"));
}

// 16 connections of one user queue 63 listings each of a stalled folder: the
// waiting jobs hold no thread.
TEST_F(JobTurnsTest, WaitingJobsHoldNoThread)
{
    const ScopedEnv stall("TAVRIN_TEST_SLOW_LISTING", std::string("stalled:") + kStallMs);
    ServerProcess server;
    ASSERT_TRUE(start(server));
    const pid_t pid = server.process().pid();
    constexpr std::size_t kConnections = 16;
    constexpr std::size_t kJobsEach = 63;
    std::vector<std::unique_ptr<API>> connections;
    for (std::size_t i = 0; i < kConnections; ++i)
        connections.push_back(connectAs(server, "bob"));
    std::this_thread::sleep_for(500ms);
    const std::size_t idle = threadCount(pid);
    std::size_t queued = 0;
    for (const auto& api : connections) {
        for (std::size_t i = 0; i < kJobsEach; ++i) {
            std::uint64_t id = 0;
            ApiResponse r;
            queued += api->lsAsync(mRoot + "/stalled", false, &id, &r) ? 1 : 0;
        }
    }
    EXPECT_EQ(kConnections * kJobsEach, queued);
    std::this_thread::sleep_for(2s);
    const std::size_t busy = threadCount(pid);
    std::printf("[ figures  ] %zu waiting jobs: %zu threads before, %zu with them (bound: %zu more)\n", queued, idle,
                busy, kPoolThreads);
    EXPECT_LE(busy, idle + kPoolThreads);
}

// Nine connections each list a folder on a stalled mount (the listing ignores its
// cancellation) and close: their turns come back at once, and a listing
// elsewhere answers while those threads are still stuck.
TEST_F(JobTurnsTest, ClosedConnectionsGiveTheirStuckJobsTurnsBack)
{
    const ScopedEnv stall("TAVRIN_TEST_SLOW_LISTING", std::string("stalled:") + kStallMs + ":stuck");
    ServerProcess server;
    ASSERT_TRUE(start(server));
    const pid_t pid = server.process().pid();
    for (int i = 0; i < 9; ++i) {
        const auto api = connectAs(server, "bob");
        std::uint64_t id = 0;
        ApiResponse r;
        ASSERT_TRUE(api->lsAsync(mRoot + "/stalled", false, &id, &r)) << r.message;
        std::this_thread::sleep_for(100ms);
    }
    const auto begin = Clock::now();
    const auto bob = connectAs(server, "bob");
    std::uint64_t id = 0;
    ApiResponse r;
    ASSERT_TRUE(bob->lsAsync(mRoot, false, &id, &r)) << r.message;
    ApiResponse listed;
    EXPECT_TRUE(finishedWithin(*bob, id, kPromptly, listed));
    std::printf("[ figures  ] a listing after nine cancelled stalled ones: %.2f s (goal: within 2 s), %zu threads\n",
                secondsSince(begin), threadCount(pid));
    EXPECT_TRUE(listed.success) << listed.message;
}

// Kept results in what the process really holds: one user at their budget grows
// the server by about that budget, three users by no more than the server-wide
// one. Each starts more unfetched listings than their budget holds.
TEST_F(JobTurnsTest, KeptResultsStayWithinTheirBudgetsInResidentMemory)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's allocator holds what the server frees in ways of its own";
#endif
    constexpr std::uint64_t kMiB = 1024 * 1024;
    constexpr std::uint64_t kPerUser = 32 * kMiB;
    constexpr std::uint64_t kInAll = 48 * kMiB;
    // Besides the results: the jobs' records and the threads' stacks.
    constexpr std::uint64_t kBesides = 4 * kMiB;
    // A listing of this folder is about 1.3 MB: 36 of them are more than a user's
    // budget, and three users' twice the server-wide one.
    const std::string folder = mRoot + "/many";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    for (int i = 0; i < 5000; ++i)
        writeFile(folder + "/" + std::string(200, 'n') + std::to_string(i), "");
    ServerProcess server;
    ASSERT_TRUE(start(server, {"--max-kept-result-bytes-per-user", std::to_string(kPerUser),
                               "--max-kept-result-bytes", std::to_string(kInAll)}));
    const pid_t pid = server.process().pid();
    std::vector<std::unique_ptr<API>> connections;
    for (const char* user : {"alice", "bob", "carol"})
        for (int i = 0; i < 3; ++i)
            connections.push_back(connectAs(server, user));
    const auto resident = [pid] { return static_cast<std::int64_t>(processStatusKb(pid, "VmRSS") * 1024); };
    // Starts 12 listings on each of `apis` and waits until all have ended.
    const auto listUnfetched = [&](const std::vector<API*>& apis) {
        std::vector<std::pair<API*, std::uint64_t>> ids;
        for (API* api : apis) {
            for (int i = 0; i < 12; ++i) {
                std::uint64_t id = 0;
                ApiResponse r;
                ASSERT_TRUE(api->lsAsync(folder, false, &id, &r)) << r.message;
                ids.emplace_back(api, id);
            }
        }
        for (const auto& [api, id] : ids) {
            ApiResponse r;
            // An expired result has ended too.
            EXPECT_TRUE(waitFor(
                [&, api = api, id = id] {
                    return !api->getRequestStatus(id, &r) || text(r.result, "status") != "pending";
                },
                120s));
        }
        std::this_thread::sleep_for(1s);
    };
    const auto usersConnections = [&](std::size_t user) {
        return std::vector<API*> {connections[3 * user].get(), connections[3 * user + 1].get(),
                                  connections[3 * user + 2].get()};
    };
    // Another user's listings first, on connections that then close: the threads,
    // and what the allocator keeps for the next listings, are there before.
    {
        std::vector<std::unique_ptr<API>> daves;
        for (int i = 0; i < 3; ++i)
            daves.push_back(connectAs(server, "dave"));
        listUnfetched({daves[0].get(), daves[1].get(), daves[2].get()});
    }
    std::this_thread::sleep_for(1s);
    const std::int64_t before = resident();
    listUnfetched(usersConnections(0));
    const std::int64_t oneUser = resident() - before;
    listUnfetched(usersConnections(1));
    listUnfetched(usersConnections(2));
    const std::int64_t threeUsers = resident() - before;
    std::printf("[ figures  ] the server grew by %.1f MiB for one user at a %llu MiB budget (goal: at most 1.5 "
                "times), by %.1f MiB for three (goal: at most the %llu MiB server-wide budget)\n",
                double(oneUser) / kMiB, static_cast<unsigned long long>(kPerUser / kMiB), double(threeUsers) / kMiB,
                static_cast<unsigned long long>(kInAll / kMiB));
    EXPECT_LE(oneUser, static_cast<std::int64_t>(kPerUser * 3 / 2));
    EXPECT_LE(threeUsers, static_cast<std::int64_t>(kInAll + kBesides));
}

} // namespace
