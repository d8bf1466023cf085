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
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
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

// One throttle holds the logins of an address on both ports: each outcome, right
// or wrong, shows no sooner than the delay the address's earlier failures have
// earned (none for the first, a second after one to three).
TEST_F(ReceiverRulesTest, LoginsOfOneAddressShareOneThrottleOnBothPorts)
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
    EXPECT_GE(Clock::now() - start, 900ms) << "the second and third failure wait a second";

    // The API port shares the throttle: the right password waits as long.
    API api;
    api.connect("127.0.0.1", mServer.port(), 20);
    const auto login = Clock::now();
    ASSERT_TRUE(api.auth("bob", "secret"));
    EXPECT_GE(Clock::now() - login, 900ms);

    // One login at a time on a connection: a second one while a failure is held
    // is refused; the right password after four failures waits two seconds.
    API jobs;
    jobs.connect("127.0.0.1", mServer.port(), 20);
    const std::string user = "bob", guess = "guess", password = "secret";
    std::uint64_t held = 0, next = 0;
    ASSERT_TRUE(jobs.authAsync(&user, &guess, nullptr, nullptr, &held));
    ApiResponse refused;
    EXPECT_FALSE(jobs.authAsync(&user, &password, nullptr, nullptr, &next, &refused));
    EXPECT_EQ(refused.message, "A login is already pending on this connection");
    ApiResponse result;
    EXPECT_FALSE(jobs.getRequestResult(held, &result));
    EXPECT_EQ(result.message, "Invalid user name or password");
    const auto sent = Clock::now();
    ASSERT_TRUE(jobs.authAsync(&user, &password, nullptr, nullptr, &next));
    EXPECT_TRUE(jobs.getRequestResult(next, &result)) << result.message;
    EXPECT_GE(Clock::now() - sent, 1900ms);
}

// Part files belong to the user whose hello made them: another user's hello
// for the same sender and transfer, even one that writes nothing, neither
// removes them nor cuts the connection that writes them.
TEST_F(ReceiverRulesTest, AHelloReachesOnlyItsOwnUsersPartFiles)
{
    startServer();
    const Hello bob = oneFile("f.bin", 24);
    const auto part = [&] { return partFileOf(mRoot, "f.bin"); };
    auto owner = connect();
    ASSERT_TRUE(owner->sendControl(helloText(bob)));
    ASSERT_EQ(nextReply(*owner).type, "accept");
    ASSERT_TRUE(sendBlock(*owner, 0, "01234567"));
    ASSERT_TRUE(waitFor([&] { return readFile(part()) == "01234567"; }, 30s));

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
    EXPECT_EQ(readFile(part()), "01234567");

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
    const auto part = [&] { return partFileOf(mRoot, "g.bin"); };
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
        EXPECT_TRUE(waitFor([&] { return readFile(part()).size() >= 8; }, 30s));
        ::close(raw);
    }
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    const PeerReply accepted = nextReply(*channel);
    ASSERT_EQ(accepted.type, "accept");
    EXPECT_EQ(accepted.resumeBlock, 1u) << "the block held before the break";
    EXPECT_EQ(readFile(part()).substr(0, 8), "01234567");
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

// Each frame has the whole deadline from its own start, whatever time the frame
// before it left, and a frame that runs past its deadline is cut near it, not a
// whole deadline later.
TEST_F(ReceiverRulesTest, EachFrameHasTheDeadlineFromItsOwnStart)
{
    startServer({"--frame-deadline", "2"});
    zv::NetSocket socket = connectFrom("127.0.0.1", mReceiverPort);
    const int raw = ::dup(socket.handle());
    DataChannel channel(std::move(socket));
    ASSERT_TRUE(channel.sendControl(helloText(oneFile("t.bin", 24))));
    ASSERT_EQ(nextReply(channel).type, "accept");
    const auto put = [raw](const std::string& bytes) {
        return ::send(raw, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    // Block 0 takes three quarters of its deadline, its last wait starting late in it.
    ASSERT_TRUE(put("KB00000018" "0000000000000000" "0"));
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(put("1"));
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(put("234567"));
    // Block 1 takes as long again: more than block 0 had left.
    ASSERT_TRUE(put("KB00000018" "0000000000000001"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(put("89abcdef"));
    ASSERT_TRUE(waitFor([&] { return readFile(partFileOf(mRoot, "t.bin")).size() == 16; }, 30s));
    // Block 2 stops short just before its deadline.
    ASSERT_TRUE(put("KB00000018" "0000000000000002"));
    const auto start = Clock::now();
    std::this_thread::sleep_for(1900ms);
    put("g");
    EXPECT_EQ(nextReply(channel).type, "closed");
    EXPECT_LT(Clock::now() - start, 3000ms) << "cut at the deadline, not a deadline after the last byte";
    ::close(raw);
    EXPECT_EQ(readFile(partFileOf(mRoot, "t.bin")).substr(0, 16), "0123456789abcdef");
}

// A large file takes its disk space at once, yet its part file grows only with
// what arrived: after a restart the transfer goes on from the blocks held.
TEST_F(ReceiverRulesTest, ALargePartFileHoldsWhatArrivedAcrossARestart)
{
    const std::vector<std::string> options {"--state-dir", mDir + "/state"};
    constexpr std::uint64_t kBlock = 1024 * 1024;
    Hello hello = oneFile("big.bin", 3 * kBlock);
    hello.blockSize = kBlock;
    const std::string first(kBlock, 'a'), second(kBlock, 'b'), third(kBlock, 'c');
    const auto part = [&] { return partFileOf(mRoot, "big.bin"); };
    {
        ServerProcess running;
        startServer(running, options);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, first));
        ASSERT_TRUE(waitFor([&] { return readFile(part()).size() >= kBlock; }, 30s));
        EXPECT_EQ(readFile(part()).size(), kBlock);
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        EXPECT_EQ(nextReply(*channel).type, "closed");
        ASSERT_EQ(0, ::kill(running.process().pid(), SIGTERM));
        ASSERT_EQ(running.waitForExit(60000), std::optional<int>(0));
    }
    startServer(options);
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    const PeerReply accepted = nextReply(*channel);
    ASSERT_EQ(accepted.type, "accept");
    EXPECT_EQ(accepted.resumeBlock, 1u);
    ASSERT_TRUE(sendBlock(*channel, 1, second));
    ASSERT_TRUE(sendBlock(*channel, 2, third));
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*channel).type, "complete");
    EXPECT_TRUE(readFile(mRoot + "/big.bin") == first + second + third);
}

