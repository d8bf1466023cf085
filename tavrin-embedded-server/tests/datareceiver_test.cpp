// The receiving end of the data protocol, spoken by hand over a real plain
// connection on 127.0.0.1: what a hello must hold before anything is written,
// how a stream that breaks the rules ends, and which part files outlive a
// connection.
#include "files/pathconfinement.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "netaddress.h"
#include "netsocket.h"
#include "transfer/datachannel.h"
#include "transfer/datareceiver.h"
#include "transfer/receiverkey.h"
#include "util/ratelimiter.h"

#include "datapeer.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace zv::tavrin::server;
using namespace servertest;

namespace {

// Gives each test its own receiver, served folder and two accounts. The key, the limiter and the
// throttle are declared before mReceiver, so they are destroyed after it; keep that order when
// adding members.
class DataReceiverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        zv::initNetworking();
        char pattern[] = "/tmp/datareceiver_testXXXXXX";
        // mkdtemp() writes the final name into the array, which is why the pattern is a writable
        // array and mTmp is copied from it only afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mTmp = pattern;
        mDst = mTmp + "/dst";
        ASSERT_EQ(0, ::mkdir(mDst.c_str(), 0755));
        std::string error;
        ASSERT_TRUE(mKey.makeSelfSigned("", &error)) << error;
        // Only dst is a served root. Its parent mTmp is not, which gives the tests a place that
        // exists but must be refused.
        auto confinement = std::make_shared<const PathConfinement>(std::vector<std::string> {mDst});
        mReceiver = std::make_unique<DataReceiver>(
            [confinement](const ReceiveCredentials::Login& login) {
                ReceiveCredentials::Admission admission;
                const std::string& user = login.userName;
                // Both accounts share one password and differ only in readOnly. Any other login
                // gets the admission back as it was constructed, with no verdict set here.
                if ((user != "bob" && user != "reader") || login.password != "secret") {
                    return admission;
                }
                admission.verdict = ReceiveCredentials::Admission::Verdict::Admitted;
                admission.account.userName = user;
                admission.account.readOnly = user == "reader";
                admission.account.confinement = confinement;
                return admission;
            },
            mThrottle, mKey, "receiver-1", mIncoming, DataReceiver::Timing {});
        zv::NetAddress address;
        // Port 0 lets the system pick a free port, so that test runs side by side do not collide;
        // connect() asks the receiver which one it got.
        ASSERT_TRUE(zv::lookupNetHostByName("127.0.0.1", 0, &address, nullptr));
        ASSERT_TRUE(mReceiver->listen(address, &error)) << error;
    }

    void TearDown() override
    {
        // The receiver goes first, so that it no longer works in the folder while the tree is
        // deleted.
        mReceiver.reset();
        std::system(("rm -rf '" + mTmp + "'").c_str());
    }

    std::unique_ptr<DataChannel> connect()
    {
        // The checks are EXPECT and not ASSERT because ASSERT can only be used in functions that
        // return void. A failed connect is reported, and the caller still gets a channel.
        zv::NetAddress address;
        EXPECT_TRUE(zv::lookupNetHostByName("127.0.0.1", mReceiver->port(), &address, nullptr));
        zv::NetSocket socket = zv::NetSocket::createTcp();
        EXPECT_TRUE(socket.connect(address));
        return std::make_unique<DataChannel>(std::move(socket));
    }

    // A hello for one file of `size` bytes at `path`.
    Hello oneFile(const std::string& path, uint64_t size) const
    {
        Hello hello;
        hello.totalBytes = size;
        hello.items = {{path, false, size}};
        return hello;
    }

    std::string mTmp, mDst;
    ReceiverKey mKey;
    RateLimiter mIncoming;
    LoginThrottle mThrottle;
    std::unique_ptr<DataReceiver> mReceiver;
};

