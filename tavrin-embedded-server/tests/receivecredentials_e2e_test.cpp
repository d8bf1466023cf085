// Receive credentials on real server processes: what a sending server gets for
// a transfer writes only beneath the folder it was issued for, only for that
// transfer and only until it ends; it opens no API login; the local key opens no
// receiver. A standalone sender, a standalone receiver and the Local server as the
// client starts it.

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

#include <string>
#include <vector>

using namespace servertest;
using zv::JsonNode;
using zv::tavrin::API;
using zv::tavrin::server::DataChannel;

namespace {

const std::string kInvalidLogin = "Invalid user name or password";

struct Credential
{
    std::string userName;
    std::string password;
};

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
        ASSERT_NO_FATAL_FAILURE(startServers(mSrc, mDst, true));
    }

    static Credential issue(API& receiver, const std::string* folder)
    {
        ApiResponse r;
        EXPECT_TRUE(receiver.createReceiveCredential(folder, &r)) << r.message;
        return {text(r.result, "userName"), text(r.result, "password")};
    }

    // A transfer from A of `source` to `target` on the receiver at `port` with `login`;
    // its finished record.
    JsonNode sendWith(std::uint16_t port, const std::string& key, const std::string& source,
                      const std::string& target, const Credential& login, double sendRateMax = -1.0)
    {
        zv::tavrin::ManifestMappings mappings;
        mappings[target] = ManifestMapping {source, 0, 0, 0};
        mLastTransferId = startTransfer(port, key, true, mappings, login.userName, login.password);
        if (sendRateMax > 0.0)
            EXPECT_TRUE(mA.setTransferSendRateMax(mLastTransferId, sendRateMax));
        return finished(mLastTransferId);
    }

    std::string mSrc, mDst;
    std::string mLastTransferId;
};

// A hostile sender's data connection to the receiver at `port`: one hello of 8-byte
// files at `targets`, then their blocks and "end"; the receiver's answers as
// "type: message" ("accept: " when it took the hello, then the last word).
std::vector<std::string> sendByHand(std::uint16_t port, const Credential& login, const std::string& transferId,
                                    const std::vector<std::string>& targets, int flags = 3,
                                    const std::string& destinationPath = {})
{
    Hello hello;
    hello.userName = login.userName;
    hello.password = login.password;
    hello.transferId = transferId;
    hello.flags = flags;
    hello.destinationPath = destinationPath;
    for (const std::string& target : targets)
        hello.items.push_back({target, false, 8});
    hello.totalBytes = 8u * targets.size();
    zv::NetAddress address;
    zv::NetSocket socket = zv::NetSocket::createTcp();
    if (!zv::lookupNetHostByName("127.0.0.1", port, &address, nullptr) || !socket.connect(address))
        return {"no connection"};
    DataChannel channel(std::move(socket));
    const auto answer = [&channel] {
        const PeerReply reply = nextReply(channel);
        return reply.type + ": " + reply.message;
    };
    std::vector<std::string> answers;
    channel.sendControl(helloText(hello));
    answers.push_back(answer());
    if (answers.back() != "accept: ")
        return answers;
    for (std::size_t block = 0; block < targets.size(); ++block)
        sendBlock(channel, block, "by-hand!");
    channel.sendControl(DataChannel::controlMessage("end"));
    answers.push_back(answer());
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

    const Credential given = issue(local.control, &inbox);
    EXPECT_EQ(given.userName.rfind("rc-", 0), 0u) << given.userName;
    EXPECT_GE(given.password.size(), 22u) << "at least 128 random bits";
    const JsonNode done =
        sendWith(local.port, local.publicKey, mSrc + "/to-local.bin", inbox + "/to-local.bin", given);
    ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");
    EXPECT_EQ(readFile(mSrc + "/to-local.bin"), readFile(inbox + "/to-local.bin"));
    // What the sender received, used again after the transfer finished.
    EXPECT_EQ(sendByHand(local.port, given, mLastTransferId, {inbox + "/later.bin"}),
              std::vector<std::string> {"reject: " + kInvalidLogin});

    // A sender holding a live credential: targets beside or above the folder, by
    // absolute path or through its own destination folder, are refused whole.
    const Credential held = issue(local.control, &inbox);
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

    const Credential fresh = issue(local.control, &inbox);
    EXPECT_EQ(sendByHand(local.port, fresh, "11", {inbox + "/sub-ok.bin"}),
              (std::vector<std::string> {"accept: ", "complete: "}));
    EXPECT_EQ(readFile(inbox + "/sub-ok.bin"), "by-hand!");
    EXPECT_EQ(sendByHand(local.port, fresh, "11", {inbox + "/sub-ok.bin"}),
              std::vector<std::string> {"reject: " + kInvalidLogin});

    // The connection test's credential, bound to no folder: a transfer that writes
    // nothing, and nothing else.
    const Credential test = issue(local.control, nullptr);
    EXPECT_EQ(sendByHand(local.port, test, "12", {"/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"}, 3),
              std::vector<std::string> {"reject: Permission denied: user " + local.userName +
                                        " may not receive files"});
    const Credential test2 = issue(local.control, nullptr);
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
    const Credential given = issue(mB, &in);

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
        sendWith(mReceiverPort, mReceiverKey, mSrc + "/small.bin", mDst + "/other/small.bin", issue(mB, &in));
    EXPECT_EQ(text(refused, "status"), "error");
    EXPECT_EQ(text(refused, "errorMessage"), "Path outside the served roots: " + mDst + "/other/small.bin");
    EXPECT_EQ(listTree(mDst + "/other"), std::vector<std::string> {});
}

// Only a folder the user may write gets a credential.
TEST_F(ReceiveCredentialsTest, CredentialsAreIssuedOnlyForWritableFoldersWithinTheRoots)
{
    writeFile(mDst + "/in/file", "x");
    const struct
    {
        std::string folder;
        std::string message;
    } cases[] = {
        {mDir + "/src", "Path outside the served roots: " + mDir + "/src"},
        {mDst + "/missing", "Not a folder: " + mDst + "/missing"},
        {mDst + "/in/file", "Not a folder: " + mDst + "/in/file"},
        {"relative", "Invalid path: relative"},
    };
    for (const auto& c : cases) {
        ApiResponse r;
        EXPECT_FALSE(mB.createReceiveCredential(&c.folder, &r)) << c.folder;
        EXPECT_EQ(r.message, c.message) << c.folder;
    }
    // A session that is not logged in gets none.
    API anonymous;
    anonymous.connect("127.0.0.1", mReceiver.port(), 20);
    ApiResponse r;
    const std::string in = mDst + "/in";
    EXPECT_FALSE(anonymous.createReceiveCredential(&in, &r));
    EXPECT_EQ(r.message, "Not logged in");
}
