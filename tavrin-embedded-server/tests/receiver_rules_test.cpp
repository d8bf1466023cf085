// The receiver port of a real server program spoken to by hand: logins shared
// with the API port, whose part files a hello may reach, which files under a part
// file's name are taken over, what a broken connection keeps (and the disk it
// gives back), when stale part files go, and sums of item sizes.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "datapeer.h"
#include "state/statefile.h"
#include "transfer/datachannel.h"
#include "transfer/datareceiver.h"
#include "transfer/transferflags.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
        mApiPort = server.port();
    }

    // `hello` as a sending server sends it: logged in with a receive credential
    // of `user`'s that opens exactly its targets (none when it writes nothing),
    // asked for on the API port of the server started last.
    Hello withCredential(Hello hello, const std::string& user = "bob") const
    {
        std::vector<std::string> targets;
        for (const HelloItem& item : hello.items)
            targets.push_back(item.path.front() == '/' ? item.path : hello.destinationPath + "/" + item.path);
        const bool writes = (hello.flags & zv::tavrin::server::WriteTargets) != 0;
        const Credential login = issueCredentialAs(mApiPort, user, user == "bob" ? "secret" : user + "-pw",
                                                   writes ? &mRoot : nullptr, targets);
        hello.userName = login.userName;
        hello.password = login.password;
        return hello;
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

    // Sends `hello` and a first block of 8 bytes on a connection of its own, and
    // pauses the transfer there.
    void pauseAfterFirstBlock(const Hello& hello) const
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        ASSERT_EQ(nextReply(*channel).type, "closed");
    }

    // The file in the state folder mDir/state of `user`'s part-file records.
    std::string recordsOf(const std::string& user = "bob") const
    {
        return mDir + "/state/partfiles." + zv::tavrin::server::StateFile::sha256Hex(user) + ".json";
    }

    // True when `user`'s part-file records in the state folder mDir/state name the part file at `path`.
    bool recorded(const std::string& path, const std::string& user = "bob") const
    {
        return readFile(recordsOf(user)).find(path.substr(path.rfind('/') + 1)) != std::string::npos;
    }

    // Ends `server` as a signal does; false when it does not end in time.
    static bool stopServer(ServerProcess& server, int signal = SIGTERM)
    {
        return ::kill(server.process().pid(), signal) == 0 && server.waitForExit(60000).has_value();
    }

    std::string mRoot, mUsers;
    ServerProcess mServer;
    std::uint16_t mReceiverPort = 0;
    std::uint16_t mApiPort = 0;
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

// Another user behind the same address (a shared host, one NAT) guessing on the
// receiver port does not delay bob's right password on the API port: failures
// are remembered per address and user name.
TEST_F(ReceiverRulesTest, AnotherUsersFailuresFromTheSameAddressDoNotDelayALogin)
{
    startServer();
    Hello wrong = oneFile("f", 8);
    wrong.userName = "mallory";
    wrong.password = "guess";
    std::vector<std::unique_ptr<DataChannel>> channels;
    for (int i = 0; i < 9; ++i)
        channels.push_back(connect());
    std::vector<std::future<std::string>> guesses;
    for (auto& channel : channels) {
        guesses.push_back(std::async(std::launch::async, [&] {
            channel->sendControl(helloText(wrong));
            return nextReply(*channel).message;
        }));
    }
    // The fifth answer shows two seconds after the first: all nine were checked by then.
    const auto answered = [&] {
        return std::count_if(guesses.begin(), guesses.end(), [](const std::future<std::string>& guess) {
            return guess.wait_for(0s) == std::future_status::ready;
        });
    };
    EXPECT_TRUE(waitFor([&] { return answered() >= 5; }, 60s));
    API api;
    api.connect("127.0.0.1", mServer.port(), 20);
    const auto login = Clock::now();
    EXPECT_TRUE(api.auth("bob", "secret"));
    EXPECT_LT(Clock::now() - login, 10s) << "nine failures of mallory's would have made it 30 s";
    for (auto& channel : channels)
        channel->interrupt();
    for (auto& guess : guesses)
        EXPECT_NE(guess.get(), "accept");
}

