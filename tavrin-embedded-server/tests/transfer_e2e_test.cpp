// Two real server processes on 127.0.0.1 driven through the project's API client:
// files moved between them, transfer commands, refusals, shared links, ping and
// route discovery, and the records and events the client reads.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "jsonnode.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

using namespace servertest;
using zv::JsonNode;
using zv::tavrin::API;
using namespace std::chrono_literals;

namespace {

// Gives the 32 raw digest bytes, not hex. Comparing digests keeps a failure message short where
// the files are megabytes long.
std::string sha256(const std::string& path)
{
    const std::string data = readFile(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
}

const char* tagName(const JsonNode* node)
{
    return node == nullptr ? "absent" : JsonNode::tagName(node->scalarTag());
}

// Each key of `record` has the JSON type the client's strict reader expects.
void expectTypes(const JsonNode& record, const std::vector<std::pair<const char*, int>>& keys)
{
    // A missing key ends this function but not the calling test: the keys after it go unchecked,
    // and the caller carries on with a failure recorded.
    for (const auto& [key, tag] : keys) {
        const JsonNode* node = record.find(key);
        ASSERT_NE(node, nullptr) << key;
        // A rate with a whole value, such as -1 for sendRateMax, may be written without a decimal
        // point and then parses as an integer, so the integer tags count as numbers here. The
        // other types have to match exactly.
        if (tag == JsonNode::Double) {
            EXPECT_TRUE(node->scalarTag() == JsonNode::Double || node->scalarTag() == JsonNode::UnsignedInteger ||
                        node->scalarTag() == JsonNode::Integer)
                << key << " is " << tagName(node);
        } else {
            EXPECT_EQ(node->scalarTag(), tag) << key << " is " << tagName(node);
        }
    }
}

// The sender serves mSrc to alice and the receiver serves mDst to bob; neither knows the other's
// user. A test makes a destination and a manifest on the sender, gets a credential from the
// receiver, creates the transfer with it and polls the record until it ends. mOutside lies in
// neither root, for targets that must be refused.
class TransferE2ETest : public ServerProgramTest
{
protected:
    void SetUp() override
    {
        // The base class goes first, since the folders below are built on the mDir inherited from
        // it.
        ServerProgramTest::SetUp();
        mSrc = mDir + "/src";
        mDst = mDir + "/dst";
        mOutside = mDir + "/outside";
        for (const std::string& folder : {mSrc, mDst, mOutside, mDir + "/a", mDir + "/b"}) {
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        }
        // The users files lie in folders of their own beside the served roots, so that a listing
        // of mSrc or mDst shows transferred content alone.
        const std::string usersA = writeUsersFile(mDir + "/a", {{"alice", "alice-pw", false, false, {}}});
        const std::string usersB = writeUsersFile(mDir + "/b", {{"bob", "bob-pw", false, false, {}}});
        // Wrong logins here are steps on the way (a link's wrong passphrase, a
        // refused transfer) whose delays prove nothing: a tenth of the real ones.
        ASSERT_TRUE(mSender.start({"standalone", "--listen", "127.0.0.1:0", "--root", mSrc, "--users", usersA,
                                   "--server-name", "sender", "--login-max-delay", "3"},
                                  {}, 1));
        ASSERT_TRUE(mReceiver.start({"standalone", "--listen", "127.0.0.1:0", "--root", mDst, "--users", usersB,
                                     "--server-name", "receiver", "--login-max-delay", "3"},
                                    {}, 1));
        // Both servers were started with port 0, so the system chose the ports and they have to be
        // asked for with port().
        mA.connect("127.0.0.1", mSender.port(), 20);
        ASSERT_TRUE(mA.auth("alice", "alice-pw"));
        mB.connect("127.0.0.1", mReceiver.port(), 20);
        ApiResponse info;
        // Asked without a login: mB stays unauthenticated after the setup, and a test that needs
        // bob's rights on the receiver calls auth itself.
        ASSERT_TRUE(mB.getServerInfo(&info));
        mReceiverPort = static_cast<uint16_t>(number(*info.result.find("receiver"), "receiverPort"));
        mReceiverKey = text(info.result, "publicKey");
        mReceiverId = text(info.result, "serverId");
        ASSERT_NE(mReceiverPort, 0);
        ASSERT_EQ(mReceiverKey.size(), 64u);
    }

    void TearDown() override
    {
        // The FIFO test has closed mA by the time this runs, so a second close has to be harmless.
        mA.close();
        mB.close();
    }

    // With senderPort 0 the port is left out of the request and the server decides. Any other
    // value is passed on, and the ping test uses -1 to get a destination with a socket of its own.
    std::string destination(int senderPort = 0)
    {
        ApiResponse r;
        const bool authenticate = false;
        const int* sp = senderPort != 0 ? &senderPort : nullptr;
        // The helpers that return a value use EXPECT, because a failing ASSERT returns without a
        // value and compiles only in void functions. After a failure they therefore return
        // whatever text was found.
        EXPECT_TRUE(
            mA.createDestination("127.0.0.1", nullptr, &mReceiverPort, &authenticate, &mReceiverKey, sp, nullptr, &r))
            << r.message;
        expectTypes(r.result,
                    {{"destinationId", JsonNode::String},
                     {"senderPort", JsonNode::UnsignedInteger},
                     {"socketSendBufferSize", JsonNode::UnsignedInteger}});
        return text(r.result, "destinationId");
    }

    // createManifest answers with an id before the manifest is known to be finished, so the helper
    // waits for it. The id is copied first, because the wait overwrites the response.
    std::string manifest(const zv::tavrin::ManifestMappings& mappings)
    {
        ApiResponse r;
        EXPECT_TRUE(mA.createManifest(mappings, nullptr, &r)) << r.message;
        const std::string id = text(r.result, "manifestId");
        EXPECT_TRUE(mA.waitForManifest(id, &r)) << r.message;
        return id;
    }

    // A credential of bob's for a drop of `manifestId` into mDst, as the client
    // asks for one: every file the manifest sends, and `dropped`.
    Credential bobsDrop(const std::string& manifestId, const std::vector<std::string>& dropped = {})
    {
        // Two servers take part: the manifest's targets are asked of the sender through mA, and
        // the credential of the receiver on its API port, which is not the data port in
        // mReceiverPort.
        return issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &mDst, dropTargets(mA, manifestId, dropped));
    }

    // Received with `login`; by default bob's credential for what the manifest sends.
    std::string transfer(const std::string& destinationId, const std::string& manifestId,
                         const std::optional<Credential>& login = std::nullopt)
    {
        ApiResponse r;
        // Without a given login, each call has a new credential issued, so one transfer does not
        // depend on the credential of another.
        const Credential given = login ? *login : bobsDrop(manifestId);
        EXPECT_TRUE(mA.createTransfer(destinationId, manifestId, nullptr, nullptr, nullptr, &given.userName,
                                      &given.password, &r))
            << r.message;
        return text(r.result, "transferId");
    }

    // An id the server no longer has gives an undefined node, which the cancel test uses to see
    // that a deleted transfer is gone.
    JsonNode record(API& api, const std::string& id) { return transferRecord(api, id); }

    std::string status(const std::string& id) { return text(record(mA, id), "status"); }

    // Ends on "complete" or "error" alike, so the caller still has to check which it was. A
    // transfer left suspended runs into the time-out, which is recorded as a failure, and its
    // latest record is returned all the same.
    JsonNode finished(const std::string& id)
    {
        EXPECT_TRUE(waitFor([&] {
            const std::string s = status(id);
            return s == "complete" || s == "error";
        }));
        return record(mA, id);
    }

    std::string mSrc, mDst, mOutside;
    ServerProcess mSender;
    ServerProcess mReceiver;
    API mA;
    API mB;
    // The data port that transfers are sent to, taken from the receiver's server info. The API
    // port is mReceiver.port().
    uint16_t mReceiverPort = 0;
    std::string mReceiverKey;
    std::string mReceiverId;
};

} // namespace

