// What peers that never log in, or guess passwords, can take from a real server
// program: the connection slots of everybody else, and the login of the user
// who knows the password. The hostile peers are other 127.0.0.x addresses.

#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "descriptor.h"
#include "passwordhash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using zv::tavrin::server::Descriptor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string kWrongLogin = "\"userName\": \"bob\", \"password\": \"guess\"";

class HostilePeersTest : public ServerProgramTest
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
        std::vector<std::string> args {"standalone", "--listen", "127.0.0.1:0",    "--root",   mRoot,
                                       "--users",    mUsers,     "--recv-address", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Logs bob in on a new connection from 127.0.0.1, polling the login job so
    // that a login that never comes ends the wait at `limit`; the time it took.
    static std::optional<Clock::duration> logInWithin(std::uint16_t port, std::chrono::seconds limit)
    {
        const auto start = Clock::now();
        API api;
        api.connect("127.0.0.1", port, static_cast<int>(limit.count()));
        const std::string user = "bob", password = "bob-pw";
        std::uint64_t id = 0;
        ApiResponse status;
        if (!api.authAsync(&user, &password, nullptr, nullptr, &id, &status)) {
            ADD_FAILURE() << status.message;
            return std::nullopt;
        }
        while (Clock::now() - start < limit) {
            if (!api.getRequestStatus(id, &status) || text(status.result, "status") != "pending")
                break;
            std::this_thread::sleep_for(100ms);
        }
        if (text(status.result, "status") != "complete")
            return std::nullopt;
        return Clock::now() - start;
    }

    std::string mRoot, mUsers;
};

// 256 connections from eight addresses, each asking for the server information
// and never logging in, held every slot: one more address is still served, and
// its user logs in.
TEST_F(HostilePeersTest, AUserLogsInPastConnectionsThatNeverLogIn)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const std::string info = plainFrame(API::buildRawRequest("getServerInfo", ""));
    std::vector<zv::NetSocket> hostile;
    for (int address = 2; address <= 9; ++address) {
        for (int i = 0; i < 32; ++i) {
            hostile.push_back(connectFrom("127.0.0." + std::to_string(address), server.port()));
            hostile.back().sendAll(info.data(), info.size()); // fails once the server has closed it
        }
    }
    const auto took = logInWithin(server.port(), 10s);
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 10s);
}

// Before its login a connection has one deadline from its accept, whatever it
// sends meanwhile: requests on the API port, a TLS handshake a byte at a time on
// either port, a hello a byte at a time on the receiver port.
TEST_F(HostilePeersTest, ConnectionsThatDoNotLogInEndAtTheLoginDeadlineWhateverTheySend)
{
    std::string cert, key;
    ASSERT_TRUE(makeCertificate(mDir, "127.0.0.2", cert, key));
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--login-deadline", "2", "--listen", "127.0.0.2:0", "--tls-cert", cert,
                                         "--tls-key", key, "--recv-address", "0.0.0.0"}),
                             {}, 2));
    std::uint16_t receiver = 0;
    {
        API api;
        api.connect("127.0.0.1", server.port(0), 20);
        receiver = receiverPortOf(api);
    }
    const std::string clientHello =
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(64, 'r');
    const std::string hello = plainFrame("{\"t\": \"hello\", \"userName\": \"bob\", \"password\": \"bob-pw\"}");
    struct Peer
    {
        const char* what;
        zv::NetSocket socket;
        std::string stream; // sent a piece per round
        std::size_t piece;
        std::size_t sent = 0;
        bool closed = false;
    };
    std::vector<Peer> peers;
    peers.push_back({"API requests", connectFrom("127.0.0.1", server.port(0)),
                     plainFrame(API::buildRawRequest("getServerInfo", "")), 0});
    peers.back().piece = peers.back().stream.size();
    // Connections to 127.0.0.2 are TLS connections on both ports.
    const auto toTlsAddress = [](std::uint16_t port) {
        zv::NetSocket socket = zv::NetSocket::createTcp();
        EXPECT_TRUE(socket.connect(zv::NetAddress::fromIPv4(0x7f000002, port)));
        return socket;
    };
    peers.push_back({"API TLS handshake", toTlsAddress(server.port(1)), clientHello, 1});
    peers.push_back({"receiver TLS handshake", toTlsAddress(receiver), clientHello, 1});
    peers.push_back({"receiver hello", connectFrom("127.0.0.1", receiver), hello, 1});

    const auto start = Clock::now();
    std::size_t open = peers.size();
    while (open > 0 && Clock::now() - start < 8s) {
        for (Peer& peer : peers) {
            if (peer.closed)
                continue;
            const std::size_t offset = peer.sent % peer.stream.size();
            const std::size_t size = std::min(peer.piece, peer.stream.size() - offset);
            if (peer.stream.size() > peer.piece && offset + size == peer.stream.size())
                peer.sent = 0; // a byte stream that must never end: start over
            else
                peer.sent += size;
            peer.socket.sendAll(peer.stream.data() + offset, size);
            peer.closed = closedWithin(peer.socket, 50);
            open -= peer.closed ? 1 : 0;
        }
        std::this_thread::sleep_for(200ms);
    }
    for (const Peer& peer : peers)
        EXPECT_TRUE(peer.closed) << peer.what << " still open after 8 s";
    EXPECT_TRUE(logInWithin(server.port(0), 20s).has_value()) << "a user who logs in stays";
}