// Sends one hello per case over a connection of its own. A refused hello must get a "reject" with
// the right reason and then a close; an accepted one is aborted at once, so that no case leaves
// data for the next.
TEST_F(DataReceiverTest, HelloIsCheckedBeforeAnythingIsWritten)
{
    struct Case
    {
        const char* name;
        Hello hello;
        std::string refusal; // "" = accepted
    };
    Hello noBlockSize = oneFile(mDst + "/f", 4);
    noBlockSize.blockSize = 0;
    Hello hugeBlocks = oneFile(mDst + "/f", 4);
    // One byte over the limit: 16 * 1024 * 1024 + 1 = 16777217.
    hugeBlocks.blockSize = 16u * 1024u * 1024u + 1;
    Hello readOnly = oneFile(mDst + "/f", 4);
    readOnly.userName = "reader";
    Hello readOnlyTest = readOnly;
    // With flags 1 the hello only tests the connection. The same user who is refused with the
    // default flags is then accepted, and further down a relative path without a destination
    // folder passes too.
    readOnlyTest.flags = 1;
    Hello relativeFolder = oneFile("f", 4);
    relativeFolder.destinationPath = "in/box";
    Hello noFolder = oneFile("f", 4);
    Hello testTransfer = oneFile("f", 4);
    testTransfer.flags = 1;
    Hello underFolder = oneFile("sub/f", 4);
    // The doubled slash, the "." and the trailing slash must all be tidied away: joined with
    // "sub/f" this is dst/in/box/sub/f, as the folder list at the end of the test confirms.
    underFolder.destinationPath = mDst + "//in/./box/";
    Hello sizesDiffer = oneFile(mDst + "/f", 4);
    sizesDiffer.totalBytes = 5;
    Hello rootAsFile = oneFile(mDst, 4);
    Hello rootAsFolder = oneFile(mDst, 0);
    rootAsFolder.items[0].folder = true;
    rootAsFolder.totalBytes = 0;
    const Case cases[] = {
        {"no block size", noBlockSize, "Invalid block size"},
        {"blocks over 16 MiB", hugeBlocks, "Invalid block size"},
        {"a read-only user writing", readOnly, "Permission denied: user reader may not receive files"},
        {"a read-only user testing the connection", readOnlyTest, ""},
        {"a relative destination folder", relativeFolder, "Invalid target path: in/box"},
        {"a relative target without a destination folder", noFolder, "Invalid target path: f (no destination folder)"},
        {"a relative target of a connection test", testTransfer, ""},
        {"a relative target under an untidy destination folder", underFolder, ""},
        {"a \"..\" in a target", oneFile(mDst + "/a/../f", 4), "Invalid target path: " + mDst + "/a/../f"},
        {"a target outside the roots", oneFile(mTmp + "/elsewhere/f", 4), "Path outside the served roots"},
        {"a served root as a file", rootAsFile, "Invalid target path: " + mDst},
        {"a served root as a folder", rootAsFolder, ""},
        {"sizes that miss the total", sizesDiffer, "Item sizes do not add up to the transfer size"},
    };
    int transfer = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hello hello = c.hello;
        // The cases get the ids "1" to "13", so that no hello can pick up where an earlier one
        // left off.
        hello.transferId = std::to_string(++transfer);
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        const PeerReply answer = nextReply(*channel);
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.type, "accept") << answer.message;
            EXPECT_EQ(answer.resumeBlock, 0u);
            channel->sendControl(DataChannel::controlMessage("abort", "test over"));
            EXPECT_EQ(nextReply(*channel).type, "aborted"); // once what it made is gone
        } else {
            EXPECT_EQ(answer.type, "reject");
            // Compares only the start of the message, since a refusal may go on after the expected
            // text, for example with the path it is about.
            EXPECT_EQ(answer.message.rfind(c.refusal, 0), 0u) << answer.message;
        }
        EXPECT_EQ(nextReply(*channel).type, "closed");
        // Checked after every case, so that a folder made before a refusal is blamed on the hello
        // that caused it.
        EXPECT_FALSE(exists(mTmp + "/elsewhere"));
    }
    // Only the accepted hellos made folders, and no file was started.
    EXPECT_EQ(listTree(mDst), (std::vector<std::string> {"/in", "/in/box", "/in/box/sub"}));
}

TEST_F(DataReceiverTest, FirstMessageMustBeAHello)
{
    // A noop is a well-formed control message, so the refusal can only be due to its coming before
    // a hello.
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("noop")));
    const PeerReply answer = nextReply(*channel);
    EXPECT_EQ(answer.type, "reject");
    EXPECT_EQ(answer.message, "Expected hello");
    EXPECT_EQ(nextReply(*channel).type, "closed");
}