TEST_F(TransferE2ETest, TreeArrivesByteForByteAndRecordsCarryTheClientsTypes)
{
    // Parents come before their children, since mkdir creates one level at a time.
    for (const char* folder : {"/tree", "/tree/a", "/tree/a/b", "/tree/empty-folder"}) {
        ASSERT_EQ(0, ::mkdir((mSrc + folder).c_str(), 0755));
    }
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    // 24 MiB are 96 blocks of 262144 bytes, and the 123 bytes more leave a short tail that has to
    // arrive too. Random content makes a misplaced block change the digest, which a uniform fill
    // would hide.
    std::string big(24 * 1024 * 1024 + 123, '\0');
    for (auto& c : big)
        c = static_cast<char>(gen());
    writeFile(mSrc + "/tree/a/b/large.bin", big);
    writeFile(mSrc + "/tree/a/notes.txt", "notes");
    // Same name and size in another folder: each source is read from its own folder.
    writeFile(mSrc + "/tree/a/b/notes.txt", "NOTES");
    // A file without bytes has no content to carry its name across, yet it must exist at the other
    // end.
    writeFile(mSrc + "/tree/empty.txt", "");

    const std::string destinationId = destination();
    zv::tavrin::ManifestMappings mappings;
    // The key is the target and the value names the source. The slash at the end of both maps the
    // content of one folder onto the other.
    mappings[mDst + "/tree/"] = ManifestMapping {mSrc + "/tree/", 0, 0, 0};
    const std::string manifestId = manifest(mappings);
    const std::string id = transfer(destinationId, manifestId, bobsDrop(manifestId, {mDst + "/tree"}));
    const JsonNode done = finished(id);
    ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");

    for (const char* file : {"/tree/a/b/large.bin", "/tree/a/notes.txt", "/tree/a/b/notes.txt", "/tree/empty.txt"}) {
        ASSERT_TRUE(exists(mDst + file)) << file;
        EXPECT_EQ(sha256(mSrc + file), sha256(mDst + file)) << file;
    }
    // The folder holds no files, so it does not show in the manifest's file count, but it is
    // created at the target all the same.
    EXPECT_TRUE(exists(mDst + "/tree/empty-folder"));
    // Data is gathered in part files until a target is finished, so after a complete transfer none
    // may be left anywhere under the root.
    for (const auto& p : listTree(mDst))
        EXPECT_EQ(p.find(".tavrin-part"), std::string::npos) << p;

    // The transfer record: strict types, finished times present and ordered.
    expectTypes(done,
                {{"transferId", JsonNode::String},
                 {"owner", JsonNode::String},
                 {"status", JsonNode::String},
                 {"errorMessage", JsonNode::String},
                 {"blockSize", JsonNode::UnsignedInteger},
                 {"blocksAcked", JsonNode::UnsignedInteger},
                 {"blocksSent", JsonNode::UnsignedInteger},
                 {"blocksRetransmitted", JsonNode::UnsignedInteger},
                 {"bytesSent", JsonNode::UnsignedInteger},
                 {"bytesRecv", JsonNode::UnsignedInteger},
                 {"totalBytes", JsonNode::UnsignedInteger},
                 {"totalBlocks", JsonNode::UnsignedInteger},
                 {"destinationPath", JsonNode::String},
                 {"requestTime", JsonNode::UnsignedInteger},
                 {"startTime", JsonNode::UnsignedInteger},
                 {"endTime", JsonNode::UnsignedInteger},
                 {"snapshotTime", JsonNode::UnsignedInteger},
                 {"sendRateMax", JsonNode::Double},
                 {"priority", JsonNode::UnsignedInteger},
                 {"priorityLane", JsonNode::String},
                 {"transferThroughputRate", JsonNode::Double},
                 {"transferSendRate", JsonNode::Double},
                 {"transferFileReadRate", JsonNode::Double},
                 {"destinationId", JsonNode::String},
                 {"manifestId", JsonNode::String}});
    EXPECT_EQ(text(done, "owner"), "alice");
    // The 10 bytes are "notes" and "NOTES" with 5 each; empty.txt adds none.
    EXPECT_EQ(number(done, "totalBytes"), big.size() + 10);
    EXPECT_EQ(number(done, "blocksAcked"), number(done, "totalBlocks"));
    // The bounds allow equality, because two of these moments may fall on the same clock value.
    EXPECT_LE(number(done, "requestTime"), number(done, "startTime"));
    EXPECT_LE(number(done, "startTime"), number(done, "endTime"));
    EXPECT_LE(number(done, "endTime"), number(done, "snapshotTime"));
    // No destination path was passed when the transfer was created. The record then names the
    // folder holding the mapped target, mDst, and not mDst/tree.
    EXPECT_EQ(text(done, "destinationPath"), mDst);

    ApiResponse r;
    ASSERT_TRUE(mA.getDestinations(&r));
    ASSERT_EQ(r.result.size(), 1u);
    const JsonNode& dest = r.result.at(0);
    expectTypes(dest,
                {{"destinationId", JsonNode::String},
                 {"destinationAddress", JsonNode::String},
                 {"destinationIP", JsonNode::String},
                 {"destinationPort", JsonNode::UnsignedInteger},
                 {"lastDestinationServerId", JsonNode::String},
                 {"snapshotTime", JsonNode::UnsignedInteger},
                 {"lastSendTime", JsonNode::UnsignedInteger},
                 {"lastRecvTime", JsonNode::UnsignedInteger},
                 {"sendRateAverage", JsonNode::Double},
                 {"encryptionEnabled", JsonNode::Bool}});
    // The sender was given an address, a port and a key but no server id. It must have learned the
    // id from the receiver, and it has to equal the one the receiver told mB in the setup.
    EXPECT_EQ(text(dest, "lastDestinationServerId"), mReceiverId);
    EXPECT_LE(number(dest, "lastRecvTime"), number(dest, "snapshotTime"));
    // Fatal when absent, because the next line looks inside the node.
    ASSERT_NE(dest.find("priorityLanes"), nullptr);
    EXPECT_NE(dest.find("priorityLanes")->find("normal"), nullptr);

    ASSERT_TRUE(mA.getManifests(nullptr, &r));
    expectTypes(r.result.at(0),
                {{"manifestId", JsonNode::String},
                 {"totalFiles", JsonNode::UnsignedInteger},
                 {"totalSize", JsonNode::UnsignedInteger}});
    // Files alone are counted: large.bin, the two notes.txt and empty.txt, without the folders.
    EXPECT_EQ(number(r.result.at(0), "totalFiles"), 4u);
    ASSERT_TRUE(mA.getManifestFiles(manifestId, &r));
    const JsonNode* files = r.result.find("fileMappings");
    ASSERT_TRUE(files != nullptr && files->isSequence());
    EXPECT_EQ(files->size(), 4u);
    expectTypes(files->at(0), {{"destPath", JsonNode::String}, {"fileSize", JsonNode::UnsignedInteger}});

    // The event log over the client's first window of a finished transfer.
    const uint64_t after = number(done, "requestTime") - 1;
    // The window runs from just before the request to well past the end, so that the creation and
    // the final update both fall inside. Note that the call takes the upper bound before the lower
    // one.
    const uint64_t before = number(done, "endTime") + 1000000;
    ASSERT_TRUE(mA.getEventLog(&before, &after, &r)) << r.message;
    const JsonNode* events = r.result.find("eventLog");
    ASSERT_TRUE(events != nullptr && events->isSequence());
    // With at least two events the first and the last are different ones, so the creation and the
    // final update can be checked apart.
    ASSERT_GE(events->size(), 2u);
    EXPECT_EQ(text(events->at(0), "_event"), "transferCreated");
    const JsonNode& last = events->at(events->size() - 1);
    EXPECT_EQ(text(last, "_event"), "transferUpdated");
    expectTypes(last,
                {{"_timestamp", JsonNode::UnsignedInteger},
                 {"transferId", JsonNode::String},
                 {"status", JsonNode::String},
                 {"blockSize", JsonNode::UnsignedInteger},
                 {"blocksAcked", JsonNode::UnsignedInteger},
                 {"totalBlocks", JsonNode::UnsignedInteger},
                 {"transferThroughputRate", JsonNode::Double},
                 {"startTime", JsonNode::UnsignedInteger},
                 {"endTime", JsonNode::UnsignedInteger}});
    // The final event and the record have to agree on the end time to the last digit, so a client
    // that saw only one of them shows the same time.
    EXPECT_EQ(number(last, "endTime"), number(done, "endTime"));
    EXPECT_EQ(number(last, "_timestamp"), number(done, "endTime"));
    // Looks at neighbouring pairs and thereby leaves out the last event, which does carry endTime.
    // The timestamps must rise strictly: with two equal ones, a reader going on from the last
    // timestamp it saw could not tell which of the two it had.
    for (size_t i = 0; i + 1 < events->size(); ++i) {
        EXPECT_EQ(events->at(i).find("endTime"), nullptr) << "only the final update carries endTime";
        EXPECT_LT(number(events->at(i), "_timestamp"), number(events->at(i + 1), "_timestamp"));
    }
    // An empty window (the client's step back) is an empty list, not an error.
    const uint64_t s = number(done, "snapshotTime");
    // The lower bound lies one above the upper one, so no event can match.
    const uint64_t stepBack = s + 1;
    ASSERT_TRUE(mA.getEventLog(&s, &stepBack, &r)) << r.message;
    EXPECT_EQ(r.result.find("eventLog")->size(), 0u);
}