// Part files belong to the credential whose hello made them: another user's
// credential naming the same sender and transfer, even one that writes nothing,
// is refused and neither removes them nor cuts the connection that writes them.
TEST_F(ReceiverRulesTest, AHelloReachesOnlyItsOwnUsersPartFiles)
{
    startServer();
    const Hello bob = withCredential(oneFile("f.bin", 24));
    const auto part = [&] { return partFileOf(mRoot, "f.bin"); };
    auto owner = connect();
    ASSERT_TRUE(owner->sendControl(helloText(bob)));
    ASSERT_EQ(nextReply(*owner).type, "accept");
    ASSERT_TRUE(sendBlock(*owner, 0, "01234567"));
    ASSERT_TRUE(waitFor([&] { return readFile(part()) == "01234567"; }, 30s));

    Hello mallory;
    mallory.flags = 0;
    mallory.totalBytes = 4;
    mallory.items = {{"/abcdefghijklmnopqrstuvwxyzabcdef", false, 4}};
    mallory = withCredential(mallory, "mallory");
    {
        auto other = connect();
        ASSERT_TRUE(other->sendControl(helloText(mallory)));
        const PeerReply refused = nextReply(*other);
        EXPECT_EQ(refused.type, "reject") << "a test transfer of mallory's under bob's transfer";
        EXPECT_EQ(refused.message, "Invalid user name or password");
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
    const Hello hello = withCredential(oneFile("g.bin", 24));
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
    hello = withCredential(hello);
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
    ASSERT_TRUE(channel.sendControl(helloText(withCredential(oneFile("t.bin", 24)))));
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
        hello = withCredential(hello);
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
    hello = withCredential(hello);
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    ASSERT_EQ(nextReply(*channel).type, "accept");
    ASSERT_TRUE(sendBlock(*channel, 0, std::string(kBlock, 'a')));
    // The part file's name is looked up while waiting: a slow server may make it
    // only once the block has arrived, after the block was sent.
    std::string part;
    struct stat st
    { };
    ASSERT_TRUE(waitFor(
        [&] {
            part = partFileOf(mRoot, "huge.bin");
            return ::stat(part.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kBlock;
        },
        30s))
        << part << " holds " << st.st_size << " bytes";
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
        ASSERT_TRUE(channel->sendControl(helloText(withCredential(oneFile("h.bin", 16)))));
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
        ASSERT_TRUE(channel->sendControl(helloText(withCredential(oneFile("k.bin", 16)))));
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
    const Hello first = withCredential(oneFile("f.bin", 16));
    Hello second = oneFile("f.bin", 16);
    second.transferId = "8";
    second = withCredential(second);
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
    third.transferId = "9";
    third = withCredential(third);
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
    hello = withCredential(hello);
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

// A hello that writes nothing (`login`'s transfer and login) and announces
// `frames` such frames of `perFrame` items after "continue", of which it sends
// the first `sent`; "accept" or the receiver's refusal.
std::string sendDeferredHello(DataChannel& channel, const Hello& login, const std::string& frame, std::size_t frames,
                              std::size_t perFrame, std::size_t sent = SIZE_MAX)
{
    Hello hello = login;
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
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory hides what the resident size holds";
#endif
    // Freed memory is reused at once, so that the resident size shows what is held.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (savedAsan + ":quarantine_size_mb=0").c_str(), 1);
    startServer();
    ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    const pid_t pid = mServer.process().pid();
    const auto login = [&](const std::string& transferId) {
        Hello hello;
        hello.flags = 0;
        hello.transferId = transferId;
        return withCredential(hello);
    };

    // Many short items: what the receiver holds of them is larger than their text.
    constexpr std::size_t Many = 4 * 1024 * 1024 / 50;
    const std::string manyItems = itemsFrame(Many, 8);
    ASSERT_LE(manyItems.size(), 4u * 1024 * 1024);
    std::int64_t afterFirst = 0;
    for (int i = 0; i < 5; ++i) {
        auto channel = connect();
        ASSERT_EQ(sendDeferredHello(*channel, login("gone-" + std::to_string(i)), manyItems, 2, Many), "accept");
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
        ASSERT_EQ(sendDeferredHello(*open.back(), login("open-" + std::to_string(i)), frame, 4, PerFrame), "accept");
    }
    auto fifth = connect();
    EXPECT_EQ(sendDeferredHello(*fifth, login("open-4"), frame, 4, PerFrame, 1),
              "Too many items held for user bob, try again later");
}

struct stat statOf(const std::string& path)
{
    struct stat st
    { };
    ::lstat(path.c_str(), &st);
    return st;
}

// The user "nobody" stands for another local user where the test runs as root.
uid_t nobodyUid()
{
    const passwd* entry = ::getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 65534;
}

// Where another user may write the target folder, files put under the names of a
// transfer's part files (its tag is seen once its first part file appears) are
// never taken for the receiver's own: the transfer writes files of its own, its
// targets belong to the server's user, and what was put there stays untouched.
TEST_F(ReceiverRulesTest, FilesPutUnderPartFileNamesAreNeverTakenOver)
{
    ASSERT_EQ(0, ::chmod(mRoot.c_str(), 0777));
    startServer();
    const std::string victim = mRoot + "/victim.txt";
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path)> plant;
        bool asRoot;
    };
    const Case cases[] = {
        {"a file of another user",
         [](const std::string& path) {
             writeFile(path, "planted!", 0666);
             ASSERT_EQ(0, ::chown(path.c_str(), nobodyUid(), nobodyUid()));
         },
         true},
        {"a file of the server's user", [](const std::string& path) { writeFile(path, "planted!", 0666); }, false},
        {"a second name of a file of the server's user",
         [&](const std::string& path) { ASSERT_EQ(0, ::link(victim.c_str(), path.c_str())); }, false},
        {"a symbolic link", [&](const std::string& path) { ASSERT_EQ(0, ::symlink(victim.c_str(), path.c_str())); },
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && ::geteuid() != 0)
            continue;
        writeFile(victim, "planted!");
        const std::string prefix = "r" + std::to_string(++round) + "-";
        Hello hello;
        hello.transferId = "take-" + std::to_string(round);
        hello.totalBytes = 24;
        for (const char* name : {"a", "b", "c"})
            hello.items.push_back({mRoot + "/" + prefix + name, false, 8});
        hello = withCredential(hello);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "AAAAAAAA"));
        std::string first;
        ASSERT_TRUE(waitFor([&] { return exists(first = partFileOf(mRoot, prefix + "a")); }, 30s));
        const std::string tagged = first.substr(first.rfind('/') + 1 + prefix.size() + 2); // "TAG.tavrin-part"
        std::vector<std::string> planted;
        for (const char* name : {"b", "c"}) {
            planted.push_back(mRoot + "/" + prefix + name + "." + tagged);
            c.plant(planted.back());
        }
        const std::vector<struct stat> before {statOf(planted[0]), statOf(planted[1])};
        ASSERT_TRUE(sendBlock(*channel, 1, "BBBBBBBB"));
        ASSERT_TRUE(sendBlock(*channel, 2, "CCCCCCCC"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
        const PeerReply done = nextReply(*channel);
        EXPECT_EQ(done.type, "complete") << done.message;
        for (int i = 0; i < 2; ++i) {
            const std::string target = mRoot + "/" + prefix + (i == 0 ? "b" : "c");
            EXPECT_EQ(readFile(target), i == 0 ? "BBBBBBBB" : "CCCCCCCC");
            const struct stat made = statOf(target);
            EXPECT_EQ(made.st_uid, ::geteuid()) << target;
            EXPECT_NE(made.st_ino, before[i].st_ino) << target << " is the planted file";
            const struct stat after = statOf(planted[i]);
            EXPECT_EQ(after.st_ino, before[i].st_ino) << planted[i];
            EXPECT_EQ(after.st_uid, before[i].st_uid) << planted[i];
            EXPECT_EQ(readFile(planted[i]), "planted!") << planted[i];
        }
        EXPECT_EQ(readFile(victim), "planted!");
    }
}

// After a restart a part file is taken over only where the record in the state
// folder still names it: the same file (device, inode, owner), or, for a record of
// an earlier version that names none, a file of the server's user with no other
// name. Anything else under the name is left as it is and the file starts anew.
TEST_F(ReceiverRulesTest, APartFileIsTakenOverAfterARestartOnlyWhereItsRecordStillHoldsIt)
{
    const std::string state = mDir + "/state";
    const std::vector<std::string> options {"--state-dir", state};
    const std::string records = state + "/partfiles.json";
    // Records as an earlier version wrote them: every user's in one file, with no
    // device, inode or owner.
    const auto makeOld = [&] {
        std::string text = readFile(recordsOf());
        ASSERT_EQ(0, ::unlink(recordsOf().c_str()));
        for (const char* key : {"\"device\"", "\"inode\"", "\"owner\""}) {
            for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
                const std::size_t end = text.find_first_of(",}", at);
                text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
            }
        }
        for (std::size_t at; (at = text.find(",}")) != std::string::npos;)
            text.erase(at, 1);
        writeFile(records, text, 0600);
        ASSERT_EQ(text.find("inode"), std::string::npos) << text;
    };
    // Renamed over it, as whoever may write the folder can do.
    const auto replace = [&](const std::string& part) {
        writeFile(mDir + "/planted", "planted!");
        ASSERT_EQ(0, ::rename((mDir + "/planted").c_str(), part.c_str()));
    };
    struct Case
    {
        const char* what;
        bool oldRecord;
        std::function<void(const std::string& part)> change;
        std::uint64_t resumeBlock;
        bool asRoot;
    };
    const Case cases[] = {
        {"the recorded file", false, [](const std::string&) {}, 1, false},
        {"another file of the server's user", false, replace, 0, false},
        {"an old record, a file of the server's user", true, [](const std::string&) {}, 1, false},
        {"an old record, a file of another user", true,
         [](const std::string& part) { ASSERT_EQ(0, ::chown(part.c_str(), nobodyUid(), nobodyUid())); }, 0, true},
        {"an old record, a file with a second name", true,
         [&](const std::string& part) { ASSERT_EQ(0, ::link(part.c_str(), (mDir + "/other-name").c_str())); }, 0,
         false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asRoot && ::geteuid() != 0)
            continue;
        const std::string name = "restart-" + std::to_string(++round) + ".bin";
        Hello hello = oneFile(name, 16);
        hello.transferId = "restart-" + std::to_string(round);
        std::string part;
        {
            ServerProcess first;
            startServer(first, options);
            hello = withCredential(hello);
            ASSERT_NO_FATAL_FAILURE(pauseAfterFirstBlock(hello));
            part = partFileOf(mRoot, name);
            ASSERT_TRUE(waitFor([&] { return recorded(part); }, 30s));
            ASSERT_TRUE(stopServer(first));
        }
        if (c.oldRecord)
            makeOld();
        c.change(part);
        const struct stat before = statOf(part);
        const std::string held = readFile(part);
        ServerProcess second;
        startServer(second, options);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        const PeerReply accepted = nextReply(*channel);
        ASSERT_EQ(accepted.type, "accept");
        EXPECT_EQ(accepted.resumeBlock, c.resumeBlock);
        for (std::uint64_t block = accepted.resumeBlock; block < 2; ++block)
            ASSERT_TRUE(sendBlock(*channel, block, block == 0 ? "01234567" : "89abcdef"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
        EXPECT_EQ(nextReply(*channel).type, "complete");
        EXPECT_EQ(readFile(mRoot + "/" + name), "0123456789abcdef");
        EXPECT_EQ(statOf(mRoot + "/" + name).st_uid, ::geteuid());
        if (c.resumeBlock == 0) {
            EXPECT_EQ(statOf(part).st_ino, before.st_ino) << "left where it was";
            EXPECT_EQ(readFile(part), held);
        }
        channel.reset();
        ASSERT_TRUE(stopServer(second));
        ::unlink((mDir + "/other-name").c_str());
    }
}

// A receive of many small files has its part-file records saved while it makes
// them: after a pause and a restart the records bring back every file written,
// and the transfer goes on from the block where it stopped.
TEST_F(ReceiverRulesTest, AManyFileReceiveGoesOnFromItsSavedRecordsAfterARestart)
{
    const std::vector<std::string> options {"--state-dir", mDir + "/state"};
    constexpr std::size_t kFiles = 400; // their hello fits in a frame before login
    constexpr std::size_t kFilesPerBlock = 8;
    constexpr std::size_t kBlocks = kFiles / kFilesPerBlock;
    Hello hello;
    hello.transferId = "many";
    hello.blockSize = 8 * kFilesPerBlock;
    hello.totalBytes = 8 * kFiles;
    hello.destinationPath = mRoot + "/many";
    const auto bytesOf = [](std::size_t file) {
        char text[9];
        std::snprintf(text, sizeof text, "%07zu\n", file);
        return std::string(text);
    };
    for (std::size_t i = 0; i < kFiles; ++i)
        hello.items.push_back({std::to_string(i), false, 8});
    const auto sendBlocks = [&](DataChannel& channel, std::size_t from, std::size_t to) {
        for (std::size_t block = from; block < to; ++block) {
            std::string bytes;
            for (std::size_t file = block * kFilesPerBlock; file < (block + 1) * kFilesPerBlock; ++file)
                bytes += bytesOf(file);
            if (!sendBlock(channel, block, bytes))
                return false;
        }
        return true;
    };
    {
        ServerProcess first;
        startServer(first, options);
        hello = withCredential(hello);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlocks(*channel, 0, kBlocks / 4));
        // The records are saved (twice a second) while files are being made.
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(sendBlocks(*channel, kBlocks / 4, kBlocks / 2));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        EXPECT_EQ(nextReply(*channel).type, "closed");
        ASSERT_TRUE(stopServer(first));
    }
    startServer(options);
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    const PeerReply accepted = nextReply(*channel);
    ASSERT_EQ(accepted.type, "accept");
    EXPECT_EQ(accepted.resumeBlock, kBlocks / 2);
    ASSERT_TRUE(sendBlocks(*channel, accepted.resumeBlock, kBlocks));
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*channel).type, "complete");
    for (std::size_t i = 0; i < kFiles; i += 397)
        EXPECT_EQ(readFile(mRoot + "/many/" + std::to_string(i)), bytesOf(i));
    EXPECT_EQ(listTree(mRoot + "/many").size(), kFiles) << "no part file left";
}