// Part files survive a pause and a broken rule, so a new connection goes on from
// the blocks already held; "end" puts the file in place, "abort" removes them.
TEST_F(DataReceiverTest, PartFilesCarryOverToTheNextConnectionOfTheTransfer)
{
    const std::string target = mDst + "/in/f.bin";
    // Looked up again at each call, because the part file comes and goes between the connections.
    const auto part = [&] { return partFileOf(mDst + "/in", "f.bin"); };
    // The same hello, with the same transferId, opens all three connections below; this is what
    // makes them one transfer to the receiver.
    const Hello hello = oneFile(target, 20); // blocks of 8, 8 and 4 bytes
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        // A pause gets no reply, only the close. Waiting for it also makes sure that the receiver
        // is done before the part file is read.
        EXPECT_EQ(nextReply(*channel).type, "closed");
    }
    EXPECT_EQ(readFile(part()), "01234567");
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        const PeerReply accepted = nextReply(*channel);
        ASSERT_EQ(accepted.type, "accept");
        // The part file holds 8 bytes and a block is 8 bytes, so block 0 is complete and block 1
        // is the next one wanted.
        EXPECT_EQ(accepted.resumeBlock, 1u);
        // Skips block 1. Accepting this block would leave a hole of 8 bytes in the file.
        ASSERT_TRUE(sendBlock(*channel, 2, "WXYZ"));
        const PeerReply refused = nextReply(*channel);
        EXPECT_EQ(refused.type, "error");
        EXPECT_EQ(refused.message, "Unexpected block 2");
        EXPECT_EQ(nextReply(*channel).type, "closed");
    }
    EXPECT_EQ(readFile(part()), "01234567") << "a block out of order keeps what was held";
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        const PeerReply accepted = nextReply(*channel);
        ASSERT_EQ(accepted.type, "accept");
        EXPECT_EQ(accepted.resumeBlock, 1u);
        // The bytes differ from those already held for block 0, so the comparison of the finished
        // file would show it if they were written again.
        ASSERT_TRUE(sendBlock(*channel, 0, "xxxxxxxx")); // a retransmission: dropped
        ASSERT_TRUE(sendBlock(*channel, 1, "89abcdef"));
        ASSERT_TRUE(sendBlock(*channel, 2, "WXYZ"));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
        EXPECT_EQ(nextReply(*channel).type, "complete");
    }
    EXPECT_EQ(readFile(target), "0123456789abcdefWXYZ");
    EXPECT_FALSE(exists(part()));

    // A transfer that ends before all its data arrived leaves nothing behind.
    Hello other = oneFile(mDst + "/in/g.bin", 20);
    // A new id and a new target keep this part apart from the transfer that has just completed.
    other.transferId = "8";
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(other)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        ASSERT_TRUE(sendBlock(*channel, 0, "01234567"));
        // Only 8 of the 20 bytes have been sent. Unlike a pause, an "end" is final, so the part
        // file is removed instead of being kept for another connection.
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
        const PeerReply early = nextReply(*channel);
        EXPECT_EQ(early.type, "error");
        EXPECT_EQ(early.message, "Transfer ended before all data arrived");
        EXPECT_EQ(nextReply(*channel).type, "closed"); // the receiver is done with it
    }
    EXPECT_FALSE(exists(mDst + "/in/g.bin"));
    EXPECT_FALSE(exists(partFileOf(mDst + "/in", "g.bin")));
}

// Blocks that cross files (small files) and files that span blocks, with a
// pause in the middle of a read-only file: every file ends up whole with exactly
// its mode, whatever the umask, and others cannot write a file before it is whole.
TEST_F(DataReceiverTest, FilesAcrossBlocksGetTheirBytesAndModes)
{
    // The 35 bytes are the five files one after another: a has bytes 0-4, b none, c 5-11, d 12-17
    // and e 18-34. Every character occurs once, so a byte in the wrong place shows.
    const std::string data = "abcdefghijklmnopqrstuvwxyz012345678";
    struct File
    {
        const char* name;
        uint64_t size;
        uint32_t mode;
    };
    // Blocks of 8: a+c, c+d, d+e, e, e.
    const std::vector<File> files {{"a", 5, 0640}, {"b", 0, 0664}, {"c", 7, 0444}, {"d", 6, 0755}, {"e", 17, 0666}};
    Hello hello;
    hello.totalBytes = data.size();
    for (const File& file : files) {
        hello.items.push_back({mDst + "/in/" + file.name, false, file.size, file.mode});
    }
    // substr() stops at the end of the data, so the last block is short: block(4) starts at byte
    // 32 and yields just "678".
    const auto block = [&](uint64_t n) { return data.substr(n * 8, 8); };
    {
        auto channel = connect();
        ASSERT_TRUE(channel->sendControl(helloText(hello)));
        ASSERT_EQ(nextReply(*channel).type, "accept");
        // Fills a with "abcde" and gives c its first 3 bytes. The pause thus falls inside c, whose
        // final mode 0444 forbids writing, yet the next connection must still be able to add to
        // it.
        ASSERT_TRUE(sendBlock(*channel, 0, block(0)));
        ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("pause")));
        EXPECT_EQ(nextReply(*channel).type, "closed");
    }
    EXPECT_EQ(readFile(partFileOf(mDst + "/in", "c")), "fgh");
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    const PeerReply accepted = nextReply(*channel);
    ASSERT_EQ(accepted.type, "accept");
    ASSERT_EQ(accepted.resumeBlock, 1u);
    ASSERT_TRUE(sendBlock(*channel, 1, block(1)));
    ASSERT_TRUE(sendBlock(*channel, 2, block(2)));
    const auto unfinished = [&] { return partFileOf(mDst + "/in", "e"); };
    // A sent block is not yet a written one, so the test polls. Block 2 covers bytes 16-23: the
    // last two of d, then the first six of e, "stuvwx".
    ASSERT_TRUE(waitFor([&] { return readFile(unfinished()) == "stuvwx"; }, std::chrono::seconds(30)));
    struct stat st
    { };
    ASSERT_EQ(0, ::stat(unfinished().c_str(), &st));
    // e asks for 0666, so these bits would show here if the requested mode were applied while the
    // file is still incomplete.
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    ASSERT_TRUE(sendBlock(*channel, 3, block(3)));
    ASSERT_TRUE(sendBlock(*channel, 4, block(4)));
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
    ASSERT_EQ(nextReply(*channel).type, "complete");
    uint64_t offset = 0;
    for (const File& file : files) {
        const std::string path = mDst + "/in/" + file.name;
        // For the empty file b the expected content is "" and offset does not move; it is the
        // stat() below that proves the file was made at all.
        EXPECT_EQ(readFile(path), data.substr(offset, file.size)) << path;
        ASSERT_EQ(0, ::stat(path.c_str(), &st)) << path;
        // The mask drops the file type bits. With a common umask of 022, modes 0664 and 0666 would
        // come out as 0644 if they were only passed at creation.
        EXPECT_EQ(st.st_mode & 07777, file.mode) << path;
        offset += file.size;
    }
}