TEST_F(TransferE2ETest, SuspendResumeAndCancelMidway)
{
    // 8000 kbit/s is about 1000000 bytes/s, so these 6291456 bytes take some six seconds. A much
    // smaller file could be finished before the suspend or the cancel reaches it.
    std::string data(6 * 1024 * 1024, 'x');
    writeFile(mSrc + "/slow.bin", data);
    zv::tavrin::ManifestMappings mappings;
    mappings[mDst + "/slow.bin"] = ManifestMapping {mSrc + "/slow.bin", 0, 0, 0};
    const std::string manifestId = manifest(mappings);
    const std::string destinationId = destination();

    const std::string id = transfer(destinationId, manifestId);
    // 8000 kbit/s keeps the six megabytes in flight for several seconds.
    ASSERT_TRUE(mA.setTransferSendRateMax(id, 8000.0));
    // A missing rate becomes -1, which satisfies neither the wait for a positive rate nor the
    // check for exactly zero, so an absent member cannot pass for a stopped transfer.
    const auto rate = [&](const JsonNode& r, const char* key) {
        const JsonNode* node = r.find(key);
        return node != nullptr ? node->asDouble() : -1.0;
    };
    // The rate has to be positive first; otherwise the zero after suspending would prove nothing.
    ASSERT_TRUE(waitFor([&] { return rate(record(mA, id), "transferThroughputRate") > 0.0; }));
    ASSERT_TRUE(mA.suspendTransfer(id));
    // A suspended transfer moves nothing: no current rate is left standing.
    const JsonNode suspended = record(mA, id);
    EXPECT_EQ(text(suspended, "status"), "suspended");
    EXPECT_EQ(rate(suspended, "transferThroughputRate"), 0.0);
    EXPECT_EQ(rate(suspended, "transferSendRate"), 0.0);
    // The receiver is another process and may write its part file a little after the sender's
    // record changed, hence the wait. Suspending keeps this file, unlike the cancel further down.
    ASSERT_TRUE(waitFor([&] { return exists(partFileOf(mDst, "slow.bin")); }));
    EXPECT_FALSE(exists(mDst + "/slow.bin")) << "a partial file never replaces its target";
    // -1 takes the cap away before the transfer resumes, so the rest does not need the seconds the
    // slow rate was meant to give.
    ASSERT_TRUE(mA.setTransferSendRateMax(id, -1.0));
    uint64_t job = 0;
    // The job's own result is not fetched. finished polls the record instead and simply waits
    // through the time in which it still says suspended.
    ASSERT_TRUE(mA.resumeTransferAsync(id, &job));
    const JsonNode done = finished(id);
    ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");
    EXPECT_EQ(sha256(mSrc + "/slow.bin"), sha256(mDst + "/slow.bin"));

    // Cancel midway, as the client does: fail with its message, then delete.
    ::unlink((mDst + "/slow.bin").c_str());
    // The manifest and the destination serve a second time, while the helper has a new credential
    // issued for this transfer.
    const std::string id2 = transfer(destinationId, manifestId);
    ASSERT_TRUE(mA.setTransferSendRateMax(id2, 8000.0));
    // One acknowledged block shows that the receiver has really taken data, so there is something
    // to clear away when the transfer fails.
    ASSERT_TRUE(waitFor([&] { return number(record(mA, id2), "blocksAcked") >= 1; }));
    const std::string cancelled = "Transfer was cancelled by the client.";
    ASSERT_TRUE(mA.failTransfer(id2, &cancelled));
    const JsonNode failed = record(mA, id2);
    EXPECT_EQ(text(failed, "status"), "error");
    EXPECT_EQ(text(failed, "errorMessage"), cancelled);
    // A failed transfer counts as ended and carries an end time, as a complete one does.
    EXPECT_NE(failed.find("endTime"), nullptr);
    // Failing the transfer makes the receiver drop its part file, but in its own time, so the test
    // polls for it.
    EXPECT_TRUE(waitFor([&] { return !exists(partFileOf(mDst, "slow.bin")); }));
    EXPECT_FALSE(exists(mDst + "/slow.bin"));
    ASSERT_TRUE(mA.deleteTransfer(id2));
    EXPECT_TRUE(record(mA, id2).isUndefined());
}