// 512 wrong logins from one address, 32 sent at once on each of 16 connections:
// each connection has one login pending and the others are refused at once,
// none holds a thread of its own, and the right password from that same address
// is answered without waiting for their delays.
TEST_F(HostilePeersTest, TheRightLoginPassesWrongOnesQueuedFromTheSameAddress)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    std::this_thread::sleep_for(500ms);
    const std::size_t idleThreads = threadCount(pid);

    const std::string wrong = plainFrame(API::buildRawRequest("authAsync", kWrongLogin));
    std::string batch;
    for (int i = 0; i < 32; ++i)
        batch += wrong;
    std::vector<zv::NetSocket> guessers;
    for (int i = 0; i < 16; ++i) {
        guessers.push_back(connectFrom("127.0.0.1", server.port()));
        ASSERT_TRUE(guessers.back().sendAll(batch.data(), batch.size()));
    }
    EXPECT_NE(readResponse(guessers.front(), 10000).find("\"requestId\""), std::string::npos);
    EXPECT_NE(readResponse(guessers.front(), 10000).find("A login is already pending on this connection"),
              std::string::npos);

    const auto took = logInWithin(server.port(), 15s);
    ASSERT_TRUE(took.has_value());
    EXPECT_LT(*took, 15s);
    const std::size_t threads = threadCount(pid);
    std::printf("[ figures  ] 512 queued wrong logins: %zu threads idle, %zu with them\n", idleThreads, threads);
    EXPECT_LE(threads, idleThreads + 16 + 8) << "a thread per connection, none per login";
}

// Attempts of one address wait for their check in a short queue; one more is
// refused at once instead of waiting behind them.
TEST_F(HostilePeersTest, AFullLoginQueueRefusesAtOnce)
{
    // A password hash that takes a while to check, so that attempts queue up.
    writeFile(mUsers,
              "{\"users\": [{\"userName\": \"bob\", \"passwordHash\": \"" +
                  zv::tavrin::server::PasswordHash::create("bob-pw", 60000) + "\"}]}",
              0600);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const std::string wrong = plainFrame(API::buildRawRequest("authAsync", kWrongLogin));
    std::vector<zv::NetSocket> guessers;
    for (int i = 0; i < 24; ++i)
        guessers.push_back(connectFrom("127.0.0.3", server.port()));
    for (auto& guesser : guessers)
        ASSERT_TRUE(guesser.sendAll(wrong.data(), wrong.size()));
    std::size_t refused = 0;
    for (auto& guesser : guessers)
        refused += readResponse(guesser, 30000).find("Too many login attempts, try again later") != std::string::npos;
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, 24u - 9u) << "the queue and the attempt being checked are answered";
}