// The part files of many folders replace their targets on a few threads at the
// end; each is still checked to be the file this transfer wrote, and of several
// failures the first in stream order is the one reported, whichever came first.
TEST_F(DataReceiverTest, EndReportsTheFirstFileThatCannotReplaceItsTarget)
{
    constexpr int kFolders = 4;
    constexpr int kFilesPerFolder = 150;
    Hello hello;
    // 4 * 150 = 600 files of one byte each, with a block size of 600: a single block fills all of
    // them.
    hello.blockSize = kFolders * kFilesPerFolder;
    hello.totalBytes = hello.blockSize;
    hello.destinationPath = mDst; // short relative paths: the hello fits in a frame before login
    // Stream order is the order of the items, folder by folder. File 100 of folder 1 is item 250
    // and file 0 of folder 3 is item 450, counted from 0, so the first of these must be the one
    // reported.
    const auto relative = [](int folder, int file) {
        return "f" + std::to_string(folder) + "/x" + std::to_string(file);
    };
    const auto target = [&](int folder, int file) { return mDst + "/" + relative(folder, file); };
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; ++file) {
            hello.items.push_back({relative(folder, file), false, 1});
        }
    }
    auto channel = connect();
    ASSERT_TRUE(channel->sendControl(helloText(hello)));
    ASSERT_EQ(nextReply(*channel).type, "accept");
    ASSERT_TRUE(sendBlock(*channel, 0, std::string(hello.totalBytes, 'x')));
    // This is the last item of the stream. The test relies on the other part files being there by
    // then, and only after that starts to tamper with them.
    ASSERT_TRUE(waitFor([&] { return exists(partFileOf(mDst + "/f3", "x149")); }, std::chrono::seconds(30)));
    // The first failure in stream order: a part file swapped for another file
    // (made before the old one goes, so that it cannot get its inode).
    const std::string swapped = partFileOf(mDst + "/f1", "x100");
    std::ofstream(swapped + ".new") << "not ours";
    // The name stays the same but the file behind it is another one, so the receiver can only
    // notice by checking the identity of the file, not its path.
    ASSERT_EQ(0, ::rename((swapped + ".new").c_str(), swapped.c_str()));
    // A later one: a folder in the way.
    ASSERT_EQ(0, ::mkdir(target(3, 0).c_str(), 0755));
    // A file cannot be renamed over a folder, and the folder inside also keeps this one from being
    // removed as an empty one.
    ASSERT_EQ(0, ::mkdir((target(3, 0) + "/inside").c_str(), 0755));
    ASSERT_TRUE(channel->sendControl(DataChannel::controlMessage("end")));
    const PeerReply reply = nextReply(*channel);
    EXPECT_EQ(reply.type, "error");
    EXPECT_EQ(reply.message, "Cannot replace " + target(1, 100) + ": its part file was replaced or removed meanwhile");
    EXPECT_EQ(nextReply(*channel).type, "closed");
    EXPECT_FALSE(exists(target(1, 100)));
    EXPECT_EQ(readFile(swapped), "not ours") << "a file this transfer did not write is never removed";
    // Folder 0 holds items 0 to 149, all ahead of the failing item 250. Nothing is asserted about
    // the other files of folder 1 or about folder 2, whose outcome may depend on the threads.
    for (int file = 0; file < kFilesPerFolder; ++file) {
        EXPECT_EQ(readFile(target(0, file)), "x") << "the folders before the failure are complete";
    }
    const std::vector<std::string> left = listTree(mDst);
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& path) { return path.find(".tavrin-part") != std::string::npos; }),
              1)
        << "only the swapped-in file is left under a part file's name";
}

} // namespace