// The disk a large file takes ahead of its bytes is a stretch, not the size its
// sender announces: a gigabyte announced and a megabyte sent hold no gigabyte.
TEST_F(ReceiverRulesTest, AnAnnouncedSizeAloneHoldsLittleDisk)
{
    startServer();
    constexpr std::uint64_t kBlock = 1024 * 1024;
    Hello hello = oneFile("huge.bin", 1024 * kBlock);
    hello.blockSize = kBlock;
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    ASSERT_EQ(nextReply(*channel).type, "accept");
    ASSERT_TRUE(sendBlock(*channel, 0, std::string(kBlock, 'a')));
    const std::string part = partFileOf(mRoot, "huge.bin");
    struct stat st
    { };
    ASSERT_TRUE(waitFor([&] { return ::stat(part.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kBlock; },
                        30s));
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 128 * kBlock);
    channel->sendControl(DataChannel::controlMessage("abort", "done"));
    EXPECT_TRUE(waitFor([&] { return !exists(part); }, 30s));
}

// The part files of a transfer that never goes on are removed once their keeping
// time is up, with no other transfer coming by.
TEST_F(ReceiverRulesTest, StalePartFilesAreRemovedAfterTheirTime)
{
    startServer({"--keep-part-files", "2"});
    const auto part = [&] { return partFileOf(mRoot, "h.bin"); };
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(oneFile("h.bin", 16))));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        EXPECT_EQ(nextReply(*channel).type, "closed");
    }
    EXPECT_TRUE(exists(part()));
    EXPECT_TRUE(waitFor([&] { return !exists(part()); }, 20s));
}

// A server that stops keeps a record of its part files in the state folder, so
// that after a restart they still go once their time is up.
TEST_F(ReceiverRulesTest, StalePartFilesOfAnEarlierRunAreRemovedToo)
{
    const std::vector<std::string> options {"--keep-part-files", "8", "--state-dir", mDir + "/state"};
    const auto part = [&] { return partFileOf(mRoot, "k.bin"); };
    {
        ServerProcess first;
        startServer(first, options);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(oneFile("k.bin", 16))));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        ASSERT_TRUE(waitFor([&] { return readFile(part()) == "01234567"; }, 30s));
        ASSERT_EQ(0, ::kill(first.process().pid(), SIGTERM));
        ASSERT_EQ(first.waitForExit(60000), std::optional<int>(0));
    }
    ASSERT_TRUE(exists(part()));
    startServer(options);
    EXPECT_TRUE(exists(part())) << "kept for its time";
    EXPECT_TRUE(waitFor([&] { return !exists(part()); }, 30s));
}