// One receiving user's records cannot cost another's resume: a stopped stream
// of many files in a deep folder whose records pass its user's cap drops its
// own part files, another user's stopped transfer goes on at its block after a
// restart, and part files of hers that no record names go at the start.
TEST_F(ReceiverRulesTest, OneUsersPartFileRecordsNeverCostAnotherUsersResume)
{
    const std::vector<std::string> options {"--state-dir", mDir + "/state", "--max-part-file-bytes-per-user", "100000"};
    std::string deep = mRoot;
    for (int level = 0; level < 4; ++level) {
        deep += "/" + std::string(200, 'd') + std::to_string(level);
    }
    Hello mallorys = oneFile("m.bin", 16);
    mallorys.transferId = "small";
    constexpr std::size_t kFiles = 400; // about 1,000 bytes of records each
    Hello bobs;
    bobs.transferId = "deep";
    bobs.blockSize = 64;
    bobs.totalBytes = 8 * kFiles;
    bobs.destinationPath = deep;
    for (std::size_t i = 0; i < kFiles; ++i)
        bobs.items.push_back({"f" + std::to_string(i), false, 8});
    const std::string stray = mRoot + "/stray.bin";
    const std::string foreign = mRoot + "/foreign.bin.0123456789abcdef.tavrin-part";
    {
        ServerProcess first;
        startServer(first, options);
        mallorys = withCredential(mallorys, "mallory");
        bobs = withCredential(bobs);
        ASSERT_NO_FATAL_FAILURE(pauseAfterFirstBlock(mallorys));
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(bobs)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        for (std::uint64_t block = 0; block < kFiles / 8 / 2; ++block)
            ASSERT_TRUE(sendBlock(*channel, block, std::string(64, 'b')));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        EXPECT_EQ(nextReply(*channel).type, "closed");
        const auto partsIn = [](const std::string& folder) {
            std::size_t parts = 0;
            for (const std::string& file : listTree(folder))
                parts += file.find(".tavrin-part") != std::string::npos;
            return parts;
        };
        EXPECT_TRUE(waitFor([&] { return partsIn(deep) == 0; }, 60s)) << "over the cap: dropped";
        const std::string mallorysPart = partFileOf(mRoot, "m.bin");
        ASSERT_TRUE(waitFor([&] { return recorded(mallorysPart, "mallory"); }, 30s));
        // A part file of the same stream made after the last save, as a killed run leaves it.
        const std::string tag = mallorysPart.substr(mRoot.size() + std::strlen("/m.bin"));
        writeFile(stray + tag, "stray");
        writeFile(foreign, "not ours");
        ASSERT_TRUE(stopServer(first));
    }
    EXPECT_FALSE(exists(recordsOf("bob")));
    startServer(options);
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(mallorys)));
    const PeerReply accepted = nextReply(*channel);
    ASSERT_EQ(accepted.type, "accept");
    EXPECT_EQ(accepted.resumeBlock, 1u);
    ASSERT_TRUE(sendBlock(*channel, 1, "89abcdef"));
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
    EXPECT_EQ(nextReply(*channel).type, "complete");
    EXPECT_EQ(readFile(mRoot + "/m.bin"), "0123456789abcdef");
    EXPECT_EQ(partFileOf(mRoot, "stray.bin"), stray + ".none.tavrin-part") << "no record named it";
    EXPECT_EQ(readFile(foreign), "not ours") << "not of a recorded stream";
}

