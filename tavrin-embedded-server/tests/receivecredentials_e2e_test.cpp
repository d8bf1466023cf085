// Receive credentials on real server processes: what a sending server gets for
// a transfer writes only beneath the folder it was issued for, only for that
// transfer and only until it ends; it opens no API login; the local key opens no
// receiver. A standalone sender, a standalone receiver and the Local server as the
// client starts it.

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

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::JsonNode;
using zv::tavrin::API;
using zv::tavrin::server::DataChannel;

namespace {

const std::string kInvalidLogin = "Invalid user name or password";
const std::string kEnded = "Receive credential expired or revoked: start the transfer again";

// A standalone sender "A" (alice, roots mSrc) and receiver "B" (bob, roots mDst).
class ReceiveCredentialsTest : public TwoServersTest
{
protected:
    void SetUp() override
    {
        TwoServersTest::SetUp();
        mSrc = mDir + "/src";
        mDst = mDir + "/dst";
        for (const std::string& folder : {mSrc, mDst, mDst + "/in", mDst + "/other"})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(startServers(mSrc, mDst, true, receiverOptions()));
    }

    virtual std::vector<std::string> receiverOptions() const { return {}; }

    // The part files beneath the receiver's root.
    std::vector<std::string> partFiles() const
    {
        std::vector<std::string> parts;
        for (const std::string& path : listTree(mDst))
            if (path.size() > 12 && path.compare(path.size() - 12, 12, ".tavrin-part") == 0)
                parts.push_back(path);
        return parts;
    }

    // A transfer of a 6 MiB file into in/big.bin with a credential for it issued
    // into `login` right before it starts, sent slowly (about 25 s), once it has
    // acknowledged blocks; its id.
    std::string startSlowTransfer(Credential& login)
    {
        writeFile(mSrc + "/big.bin", std::string(6 * 1024 * 1024, 'b'));
        zv::tavrin::ManifestMappings mappings;
        mappings[mDst + "/in/big.bin"] = ManifestMapping {mSrc + "/big.bin", 0, 0, 0};
        const std::string id = startTransfer(mReceiverPort, mReceiverKey, true, mappings, login.userName,
                                             login.password, [&] { login = issue(mB, mDst, {"in/big.bin"}); });
        EXPECT_TRUE(mA.setTransferSendRateMax(id, 2000.0));
        EXPECT_TRUE(waitFor([&] { return number(transferRecord(mA, id), "blocksAcked") >= 1; }));
        return id;
    }

    // A drop's credential: exactly `targets` in `folder`.
    static Credential issue(API& receiver, const std::string& folder, const std::vector<std::string>& targets)
    {
        return issueCredential(receiver, &folder, targets);
    }

    // A transfer from A of `source` to `target` on the receiver at `port` with `login`;
    // its finished record.
    JsonNode sendWith(std::uint16_t port, const std::string& key, const std::string& source,
                      const std::string& target, const Credential& login, double sendRateMax = -1.0)
    {
        zv::tavrin::ManifestMappings mappings;
        mappings[target] = ManifestMapping {source, 0, 0, 0};
        mLastTransferId = startTransfer(port, key, true, mappings, login.userName, login.password);
        if (sendRateMax > 0.0) {
            EXPECT_TRUE(mA.setTransferSendRateMax(mLastTransferId, sendRateMax));
        }
        return finished(mLastTransferId);
    }

    std::string mSrc, mDst;
    std::string mLastTransferId;
};

// A sender's data connection spoken by hand: a hello of 8-byte files, blocks of
// 8 bytes ("by-hand!"), then "end" or "pause". Answers read "type: message".
class HandSender final
{
public:
    explicit HandSender(std::uint16_t port)
    {
        zv::NetAddress address;
        zv::NetSocket socket = zv::NetSocket::createTcp();
        if (zv::lookupNetHostByName("127.0.0.1", port, &address, nullptr) && socket.connect(address))
            mChannel = std::make_unique<DataChannel>(std::move(socket));
    }