TEST_F(TransferE2ETest, WrongPasswordAndTargetsOutsideTheRootsWriteNothing)
{
    writeFile(mSrc + "/f.txt", "payload");
    const std::string destinationId = destination();
    // The receiver's own password is no login on its data port either.
    enum class Login { WrongSecret, UsersPassword, Credential };
    struct Case
    {
        std::string target;
        Login login;
        std::string message;
    };
    // The first two cases aim at a permitted target with a bad login, and the third has a good
    // login but a target beyond the root. That way each refusal has a single cause.
    const Case cases[] = {
        {mDst + "/f.txt", Login::WrongSecret, "Invalid user name or password"},
        {mDst + "/f.txt", Login::UsersPassword, "Invalid user name or password"},
        {mOutside + "/f.txt", Login::Credential, "Path outside the served roots"},
    };
    for (const auto& k : cases) {
        zv::tavrin::ManifestMappings mappings;
        mappings[k.target] = ManifestMapping {mSrc + "/f.txt", 0, 0, 0};
        // The credential is issued for mDst/f.txt in each case, also where the manifest aims at
        // mOutside. In that case the login itself is good, and the refusal has to come from the
        // check of the target path.
        Credential login = issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &mDst, {mDst + "/f.txt"});
        if (k.login == Login::WrongSecret)
            login.password = "wrong";
        else if (k.login == Login::UsersPassword)
            login = {"bob", "bob-pw"};
        // createTransfer succeeds even for these logins, as the helper expects. The refusal comes
        // from the receiver and shows only in the finished record.
        const JsonNode r = finished(transfer(destinationId, manifest(mappings), login));
        EXPECT_EQ(text(r, "status"), "error");
        // Searches within the message, since the text may carry more than the expected phrase,
        // such as a path.
        EXPECT_NE(text(r, "errorMessage").find(k.message), std::string::npos) << text(r, "errorMessage");
    }
    // The listings must be empty altogether, so a leftover part file or folder would fail the test
    // as well.
    EXPECT_TRUE(listTree(mDst).empty());
    EXPECT_TRUE(listTree(mOutside).empty());
}

