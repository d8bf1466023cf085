// Folders swapped for symbolic links while real server processes use them: a
// transfer's source, the folders of file-system requests and a receiver's
// target folder. Whatever is swapped and whenever, the server never reads,
// lists, creates, moves or deletes anything outside its roots; links that stay
// inside the roots keep working.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"
#include "twoservers.h"

#include "api.h"
#include "datapeer.h"
#include "jsonnode.h"
#include "netaddress.h"
#include "netsocket.h"
#include "transfer/datachannel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace servertest;
using zv::JsonNode;
using zv::tavrin::API;
using zv::tavrin::server::DataChannel;

namespace {

// Two standalone servers: "sender" serves mRoot to alice, "receiver" serves mDst
// to bob. mOutside lies beside both roots and holds what must never be touched.
class ConfinementE2ETest : public TwoServersTest
{
protected:
    void SetUp() override
    {
        TwoServersTest::SetUp();
        mRoot = mDir + "/root";
        mDst = mDir + "/dst";
        mOutside = mDir + "/outside";
        for (const std::string& folder : {mRoot, mDst, mOutside})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(startServers(mRoot, mDst, false));
        ASSERT_NE(mReceiverPort, 0);
    }

    // A file with given contents and modification time (a walked source is only
    // read while its size and time are those the manifest recorded).
    static void writeDated(const std::string& path, const std::string& contents)
    {
        writeFile(path, contents);
        const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    }

    bool mv(const std::string& from, const std::string& to, ApiResponse& response)
    {
        return runJob(mA, response, [&](auto id, auto r) { return mA.mvAsync(from, to, id, r); });
    }

    // Sends `source` (a folder) to mDst + "/got" and returns the finished record.
    JsonNode sendAfter(const std::string& source, const std::function<void()>& change)
    {
        zv::tavrin::ManifestMappings mappings;
        mappings[mDst + "/got/"] = ManifestMapping {source + "/", 0, 0, 0};
        const Credential login = issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &mDst,
                                                   {mDst + "/got", mDst + "/got/secret.txt"});
        return finished(
            startTransfer(mReceiverPort, mReceiverKey, false, mappings, login.userName, login.password, change));
    }