    // "accept: " when the receiver took it (resumeBlock() then says where to go on).
    std::string hello(const Credential& login, const std::string& transferId, const std::vector<std::string>& targets,
                      int flags = 3, const std::string& destinationPath = {}, bool abortOnly = false)
    {
        if (!mChannel)
            return "no connection";
        Hello hello;
        hello.userName = login.userName;
        hello.password = login.password;
        hello.transferId = transferId;
        hello.flags = flags;
        hello.destinationPath = destinationPath;
        for (const std::string& target : targets)
            hello.items.push_back({target, false, mFileBytes});
        hello.totalBytes = mFileBytes * targets.size();
        std::string text = helloText(hello);
        if (abortOnly)
            text.insert(text.rfind('}'), ",\"abort\": true");
        mChannel->sendControl(text);
        return answer();
    }

    void sendBlocks(std::uint64_t from, std::uint64_t to)
    {
        for (std::uint64_t block = from; block < to; ++block)
            sendBlock(*mChannel, block, "by-hand!");
    }

    std::string finish()
    {
        mChannel->sendControl(DataChannel::controlMessage("end"));
        return answer();
    }

    void pause() { mChannel->sendControl(DataChannel::controlMessage("pause")); }

    // Waits until the receiver acknowledges `blocks` blocks.
    bool acknowledged(std::uint64_t blocks)
    {
        for (int frames = 0; frames < 100; ++frames) {
            DataChannel::Frame frame;
            if (mChannel->receive(30000, 0, &frame) != DataChannel::ReadStatus::Ok || frame.isBlock)
                return false;
            zv::JsonReader reader;
            std::uint64_t acked = 0;
            if (reader.parse(frame.payload) && reader.root()->get("blocks", acked) && acked >= blocks)
                return true;
        }
        return false;
    }

    std::uint64_t resumeBlock() const { return mResumeBlock; }
    // The size of each file of the next hellos (8 bytes, one block, by default).
    void setFileBytes(std::uint64_t bytes) { mFileBytes = bytes; }

private:
    std::string answer()
    {
        const PeerReply reply = nextReply(*mChannel);
        mResumeBlock = reply.resumeBlock;
        return reply.type + ": " + reply.message;
    }

    std::unique_ptr<DataChannel> mChannel;
    std::uint64_t mResumeBlock = 0;
    std::uint64_t mFileBytes = 8;
};

// A hostile sender's data connection to the receiver at `port`: one hello of 8-byte
// files at `targets`, then their blocks and "end"; the receiver's answers ("accept: "
// when it took the hello, then the last word).
std::vector<std::string> sendByHand(std::uint16_t port, const Credential& login, const std::string& transferId,
                                    const std::vector<std::string>& targets, int flags = 3,
                                    const std::string& destinationPath = {})
{
    HandSender sender(port);
    std::vector<std::string> answers {sender.hello(login, transferId, targets, flags, destinationPath)};
    if (answers.back() != "accept: ")
        return answers;
    sender.sendBlocks(0, targets.size());
    answers.push_back(sender.finish());
    return answers;
}

// The Local server as the client starts it: a control connection that needs no
// login and sees the local user and key.
class LocalServer final
{
public:
    bool start()
    {
        zv::NetSocket listener = zv::NetSocket::createTcp();
        if (!listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)) || !listener.listen(16))
            return false;
        zv::NetAddress bound;
        listener.localAddress(&bound);
        zv::NetSocket clientEnd = zv::NetSocket::createTcp();
        if (!clientEnd.connect(bound))
            return false;
        zv::NetSocket serverEnd = zv::acceptConnection(listener);
        if (!mProcess.start({"server", "--pre-established-listener", std::to_string(listener.handle()),
                             "--pre-established-connection", std::to_string(serverEnd.handle()), "--recv-port", "0",
                             "--recv-nat-traversal", "0", "--trace-packets", "0", "--client-revision", "93921"},
                            {listener.handle(), serverEnd.handle()}))
            return false;
        serverEnd.close();
        listener.close();
        control.establishSecurity(clientEnd, "127.0.0.1");
        ApiResponse info;
        if (!control.getServerInfo(&info))
            return false;
        const JsonNode* user = info.result.find("user");
        userName = text(*user, "userName");
        localKey = text(*user, "localAuthKey");
        port = static_cast<std::uint16_t>(number(*info.result.find("receiver"), "receiverPort"));
        publicKey = text(info.result, "publicKey");
        return port != 0 && !localKey.empty();
    }

    ~LocalServer()
    {
        control.terminate();
        mProcess.waitForExit(10000);
    }

    API control;
    std::string userName;
    std::string localKey;
    std::uint16_t port = 0;
    std::string publicKey;