// A transfer of many files has a hello larger than a frame may be before login:
// its items follow in frames of their own once the sender has logged in.
TEST_F(TransferE2ETest, ManyItemsFollowTheHelloOnceLoggedIn)
{
    const std::string tree = mSrc + "/many-files-with-long-names-to-make-a-large-hello";
    ASSERT_EQ(0, ::mkdir(tree.c_str(), 0755));
    // The number of files and the length of the names together make the item list large. With
    // fewer or shorter ones it could fit into the hello, and the frames that follow the login
    // would no longer be tested.
    constexpr int kFiles = 1200;
    for (int i = 0; i < kFiles; ++i)
        writeFile(tree + "/file-" + std::to_string(i) + ".txt", std::to_string(i));
    zv::tavrin::ManifestMappings mappings;
    mappings[mDst + "/copy/"] = ManifestMapping {tree + "/", 0, 0, 0};
    const JsonNode r = finished(transfer(destination(), manifest(mappings)));
    EXPECT_EQ(text(r, "status"), "complete") << text(r, "errorMessage");
    // A sample of 13 files, from 0 to 1164 in steps of 97. Each file holds its own number, so
    // content that ended up under the wrong name is noticed.
    for (int i = 0; i < kFiles; i += 97)
        EXPECT_EQ(readFile(mDst + "/copy/file-" + std::to_string(i) + ".txt"), std::to_string(i));

    // The same large list with a wrong password must end with the login error and not with a
    // complaint about the size of a frame.
    const std::string again = manifest(mappings);
    Credential wrong = bobsDrop(again);
    wrong.password = "wrong";
    const JsonNode refused = finished(transfer(destination(), again, wrong));
    EXPECT_EQ(text(refused, "errorMessage"), "Invalid user name or password");
}

// The client keeps the transfers of every server it watches in one table keyed
// by id, so two fresh servers must not both start at the same number.
TEST_F(TransferE2ETest, TwoFreshServersHandOutDifferentIds)
{
    // One file in each direction, so that both servers create a manifest and a transfer as their
    // first.
    writeFile(mSrc + "/a.txt", "a");
    writeFile(mDst + "/b.txt", "b");
    zv::tavrin::ManifestMappings toReceiver;
    toReceiver[mDst + "/a.txt"] = ManifestMapping {mSrc + "/a.txt", 0, 0, 0};
    const std::string destinationA = destination();
    const std::string manifestA = manifest(toReceiver);
    const std::string transferA = transfer(destinationA, manifestA);

    // The receiver sends back to the sender under a user the sender lacks: only the ids count.
    ASSERT_TRUE(mB.auth("bob", "bob-pw"));
    ApiResponse r;
    // For the way back the sender plays the receiver, so its data port and public key are needed,
    // just as the setup reads them from the other server.
    ASSERT_TRUE(mA.getServerInfo(&r));
    uint16_t senderReceiverPort = static_cast<uint16_t>(number(*r.result.find("receiver"), "receiverPort"));
    const std::string senderKey = text(r.result, "publicKey");
    const bool authenticate = false;
    ASSERT_TRUE(mB.createDestination("127.0.0.1", nullptr, &senderReceiverPort, &authenticate, &senderKey, nullptr,
                                     nullptr, &r))
        << r.message;
    const std::string destinationB = text(r.result, "destinationId");
    zv::tavrin::ManifestMappings toSender;
    toSender[mSrc + "/b.txt"] = ManifestMapping {mDst + "/b.txt", 0, 0, 0};
    // Written out because the helpers of the fixture talk to the sender through mA, while these
    // requests go to the receiver.
    ASSERT_TRUE(mB.createManifest(toSender, nullptr, &r)) << r.message;
    const std::string manifestB = text(r.result, "manifestId");
    ASSERT_TRUE(mB.waitForManifest(manifestB, &r)) << r.message;
    const std::string user = "nobody";
    const std::string password = "none";
    // The server takes the request without knowing whether the login will hold, so there is an id
    // to compare even though nothing is delivered.
    ASSERT_TRUE(mB.createTransfer(destinationB, manifestB, nullptr, nullptr, nullptr, &user, &password, &r))
        << r.message;
    const std::string transferB = text(r.result, "transferId");

    EXPECT_NE(destinationA, destinationB);
    EXPECT_NE(manifestA, manifestB);
    EXPECT_NE(transferA, transferB);
    // Ids stay decimal text that a JSON number carries exactly, as the console types them bare.
    for (const std::string& id : {transferA, transferB, manifestA, manifestB}) {
        // stoull below throws on empty text, so an empty id has to stop the test here with a plain
        // failure.
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        // A double holds whole numbers exactly up to 2^53, which is 9007199254740992. A larger id
        // could change on its way through a JSON number.
        EXPECT_LT(std::stoull(id), uint64_t {1} << 53) << id;
    }
    // The id is put in without quotes, as a JSON number, where the API's own calls handle it as
    // text. Both forms have to find the same transfer.
    ASSERT_TRUE(mA.sendRequest(API::buildRawRequest("send.getTransfer", "\"transferId\": " + transferA), &r))
        << r.message;
    EXPECT_EQ(text(r.result, "transferId"), transferA);
    EXPECT_EQ(text(finished(transferA), "status"), "complete");
}