// A users file or state folder that a user could reach through a served root
// (also when named by a link from outside, and the root itself as state
// folder) ends the start.
TEST_F(HostilePeersTest, SecretsInsideAServedRootAreRefusedAtStart)
{
    const std::string outside = mDir + "/state";
    const std::string inRoot = writeUsersFile(mRoot, {{"bob", "bob-pw", false, false, {}}});
    const std::string link = mDir + "/users-link.json";
    ASSERT_EQ(0, ::symlink(inRoot.c_str(), link.c_str()));
    const struct
    {
        const char* what;
        std::string users;
        std::string state;
    } cases[] = {
        {"users file in the root", inRoot, outside},
        {"state folder below the root", mUsers, mRoot + "/sub/state"},
        {"state folder is the root", mUsers, mRoot},
        {"users file by a link into the root", link, outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server;
        ASSERT_TRUE(server.start(
            {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", c.users, "--state-dir", c.state}));
        EXPECT_EQ(server.waitForExit(60000), std::optional<int>(3));
    }
    ServerProcess fine;
    EXPECT_TRUE(fine.start(
        {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers, "--state-dir", outside}, {}, 1));
}

// Open descriptors of a process.
std::size_t descriptorCount(pid_t pid)
{
    return listTree("/proc/" + std::to_string(pid) + "/fd").size();
}

// One user's destinations, each with a UDP socket of its own, and unfinished
// transfers are capped: the user's oldest unused destination makes room for a
// new one, and beyond the caps what is in use is refused with the reason.
TEST_F(HostilePeersTest, OneUserHoldsABoundedShareOfDescriptorsAndTransfers)
{
    writeFile(mRoot + "/f.txt", "content");
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--max-destinations-per-user", "2", "--max-transfers-per-user", "2"}), {}, 1));
    const pid_t pid = server.process().pid();
    API api;
    api.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    // A receiver that takes connections and never answers keeps transfers unfinished.
    zv::NetSocket sink = zv::NetSocket::createTcp();
    ASSERT_TRUE(sink.bind(zv::NetAddress::fromIPv4(0x7f000001, 0)) && sink.listen(8));
    zv::NetAddress sinkAddress;
    sink.localAddress(&sinkAddress);
    const std::uint16_t sinkPort = sinkAddress.port();
    const auto createDestination = [&](ApiResponse& r) {
        const int ownSocket = -1;
        return api.createDestination("127.0.0.1", nullptr, &sinkPort, nullptr, nullptr, &ownSocket, nullptr, &r);
    };

    ApiResponse r;
    ASSERT_TRUE(createDestination(r)) << r.message;
    const std::size_t before = descriptorCount(pid);
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(createDestination(r)) << r.message;
        ids.push_back(text(r.result, "destinationId"));
    }
    EXPECT_LE(descriptorCount(pid), before + 4);
    ASSERT_TRUE(api.getDestinations(&r));
    EXPECT_EQ(r.result.size(), 2u);

    ASSERT_TRUE(api.createManifest(zv::tavrin::FileMappings {{mRoot + "/f.txt", "f.txt"}}, &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(api.waitForManifest(manifestId, &r)) << r.message;
    const std::string user = "bob", password = "bob-pw", target = "/copy";
    for (std::size_t i = ids.size() - 2; i < ids.size(); ++i)
        ASSERT_TRUE(api.createTransfer(ids[i], manifestId, &target, nullptr, nullptr, &user, &password, &r))
            << r.message;
    EXPECT_FALSE(createDestination(r));
    EXPECT_EQ(r.message, "Too many destinations: user bob may have at most 2 destinations in use at once");
    EXPECT_FALSE(api.createTransfer(ids.back(), manifestId, &target, nullptr, nullptr, &user, &password, &r));
    EXPECT_EQ(r.message, "Too many transfers: user bob may have at most 2 unfinished transfers at once");
}

// CPU seconds a process has used.
double cpuSeconds(pid_t pid)
{
    std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        ticks += (i == 14 || i == 15) ? std::stoull(field) : 0;
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors the listener waits instead of spinning on accept(), and
// takes connections again once there are.
TEST_F(HostilePeersTest, AcceptingBacksOffWhileOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need descriptors and end a program that has none";
#endif
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    {
        API api; // the receiver is up once the server answers
        api.connect("127.0.0.1", server.port(), 20);
        ASSERT_NE(receiverPortOf(api), 0);
    }
    rlimit original {};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, nullptr, &original));
    const rlimit none {static_cast<rlim_t>(descriptorCount(pid)), original.rlim_max};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &none, nullptr));
    std::vector<zv::NetSocket> waiting;
    for (int i = 0; i < 20; ++i)
        waiting.push_back(connectFrom("127.0.0.8", server.port()));
    std::this_thread::sleep_for(500ms);
    const double cpu = cpuSeconds(pid);
    std::this_thread::sleep_for(2s);
    const double used = cpuSeconds(pid) - cpu;
    std::printf("[ figures  ] out of descriptors: %.2f s CPU in 2 s\n", used);
    EXPECT_LT(used, 1.0) << "the accept loop spins";
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &original, nullptr));
    waiting.clear();
    EXPECT_TRUE(logInWithin(server.port(), 20s).has_value()) << "accepting again";
}