// Two transfers to one target each write a part file of their own: whichever ends
// first puts exactly its bytes in place, and so does the next; a part file that was
// swapped under a running receive never takes the target's place.
TEST_F(ReceiverRulesTest, TwoTransfersToOneTargetNeverMix)
{
    startServer();
    Hello first = oneFile("f.bin", 16);
    Hello second = first;
    second.transferId = "8";
    auto a = connect();
    ASSERT_TRUE(a->sendControl(helloText(first)));
    ASSERT_EQ(nextReply(*a).type, "accept");
    ASSERT_TRUE(sendBlock(*a, 0, "AAAAAAAA"));
    auto b = connect();
    ASSERT_TRUE(b->sendControl(helloText(second)));
    ASSERT_EQ(nextReply(*b).type, "accept");
    ASSERT_TRUE(sendBlock(*b, 0, "BBBBBBBB"));
    ASSERT_TRUE(sendBlock(*a, 1, "aaaaaaaa"));
    ASSERT_TRUE(a->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*a).type, "complete");
    EXPECT_EQ(readFile(mRoot + "/f.bin"), "AAAAAAAAaaaaaaaa");
    ASSERT_TRUE(sendBlock(*b, 1, "bbbbbbbb"));
    ASSERT_TRUE(b->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*b).type, "complete");
    EXPECT_EQ(readFile(mRoot + "/f.bin"), "BBBBBBBBbbbbbbbb");

    // Another file renamed over the part file: the transfer fails and says why.
    Hello third = oneFile("g.bin", 16);
    auto c = connect();
    ASSERT_TRUE(c->sendControl(helloText(third)));
    ASSERT_EQ(nextReply(*c).type, "accept");
    ASSERT_TRUE(sendBlock(*c, 0, "CCCCCCCC"));
    ASSERT_TRUE(waitFor([&] { return readFile(partFileOf(mRoot, "g.bin")) == "CCCCCCCC"; }, 30s));
    writeFile(mRoot + "/planted", "planted by somebody else");
    ASSERT_EQ(0, ::rename((mRoot + "/planted").c_str(), partFileOf(mRoot, "g.bin").c_str()));
    ASSERT_TRUE(sendBlock(*c, 1, "cccccccc"));
    ASSERT_TRUE(c->sendControl(DataChannel::controlMessage("end")));
    const PeerReply refused = nextReply(*c);
    EXPECT_EQ(refused.type, "error");
    EXPECT_NE(refused.message.find("part file was replaced"), std::string::npos) << refused.message;
    EXPECT_FALSE(exists(mRoot + "/g.bin"));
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

// A frame of `count` items of 8 bytes each, whose paths are `pathLength` long,
// for hellos that send their items after "continue".
std::string itemsFrame(std::size_t count, std::size_t pathLength)
{
    std::string text = "{\"t\": \"items\", \"items\": [";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        text += (i ? ",{\"path\": \"/" : "{\"path\": \"/") + std::string(pathLength - name.size(), 'f') + name +
            "\", \"type\": \"file\", \"size\": 8}";
    }
    return text + "]}";
}

// A hello that writes nothing and announces `frames` such frames of `perFrame`
// items after "continue", of which it sends the first `sent`; "accept" or the
// receiver's refusal.
std::string sendDeferredHello(DataChannel& channel, const std::string& transferId, const std::string& frame,
                              std::size_t frames, std::size_t perFrame, std::size_t sent = SIZE_MAX)
{
    Hello hello;
    hello.flags = 0;
    hello.transferId = transferId;
    hello.totalBytes = 8 * frames * perFrame;
    std::string text = helloText(hello);
    text.insert(text.find('{') + 1, "\"itemFrames\": " + std::to_string(frames) + ", ");
    if (!channel.sendControl(text) || nextReply(channel).type != "continue")
        return "no continue";
    for (std::size_t i = 0; i < std::min(frames, sent); ++i)
        if (!channel.sendControl(frame))
            return "closed";
    const PeerReply reply = nextReply(channel);
    return reply.type == "accept" ? "accept" : reply.message;
}

// What a connection announced goes when it ends, also when its part files stay
// for it to go on; the open connections of one user hold a bounded share.
TEST_F(ReceiverRulesTest, ItemListsGoWithTheirConnectionsAndAUsersShareIsCapped)
{
    // Freed memory is reused at once, so that the resident size shows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (savedAsan + ":quarantine_size_mb=0").c_str(), 1);
    startServer();
    ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    const pid_t pid = mServer.process().pid();

    // Many short items: what the receiver holds of them is larger than their text.
    constexpr std::size_t Many = 4 * 1024 * 1024 / 50;
    const std::string manyItems = itemsFrame(Many, 8);
    ASSERT_LE(manyItems.size(), 4u * 1024 * 1024);
    std::int64_t afterFirst = 0;
    for (int i = 0; i < 5; ++i) {
        auto channel = connect();
        ASSERT_EQ(sendDeferredHello(*channel, "gone-" + std::to_string(i), manyItems, 2, Many), "accept");
        channel.reset();
        std::this_thread::sleep_for(200ms);
        if (i == 0)
            afterFirst = static_cast<std::int64_t>(processStatusKb(pid, "VmRSS"));
    }
    const std::int64_t grown = static_cast<std::int64_t>(processStatusKb(pid, "VmRSS")) - afterFirst;
    std::printf("[ figures  ] four more lists of %zu items: resident size grew by %lld kB\n", 2 * Many,
                static_cast<long long>(grown));
    EXPECT_LT(grown, 24 * 1024);

    // Four open connections with 16 MiB of items each are bob's share; a fifth is refused.
    constexpr std::size_t Long = 4 * 1024 * 1024 / 4100;
    const std::string frame = itemsFrame(Long, 4000);
    constexpr std::size_t PerFrame = Long;
    std::vector<std::unique_ptr<DataChannel>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(connect());
        ASSERT_EQ(sendDeferredHello(*open.back(), "open-" + std::to_string(i), frame, 4, PerFrame), "accept");
    }
    auto fifth = connect();
    EXPECT_EQ(sendDeferredHello(*fifth, "open-4", frame, 4, PerFrame, 1),
              "Too many items held for user bob, try again later");
}

} // namespace