TEST_F(TransferE2ETest, LinkRefusesWhatItMustAndDownloadsOnce)
{
    writeFile(mSrc + "/shared.txt", "shared content");
    // The source is paired with a bare name instead of a target path. Where it lands is settled
    // when the transfer is created, by the destination path given there.
    zv::tavrin::FileMappings fileMappings {{mSrc + "/shared.txt", "shared.txt"}};
    ApiResponse r;
    ASSERT_TRUE(mA.createManifest(fileMappings, &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(mA.waitForManifest(manifestId, &r)) << r.message;
    const std::string passphrase = "open sesame";
    const unsigned limit = 1;
    // The server counts the expiry in seconds, as the link of 2 further down shows, so 600 is ten
    // minutes and does not run out during the test.
    const unsigned minutes = 600;
    const std::string description = "docs";
    ASSERT_TRUE(mA.createSharedToken(manifestId, &passphrase, &limit, &minutes, &description, &r)) << r.message;
    const std::string token = text(r.result, "token");
    expectTypes(r.result,
                {{"token", JsonNode::String},
                 {"expiryTime", JsonNode::UnsignedInteger},
                 {"downloadLimit", JsonNode::UnsignedInteger},
                 {"passwordRequired", JsonNode::Bool}});
    ASSERT_TRUE(mA.getSharedTokens(&r));
    ASSERT_EQ(r.result.size(), 1u);
    EXPECT_EQ(text(r.result.at(0), "description"), "docs");

    // Logs in with the link in two steps: authAsync starts a job, and its result holds the
    // verdict. Both have to succeed. A null session asks for a new one, and a given session goes
    // back to one that already exists.
    auto tokenLogin = [&](API& api, const std::string* password, const std::string* session, ApiResponse* out) {
        api.connect("127.0.0.1", mSender.port(), 20);
        uint64_t job = 0;
        if (!api.authAsync(nullptr, password, &token, session, &job, out))
            return false;
        return api.getRequestResult(job, out) && out->success;
    };
    {
        API bad;
        const std::string wrong = "wrong";
        EXPECT_FALSE(tokenLogin(bad, nullptr, nullptr, &r));
        // A missing passphrase gets the same message as a wrong one.
        EXPECT_EQ(r.message, "Invalid link passphrase");
        API bad2;
        EXPECT_FALSE(tokenLogin(bad2, &wrong, nullptr, &r));
        EXPECT_EQ(r.message, "Invalid link passphrase");
    }
    API link;
    ASSERT_TRUE(tokenLogin(link, &passphrase, nullptr, &r)) << r.message;
    ASSERT_TRUE(link.getServerInfo(&r));
    const JsonNode* user = r.result.find("user");
    // The link session runs under the name of the user who made the link.
    EXPECT_EQ(text(*user, "userName"), "alice");
    // Kept for later: after the download limit is reached, this value still lets a client back in
    // to watch its transfer.
    const std::string session = text(*user, "tokenSession");
    EXPECT_GE(session.size(), 32u);
    const unsigned one = 1;
    ASSERT_TRUE(link.getManifests(&one, &r));
    ASSERT_EQ(r.result.size(), 1u);
    EXPECT_EQ(text(r.result.at(0), "manifestId"), manifestId);
    EXPECT_FALSE(link.getSharedTokens(&r)) << "a link session lists no links";

    ASSERT_TRUE(
        link.createDestination("127.0.0.1", nullptr, &mReceiverPort, nullptr, &mReceiverKey, nullptr, nullptr, &r))
        << r.message;
    const std::string destinationId = text(r.result, "destinationId");
    // As the client downloads: into a new folder, with a credential for what it creates there.
    const std::string target = mDst + "/downloads";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    // The target list is empty, so the credential covers what is created in the new folder, which
    // is why the folder has to exist and be empty beforehand.
    const Credential login = issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &target, {});
    const std::string user2 = login.userName, password2 = login.password;
    // Here the destination path is required in practice, because the manifest holds no more than
    // the bare name shared.txt.
    ASSERT_TRUE(link.createTransfer(destinationId, manifestId, &target, nullptr, nullptr, &user2, &password2, &r))
        << r.message;
    const std::string id = text(r.result, "transferId");
    // Polled through the link session itself, to show that it can follow its own transfer. The
    // finished helper would ask as alice.
    ASSERT_TRUE(waitFor([&] { return text(record(link, id), "status") == "complete"; }));
    EXPECT_EQ(sha256(mSrc + "/shared.txt"), sha256(target + "/shared.txt"));
    // The limit of 1 also holds inside the running session: a second download is refused although
    // the login was accepted.
    EXPECT_FALSE(link.createTransfer(destinationId, manifestId, &target, nullptr, nullptr, &user2, &password2, &r));

    // Used up: no new session, but the running one can still be watched.
    API again;
    // The passphrase is right this time, so the message shows that the limit alone is the reason.
    EXPECT_FALSE(tokenLogin(again, &passphrase, nullptr, &r));
    EXPECT_EQ(r.message, "Download limit reached");
    API watch;
    EXPECT_TRUE(tokenLogin(watch, &passphrase, &session, &r)) << r.message;

    // A short expiry runs out on the server's clock.
    const unsigned seconds = 2;
    ASSERT_TRUE(mA.createSharedToken(manifestId, nullptr, nullptr, &seconds, nullptr, &r)) << r.message;
    const std::string shortToken = text(r.result, "token");
    // Each round logs in on a new connection. The first rounds may succeed, and the results of the
    // calls are ignored, because the wait ends only when the message says that the link has
    // expired. This link has no download limit that could get in the way.
    EXPECT_TRUE(waitFor([&] {
        API expiring;
        expiring.connect("127.0.0.1", mSender.port(), 20);
        uint64_t job = 0;
        ApiResponse out;
        expiring.authAsync(nullptr, nullptr, &shortToken, nullptr, &job, &out);
        expiring.getRequestResult(job, &out);
        return out.message == "Link has expired";
    }));
    ASSERT_TRUE(mA.deleteSharedToken(token));
    ASSERT_TRUE(mA.getSharedTokens(&r));
    // Two links were made and one was deleted. The one left is the expired link, so expiry alone
    // does not take a link off the list.
    EXPECT_EQ(r.result.size(), 1u);
}

// A download the server refused (here for its priority lane) does not use up
// the link: a limit-1 link still downloads once.
TEST_F(TransferE2ETest, ARefusedLinkDownloadDoesNotCount)
{
    writeFile(mSrc + "/shared.txt", "shared content");
    ApiResponse r;
    ASSERT_TRUE(mA.createManifest(zv::tavrin::FileMappings {{mSrc + "/shared.txt", "shared.txt"}}, &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(mA.waitForManifest(manifestId, &r)) << r.message;
    // With a limit of 1, a refused request that counted would make the second request below fail.
    const unsigned limit = 1;
    ASSERT_TRUE(mA.createSharedToken(manifestId, nullptr, &limit, nullptr, nullptr, &r)) << r.message;
    const std::string token = text(r.result, "token");
    API link;
    link.connect("127.0.0.1", mSender.port(), 20);
    uint64_t job = 0;
    ASSERT_TRUE(link.authAsync(nullptr, nullptr, &token, nullptr, &job, &r));
    ASSERT_TRUE(link.getRequestResult(job, &r) && r.success) << r.message;
    ASSERT_TRUE(
        link.createDestination("127.0.0.1", nullptr, &mReceiverPort, nullptr, &mReceiverKey, nullptr, nullptr, &r))
        << r.message;
    const std::string destinationId = text(r.result, "destinationId");
    const std::string target = mDst + "/downloads";
    ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
    const Credential login = issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &target, {});
    // Built as raw JSON so that both requests share the same members and differ in priorityLane
    // alone. The values are inserted without escaping, so they must not contain quotes or
    // backslashes.
    const std::string common = "\"destinationId\": \"" + destinationId + "\", \"manifestId\": \"" + manifestId +
        "\", \"destinationPath\": \"" + target + "\", \"userName\": \"" + login.userName +
        "\", \"password\": \"" + login.password + "\"";
    EXPECT_FALSE(
        link.sendRequest(API::buildRawRequest("send.createTransfer", common + ", \"priorityLane\": \"bogus\""), &r));
    EXPECT_EQ(r.message, "Unknown priority lane: bogus");
    // Without a lane the same request is accepted, which shows that the refusal used up neither
    // the link nor the credential.
    ASSERT_TRUE(link.sendRequest(API::buildRawRequest("send.createTransfer", common), &r)) << r.message;
    const std::string id = text(r.result, "transferId");
    ASSERT_TRUE(waitFor([&] { return text(record(link, id), "status") == "complete"; }));
    EXPECT_EQ(readFile(target + "/shared.txt"), "shared content");
}

// A FIFO put in a source file's place after the manifest was built is refused at
// once (opening it must not wait for a writer), and the server still stops.
TEST_F(TransferE2ETest, AFifoInASourcesPlaceFailsTheTransfer)
{
    writeFile(mSrc + "/f.bin", "regular bytes");
    zv::tavrin::ManifestMappings mappings;
    mappings[mDst + "/f.bin"] = ManifestMapping {mSrc + "/f.bin", 0, 0, 0};
    // The manifest has to be finished while the regular file is still there, so that it describes
    // the file and not the FIFO.
    const std::string manifestId = manifest(mappings);
    // mkfifo fails when the name already exists, so the file has to go first.
    ASSERT_EQ(0, ::unlink((mSrc + "/f.bin").c_str()));
    ASSERT_EQ(0, ::mkfifo((mSrc + "/f.bin").c_str(), 0644));
    const std::string id = transfer(destination(), manifestId);
    ASSERT_TRUE(waitFor([&] { return status(id) == "error"; }, 30s)) << status(id);
    EXPECT_EQ(text(record(mA, id), "errorMessage"), "Source file changed: " + mSrc + "/f.bin");
    EXPECT_FALSE(exists(mDst + "/f.bin"));
    ASSERT_TRUE(mA.deleteTransfer(id));
    mA.close();
    // A thread still blocked in opening the FIFO could keep the server from stopping. Exit code 0
    // within the 30 seconds shows that it ended by itself and was not killed by the signal.
    ASSERT_EQ(0, ::kill(mSender.process().pid(), SIGTERM));
    EXPECT_EQ(mSender.waitForExit(30000), std::optional<int>(0));
}

TEST_F(TransferE2ETest, PingAndDiscoveryAnswerBetweenTheServers)
{
    // Discovery: the receiver listens, the sender probes from its receiver port.
    ApiResponse r;
    // The setup leaves mB without a login, and the listen request is made as bob.
    ASSERT_TRUE(mB.auth("bob", "bob-pw"));
    uint64_t listenJob = 0;
    // The first answer already carries the discoverId while the listen job goes on for up to 10
    // seconds. The sender needs this id, so the job's result is fetched only after the probe has
    // gone out.
    ASSERT_TRUE(mB.recvDiscoverPacketAsync(10.0f, &listenJob, &r)) << r.message;
    const uint64_t discoverId = number(r.result, "discoverId");
    ASSERT_NE(discoverId, 0u);
    ASSERT_TRUE(runJob(mA, r, [&](auto id, auto out) {
        return mA.sendDiscoverPacketAsync(discoverId, "127.0.0.1", &mReceiverPort, id, out);
    })) << r.message;
    EXPECT_EQ(r.result.find("discoverPacketSent")->value().b, true);
    ASSERT_TRUE(mB.getRequestResult(listenJob, &r)) << r.message;
    EXPECT_EQ(text(r.result, "address"), "127.0.0.1");
    ApiResponse info;
    ASSERT_TRUE(mA.getServerInfo(&info));
    // The port seen by the receiver must be the sender's data port, which proves that the probe
    // left from that socket.
    EXPECT_EQ(number(r.result, "port"), number(*info.result.find("receiver"), "receiverPort"));

    // Ping from a destination with its own socket; pongs refresh the record.
    const std::string destinationId = destination(-1);
    uint64_t pingJob = 0;
    ASSERT_TRUE(mA.schedulePingAsync(destinationId, 3, &pingJob, &r)) << r.message;
    ASSERT_TRUE(mA.getRequestResult(pingJob, &r)) << r.message;
    // Three pings are sent, but one pong is enough, so a lost packet does not fail the test.
    EXPECT_GE(number(r.result, "pongsReceived"), 1u);
    ASSERT_TRUE(mA.getDestinations(&r));
    EXPECT_GT(number(r.result.at(0), "lastRecvTime"), 0u);
    // No transfer has run here, so the sender can have the server id from the ping exchange alone.
    EXPECT_EQ(text(r.result.at(0), "lastDestinationServerId"), mReceiverId);

    // A listen that hears nothing ends by its time-out with a clear message.
    ASSERT_TRUE(mB.recvDiscoverPacketAsync(1.0f, &listenJob, &r));
    // The call returns false, and the number in the message comes from the 1.0 passed to the
    // listen request.
    EXPECT_FALSE(mB.getRequestResult(listenJob, &r));
    EXPECT_EQ(r.message, "No discovery packet received within 1 s");
}

TEST_F(TransferE2ETest, LocalServerReceivesWithTheCredentialItIssuedNotTheLocalKey)
{
    // The Local server as the client starts it, receiving from the standalone
    // sender with a credential issued on its control connection.
    zv::NetSocket listener = zv::NetSocket::createTcp();
    // Port 0 again lets the system choose, so the address is read back from the socket before the
    // client end connects to it.
    ASSERT_TRUE(listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)) && listener.listen(16));
    zv::NetAddress bound;
    listener.localAddress(&bound);
    zv::NetSocket clientEnd = zv::NetSocket::createTcp();
    // Connecting before accepting works in a single thread, because the system completes the
    // connection in the listener's queue.
    ASSERT_TRUE(clientEnd.connect(bound));
    zv::NetSocket serverEnd = zv::acceptConnection(listener);
    ASSERT_TRUE(serverEnd.isValid());
    ServerProcess local;
    // The child gets the two sockets by descriptor number, so the same handles stand in the
    // arguments and in the list of those it is to inherit.
    ASSERT_TRUE(local.start({"server", "--pre-established-listener", std::to_string(listener.handle()),
                             "--pre-established-connection", std::to_string(serverEnd.handle()), "--recv-port", "0",
                             "--recv-nat-traversal", "0", "--trace-packets", "0", "--client-revision", "93921"},
                            {listener.handle(), serverEnd.handle()}));
    // The child now has its own copies. If the test kept these open, the connection would outlive
    // the server, and the client end would not see it close.
    serverEnd.close();
    listener.close();
    API control;
    control.establishSecurity(clientEnd, "127.0.0.1");
    ApiResponse info;
    ASSERT_TRUE(control.getServerInfo(&info)) << info.message;
    const JsonNode* user = info.result.find("user");
    const std::string localUser = text(*user, "userName");
    const std::string localKey = text(*user, "localAuthKey");
    uint16_t port = static_cast<uint16_t>(number(*info.result.find("receiver"), "receiverPort"));
    const std::string key = text(info.result, "publicKey");
    ASSERT_NE(port, 0);
    ASSERT_EQ(localKey.size(), 32u);

    // 300000 bytes are more than one block of 262144, so the file needs a second, partly filled
    // one.
    writeFile(mSrc + "/to-local.bin", std::string(300000, 'L'));
    const std::string localDst = mDir + "/local-inbox";
    zv::tavrin::ManifestMappings mappings;
    mappings[localDst + "/to-local.bin"] = ManifestMapping {mSrc + "/to-local.bin", 0, 0, 0};
    const std::string manifestId = manifest(mappings);
    ApiResponse r;
    const bool no = false;
    // The destination helper is tied to the standalone receiver, so the port and key of the local
    // server are passed here directly.
    ASSERT_TRUE(mA.createDestination("127.0.0.1", nullptr, &port, &no, &key, nullptr, nullptr, &r)) << r.message;
    const std::string destinationId = text(r.result, "destinationId");

    // The sender's login is a credential the control session asks for, bound to
    // the folder; the local key is none.
    ASSERT_EQ(0, ::mkdir(localDst.c_str(), 0755));
    ASSERT_TRUE(requestCredential(control, &localDst, {"to-local.bin"}, &r)) << r.message;
    const std::string credentialName = text(r.result, "userName");
    const std::string credential = text(r.result, "password");
    // The order matters: the two logins that must fail come first, while the file cannot exist
    // yet, and the credential that delivers it comes last.
    for (const auto& [user, password] : {std::make_pair(localUser, std::string("not-the-key")),
                                         std::make_pair(localUser, localKey),
                                         std::make_pair(credentialName, credential)}) {
        ASSERT_TRUE(mA.createTransfer(destinationId, manifestId, nullptr, nullptr, nullptr, &user, &password, &r))
            << r.message;
        const JsonNode done = finished(text(r.result, "transferId"));
        if (password != credential) {
            EXPECT_EQ(text(done, "errorMessage"), "Invalid user name or password");
            EXPECT_FALSE(exists(localDst + "/to-local.bin"));
        } else {
            ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");
            EXPECT_EQ(sha256(mSrc + "/to-local.bin"), sha256(localDst + "/to-local.bin"));
        }
    }
    EXPECT_TRUE(control.terminate());
    // Ends by request over the control connection and not by a signal, so the exit code has to be
    // 0.
    EXPECT_EQ(local.waitForExit(10000), std::optional<int>(0));
}