// Refused connections are logged a line now and then, not a line each, and
// under the address they came from.
TEST_F(HostilePeersTest, RefusedConnectionsFillNoLog)
{
    const std::string log = mDir + "/server.log";
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs({"--log", log}), {}, 1));
    // 60 connections from one address: 28 beyond its share, refused.
    std::vector<zv::NetSocket> many;
    for (int i = 0; i < 60; ++i)
        many.push_back(connectFrom("127.0.0.9", server.port()));
    std::size_t closed = 0;
    for (const auto& socket : many)
        closed += closedWithin(socket, 100) ? 1 : 0;
    EXPECT_GE(closed, 28u);
    ASSERT_EQ(0, ::kill(server.process().pid(), SIGTERM));
    EXPECT_EQ(server.waitForExit(60000), std::optional<int>(0));
    const std::string written = readFile(log);
    std::size_t refusals = 0;
    for (std::size_t at = written.find("Refusing connection from 127.0.0.9"); at != std::string::npos;
         at = written.find("Refusing connection", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << written.substr(0, 2000);
    EXPECT_EQ(written.find("0.0.0.0"), std::string::npos);
}

// Eight size requests at once on a folder chain 4,000 deep, with the server
// allowed 256 descriptors more than it holds: each walk holds only a few, so each
// reaches the file at the bottom.
TEST_F(HostilePeersTest, SizeWalksOfDeepTreesHoldFewDescriptors)
{
    {
        Descriptor folder(::open(mRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; level < 4000 && folder; ++level) {
            ASSERT_EQ(0, ::mkdirat(folder.get(), "d", 0755));
            folder = Descriptor(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        ASSERT_TRUE(folder);
        Descriptor file(::openat(folder.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(7, ::write(file.get(), "content", 7));
    }
    ServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(), {}, 1));
    const pid_t pid = server.process().pid();
    std::vector<std::unique_ptr<API>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<API>());
        clients.back()->connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(clients.back()->auth("bob", "bob-pw"));
    }
    rlimit limit {};
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit));
    limit.rlim_cur = descriptorCount(pid) + 256;
    ASSERT_EQ(0, ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr));
    std::vector<std::uint64_t> ids(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->duAsync(mRoot + "/", &ids[i], nullptr));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ApiResponse r;
        ASSERT_TRUE(clients[i]->getRequestResult(ids[i], &r)) << r.message;
        EXPECT_EQ(number(r.result, "du"), 7u);
    }
}

} // namespace