    // Every file below `folder` whose contents are `contents`.
    static std::vector<std::string> filesHolding(const std::string& folder, const std::string& contents)
    {
        std::vector<std::string> found;
        for (const std::string& path : listTree(folder)) {
            struct stat st
            { };
            if (::lstat((folder + path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && readFile(folder + path) == contents)
                found.push_back(path);
        }
        return found;
    }

    std::string mRoot, mDst, mOutside;
};

} // namespace

// The manifest of root/src/dir/ records dir/secret.txt; dir is then replaced by a
// link before the transfer reads it. A file outside the roots with the same size
// and time must never be sent; a link to a twin folder inside the roots is fine.
TEST_F(ConfinementE2ETest, TransferNeverReadsASourceWhoseFolderWasSwappedForALinkOut)
{
    const std::string inside = "inside contents";
    const std::string secret = "SECRET contents"; // same size: only the path tells them apart
    ASSERT_EQ(inside.size(), secret.size());
    for (const char* folder : {"/src", "/src/dir", "/src/twin"})
        ASSERT_EQ(0, ::mkdir((mRoot + folder).c_str(), 0755));
    writeDated(mRoot + "/src/dir/secret.txt", inside);
    writeDated(mRoot + "/src/twin/secret.txt", "twin's contents");
    writeDated(mOutside + "/secret.txt", secret);
    ASSERT_EQ(0, ::symlink(mOutside.c_str(), (mRoot + "/src/out").c_str()));
    ASSERT_EQ(0, ::symlink((mRoot + "/src/twin").c_str(), (mRoot + "/src/in").c_str()));

    const std::string dir = mRoot + "/src/dir";
    ApiResponse r;
    const struct
    {
        const char* name;
        std::function<void()> swap;
        bool completes;
    } cases[] = {
        {"replaced by a link out on disk",
         [&] {
             ASSERT_EQ(0, ::rename(dir.c_str(), (dir + "-old").c_str()));
             ASSERT_EQ(0, ::symlink(mOutside.c_str(), dir.c_str()));
         },
         false},
        {"a link out moved into its place with mvAsync",
         [&] {
             ASSERT_TRUE(mv(dir, dir + "-old", r)) << r.message;
             ASSERT_TRUE(mv(mRoot + "/src/out", dir, r)) << r.message;
         },
         false},
        {"a link to a twin inside the roots moved into its place",
         [&] {
             ASSERT_TRUE(mv(dir, dir + "-old", r)) << r.message;
             ASSERT_TRUE(mv(mRoot + "/src/in", dir, r)) << r.message;
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonNode done = sendAfter(dir, c.swap);
        if (c.completes) {
            EXPECT_EQ("complete", text(done, "status")) << text(done, "errorMessage");
            EXPECT_EQ("twin's contents", readFile(mDst + "/got/secret.txt"));
        } else {
            EXPECT_EQ("error", text(done, "status"));
            EXPECT_EQ(std::vector<std::string> {}, filesHolding(mDst, secret)) << "a file outside the roots was sent";
        }
        // Put everything back for the next case.
        ::unlink(dir.c_str());
        ::rename((dir + "-old").c_str(), dir.c_str());
        ::unlink((mRoot + "/src/out").c_str());
        ::unlink((mRoot + "/src/in").c_str());
        ASSERT_EQ(0, ::symlink(mOutside.c_str(), (mRoot + "/src/out").c_str()));
        ASSERT_EQ(0, ::symlink((mRoot + "/src/twin").c_str(), (mRoot + "/src/in").c_str()));
        std::system(("rm -rf '" + mDst + "/got'").c_str());
    }
    EXPECT_EQ(secret, readFile(mOutside + "/secret.txt"));
}

// root/work is swapped back and forth with root/out, a link to the outside
// folder, as fast as the file system allows, while ls, du, mkdir, rm and mv name
// paths in root/work. Each request may see either side or be refused, but none
// may list, size, create, delete or fill anything outside the roots.
TEST_F(ConfinementE2ETest, FileSystemRequestsNeverReachOutsideThroughAFolderSwappedForALink)
{
    constexpr int kRounds = 120;
    const std::string work = mRoot + "/work";
    const std::string out = mRoot + "/out";
    ASSERT_EQ(0, ::mkdir(work.c_str(), 0755));
    ASSERT_EQ(0, ::symlink(mOutside.c_str(), out.c_str()));
    writeFile(mOutside + "/outside-marker", std::string(7777, 'o'));
    for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        writeFile(work + "/victim-" + n, "inside victim");
        writeFile(mOutside + "/victim-" + n, "outside victim");
        writeFile(mRoot + "/moving-" + n, "moving");
    }
    const std::vector<std::string> outsideBefore = listTree(mOutside);

    std::atomic<bool> stop {false};
    std::thread swapper([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE);
    });
    std::vector<std::string> leaks;
    for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(i);
        ApiResponse r;
        if (runJob(mA, r, [&](auto id, auto rr) { return mA.lsAsync(work + "/", false, id, rr); }) &&
            r.result.findPath("ls/files") != nullptr) {
            const JsonNode& files = *r.result.findPath("ls/files");
            for (size_t k = 0; k < files.size(); ++k)
                if (text(files.at(k), "name") == "outside-marker")
                    leaks.push_back("ls listed the outside folder");
        }
        if (runJob(mA, r, [&](auto id, auto rr) { return mA.duAsync(work + "/", id, rr); }) &&
            number(r.result, "du") >= 7777)
            leaks.push_back("du sized the outside folder");
        runJob(mA, r, [&](auto id, auto rr) { return mA.mkdirAsync(work + "/made-" + n, id, rr); });
        runJob(mA, r, [&](auto id, auto rr) { return mA.rmAsync(work + "/victim-" + n, id, rr); });
        mv(mRoot + "/moving-" + n, work + "/moving-" + n, r);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(std::vector<std::string> {}, leaks);
    // The requests did reach the folder itself while it was in place.
    struct stat st
    { };
    const std::string folder = ::lstat(work.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? work : out;
    size_t made = 0;
    size_t victims = 0;
    for (const std::string& path : listTree(folder)) {
        made += path.rfind("/made-", 0) == 0 ? 1 : 0;
        victims += path.rfind("/victim-", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(made, 0u);
    EXPECT_LT(victims, static_cast<size_t>(kRounds));
    EXPECT_EQ(outsideBefore, listTree(mOutside)) << "something outside the roots was created, moved in or removed";
}

namespace {

// The items of one hello of the data protocol: `count` files of 8 bytes under `folder`.
std::vector<HelloItem> filesIn(const std::string& folder, int count)
{
    std::vector<HelloItem> items;
    for (int i = 0; i < count; ++i)
        items.push_back({folder + "/f-" + std::to_string(i), false, 8});
    return items;
}

// One hello of `items` logged in with `login`.
std::string helloFor(const std::vector<HelloItem>& items, const Credential& login)
{
    Hello hello;
    hello.userName = login.userName;
    hello.password = login.password;
    hello.transferId = "1";
    hello.totalBytes = 8u * items.size();
    hello.items = items;
    return helloText(hello);
}

// The receiver's next answer as "type: message"; "closed" when none comes.
std::string nextAnswer(DataChannel& channel)
{
    const PeerReply reply = nextReply(channel);
    return reply.type == "closed" || reply.type == "unreadable" ? reply.type : reply.type + ": " + reply.message;
}

} // namespace

// The receiver checks and makes dst/in/sub when the hello comes; the folder is then
// swapped for a link out before the first block. Its files must not be written
// outside the roots, not even as part files.
TEST_F(ConfinementE2ETest, ReceiverNeverWritesIntoATargetFolderSwappedForALinkOut)
{
    constexpr int kFiles = 20;
    const std::string sub = mDst + "/in/sub";
    zv::NetAddress address;
    ASSERT_TRUE(zv::lookupNetHostByName("127.0.0.1", mReceiverPort, &address, nullptr));
    zv::NetSocket socket = zv::NetSocket::createTcp();
    ASSERT_TRUE(socket.connect(address));
    DataChannel channel(std::move(socket));
    const std::vector<HelloItem> items = filesIn(sub, kFiles);
    std::vector<std::string> targets;
    for (const HelloItem& item : items)
        targets.push_back(item.path);
    const Credential login = issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &mDst, targets);
    ASSERT_TRUE(channel.sendControl(helloFor(items, login)));
    ASSERT_EQ("accept: ", nextAnswer(channel));
    ASSERT_TRUE(exists(sub));

    ASSERT_EQ(0, ::rename(sub.c_str(), (sub + "-old").c_str()));
    ASSERT_EQ(0, ::symlink(mOutside.c_str(), sub.c_str()));
    for (int block = 0; block < kFiles; ++block) {
        std::vector<char> frame(DataChannel::kBlockHeaderSize + 8, 'x');
        if (!channel.sendBlock(static_cast<std::uint64_t>(block), frame.data(), 8))
            break; // the receiver may close as soon as it refuses
    }
    channel.sendControl(DataChannel::controlMessage("end"));
    const std::string answer = nextAnswer(channel);
    EXPECT_EQ("error: Cannot open folder " + sub + ": Path outside the served roots", answer);
    EXPECT_EQ(std::vector<std::string> {}, listTree(mOutside)) << "written outside the roots; receiver said " << answer;
}