// Allocated bytes of a file.
std::uint64_t diskUse(const std::string& path)
{
    return static_cast<std::uint64_t>(statOf(path).st_blocks) * 512;
}

// The disk a large file takes ahead of its bytes goes back when its connection
// ends, however it ends, and at the start of a server that was killed while it
// received: what stays is about what was written.
TEST_F(ReceiverRulesTest, DiskTakenAheadIsGivenBackWhenTheConnectionEndsAndAtStart)
{
    const std::vector<std::string> options {"--state-dir", mDir + "/state"};
    startServer(options);
    constexpr std::uint64_t kBlock = 256 * 1024;
    constexpr std::uint64_t kSlack = 64 * 1024;
    const auto announce = [&](const std::string& name, const std::string& id) {
        Hello hello = oneFile(name, 4096 * kBlock); // 1 GiB
        hello.blockSize = kBlock;
        hello.transferId = id;
        hello = withCredential(hello);
        auto channel = connect();
        EXPECT_TRUE(channel->sendControl(helloText(hello)));
        EXPECT_EQ(nextReply(*channel).type, "accept");
        EXPECT_TRUE(sendBlock(*channel, 0, std::string(kBlock, 'a')));
        EXPECT_TRUE(
            waitFor([&] { return statOf(partFileOf(mRoot, name)).st_size == static_cast<off_t>(kBlock); }, 30s));
        return channel;
    };
    {
        // The part file holds disk ahead while its connection lasts; where the file
        // system takes none there is nothing to give back.
        auto probe = announce("probe.bin", "probe");
        if (diskUse(partFileOf(mRoot, "probe.bin")) <= kBlock + kSlack)
            GTEST_SKIP() << "this file system takes no disk ahead";
    }
    // Hung up, and paused.
    for (int i = 0; i < 2; ++i) {
        const std::string name = "hang-" + std::to_string(i) + ".bin";
        auto channel = announce(name, "hang-" + std::to_string(i));
        if (i == 1)
            channel->sendControl(DataChannel::controlMessage("pause"));
        channel.reset();
        const std::string part = partFileOf(mRoot, name);
        EXPECT_TRUE(waitFor([&] { return diskUse(part) <= kBlock + kSlack; }, 30s))
            << name << " holds " << diskUse(part) << " bytes of disk for " << kBlock;
        EXPECT_EQ(statOf(part).st_size, static_cast<off_t>(kBlock));
    }

    // Killed while the disk is taken: the next start gives it back.
    auto channel = announce("killed.bin", "killed");
    const std::string part = partFileOf(mRoot, "killed.bin");
    ASSERT_TRUE(waitFor([&] { return recorded(part); }, 30s));
    ASSERT_GT(diskUse(part), kBlock + kSlack);
    ASSERT_TRUE(stopServer(mServer, SIGKILL));
    channel.reset();
    ASSERT_GT(diskUse(part), kBlock + kSlack);
    ServerProcess restarted;
    startServer(restarted, options);
    EXPECT_LE(diskUse(part), kBlock + kSlack);
    EXPECT_EQ(statOf(part).st_size, static_cast<off_t>(kBlock));
}