private:
    ServerProcess mProcess;
};

} // namespace

// A standalone receiver's data port takes nothing but the credentials it issued:
// a user's own right password there is refused as a wrong password, an unknown
// user and a credential's name with the user's password are, with the same
// answer and each after a failed login's delay (a second try from the address
// waits a second), while a credential of that same user is taken.
TEST_F(ReceiveCredentialsTest, AStandaloneReceiverRefusesAUsersPasswordLikeAnyWrongLogin)
{
    using namespace std::chrono_literals;
    const Credential bobs = issue(mB, mDst, {"in/a.bin"});
    const struct
    {
        const char* what;
        std::string userName;
        std::string password;
        std::string answer;
    } cases[] = {
        {"bob's own password", "bob", "bob-pw", "reject: " + kInvalidLogin},
        {"a wrong password of bob's", "bob", "guess", "reject: " + kInvalidLogin},
        {"a user the server lacks", "nobody-here", "bob-pw", "reject: " + kInvalidLogin},
        {"bob's password under his credential's name", bobs.userName, "bob-pw", "reject: " + kInvalidLogin},
        {"bob's credential", bobs.userName, bobs.password, "accept: "},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string address = "127.0.72." + std::to_string(++row);
        for (int attempt = 0; attempt < 2; ++attempt) {
            DataChannel channel(connectFrom(address, mReceiverPort));
            Hello hello;
            hello.userName = c.userName;
            hello.password = c.password;
            hello.totalBytes = 8;
            hello.items = {{mDst + "/in/a.bin", false, 8}};
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(channel.sendControl(helloText(hello)));
            const PeerReply reply = nextReply(channel);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(reply.type + ": " + reply.message, c.answer) << "try " << attempt;
            if (attempt == 1 && reply.type == "reject") {
                EXPECT_GE(took, 900ms) << "answered without the delay of a failed login";
            }
        }
    }
    EXPECT_FALSE(exists(mDst + "/in/a.bin"));
}

