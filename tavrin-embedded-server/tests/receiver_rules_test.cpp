// The receiver port of a real server program spoken to by hand: logins shared
// with the API port, whose part files a hello may reach, what a broken
// connection keeps, when stale part files go, and sums of item sizes.

#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "datachannel.h"
#include "datapeer.h"
#include "datareceiver.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::tavrin::API;
using zv::tavrin::server::DataChannel;
using zv::tavrin::server::DataReceiver;
using namespace std::chrono_literals;

namespace {

class ReceiverRulesTest : public ServerProgramTest
{
protected:
    void SetUp() override
    {
        ServerProgramTest::SetUp();
        mRoot = mDir + "/root";
        ASSERT_EQ(0, ::mkdir(mRoot.c_str(), 0755));
        mUsers = writeUsersFile(mDir, {{"bob", "secret", false, false, {}}, {"mallory", "mallory-pw", false, false, {}}});
    }

    void startServer(const std::vector<std::string>& extra = {}) { startServer(mServer, extra); }

    void startServer(ServerProcess& server, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args {"standalone", "--listen",       "127.0.0.1:0", "--root", mRoot,
                                       "--users",    mUsers,           "--recv-address", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(args, {}, 1));
        API api;
        api.connect("127.0.0.1", server.port(), 20);
        mReceiverPort = receiverPortOf(api);
        ASSERT_NE(mReceiverPort, 0);
    }

    std::unique_ptr<DataChannel> connect() const
    {
        return std::make_unique<DataChannel>(connectFrom("127.0.0.1", mReceiverPort));
    }

    // A hello for one file of `size` bytes in the root.
    Hello oneFile(const std::string& name, std::uint64_t size) const
    {
        Hello hello;
        hello.totalBytes = size;
        hello.items = {{mRoot + "/" + name, false, size}};
        return hello;
    }

    std::string mRoot, mUsers;
    ServerProcess mServer;
    std::uint16_t mReceiverPort = 0;
};

using Clock = std::chrono::steady_clock;

// Attempts of one address take turns in one throttle on both ports: guesses sent
// in parallel are answered one after another, and after recent failures even the
// right password waits its turn.
TEST_F(ReceiverRulesTest, LoginsOfOneAddressTakeTurnsOnBothPorts)
{
    startServer();
    Hello wrong = oneFile("f", 8);
    wrong.password = "guess";
    const auto start = Clock::now();
    std::vector<std::future<std::string>> guesses;
    for (int i = 0; i < 3; ++i) {
        guesses.push_back(std::async(std::launch::async, [&] {
            auto channel = connect();
            channel->sendControl(helloText(wrong));
            return nextReply(*channel).message;
        }));
    }
    for (auto& guess : guesses)
        EXPECT_EQ(guess.get(), "Invalid user name or password");
    EXPECT_GE(Clock::now() - start, 2900ms) << "three failures, one at a time";

    // The API port shares the throttle: with failures this recent, the right
    // password waits too.
    API api;
    api.connect("127.0.0.1", mServer.port(), 20);
    const auto login = Clock::now();
    ASSERT_TRUE(api.auth("bob", "secret"));
    EXPECT_GE(Clock::now() - login, 900ms);

    // Parallel jobs of one connection: four guesses and the password.
    API jobs;
    jobs.connect("127.0.0.1", mServer.port(), 20);
    ApiResponse failed;
    ASSERT_FALSE(jobs.auth("bob", "guess", &failed));
    const std::string user = "bob", guess = "guess", password = "secret";
    std::vector<std::uint64_t> ids(5);
    const auto sent = Clock::now();
    for (size_t i = 0; i < ids.size(); ++i)
        ASSERT_TRUE(jobs.authAsync(&user, i + 1 == ids.size() ? &password : &guess, nullptr, nullptr, &ids[i]));
    ApiResponse result;
    EXPECT_TRUE(jobs.getRequestResult(ids.back(), &result)) << result.message;
    EXPECT_GE(Clock::now() - sent, 900ms) << "the password waited its turn";
    for (size_t i = 0; i + 1 < ids.size(); ++i)
        jobs.getRequestResult(ids[i], &result);
    EXPECT_GE(Clock::now() - sent, 4900ms) << "five attempts after a failure, one at a time";
}

// Part files belong to the user whose hello made them: another user's hello
// for the same sender and transfer, even one that writes nothing, neither
// removes them nor cuts the connection that writes them.
TEST_F(ReceiverRulesTest, AHelloReachesOnlyItsOwnUsersPartFiles)
{
    startServer();
    const Hello bob = oneFile("f.bin", 24);
    const std::string part = mRoot + "/f.bin" + DataReceiver::kPartSuffix;
    auto owner = connect();
    ASSERT_TRUE(owner->sendControl(helloText(bob)));
    ASSERT_EQ(nextReply(*owner).type, "accept");
    ASSERT_TRUE(sendBlock(*owner, 0, "01234567"));
    ASSERT_TRUE(waitFor([&] { return readFile(part) == "01234567"; }, 30s));

    Hello mallory;
    mallory.userName = "mallory";
    mallory.password = "mallory-pw";
    mallory.flags = 0;
    mallory.totalBytes = 4;
    mallory.items = {{"/abcdefghijklmnopqrstuvwxyzabcdef", false, 4}};
    {
        auto other = connect();
        ASSERT_TRUE(other->sendControl(helloText(mallory)));
        EXPECT_EQ(nextReply(*other).type, "accept") << "a test transfer of mallory's own";
        other->sendControl(DataChannel::controlMessage("abort", "done"));
    }
    EXPECT_EQ(readFile(part), "01234567");

    ASSERT_TRUE(sendBlock(*owner, 1, "89abcdef"));
    ASSERT_TRUE(sendBlock(*owner, 2, "ghijklmn"));
    ASSERT_TRUE(owner->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*owner).type, "complete");
    EXPECT_EQ(readFile(mRoot + "/f.bin"), "0123456789abcdefghijklmn");
}