// A receiving user keeps the part files of a bounded number of stopped transfers:
// one more drops those of the transfer stopped longest ago, and only those.
TEST_F(ReceiverRulesTest, AUserKeepsThePartFilesOfBoundedlyManyStoppedTransfers)
{
    startServer();
    const auto name = [](std::size_t i) { return "kept-" + std::to_string(i) + ".bin"; };
    const auto stopAfterOneBlock = [&](std::size_t i, const std::string& user) {
        Hello hello = oneFile(name(i), 16);
        hello.transferId = "kept-" + std::to_string(i);
        pauseAfterFirstBlock(withCredential(hello, user));
    };
    constexpr std::size_t kCap = DataReceiver::kMaxKeptTransfersPerUser;
    ASSERT_NO_FATAL_FAILURE(stopAfterOneBlock(0, "mallory"));
    for (std::size_t i = 1; i <= kCap; ++i)
        ASSERT_NO_FATAL_FAILURE(stopAfterOneBlock(i, "bob"));
    for (std::size_t i = 0; i <= kCap; ++i)
        EXPECT_TRUE(exists(partFileOf(mRoot, name(i)))) << name(i);
    ASSERT_NO_FATAL_FAILURE(stopAfterOneBlock(kCap + 1, "bob"));
    EXPECT_TRUE(exists(partFileOf(mRoot, name(0)))) << "another user's";
    EXPECT_FALSE(exists(partFileOf(mRoot, name(1)))) << "the oldest";
    for (std::size_t i = 2; i <= kCap + 1; ++i)
        EXPECT_TRUE(exists(partFileOf(mRoot, name(i)))) << name(i);
}

} // namespace