// A download into Local: the sender gets a credential for the dropped folder. It
// writes there, nowhere else, for its transfer only, and nothing once that ended;
// the local key itself opens nothing on the receiver port.
TEST_F(ReceiveCredentialsTest, DownloadIntoLocalWritesOnlyBeneathItsFolderAndOnlyUntilItEnds)
{
    LocalServer local;
    ASSERT_TRUE(local.start());
    const std::string inbox = mDir + "/local-inbox";
    const std::string elsewhere = mDir + "/local-elsewhere";
    ASSERT_EQ(0, ::mkdir(inbox.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(elsewhere.c_str(), 0755));
    writeFile(mSrc + "/to-local.bin", std::string(300000, 'L'));

    // The local key is no login for a sender.
    const JsonNode withKey = sendWith(local.port, local.publicKey, mSrc + "/to-local.bin", inbox + "/to-local.bin",
                                      {local.userName, local.localKey});
    EXPECT_EQ(text(withKey, "status"), "error");
    EXPECT_EQ(text(withKey, "errorMessage"), kInvalidLogin);
    EXPECT_FALSE(exists(inbox + "/to-local.bin"));

    const Credential given = issue(local.control, inbox, {"to-local.bin"});
    EXPECT_EQ(given.userName.rfind("rc-", 0), 0u) << given.userName;
    EXPECT_GE(given.password.size(), 22u) << "at least 128 random bits";
    const JsonNode done =
        sendWith(local.port, local.publicKey, mSrc + "/to-local.bin", inbox + "/to-local.bin", given);
    ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");
    EXPECT_EQ(readFile(mSrc + "/to-local.bin"), readFile(inbox + "/to-local.bin"));
    // What the sender received, used again after the transfer finished: its
    // holder learns that it ended, a guesser of its secret learns nothing.
    EXPECT_EQ(sendByHand(local.port, given, mLastTransferId, {inbox + "/to-local.bin"}),
              std::vector<std::string> {"reject: " + kEnded});
    EXPECT_EQ(sendByHand(local.port, {given.userName, "guess"}, mLastTransferId, {inbox + "/to-local.bin"}),
              std::vector<std::string> {"reject: " + kInvalidLogin});
    // The Local server knows no credential of an earlier run: gone as well.
    EXPECT_EQ(sendByHand(local.port, {"rc-0123456789abcdef", "secret"}, "77", {inbox + "/x.bin"}),
              std::vector<std::string> {"reject: " + kEnded});

    // A sender holding a live credential: targets beside or above the folder, by
    // absolute path or through its own destination folder, are refused whole.
    const Credential held = issue(local.control, inbox, {"ok.bin", "a/b.bin"});
    const std::string outside = "reject: Path outside the served roots: ";
    EXPECT_EQ(sendByHand(local.port, held, "9", {inbox + "/ok.bin", elsewhere + "/evil.bin"}),
              std::vector<std::string> {outside + elsewhere + "/evil.bin"});
    EXPECT_EQ(sendByHand(local.port, held, "9", {"evil.bin"}, 3, elsewhere),
              std::vector<std::string> {outside + elsewhere + "/evil.bin"});
    EXPECT_EQ(sendByHand(local.port, held, "9", {inbox}, 3), std::vector<std::string> {"reject: Invalid target path: " + inbox});
    // Beneath the folder it writes; another transfer cannot use the same credential.
    EXPECT_EQ(sendByHand(local.port, held, "10", {inbox + "/a/b.bin"}),
              (std::vector<std::string> {"reject: " + kInvalidLogin}));
    EXPECT_EQ(listTree(elsewhere), std::vector<std::string> {});

    const Credential fresh = issue(local.control, inbox, {inbox + "/sub-ok.bin"});
    EXPECT_EQ(sendByHand(local.port, fresh, "11", {inbox + "/sub-ok.bin"}),
              (std::vector<std::string> {"accept: ", "complete: "}));
    EXPECT_EQ(readFile(inbox + "/sub-ok.bin"), "by-hand!");
    EXPECT_EQ(sendByHand(local.port, fresh, "11", {inbox + "/sub-ok.bin"}),
              std::vector<std::string> {"reject: " + kEnded});

    // The connection test's credential, bound to no folder: a transfer that writes
    // nothing, and nothing else.
    const Credential test = issueCredential(local.control, nullptr, {});
    EXPECT_EQ(sendByHand(local.port, test, "12", {"/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"}, 3),
              std::vector<std::string> {"reject: Permission denied: user " + local.userName +
                                        " may not receive files"});
    const Credential test2 = issueCredential(local.control, nullptr, {});
    EXPECT_EQ(sendByHand(local.port, test2, "13", {"/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"}, 0),
              (std::vector<std::string> {"accept: ", "complete: "}));
    EXPECT_FALSE(exists("/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"));
}

// Between two standalone servers: the receiver's credential carries the transfer,
// across a pause, and is no password: the sender cannot log in to B's API with it.
TEST_F(ReceiveCredentialsTest, RemoteTransferCompletesWithTheReceiversCredentialWhichOpensNoApiLogin)
{
    writeFile(mSrc + "/big.bin", std::string(6 * 1024 * 1024, 'b'));
    const std::string in = mDst + "/in";
    const Credential given = issue(mB, in, {"big.bin"});

    ApiResponse r;
    const bool authenticate = true;
    ASSERT_TRUE(
        mA.createDestination("127.0.0.1", nullptr, &mReceiverPort, &authenticate, &mReceiverKey, nullptr, nullptr, &r))
        << r.message;
    const std::string destinationId = text(r.result, "destinationId");
    zv::tavrin::ManifestMappings mappings;
    mappings[in + "/big.bin"] = ManifestMapping {mSrc + "/big.bin", 0, 0, 0};
    ASSERT_TRUE(mA.createManifest(mappings, nullptr, &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(mA.waitForManifest(manifestId, &r)) << r.message;
    ASSERT_TRUE(mA.createTransfer(destinationId, manifestId, nullptr, nullptr, nullptr, &given.userName,
                                  &given.password, &r))
        << r.message;
    const std::string id = text(r.result, "transferId");
    // Slow enough (about 25 s) to be paused midway, then resumed at full speed on a
    // new connection.
    ASSERT_TRUE(mA.setTransferSendRateMax(id, 2000.0));
    ASSERT_TRUE(waitFor([&] { return number(transferRecord(mA, id), "blocksAcked") >= 1; }));
    ASSERT_TRUE(mA.suspendTransfer(id)) << text(transferRecord(mA, id), "status");
    ASSERT_EQ(text(transferRecord(mA, id), "status"), "suspended");
    ASSERT_TRUE(mA.setTransferSendRateMax(id, -1.0));
    std::uint64_t job = 0;
    ASSERT_TRUE(mA.resumeTransferAsync(id, &job));
    const JsonNode done = finished(id);
    ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");
    EXPECT_EQ(readFile(mSrc + "/big.bin"), readFile(in + "/big.bin"));

    API asSender;
    asSender.connect("127.0.0.1", mReceiver.port(), 20);
    ApiResponse login;
    EXPECT_FALSE(asSender.auth(given.userName, given.password, &login));
    EXPECT_EQ(login.message, kInvalidLogin);

    // A credential for "in" takes nothing into "other".
    writeFile(mSrc + "/small.bin", "small");
    const JsonNode refused =
        sendWith(mReceiverPort, mReceiverKey, mSrc + "/small.bin", mDst + "/other/small.bin",
                 issue(mB, in, {"small.bin"}));
    EXPECT_EQ(text(refused, "status"), "error");
    EXPECT_EQ(text(refused, "errorMessage"), "Path outside the served roots: " + mDst + "/other/small.bin");
    EXPECT_EQ(listTree(mDst + "/other"), std::vector<std::string> {});
}

// Only a folder the user may write gets a credential, for targets beneath it or,
// for a download, a folder that is still empty.
TEST_F(ReceiveCredentialsTest, CredentialsAreIssuedOnlyForWritableFoldersWithinTheRoots)
{
    writeFile(mDst + "/in/file", "x");
    const std::string in = mDst + "/in";
    const struct
    {
        std::string folder;
        std::vector<std::string> targets; // none: newFolder
        std::string message;
    } cases[] = {
        {mDir + "/src", {"x"}, "Path outside the served roots: " + mDir + "/src"},
        {mDst + "/missing", {"x"}, "Not a folder: " + mDst + "/missing"},
        {mDst + "/in/file", {"x"}, "Not a folder: " + mDst + "/in/file"},
        {"relative", {"x"}, "Invalid path: relative"},
        {in, {}, "Not an empty folder: " + in},
        {in, {"ok", "../x"}, "Invalid target path: ../x"},
        {in, {mDst + "/other/x"}, "Target outside the destination folder: " + mDst + "/other/x"},
        {in, std::vector<std::string>(100001, "x"), "Too many targets: at most 100000"},
    };
    for (const auto& c : cases) {
        ApiResponse r;
        EXPECT_FALSE(requestCredential(mB, &c.folder, c.targets, &r)) << c.folder;
        EXPECT_EQ(r.message, c.message) << c.folder;
    }
    // A folder alone would open everything beneath it: refused.
    ApiResponse r;
    EXPECT_FALSE(mB.sendRequest(API::buildRawRequest("recv.createCredential", "\"destinationPath\": \"" + in + "\""), &r));
    EXPECT_EQ(r.message, "Missing parameter: targets");
    EXPECT_TRUE(requestCredential(mB, &in, std::vector<std::string>(100000, "x"), &r)) << r.message;
    const std::string empty = mDst + "/other";
    EXPECT_TRUE(requestCredential(mB, &empty, {}, &r)) << r.message;

    // A session that is not logged in gets none.
    API anonymous;
    anonymous.connect("127.0.0.1", mReceiver.port(), 20);
    EXPECT_FALSE(requestCredential(anonymous, &in, {"x"}, &r));
    EXPECT_EQ(r.message, "Not logged in");
}

// A drop's credential opens exactly what was dropped: no other name in that
// folder (dot-files included), no file of the user's to replace; a download's
// credential creates beneath its own folder and never replaces a file that was
// there before it was issued.
TEST_F(ReceiveCredentialsTest, ACredentialWritesOnlyWhatItsScopeOpens)
{
    writeFile(mDst + "/in/keep.txt", "the user's own");
    const Credential drop = issue(mB, mDst, {"report.pdf"});
    const std::string denied = "reject: Permission denied: the receive credential does not open " + mDst + "/";
    const struct
    {
        std::vector<std::string> targets;
        std::string answer;
    } refused[] = {
        {{".bashrc"}, denied + ".bashrc"},
        {{".ssh/authorized_keys"}, denied + ".ssh/authorized_keys"},
        {{".config/autostart/evil.desktop"}, denied + ".config/autostart/evil.desktop"},
        {{"in/keep.txt"}, denied + "in/keep.txt"},
        {{"report.pdf", "report.pdf.sh"}, denied + "report.pdf.sh"},
        {{mDst + "/in/keep.txt"}, denied + "in/keep.txt"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(sendByHand(mReceiverPort, drop, "1", c.targets, 3, mDst), std::vector<std::string> {c.answer})
            << c.targets.back();
    EXPECT_EQ(sendByHand(mReceiverPort, drop, "1", {"report.pdf"}, 3, mDst),
              (std::vector<std::string> {"accept: ", "complete: "}));
    EXPECT_EQ(readFile(mDst + "/report.pdf"), "by-hand!");
    EXPECT_EQ(readFile(mDst + "/in/keep.txt"), "the user's own");
    for (const char* path : {"/.bashrc", "/.ssh", "/.config", "/report.pdf.sh"})
        EXPECT_FALSE(exists(mDst + path)) << path;

    // A download into a folder made for it: a file that was there before the
    // credential (moved in after) is not replaced ...
    const std::string folder = mDst + "/other";
    writeFile(mDst + "/in/moved.txt", "there before");
    const Credential download = issueCredential(mB, &folder, {});
    ASSERT_EQ(0, ::rename((mDst + "/in/moved.txt").c_str(), (folder + "/moved.txt").c_str()));
    EXPECT_EQ(sendByHand(mReceiverPort, download, "2", {"moved.txt"}, 3, folder),
              (std::vector<std::string> {"accept: ", "error: Cannot replace " + folder +
                                                         "/moved.txt: it was there before this download"}));
    EXPECT_EQ(readFile(folder + "/moved.txt"), "there before");

    // ... anything new beneath it is written, nothing outside it.
    const std::string fresh = mDst + "/fresh";
    ASSERT_EQ(0, ::mkdir(fresh.c_str(), 0755));
    const Credential second = issueCredential(mB, &fresh, {});
    EXPECT_EQ(sendByHand(mReceiverPort, second, "3", {mDst + "/in/x.txt"}, 3, fresh),
              std::vector<std::string> {"reject: Path outside the served roots: " + mDst + "/in/x.txt"});
    EXPECT_EQ(sendByHand(mReceiverPort, second, "3", {"new/a.txt", ".hidden"}, 3, fresh),
              (std::vector<std::string> {"accept: ", "complete: "}));
    EXPECT_EQ(readFile(fresh + "/new/a.txt"), "by-hand!");
    EXPECT_EQ(partFiles(), std::vector<std::string> {});

}

// A transfer's resume state belongs to the credential that made it: another
// credential of the same user, for the same file, can neither take over the
// transfer (its sender and id are no secret) nor interrupt or abort it.
TEST_F(ReceiveCredentialsTest, ASecondCredentialCannotClaimInterruptOrAbortAnotherTransfer)
{
    const Credential owner = issue(mB, mDst, {"in/a.bin"});
    const Credential rival = issue(mB, mDst, {"in/a.bin"});
    {
        HandSender first(mReceiverPort);
        first.setFileBytes(16);
        ASSERT_EQ(first.hello(owner, "5", {"in/a.bin"}, 3, mDst), "accept: ");
        first.sendBlocks(0, 1);
        ASSERT_TRUE(first.acknowledged(1));
        // While it streams, the rival names the same transfer: refused, and the
        // stream goes on.
        HandSender second(mReceiverPort);
        second.setFileBytes(16);
        EXPECT_EQ(second.hello(rival, "5", {"in/a.bin"}, 3, mDst),
                  "reject: " + kInvalidLogin);
        first.pause();
    }
    ASSERT_TRUE(waitFor([&] { return partFiles().size() == 1; }));
    const std::vector<std::string> held = partFiles();
    HandSender aborting(mReceiverPort);
    aborting.setFileBytes(16);
    EXPECT_EQ(aborting.hello(rival, "5", {"in/a.bin"}, 3, mDst, true),
              "reject: " + kInvalidLogin)
        << "an abort of another credential's transfer";
    EXPECT_EQ(partFiles(), held);

    // Its own credential goes on from the block held.
    HandSender resumed(mReceiverPort);
    resumed.setFileBytes(16);
    ASSERT_EQ(resumed.hello(owner, "5", {"in/a.bin"}, 3, mDst), "accept: ");
    EXPECT_EQ(resumed.resumeBlock(), 1u);
    resumed.sendBlocks(1, 2);
    EXPECT_EQ(resumed.finish(), "complete: ");
    EXPECT_EQ(readFile(mDst + "/in/a.bin"), "by-hand!by-hand!");
    EXPECT_EQ(partFiles(), std::vector<std::string> {});
}

// Revoked by its owner (and by nobody else), the credential ends at once: the
// transfer fails with the clear text on its sender and its part files go.
TEST_F(ReceiveCredentialsTest, ARevokedCredentialEndsItsTransferAndItsPartFiles)
{
    Credential login;
    const std::string id = startSlowTransfer(login);
    ASSERT_TRUE(waitFor([&] { return partFiles().size() == 1; }));

    API carol;
    carol.connect("127.0.0.1", mReceiver.port(), 20);
    ASSERT_TRUE(carol.auth("carol", "carol-pw"));
    EXPECT_TRUE(revokeCredential(carol, login.userName)) << "answered alike, changes nothing";
    EXPECT_TRUE(revokeCredential(mB, "rc-0123456789abcdef"));
    const std::uint64_t acked = number(transferRecord(mA, id), "blocksAcked");
    ASSERT_TRUE(waitFor([&] { return number(transferRecord(mA, id), "blocksAcked") > acked; }));
    EXPECT_EQ(text(transferRecord(mA, id), "status"), "sending");

    EXPECT_TRUE(revokeCredential(mB, login.userName));
    const JsonNode done = finished(id);
    EXPECT_EQ(text(done, "status"), "error");
    EXPECT_EQ(text(done, "errorMessage"), kEnded);
    EXPECT_TRUE(waitFor([&] { return partFiles().empty(); }));
    EXPECT_FALSE(exists(mDst + "/in/big.bin"));
}

// Credentials that end by themselves: never used within the first-use limit, or
// idle past the idle limit (both shortened here).
class ShortLivedCredentialsTest : public ReceiveCredentialsTest
{
protected:
    std::vector<std::string> receiverOptions() const override
    {
        return {"--credential-first-use-limit", "3", "--credential-idle-limit", "4"};
    }
};

TEST_F(ShortLivedCredentialsTest, UnusedOrIdleCredentialsEndWithTheClearRefusal)
{
    writeFile(mSrc + "/small.bin", "small");
    const Credential late = issue(mB, mDst, {"in/small.bin"});
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const JsonNode unused = sendWith(mReceiverPort, mReceiverKey, mSrc + "/small.bin", mDst + "/in/small.bin", late);
    EXPECT_EQ(text(unused, "status"), "error");
    EXPECT_EQ(text(unused, "errorMessage"), kEnded);

    // Suspended past the idle limit: resumed, it learns that its credential
    // ended, and what it had sent is gone.
    Credential login;
    const std::string id = startSlowTransfer(login);
    ASSERT_TRUE(mA.suspendTransfer(id));
    ASSERT_EQ(partFiles().size(), 1u);
    ASSERT_TRUE(waitFor([&] { return partFiles().empty(); })) << "its part files go when it ends";
    std::uint64_t job = 0;
    ASSERT_TRUE(mA.resumeTransferAsync(id, &job));
    const JsonNode idle = finished(id);
    EXPECT_EQ(text(idle, "status"), "error");
    EXPECT_EQ(text(idle, "errorMessage"), kEnded);
    EXPECT_FALSE(exists(mDst + "/in/big.bin"));
}