// A connection that breaks off in the middle of a block keeps the part file and
// the blocks held; only a failed write would drop them.
TEST_F(ReceiverRulesTest, AConnectionLostInABlockKeepsThePartFile)
{
    startServer();
    const Hello hello = oneFile("g.bin", 24);
    const std::string part = mRoot + "/g.bin" + DataReceiver::kPartSuffix;
    {
        zv::NetSocket socket = connectFrom("127.0.0.1", mReceiverPort);
        const int raw = ::dup(socket.handle());
        DataChannel channel(std::move(socket));
        ASSERT_TRUE(channel.sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(channel).type, "accept");
        ASSERT_TRUE(sendBlock(channel, 0, "01234567"));
        // Block 1 announces its 8 bytes and brings 3 of them.
        const std::string cut = "KB00000018" "0000000000000001" "abc";
        ASSERT_EQ(::send(raw, cut.data(), cut.size(), 0), static_cast<ssize_t>(cut.size()));
        EXPECT_TRUE(waitFor([&] { return readFile(part).size() >= 8; }, 30s));
        ::close(raw);
    }
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    const PeerReply accepted = nextReply(*channel);
    ASSERT_EQ(accepted.type, "accept");
    EXPECT_EQ(accepted.resumeBlock, 1u) << "the block held before the break";
    EXPECT_EQ(readFile(part).substr(0, 8), "01234567");
    ASSERT_TRUE(sendBlock(*channel, 1, "89abcdef"));
    ASSERT_TRUE(sendBlock(*channel, 2, "ghijklmn"));
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*channel).type, "complete");
    EXPECT_EQ(readFile(mRoot + "/g.bin"), "0123456789abcdefghijklmn");
}

// A block is one frame, however many files it fills: its bytes come within the
// frame deadline of its start, not within the deadline of each file's share.
TEST_F(ReceiverRulesTest, ABlockOfSmallFilesComesWholeWithinTheFrameDeadline)
{
    startServer({"--frame-deadline", "2"});
    Hello hello;
    hello.totalBytes = 8;
    for (const char* name : {"/a", "/b", "/c", "/d"})
        hello.items.push_back({mRoot + name, false, 2});
    zv::NetSocket socket = connectFrom("127.0.0.1", mReceiverPort);
    const int raw = ::dup(socket.handle());
    DataChannel channel(std::move(socket));
    ASSERT_TRUE(channel.sendControl(helloText(hello)));
    ASSERT_EQ(nextReply(channel).type, "accept");
    // Each file's two bytes within a second, the block's eight in over three.
    const std::string header = "KB00000018" "0000000000000000";
    ASSERT_EQ(::send(raw, header.data(), header.size(), MSG_NOSIGNAL), static_cast<ssize_t>(header.size()));
    for (const char byte : std::string("01234567")) {
        std::this_thread::sleep_for(400ms);
        ::send(raw, &byte, 1, MSG_NOSIGNAL);
    }
    channel.sendControl(DataChannel::controlMessage("end"));
    EXPECT_EQ(nextReply(channel).type, "closed");
    ::close(raw);
    EXPECT_FALSE(exists(mRoot + "/d"));
}

// The part files of a transfer that never goes on are removed once their keeping
// time is up, with no other transfer coming by.
TEST_F(ReceiverRulesTest, StalePartFilesAreRemovedAfterTheirTime)
{
    startServer({"--keep-part-files", "2"});
    const std::string part = mRoot + "/h.bin" + DataReceiver::kPartSuffix;
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(oneFile("h.bin", 16))));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        EXPECT_EQ(nextReply(*channel).type, "closed");
    }
    EXPECT_TRUE(exists(part));
    EXPECT_TRUE(waitFor([&] { return !exists(part); }, 20s));
}

// A server that stops keeps a record of its part files in the state folder, so
// that after a restart they still go once their time is up.
TEST_F(ReceiverRulesTest, StalePartFilesOfAnEarlierRunAreRemovedToo)
{
    const std::vector<std::string> options {"--keep-part-files", "8", "--state-dir", mDir + "/state"};
    const std::string part = mRoot + "/k.bin" + DataReceiver::kPartSuffix;
    {
        ServerProcess first;
        startServer(first, options);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(oneFile("k.bin", 16))));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        ASSERT_TRUE(waitFor([&] { return readFile(part) == "01234567"; }, 30s));
        ASSERT_EQ(0, ::kill(first.process().pid(), SIGTERM));
        ASSERT_EQ(first.waitForExit(60000), std::optional<int>(0));
    }
    ASSERT_TRUE(exists(part));
    startServer(options);
    EXPECT_TRUE(exists(part)) << "kept for its time";
    EXPECT_TRUE(waitFor([&] { return !exists(part); }, 30s));
}

// Sizes are summed with a check: two halves of 2^64 do not make a transfer of 0 bytes.
TEST_F(ReceiverRulesTest, ItemSizesThatOverflowAreRefused)
{
    startServer();
    Hello hello;
    hello.totalBytes = 0;
    hello.items = {{mRoot + "/a", false, 1ull << 63}, {mRoot + "/b", false, 1ull << 63}};
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    const PeerReply refused = nextReply(*channel);
    EXPECT_EQ(refused.type, "reject");
    EXPECT_EQ(refused.message, "Item sizes do not add up to the transfer size");
}

} // namespace
