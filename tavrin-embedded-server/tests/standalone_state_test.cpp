// A standalone server's state folder across restarts, damaged state files, and
// start-up failures of the receiver, with the real server program on 127.0.0.1.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "jsonnode.h"
#include "jsonreader.h"
#include "netsocket.h"
#include "state/sharedlinkstore.h"
#include "state/statefile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

using namespace servertest;
using zv::JsonNode;
using zv::tavrin::API;
using namespace std::chrono_literals;

namespace {

// Drives real sender and receiver processes through the client API, ends them by SIGTERM or by
// force, and checks what the next process on the same state folder brings back. A test usually
// builds a command line with senderArgs or argsWithUsers, starts and logs in with startLoggedIn,
// sends requests, calls stop, and then reads the state files or starts a second process with the
// same arguments. Those arguments are what makes the second start a restart, since they name the
// same mState. The API port is picked afresh at each start, so a client has to connect to the new
// process's port().
class StandaloneStateTest : public ServerProgramTest
{
protected:
    // Lays out one private tree per test: the sender's root, the receiver's root and a folder for
    // each users file. The state folder is only named here, not created. The server makes it when
    // needed, and tests that plant state files create it themselves with mkdir, which would fail
    // if it already existed.
    void SetUp() override
    {
        // Has to come first: mDir is empty until the base class has made the temporary folder, and
        // the paths below would otherwise point at the root of the file system.
        ServerProgramTest::SetUp();
        mSrc = mDir + "/src";
        mDst = mDir + "/dst";
        mState = mDir + "/state";
        for (const std::string& folder : {mSrc, mDst, mDir + "/a", mDir + "/b"}) {
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        }
        // writeUsersFile gives its file the fixed name users.json, so alice's and bob's files need
        // separate folders or the second would overwrite the first. The empty last field leaves
        // each user with the server's own roots.
        mUsersA = writeUsersFile(mDir + "/a", {{"alice", "alice-pw", false, false, {}}});
        mUsersB = writeUsersFile(mDir + "/b", {{"bob", "bob-pw", false, false, {}}});
    }

    // Starts `server` with `args` and logs `a` in to it as `user` (password USER-pw).
    static void startLoggedIn(ServerProcess& server, const std::vector<std::string>& args, API& a,
                              const std::string& user = "alice")
    {
        // Asking for one listener makes start() wait for the "Listening on" line, and
        // server.port() has a value only after that. A failed ASSERT leaves just this helper, so
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE to end the test as well.
        ASSERT_TRUE(server.start(args, {}, 1));
        a.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(a.auth(user, user + "-pw"));
    }

    // Creates a transfer received as bob that is capped at `kbitPerSecond` from its
    // start: a cap set by a later request may come after a small transfer has ended.
    static bool createCappedTransfer(API& a, const std::string& destinationId, const std::string& manifestId,
                                     unsigned checkpointSeconds, double kbitPerSecond, const Credential& login,
                                     ApiResponse* r)
    {
        // The request is put together as raw JSON with no escaping, so ids, user name and password
        // must hold no quote or backslash. std::to_string writes the cap with six decimals: 8000.0
        // becomes 8000.000000, still a valid JSON number.
        const std::string parameters = "\"destinationId\":\"" + destinationId + "\",\"manifestId\":\"" + manifestId
            + "\",\"checkpointFrequencySeconds\":" + std::to_string(checkpointSeconds) + ",\"userName\":\""
            + login.userName + "\",\"password\":\"" + login.password + "\",\"sendRateMax\":"
            + std::to_string(kbitPerSecond);
        return a.sendRequest(API::buildRawRequest("send.createTransfer", parameters), r);
    }

    // A receive credential of bob's on the receiver whose API listens on
    // `apiPort`, for exactly `targets` beneath mDst.
    Credential bobsCredential(uint16_t apiPort, const std::vector<std::string>& targets) const
    {
        // Logs in on a connection of its own that ends with this method, so callers need no
        // session as bob. The login is checked with EXPECT because an ASSERT can only be used in a
        // function that returns void.
        API b;
        b.connect("127.0.0.1", apiPort, 20);
        EXPECT_TRUE(b.auth("bob", "bob-pw"));
        return issueCredential(b, &mDst, targets);
    }

    // Sends mSrc/big.bin to mDst/NAME through the receiver at `port` (its key
    // `key`), received with `login` and capped at `kbitPerSecond` (-1: no cap);
    // the transfer's id, or "" when a step was refused.
    std::string startBigTransfer(API& a, uint16_t port, const std::string& key, const Credential& login,
                                 double kbitPerSecond = -1.0, const std::string& name = "big.bin") const
    {
        ApiResponse r;
        zv::tavrin::ManifestMappings mappings;
        // In ManifestMappings the key is the destination path and the value holds the source. The
        // FileMappings used elsewhere in these tests go the other way round, source first.
        mappings[mDst + "/" + name] = ManifestMapping {mSrc + "/big.bin", 0, 0, 0};
        if (!a.createManifest(mappings, nullptr, &r)) {
            ADD_FAILURE() << r.message;
            return {};
        }
        const std::string manifestId = text(r.result, "manifestId");
        // The manifest must be finished before a transfer refers to it; createManifest answers
        // with an id while the manifest may still be in the making.
        if (!a.waitForManifest(manifestId, &r)) {
            ADD_FAILURE() << r.message;
            return {};
        }
        const bool authenticate = false;
        // Both calls share r: the || runs the second one only after the first has succeeded and
        // left the destinationId there. The destination is made without a login, and bob's
        // credential goes in with the transfer. The 0 asks for no checkpoints, so this sender
        // would not list the transfer after a restart of its own.
        if (!a.createDestination("127.0.0.1", nullptr, &port, &authenticate, &key, nullptr, nullptr, &r) ||
            !createCappedTransfer(a, text(r.result, "destinationId"), manifestId, 0, kbitPerSecond, login, &r)) {
            ADD_FAILURE() << r.message;
            return {};
        }
        return text(r.result, "transferId");
    }

    // The sender's command line. Options in `extra` go at the end, which is how tests add a log
    // file or lower a cap.
    std::vector<std::string> senderArgs(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args {"standalone", "--listen",       "127.0.0.1:0", "--root",
                                       mSrc,         "--users",        mUsersA,       "--state-dir",
                                       mState,       "--recv-address", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // senderArgs(extra) with a users file of `users` in place of alice's alone.
    std::vector<std::string> argsWithUsers(const std::vector<TestUser>& users,
                                           const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = senderArgs(extra);
        // The value to replace is the element after "--users": the option is at index 5 of
        // senderArgs, its value at index 6. The new file lands on the same path as mUsersA, so
        // alice's original users file is overwritten, and a later plain senderArgs() in the same
        // test would start with the new users too.
        args[std::find(args.begin(), args.end(), "--users") - args.begin() + 1] = writeUsersFile(mDir + "/a", users);
        return args;
    }

    // The names of the state files that hold `user`'s manifests and links.
    static std::string manifestsFileOf(const std::string& user) { return userFileOf("manifests", user); }
    static std::string linksFileOf(const std::string& user) { return userFileOf("links", user); }
    // Builds names such as links.HASH.json, with HASH taken from the user name by the server's own
    // StateFile::sha256Hex. If the server changes how it names these files, this is the one place
    // in the tests to change with it.
    static std::string userFileOf(const std::string& kind, const std::string& user)
    {
        return kind + "." + zv::tavrin::server::StateFile::sha256Hex(user) + ".json";
    }

    // SIGTERM ends a standalone server like "terminate": it must end by itself.
    static void stop(ServerProcess& server)
    {
        ASSERT_EQ(0, ::kill(server.process().pid(), SIGTERM));
        // A server that is still running after a minute gives an empty optional, which is unequal
        // to 0, so a hang is reported here just like a wrong exit code. Returning from here also
        // means that the process has written what it was going to write, and tests read the state
        // files after it.
        EXPECT_EQ(server.waitForExit(60000), std::optional<int>(0));
    }

    // mSrc is the root of the sender and mDst that of the receiver. mUsersA and mUsersB are their
    // users files, so alice is known to the sender only and bob to the receiver only, unless a
    // test writes other users.
    std::string mSrc, mDst, mState, mUsersA, mUsersB;
};

// The sender lives twice on one state folder while the receiver runs throughout. The first life
// makes a link and a half-sent transfer, the state files are inspected between the two, and the
// second life is compared with what was noted down in the first.
TEST_F(StandaloneStateTest, RestartKeepsIdLinksManifestsAndTransferCountersButNoSecrets)
{
    ServerProcess receiver;
    ASSERT_TRUE(receiver.start(
        {"standalone", "--listen", "127.0.0.1:0", "--root", mDst, "--users", mUsersB, "--recv-address", "127.0.0.1"},
        {}, 1));
    API b;
    b.connect("127.0.0.1", receiver.port(), 20);
    ApiResponse r;
    ASSERT_TRUE(b.getServerInfo(&r));
    // The receiver listens on a port apart from its API port, and the sender must be given that
    // one together with the public key. getServerInfo tells both without a login.
    uint16_t receiverPort = static_cast<uint16_t>(number(*r.result.find("receiver"), "receiverPort"));
    const std::string receiverKey = text(r.result, "publicKey");

    writeFile(mSrc + "/shared.txt", "shared content");
    // 6 MiB are 6,291,456 bytes. At the cap of 8000 kbit/s used below, which is 1,000,000 bytes a
    // second, sending takes over six seconds, enough to suspend the transfer midway.
    writeFile(mSrc + "/big.bin", std::string(6 * 1024 * 1024, 'x'));
    const std::string passphrase = "open sesame";
    std::string serverId, senderKey, token, linkManifest, transferId;
    uint64_t ackedBefore = 0;
    {
        ServerProcess sender;
        API a;
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs(), a));
        ASSERT_TRUE(a.getServerInfo(&r));
        serverId = text(r.result, "serverId");
        senderKey = text(r.result, "publicKey");

        ASSERT_TRUE(a.createManifest(zv::tavrin::FileMappings {{mSrc + "/shared.txt", "shared.txt"}}, &r)) << r.message;
        linkManifest = text(r.result, "manifestId");
        ASSERT_TRUE(a.waitForManifest(linkManifest, &r)) << r.message;
        ASSERT_TRUE(a.createSharedToken(linkManifest, &passphrase, nullptr, nullptr, nullptr, &r)) << r.message;
        token = text(r.result, "token");

        // A transfer held back by a rate cap, suspended after its first blocks.
        zv::tavrin::ManifestMappings mappings;
        mappings[mDst + "/big.bin"] = ManifestMapping {mSrc + "/big.bin", 0, 0, 0};
        ASSERT_TRUE(a.createManifest(mappings, nullptr, &r)) << r.message;
        const std::string bigManifest = text(r.result, "manifestId");
        ASSERT_TRUE(a.waitForManifest(bigManifest, &r)) << r.message;
        const bool authenticate = false;
        ASSERT_TRUE(
            a.createDestination("127.0.0.1", nullptr, &receiverPort, &authenticate, &receiverKey, nullptr, nullptr, &r))
            << r.message;
        const std::string destinationId = text(r.result, "destinationId");
        // The checkpoint interval of one second is what gets this transfer into the state at all:
        // one created with 0 is gone after a restart.
        ASSERT_TRUE(createCappedTransfer(a, destinationId, bigManifest, 1, 8000.0,
                                         bobsCredential(receiver.port(), {"big.bin"}), &r))
            << r.message;
        transferId = text(r.result, "transferId");
        // At least one acknowledged block is needed, or the counter compared after the restart
        // could be 0 and would look the same as one that was lost.
        ASSERT_TRUE(waitFor([&] { return number(transferRecord(a, transferId), "blocksAcked") >= 1; }));
        ASSERT_TRUE(a.suspendTransfer(transferId));
        // Read after the suspension, since a running transfer would go on counting and the number
        // kept in the state could differ from this one.
        ackedBefore = number(transferRecord(a, transferId), "blocksAcked");
        a.close();
        stop(sender);
    }

    // Every state file is private and holds neither passphrase nor password.
    DIR* dir = ::opendir(mState.c_str());
    // The fixture did not create this folder, so opening it also shows that the server did. The
    // check must stop the test, because readdir on a null handle would crash it.
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> files;
    while (dirent* e = ::readdir(dir)) {
        // Leaves out the entries "." and "..", which readdir reports as well.
        if (e->d_name[0] != '.')
            files.push_back(e->d_name);
    }
    ::closedir(dir);
    // The literals are wrapped in std::string so that all elements of the braced list have one
    // type, without which the loop would not compile.
    for (const std::string& name :
         {std::string("server-id"), manifestsFileOf("alice"), linksFileOf("alice"), std::string("transfers.json")}) {
        EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
    }
    // Goes over whatever the folder holds, not just the four names above, so a state file added to
    // the server later is held to the same rules.
    for (const std::string& name : files) {
        struct stat st
        { };
        ASSERT_EQ(0, ::stat((mState + "/" + name).c_str(), &st));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        const std::string contents = readFile(mState + "/" + name);
        EXPECT_EQ(contents.find(passphrase), std::string::npos) << name;
        EXPECT_EQ(contents.find("bob-pw"), std::string::npos) << name;
        EXPECT_EQ(contents.find(token), std::string::npos) << "only a hash of the link token: " << name;
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "no temporary file left: " << name;
    }

    ServerProcess sender;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs(), a));
    ASSERT_TRUE(a.getServerInfo(&r));
    EXPECT_EQ(text(r.result, "serverId"), serverId);
    EXPECT_EQ(text(r.result, "publicKey"), senderKey) << "the receiver key is kept too";

    // The record is copied once, and it is there without any request that would load it: the
    // server listed the transfer by itself at its start.
    const JsonNode restored = transferRecord(a, transferId);
    EXPECT_EQ(text(restored, "status"), "suspended");
    EXPECT_EQ(number(restored, "blocksAcked"), ackedBefore);
    EXPECT_EQ(number(restored, "totalBytes"), 6u * 1024 * 1024);
    uint64_t job = 0;
    ASSERT_TRUE(a.resumeTransferAsync(transferId, &job));
    // Cleared so that success and message below cannot be left over from getServerInfo. The call
    // above only starts the job; the refusal arrives with the job's result, which is why its own
    // return value is asserted true.
    r = ApiResponse();
    a.getRequestResult(job, &r);
    EXPECT_FALSE(r.success) << "credentials were not kept, so the transfer cannot go on";
    EXPECT_NE(r.message.find("start the transfer again"), std::string::npos) << r.message;
    // A refused resume must not change the transfer, so that the user still finds it in the list.
    EXPECT_EQ(text(transferRecord(a, transferId), "status"), "suspended");

    // Only the token's hash was kept: the list shows a stand-in until the link is used.
    ASSERT_TRUE(a.getSharedTokens(&r));
    ASSERT_EQ(r.result.size(), 1u);
    // hashToken puts "sha256:" before the digits, which are the seven characters skipped here. A
    // hash of sha256:0123456789abcdef... is therefore listed as #0123456789abcdef.
    EXPECT_EQ(text(r.result.at(0), "token"), "#" + zv::tavrin::server::SharedLinkStore::hashToken(token).substr(7, 16));

    // The link from before the restart still logs in with its passphrase and downloads.
    API link;
    link.connect("127.0.0.1", sender.port(), 20);
    // This client logs in by link, with passphrase and token alone. authAsync only starts the job,
    // so the outcome has to be fetched in the next step.
    ASSERT_TRUE(link.authAsync(nullptr, &passphrase, &token, nullptr, &job, &r)) << r.message;
    ASSERT_TRUE(link.getRequestResult(job, &r) && r.success) << r.message;
    ASSERT_TRUE(a.getSharedTokens(&r));
    ASSERT_EQ(r.result.size(), 1u);
    EXPECT_EQ(text(r.result.at(0), "token"), token) << "a used link shows its token again";
    ASSERT_TRUE(
        link.createDestination("127.0.0.1", nullptr, &receiverPort, nullptr, &receiverKey, nullptr, nullptr, &r))
        << r.message;
    const std::string destinationId = text(r.result, "destinationId");
    const std::string target = mDst + "/downloads";
    // The manifest names its file shared.txt and the transfer puts it beneath the target folder,
    // so it arrives as downloads/shared.txt. The credential covers exact targets and must name
    // that full path.
    const Credential login = bobsCredential(receiver.port(), {"downloads/shared.txt"});
    ASSERT_TRUE(link.createTransfer(destinationId, linkManifest, &target, nullptr, nullptr, &login.userName,
                                    &login.password, &r))
        << r.message;
    const std::string download = text(r.result, "transferId");
    EXPECT_NE(download, transferId) << "new transfers never reuse a restored id";
    // Asked through the link's own session, which made the transfer.
    ASSERT_TRUE(waitFor([&] { return text(transferRecord(link, download), "status") == "complete"; }));
    EXPECT_EQ(readFile(target + "/shared.txt"), "shared content");
    link.close();
    a.close();
    stop(sender);
}

// Checkpoints are taken while the transfer runs, so a server that dies without
// shutting down still lists it; a transfer created without checkpoints is not kept.
TEST_F(StandaloneStateTest, CheckpointsSurviveACrash)
{
    ServerProcess receiver;
    ASSERT_TRUE(receiver.start(
        {"standalone", "--listen", "127.0.0.1:0", "--root", mDst, "--users", mUsersB, "--recv-address", "127.0.0.1"},
        {}, 1));
    API b;
    b.connect("127.0.0.1", receiver.port(), 20);
    ApiResponse r;
    ASSERT_TRUE(b.getServerInfo(&r));
    uint16_t receiverPort = static_cast<uint16_t>(number(*r.result.find("receiver"), "receiverPort"));
    const std::string receiverKey = text(r.result, "publicKey");
    writeFile(mSrc + "/big.bin", std::string(6 * 1024 * 1024, 'x'));

    std::string kept, notKept;
    {
        ServerProcess sender;
        API a;
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs(), a));
        const bool authenticate = false;
        ASSERT_TRUE(
            a.createDestination("127.0.0.1", nullptr, &receiverPort, &authenticate, &receiverKey, nullptr, nullptr, &r))
            << r.message;
        const std::string destinationId = text(r.result, "destinationId");
        // Creates two transfers that differ only in their checkpoint interval: big1.bin with one
        // every second, big0.bin with none. Each is capped at 4000 kbit/s, or 500,000 bytes a
        // second, so 6 MiB take about 12 seconds and both should still be running when the server
        // dies.
        for (const unsigned checkpointSeconds : {1u, 0u}) {
            zv::tavrin::ManifestMappings mappings;
            mappings[mDst + "/big" + std::to_string(checkpointSeconds) + ".bin"] =
                ManifestMapping {mSrc + "/big.bin", 0, 0, 0};
            ASSERT_TRUE(a.createManifest(mappings, nullptr, &r)) << r.message;
            const std::string manifestId = text(r.result, "manifestId");
            ASSERT_TRUE(a.waitForManifest(manifestId, &r)) << r.message;
            const Credential login =
                bobsCredential(receiver.port(), {"big" + std::to_string(checkpointSeconds) + ".bin"});
            ASSERT_TRUE(createCappedTransfer(a, destinationId, manifestId, checkpointSeconds, 4000.0, login, &r))
                << r.message;
            const std::string id = text(r.result, "transferId");
            (checkpointSeconds != 0 ? kept : notKept) = id;
        }
        // Wait for a checkpoint that holds acknowledged blocks, then kill the server.
        ASSERT_TRUE(waitFor([&] {
            // The file may be missing or not yet complete while this polls, so text that does not
            // parse counts as "not yet" instead of failing the test.
            zv::JsonReader reader;
            if (!reader.parse(readFile(mState + "/transfers.json")) || reader.root() == nullptr)
                return false;
            const JsonNode* transfers = reader.root()->find("transfers");
            // The count must be exactly one. If the transfer without checkpoints were saved too,
            // the list would hold two and the wait would run out.
            return transfers != nullptr && transfers->size() == 1 && number(transfers->at(0), "blocksAcked") >= 1;
        }));
        a.close();
        // Not stop(): an orderly end could save the transfers on the way out and so hide a missing
        // checkpoint.
        ASSERT_TRUE(sender.process().kill());
    }

    ServerProcess sender;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs(), a));
    const JsonNode restored = transferRecord(a, kept);
    EXPECT_EQ(text(restored, "status"), "suspended");
    // At least one, not an exact number: more blocks may have been acknowledged and saved between
    // the last poll and the kill.
    EXPECT_GE(number(restored, "blocksAcked"), 1u);
    EXPECT_TRUE(transferRecord(a, notKept).isUndefined());
    a.close();
    stop(sender);
}

// The three files are damaged in different ways: JSON cut off in the middle, well-formed JSON with
// a number where an id string belongs, and a list where an object belongs. None of them may keep
// the server from starting and answering.
TEST_F(StandaloneStateTest, DamagedStateFilesAreLoggedAndSkipped)
{
    ASSERT_EQ(0, ::mkdir(mState.c_str(), 0700));
    writeFile(mState + "/links.json", "{\"links\": [{\"token\": ", 0600);
    writeFile(mState + "/manifests.json", "{\"manifests\": [{\"manifestId\": 7}]}", 0600);
    writeFile(mState + "/transfers.json", "[]", 0600);
    const std::string log = mDir + "/server.log";
    ServerProcess sender;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs({"--log", log}), a));
    ApiResponse r;
    ASSERT_TRUE(a.getSharedTokens(&r));
    EXPECT_EQ(r.result.size(), 0u);
    // Read once, without waiting: the messages belong to loading the state, which must be over by
    // the time the server answers requests.
    const std::string logText = readFile(log);
    for (const char* name : {"links.json", "manifests.json", "transfers.json"}) {
        EXPECT_NE(logText.find(std::string("Skipping corrupt state file ") + mState + "/" + name), std::string::npos)
            << name << "\n"
            << logText;
    }

    EXPECT_EQ(readFile(mState + "/links.json.damaged"), "{\"links\": [{\"token\": ")
        << "a damaged file is kept aside, not lost";

    // New state takes the damaged file's place.
    ASSERT_TRUE(a.createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(a.waitForManifest(manifestId, &r)) << r.message;
    ASSERT_TRUE(a.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
    const std::string token = text(r.result, "token");
    const std::string hash = zv::tavrin::server::SharedLinkStore::hashToken(token);
    // The save can come after the answer to the request, so the file is polled. The search is for
    // the hash because the token itself must not be in the file.
    EXPECT_TRUE(waitFor([&] { return readFile(mState + "/" + linksFileOf("alice")).find(hash) != std::string::npos; }));
    a.close();
    stop(sender);
}

// State folders of earlier versions hold link tokens in plain text: their links
// keep working, and the file is rewritten with hashes alone.
TEST_F(StandaloneStateTest, PlainLinkTokensOfEarlierStateFilesBecomeHashes)
{
    ASSERT_EQ(0, ::mkdir(mState.c_str(), 0700));
    const std::string token = "ABCDEFGH.IJKLM.NOPQRSTU";
    // No planted file holds a manifest 9. The link only has to be loaded and to let a client log
    // in, and neither needs the manifest.
    writeFile(mState + "/links.json",
              "{\"links\": [{\"token\": \"" + token +
                  "\", \"description\": \"old\", \"owner\": \"alice\", \"manifestId\": \"9\", "
                  "\"creationTime\": 1, \"expiryTime\": 0, \"downloadCount\": 0, \"downloadLimit\": 0, "
                  "\"passphraseHash\": \"\"}]}",
              0600);
    // The first run starts from the plain token. The second starts from what the first one wrote,
    // and so shows that the hash alone is enough to log in.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "state file of an earlier version" : "after a restart");
        ServerProcess sender;
        ASSERT_TRUE(sender.start(senderArgs(), {}, 1));
        API link;
        link.connect("127.0.0.1", sender.port(), 20);
        uint64_t job = 0;
        ApiResponse r;
        // The planted token is in capitals, yet the lower case form has to work as well. In the
        // second run there is only a hash to compare with, so the letter case must be levelled
        // before hashing: the two spellings have different hashes as they stand.
        const std::string lower = "abcdefgh.ijklm.nopqrstu";
        ASSERT_TRUE(link.authAsync(nullptr, nullptr, &lower, nullptr, &job, &r)) << r.message;
        EXPECT_TRUE(link.getRequestResult(job, &r)) << r.message;
        // Both conditions are tested on a single read of the file, so they hold for one and the
        // same saved version.
        EXPECT_TRUE(waitFor([&] {
            const std::string state = readFile(mState + "/" + linksFileOf("alice"));
            return state.find(token) == std::string::npos &&
                state.find(zv::tavrin::server::SharedLinkStore::hashToken(token)) != std::string::npos;
        }));
        link.close();
        stop(sender);
    }
}

// A receiving server that restarts, stopped or killed, comes back on its receiver
// port with its receive credentials, and the transfer goes on from the blocks its
// part file holds rather than from block 0, leaving no part file.
TEST_F(StandaloneStateTest, ATransferGoesOnWhereItStoppedAfterTheReceiverRestarts)
{
    // This receiver gets a state folder of its own, apart from the sender's mState. Its receiver
    // port, key and credentials have to come back from there, while its API port is chosen anew at
    // each start.
    const std::vector<std::string> receiverArgs {"standalone", "--listen",    "127.0.0.1:0",   "--root",
                                                 mDst,         "--users",     mUsersB,         "--recv-address",
                                                 "127.0.0.1",  "--state-dir", mDir + "/rstate"};
    const std::string data(6 * 1024 * 1024, 'x');
    writeFile(mSrc + "/big.bin", data);
    // Held by pointer because each restart needs a fresh ServerProcess and the class cannot be
    // assigned. A used object would not do: start() keeps the ports it has already collected, so
    // port() would still give the one of the first run.
    auto receiver = std::make_unique<ServerProcess>();
    ASSERT_TRUE(receiver->start(receiverArgs, {}, 1));
    API b;
    b.connect("127.0.0.1", receiver->port(), 20);
    ApiResponse r;
    ASSERT_TRUE(b.getServerInfo(&r));
    uint16_t receiverPort = static_cast<uint16_t>(number(*r.result.find("receiver"), "receiverPort"));
    const std::string receiverKey = text(r.result, "publicKey");
    b.close();

    ServerProcess sender;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs(), a));
    // The second round runs on the receiver that the first one restarted, so the killed process is
    // itself one that came back from saved state.
    for (const bool killed : {false, true}) {
        const std::string name = killed ? "killed.bin" : "stopped.bin";
        SCOPED_TRACE(name);
        const std::string id =
            startBigTransfer(a, receiverPort, receiverKey, bobsCredential(receiver->port(), {name}), 8000.0, name);
        ASSERT_FALSE(id.empty());
        // With blocks of 256 KiB the file has 24. At 1,000,000 bytes a second, eight of them take
        // about two seconds, which leaves some sixteen still to send when the receiver goes away.
        ASSERT_TRUE(waitFor([&] { return number(transferRecord(a, id), "blocksAcked") >= 8; }));

        if (killed) {
            ASSERT_TRUE(receiver->process().kill());
        } else {
            stop(*receiver);
        }
        // Taken after the receiver has ended, so it covers blocks acknowledged up to the
        // interruption and none from the next run.
        const uint64_t acked = number(transferRecord(a, id), "blocksAcked");
        receiver = std::make_unique<ServerProcess>();
        ASSERT_TRUE(receiver->start(receiverArgs, {}, 1));
        b.connect("127.0.0.1", receiver->port(), 20);
        // The sender's destination was created with the old port number, so the transfer can only
        // go on if the receiver is found there again.
        EXPECT_EQ(receiverPortOf(b), receiverPort) << "the port of the last run";
        b.close();
        // Lifts the cap so that the remaining blocks do not take several more seconds.
        ASSERT_TRUE(a.setTransferSendRateMax(id, -1.0));
        // Also ends on "error", so that a failed transfer is reported with its message at once and
        // not as a wait that ran out.
        ASSERT_TRUE(waitFor([&] {
            const std::string s = text(transferRecord(a, id), "status");
            return s == "complete" || s == "error";
        }));
        const JsonNode done = transferRecord(a, id);
        ASSERT_EQ(text(done, "status"), "complete") << text(done, "errorMessage");
        EXPECT_EQ(readFile(mDst + "/" + name), data);
        EXPECT_LT(number(done, "blocksRetransmitted"), acked) << "acknowledged blocks are not sent again";
        // blocksSent counts both stretches. With 24 blocks and 8 acknowledged, starting over from
        // block 0 would send at least 8 + 24 = 32, the very bound that must not be reached. Going
        // on from the part file leaves room for the few blocks that were under way when the
        // receiver ended.
        EXPECT_LT(number(done, "blocksSent"), number(done, "totalBlocks") + acked)
            << "the part file's blocks are not sent again";
    }
    // Sorted because a folder lists its entries in no fixed order. The two names expected below
    // are in sorted order for the same reason.
    std::vector<std::string> left = listTree(mDst);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"/killed.bin", "/stopped.bin"})) << "no part file stays";
    a.close();
    stop(sender);
    stop(*receiver);
}

// A receiver holding a block under the lowest incoming cap still stops at once.
TEST_F(StandaloneStateTest, AnIncomingCapDoesNotHoldUpTheStop)
{
    // Makes bob a superuser, which he is not in the fixture's users file. It goes to the same path
    // as mUsersB and replaces that file.
    const std::string users = writeUsersFile(mDir + "/b", {{"bob", "bob-pw", true, false, {}}});
    ServerProcess receiver;
    ASSERT_TRUE(receiver.start(
        {"standalone", "--listen", "127.0.0.1:0", "--root", mDst, "--users", users, "--recv-address", "127.0.0.1"}, {},
        1));
    API b;
    b.connect("127.0.0.1", receiver.port(), 20);
    ASSERT_TRUE(b.auth("bob", "bob-pw"));
    ASSERT_TRUE(b.superuser());
    const bool active = true;
    const float floor = 33.0f; // a block of 256 KiB takes a minute
    ASSERT_TRUE(b.updateBandwidthLimits(&active, &floor, nullptr, nullptr));
    ApiResponse r;
    ASSERT_TRUE(b.getServerInfo(&r));
    uint16_t receiverPort = static_cast<uint16_t>(number(*r.result.find("receiver"), "receiverPort"));
    const std::string receiverKey = text(r.result, "publicKey");
    b.close();

    writeFile(mSrc + "/big.bin", std::string(1024 * 1024, 'x'));
    ServerProcess sender;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(sender, senderArgs(), a));
    // Sent without a cap on the sender's side, so that the receiver's incoming limit is the only
    // thing that slows the transfer.
    const std::string id = startBigTransfer(a, receiverPort, receiverKey, bobsCredential(receiver.port(), {"big.bin"}));
    ASSERT_FALSE(id.empty());
    // Counts blocks sent, not acknowledged: under this limit the first acknowledgement could take
    // about a minute, while the point is to catch the receiver with a block in hand.
    ASSERT_TRUE(waitFor([&] { return number(transferRecord(a, id), "blocksSent") >= 2; }));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(0, ::kill(receiver.process().pid(), SIGTERM));
    EXPECT_EQ(receiver.waitForExit(60000), std::optional<int>(0));
    // A block of 262,144 bytes is 2,097,152 bits, or about 64 seconds at 33,000 bits a second. A
    // stop that waited for it would miss this limit by far, and the minute allowed for the exit
    // above as well.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the rate wait ends with the server";
    a.close();
    stop(sender);
}

// One user's manifests are capped, so that a flood of them cannot grow the state
// past what the next start reads: another user's manifest and link stay.
TEST_F(StandaloneStateTest, OneUsersManifestsCannotCrowdOutAnothersState)
{
    const std::string users =
        writeUsersFile(mDir + "/a", {{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}});
    std::vector<std::string> args = senderArgs();
    // Replaces the value after "--users", the same step that argsWithUsers does.
    args[std::find(args.begin(), args.end(), "--users") - args.begin() + 1] = users;
    std::string bobsManifest;
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(args, {}, 1));
        API bob;
        bob.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(bob.auth("bob", "bob-pw"));
        ApiResponse r;
        // Bob's manifest and link are made before the flood, so they are older than everything
        // alice adds and would show if her manifests pushed older state out.
        ASSERT_TRUE(bob.createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r)) << r.message;
        bobsManifest = text(r.result, "manifestId");
        ASSERT_TRUE(bob.waitForManifest(bobsManifest, &r)) << r.message;
        ASSERT_TRUE(bob.createSharedToken(bobsManifest, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
        API alice;
        alice.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(alice.auth("alice", "alice-pw"));
        size_t made = 0;
        // Tries up to 1001 times: 1000 requests should be taken and the next refused. Without a
        // cap the loop still ends, with made at 1001, and the check below fails.
        while (made <= 1000 && alice.createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r))
            ++made;
        EXPECT_EQ(made, 1000u);
        // rfind with position 0 can only match at the very start, so comparing its result with 0
        // tests for a prefix. The same form is used for other messages in these tests.
        EXPECT_EQ(r.message.rfind("Too many manifests", 0), 0u) << r.message;
        bob.close();
        alice.close();
        stop(server);
    }
    ServerProcess server;
    ASSERT_TRUE(server.start(args, {}, 1));
    API bob;
    bob.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(bob.auth("bob", "bob-pw"));
    ApiResponse r;
    ASSERT_TRUE(bob.getSharedTokens(&r));
    EXPECT_EQ(r.result.size(), 1u);
    EXPECT_TRUE(bob.getManifest(bobsManifest, &r)) << r.message;
    bob.close();
    stop(server);
}

// The bytes one user's manifests take in the state are capped too, at the request.
TEST_F(StandaloneStateTest, ManifestStateOfOneUserIsCappedInBytes)
{
    ServerProcess server;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, senderArgs(), a));
    // About 15 MB of paths in each request.
    const std::string padding(450, 'p');
    ApiResponse r;
    size_t made = 0;
    for (int request = 0; request < 8; ++request) {
        std::string mappings;
        for (int i = 0; i < 15000; ++i) {
            // The request and item numbers make each path distinct, so no item replaces another.
            // The sources are never created on disk: the request describes the files, and only the
            // length of their paths matters here.
            const std::string name = std::to_string(request) + "-" + std::to_string(i) + padding;
            mappings += (i ? ", \"/t/" : "\"/t/") + name + "\": {\"src\": \"/s/" + name + "\", \"flags\": 4}";
        }
        if (!a.sendRequest(API::buildRawRequest("send.createManifest", "\"mappings\": {" + mappings + "}"), &r))
            break;
        ++made;
    }
    // Four requests of about 15 MB come to about 60 MB, which is within 64 MiB, or 67,108,864
    // bytes. A fifth would bring the total to about 75 MB.
    EXPECT_EQ(made, 4u);
    EXPECT_EQ(r.message.rfind("Too many manifests: at most 64 MiB", 0), 0u) << r.message;
    a.close();
    stop(server);
    // Read after the stop, so it is the final save. It must be large enough to hold all four
    // accepted manifests and still stay within the cap.
    const std::string state = readFile(mState + "/" + manifestsFileOf("alice"));
    EXPECT_GT(state.size(), 50u * 1000u * 1000u);
    EXPECT_LE(state.size(), 64u * 1024u * 1024u);
}

// The parameters of a send.createManifest request of `count` described files,
// each named by `name` and its number (in JSON, escapes allowed).
std::string describedFiles(const std::string& name, int count)
{
    // The name goes into the JSON as it is. For example, ("d", 3) gives keys /t/d0, /t/d1 and
    // /t/d2 with sources /s/d0, /s/d1 and /s/d2. A caller may pass JSON escapes, but a bare quote
    // or backslash would break the request.
    std::string mappings;
    for (int i = 0; i < count; ++i) {
        const std::string file = name + std::to_string(i);
        mappings += (i ? ", \"/t/" : "\"/t/") + file + "\": {\"src\": \"/s/" + file + "\", \"flags\": 4}";
    }
    return "\"mappings\": {" + mappings + "}";
}

// Each user's manifests are charged by what their state file really holds: a
// control character is written as six bytes, so names full of them are refused
// at the request, the state stays saveable, and another user's newer manifest
// and link come back after a restart.
TEST_F(StandaloneStateTest, ControlCharactersInNamesAreChargedAsTheStateFileWritesThem)
{
    const std::vector<std::string> args =
        argsWithUsers({{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}},
                      {"--max-manifest-bytes-per-user", "200000"});
    // In the request each of the 300 controls is the six characters of a JSON escape; once parsed
    // it is one byte. The server therefore sees names of 300 bytes that grow sixfold when it
    // writes them out.
    std::string controls;
    for (int i = 0; i < 300; ++i)
        controls += "\\u0001";
    std::string bobsManifest;
    {
        ServerProcess server;
        API alice;
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, alice));
        ApiResponse r;
        // 100 items of 606 raw path bytes fit 200,000 bytes; escaped they take 3,600 each.
        EXPECT_FALSE(alice.sendRequest(API::buildRawRequest("send.createManifest", describedFiles(controls, 100)), &r));
        EXPECT_EQ(r.message, "Too many manifests: at most 200000 bytes of manifests per user; delete manifests first");
        // Getting to two requires that the refused request above left nothing charged: its 100
        // items would have used up the whole allowance.
        size_t made = 0;
        while (made < 100 &&
               alice.sendRequest(API::buildRawRequest("send.createManifest", describedFiles(controls, 20)), &r))
            ++made;
        // One request comes to about 20 x 3,750 = 75,000 bytes. Two make 150,000, and a third
        // would make 225,000, over the cap of 200,000.
        EXPECT_EQ(made, 2u) << "20 items of about 3,750 bytes each, twice within 200,000 bytes";
        EXPECT_EQ(r.message.rfind("Too many manifests: at most 200000 bytes", 0), 0u) << r.message;

        API bob;
        bob.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(bob.auth("bob", "bob-pw"));
        ASSERT_TRUE(bob.createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r)) << r.message;
        bobsManifest = text(r.result, "manifestId");
        ASSERT_TRUE(bob.waitForManifest(bobsManifest, &r)) << r.message;
        ASSERT_TRUE(bob.createSharedToken(bobsManifest, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
        alice.close();
        bob.close();
        stop(server);
    }
    const std::string aliceState = readFile(mState + "/" + manifestsFileOf("alice"));
    EXPECT_GT(aliceState.size(), 100000u);
    EXPECT_LE(aliceState.size(), 200000u) << "the charge is never below what the file holds";
    zv::JsonReader reader;
    // The file has to be well-formed JSON in spite of the control characters, which JSON does not
    // allow unescaped inside strings.
    ASSERT_TRUE(reader.parse(aliceState) && reader.root() != nullptr);
    const JsonNode* manifests = reader.root()->find("manifests");
    ASSERT_TRUE(manifests != nullptr && manifests->size() == 2u);
    const JsonNode& items = *manifests->at(0).find("items");
    ASSERT_EQ(items.size(), 20u);
    // Gathered in a set because the order of the items is not part of what is tested. The numbers
    // run from 0 to 19, so the name ending in 19 is the last one requested.
    std::set<std::string> targets;
    for (size_t i = 0; i < items.size(); ++i)
        targets.insert(text(items.at(i), "target"));
    EXPECT_EQ(targets.count("/t/" + std::string(300, '\x01') + "19"), 1u) << "written byte for byte";

    ServerProcess server;
    API bob;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, bob, "bob"));
    ApiResponse r;
    EXPECT_TRUE(bob.getManifest(bobsManifest, &r)) << r.message;
    ASSERT_TRUE(bob.getSharedTokens(&r));
    ASSERT_EQ(r.result.size(), 1u);
    EXPECT_EQ(text(r.result.at(0), "manifestId"), bobsManifest) << "the link points at the manifest it was made for";
    bob.close();
    stop(server);
}

// Each user's links have a file of their own, capped by the bytes it holds once
// escaped: one user's descriptions full of control characters are refused at
// the request, and another user's link is saved and comes back after a restart.
TEST_F(StandaloneStateTest, LinksOfOneUserAreCappedAndSavedApartFromOthers)
{
    const std::vector<std::string> args =
        argsWithUsers({{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}});
    // Six million bytes a link once escaped: two fit 16 MiB, a third does not.
    const std::string description(1000000, '\x01');
    std::string bobsToken;
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(args, {}, 1));
        ApiResponse r;
        // Index 0 is alice and index 1 is bob, in this list as in `manifests`. Both stay logged
        // in, so bob's link is made while alice is at her cap.
        std::vector<std::unique_ptr<API>> users;
        std::vector<std::string> manifests;
        for (const char* user : {"alice", "bob"}) {
            users.push_back(std::make_unique<API>());
            users.back()->connect("127.0.0.1", server.port(), 20);
            ASSERT_TRUE(users.back()->auth(user, std::string(user) + "-pw"));
            ASSERT_TRUE(users.back()->createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r)) << r.message;
            manifests.push_back(text(r.result, "manifestId"));
            ASSERT_TRUE(users.back()->waitForManifest(manifests.back(), &r)) << r.message;
        }
        API& alice = *users[0];
        size_t made = 0;
        while (made < 5 && alice.createSharedToken(manifests[0], nullptr, nullptr, nullptr, &description, &r))
            ++made;
        // Two descriptions take 12,000,000 bytes once escaped, below the 16,777,216 of 16 MiB; a
        // third would make 18,000,000. The bound of 5 in the loop ends it should the cap not work.
        EXPECT_EQ(made, 2u);
        EXPECT_EQ(r.message, "Too many links: at most 16 MiB of links per user; delete links first");
        ASSERT_TRUE(users[1]->createSharedToken(manifests[1], nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
        bobsToken = text(r.result, "token");
        for (auto& user : users)
            user->close();
        stop(server);
    }
    EXPECT_LE(readFile(mState + "/" + linksFileOf("alice")).size(), 16u * 1024u * 1024u);
    ServerProcess server;
    API bob;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, bob, "bob"));
    ApiResponse r;
    ASSERT_TRUE(bob.getSharedTokens(&r));
    ASSERT_EQ(r.result.size(), 1u);
    // Nobody has used the link since the restart, so the list can only show the shortened hash in
    // place of the token.
    EXPECT_EQ(text(r.result.at(0), "token"),
              "#" + zv::tavrin::server::SharedLinkStore::hashToken(bobsToken).substr(7, 16));
    bob.close();
    stop(server);
}

// Users at their caps refuse nobody else: a fourth user still makes a small
// manifest and a link on it.
TEST_F(StandaloneStateTest, UsersAtTheirCapsDoNotRefuseAnotherUser)
{
    const std::vector<std::string> names {"ann", "ben", "cat", "dan"};
    std::vector<TestUser> accounts;
    for (const std::string& name : names)
        accounts.push_back({name, name + "-pw", false, false, {}});
    const std::vector<std::string> args = argsWithUsers(accounts, {"--max-manifest-bytes-per-user", "120000"});
    ServerProcess server;
    ASSERT_TRUE(server.start(args, {}, 1));
    ApiResponse r;
    // Brings three users to their caps one after another. Closing the connection frees nothing:
    // their manifests remain on the server while dan makes his.
    for (size_t u = 0; u < 3; ++u) {
        API full;
        full.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(full.auth(names[u], names[u] + "-pw"));
        size_t made = 0;
        while (made < 100 &&
               full.sendRequest(API::buildRawRequest("send.createManifest", describedFiles(std::string(200, 'n'), 20)),
                                &r))
            ++made;
        // One request takes about 20 x 550 = 11,000 bytes. Ten make 110,000, and an eleventh would
        // make 121,000, just over the cap of 120,000.
        EXPECT_EQ(made, 10u) << names[u] << ": 20 items of about 550 bytes each, 10 times within 120,000 bytes";
        EXPECT_EQ(r.message.rfind("Too many manifests: at most 120000 bytes", 0), 0u) << r.message;
        full.close();
    }
    API dan;
    dan.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(dan.auth("dan", "dan-pw"));
    ASSERT_TRUE(dan.sendRequest(API::buildRawRequest("send.createManifest", describedFiles("d", 3)), &r)) << r.message;
    const std::string manifestId = text(r.result, "manifestId");
    ASSERT_TRUE(dan.waitForManifest(manifestId, &r)) << r.message;
    EXPECT_TRUE(dan.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
    dan.close();
    stop(server);
}

// The caps are checked again when a folder walk ends: of two walks of one user
// that together pass the item cap, the one that ends later fails; so does one
// walk whose names pass the state cap once escaped.
TEST_F(StandaloneStateTest, FolderWalksAreHeldToTheCapsWhenTheyEnd)
{
    const std::string big = mSrc + "/big";
    const std::string small = mSrc + "/small";
    const std::string controls = mSrc + "/controls";
    for (const std::string& folder : {big, small, controls})
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    // Empty files will do, because the first half of this test is about the number of items and
    // not their size.
    for (int i = 0; i < 20000; ++i)
        writeFile(big + "/f" + std::to_string(i), "");
    for (int i = 0; i < 200; ++i)
        writeFile(small + "/f" + std::to_string(i), "");
    // 30 names of 100 control characters: about 1,350 bytes an item once escaped, 330 raw.
    for (int i = 0; i < 30; ++i)
        writeFile(controls + "/" + std::string(100, '\x02') + std::to_string(i), "");
    ApiResponse r;
    {
        // Each walk alone fits the item cap; the small one starts while the big one runs.
        ServerProcess server;
        API a;
        // The folders hold 20,000 and 200 files. Either is within 20,100, but together they come
        // to 20,200.
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, senderArgs({"--max-manifest-items-per-user", "20100"}), a));
        ASSERT_TRUE(a.createManifest(zv::tavrin::FileMappings {{big, "big"}}, &r)) << r.message;
        const std::string bigId = text(r.result, "manifestId");
        // Accepted although the sum will be too high, since the items of the first walk are not
        // known yet. The cap can only be applied once a walk has its result.
        ASSERT_TRUE(a.createManifest(zv::tavrin::FileMappings {{small, "small"}}, &r)) << r.message;
        const std::string smallId = text(r.result, "manifestId");
        const bool bigBuilt = a.waitForManifest(bigId, &r);
        // Kept aside because the next wait reuses r.
        const std::string bigFailure = r.message;
        const bool smallBuilt = a.waitForManifest(smallId, &r);
        // Which walk ends last depends on timing, so the test accepts either as the one that
        // fails, but not both and not neither. The message is then taken from whichever failed.
        EXPECT_NE(bigBuilt, smallBuilt) << "one of them must fail: " << bigFailure << " / " << r.message;
        EXPECT_EQ(bigBuilt ? r.message : bigFailure,
                  "Too many manifest items: at most 20100 per user; delete manifests first");
        // Both are deleted, the failed one too. The next server uses the same state folder with a
        // cap of 30,000 bytes, and a manifest of 20,000 items left there would count against it.
        EXPECT_TRUE(a.deleteManifest(bigId));
        EXPECT_TRUE(a.deleteManifest(smallId));
        a.close();
        stop(server);
    }
    ServerProcess server;
    API a;
    // 30 items of about 1,350 bytes make 40,500, over this cap. Counted raw they would be about
    // 9,900 and pass, so the refusal shows that the escaped size is what counts.
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, senderArgs({"--max-manifest-bytes-per-user", "30000"}), a));
    ASSERT_TRUE(a.createManifest(zv::tavrin::FileMappings {{controls, "controls"}}, &r)) << r.message;
    EXPECT_FALSE(a.waitForManifest(text(r.result, "manifestId"), &r));
    EXPECT_EQ(r.message, "Too many manifests: at most 30000 bytes of manifests per user; delete manifests first");
    a.close();
    stop(server);
}

// The single manifests file of earlier versions still loads, links on its
// manifests keep working, and the first save moves each user's manifests to a
// file of their own.
TEST_F(StandaloneStateTest, EarlierSingleManifestsFileLoadsAndMovesToFilesPerUser)
{
    const std::vector<std::string> args =
        argsWithUsers({{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}});
    ASSERT_EQ(0, ::mkdir(mState.c_str(), 0700));
    // Builds one manifest record with a single file in the layout of the older file, so each owner
    // has one known target to look for after loading.
    const auto manifest = [](const std::string& id, const std::string& owner, const std::string& target) {
        return "{\"manifestId\": \"" + id + "\", \"owner\": \"" + owner +
            "\", \"tokenSession\": \"\", \"failure\": \"\", \"items\": [{\"target\": \"" + target +
            "\", \"source\": \"/s" + target +
            "\", \"folder\": false, \"size\": 5, \"mode\": 420, \"mtime\": 7, \"described\": true}]}";
    };
    writeFile(mState + "/manifests.json",
              "{\n \"manifests\": [\n  " + manifest("11", "alice", "/a.txt") + ",\n  " +
                  manifest("12", "bob", "/b.txt") + "\n ]\n}",
              0600);
    // The hash is made up and belongs to no known token, so this link is only looked up in bob's
    // list and not used for a login.
    writeFile(mState + "/links.json",
              "{\"links\": [{\"tokenHash\": \"sha256:" + std::string(64, 'c') +
                  "\", \"description\": \"d\", \"owner\": \"bob\", \"manifestId\": \"12\", \"creationTime\": 1, "
                  "\"expiryTime\": 0, \"downloadCount\": 0, \"downloadLimit\": 0, \"passphraseHash\": \"\"}]}",
              0600);
    // The first run loads the single files; the second loads what the first has written per user.
    // The same checks in both show that nothing was lost on the way.
    for (int run = 0; run < 2; ++run) {
        ServerProcess server;
        ASSERT_TRUE(server.start(args, {}, 1));
        API alice;
        API bob;
        alice.connect("127.0.0.1", server.port(), 20);
        bob.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(alice.auth("alice", "alice-pw"));
        ASSERT_TRUE(bob.auth("bob", "bob-pw"));
        ApiResponse r;
        ASSERT_TRUE(alice.getManifestFiles("11", &r)) << "run " << run << ": " << r.message;
        EXPECT_EQ(text(r.result.find("fileMappings")->at(0), "destPath"), "/a.txt");
        EXPECT_FALSE(alice.getManifest("12", &r)) << "still bob's alone";
        ASSERT_TRUE(bob.getManifestFiles("12", &r)) << "run " << run << ": " << r.message;
        EXPECT_EQ(number(r.result.find("fileMappings")->at(0), "fileSize"), 5u);
        ASSERT_TRUE(bob.getSharedTokens(&r));
        ASSERT_EQ(r.result.size(), 1u);
        EXPECT_EQ(text(r.result.at(0), "manifestId"), "12");
        // Only the first run changes something, to bring about the save that moves the manifests.
        // The second run must manage with the new files alone.
        if (run == 0) {
            ASSERT_TRUE(alice.createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r)) << r.message;
            // The loaded manifests have the ids 11 and 12. Numbering has to go on after the
            // highest of them, or a new manifest could take the place of a loaded one and of what
            // its links point to.
            EXPECT_GT(std::stoull(text(r.result, "manifestId")), 12u) << "a new id never takes a loaded one's";
            ASSERT_TRUE(waitFor([&] { return !exists(mState + "/manifests.json"); }));
        }
        alice.close();
        bob.close();
        stop(server);
        EXPECT_FALSE(exists(mState + "/manifests.json"));
        // Bob must have a file too, although only alice made a change: the single file may go only
        // when each owner in it has a file.
        for (const char* user : {"alice", "bob"}) {
            struct stat st
            { };
            ASSERT_EQ(0, ::stat((mState + "/" + manifestsFileOf(user)).c_str(), &st)) << user;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << user;
        }
    }
}

// The links in `user`'s links file, or -1 when there is none.
int linksSaved(const std::string& path)
{
    // The result -1 also stands for a file that does not parse or has no list, so 0 means a file
    // with an empty list. Callers poll this, and a state that cannot be read yet simply counts as
    // not there.
    if (!exists(path))
        return -1;
    zv::JsonReader reader;
    const JsonNode* links = reader.parse(readFile(path)) && reader.root() ? reader.root()->find("links") : nullptr;
    return links != nullptr ? static_cast<int>(links->size()) : -1;
}

// Makes every save of the state file `path` fail: a folder with a file in it
// where the file's temporary copy is written.
void blockSavesOf(const std::string& path)
{
    // A folder cannot be opened for writing as a file, and with a file inside it cannot be removed
    // or replaced by a plain rename either. This works for root as well, whom permission bits
    // would not stop. The state file itself is not touched.
    ASSERT_EQ(0, ::mkdir((path + ".tmp").c_str(), 0700));
    writeFile(path + ".tmp/keep", "");
}

void unblockSavesOf(const std::string& path)
{
    // The file has to go first, since rmdir refuses a folder that is not empty.
    ASSERT_EQ(0, ::unlink((path + ".tmp/keep").c_str()));
    ASSERT_EQ(0, ::rmdir((path + ".tmp").c_str()));
}

// While alice's manifests cannot be saved, bob's links still are; alice's
// further changes are refused, what she was answered stays and is saved once
// it fits, and the log names her and the file.
TEST_F(StandaloneStateTest, OneUsersFailedSaveHoldsBackNoOtherUsersState)
{
    const std::string log = mDir + "/server.log";
    const std::vector<std::string> args =
        argsWithUsers({{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}}, {"--log", log});
    // Returns an empty id if the request is refused or the manifest fails to build, with the
    // reason left in r for the caller's message.
    const auto makeManifest = [](API& user, const std::string& name, ApiResponse* r) {
        if (!user.sendRequest(API::buildRawRequest("send.createManifest", describedFiles(name, 2)), r))
            return std::string();
        const std::string id = text(r->result, "manifestId");
        return user.waitForManifest(id, r) ? id : std::string();
    };
    const std::string aliceManifests = mState + "/" + manifestsFileOf("alice");
    std::vector<std::string> alicesManifests;
    {
        ServerProcess server;
        API alice;
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, alice));
        ApiResponse r;
        alicesManifests.push_back(makeManifest(alice, "one", &r));
        ASSERT_FALSE(alicesManifests.back().empty()) << r.message;
        ASSERT_TRUE(alice.createSharedToken(alicesManifests.back(), nullptr, nullptr, nullptr, nullptr, &r))
            << r.message;
        // The first manifest's link must be on disk before saves are blocked, so that only what
        // comes afterwards is held up.
        ASSERT_TRUE(waitFor([&] { return linksSaved(mState + "/" + linksFileOf("alice")) == 1; }));

        ASSERT_NO_FATAL_FAILURE(blockSavesOf(aliceManifests));
        alicesManifests.push_back(makeManifest(alice, "two", &r));
        ASSERT_FALSE(alicesManifests.back().empty()) << r.message;
        // The second manifest was accepted because the failure was not known yet. Further changes
        // are refused only once a save has failed, so the log is awaited before the refusals are
        // tested.
        ASSERT_TRUE(waitFor([&] { return readFile(log).find("user \"alice\"") != std::string::npos; }));
        const std::string logText = readFile(log);
        EXPECT_NE(logText.find("Cannot save the manifests of user \"alice\": Cannot create " + aliceManifests + ".tmp"),
                  std::string::npos)
            << logText;
        const std::string refusal = "Cannot save your manifests and links on this server";
        EXPECT_FALSE(alice.sendRequest(API::buildRawRequest("send.createManifest", describedFiles("three", 2)), &r));
        EXPECT_EQ(r.message.rfind(refusal, 0), 0u) << r.message;
        // Links are refused as well, although it is only the manifests file whose saves are
        // blocked.
        EXPECT_FALSE(alice.createSharedToken(alicesManifests[0], nullptr, nullptr, nullptr, nullptr, &r));
        EXPECT_EQ(r.message.rfind(refusal, 0), 0u) << r.message;

        API bob;
        bob.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(bob.auth("bob", "bob-pw"));
        const std::string bobsManifest = makeManifest(bob, "bob", &r);
        ASSERT_FALSE(bobsManifest.empty()) << r.message;
        for (int link = 0; link < 2; ++link)
            ASSERT_TRUE(bob.createSharedToken(bobsManifest, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
        EXPECT_TRUE(waitFor([&] { return linksSaved(mState + "/" + linksFileOf("bob")) == 2; }))
            << "bob's links are saved while alice's manifests cannot be";

        ASSERT_NO_FATAL_FAILURE(unblockSavesOf(aliceManifests));
        // The refusals last until a repeated save succeeds, so the request is tried until it is
        // taken. Failed tries leave no entry behind, so three ids mean "one", "two" and a single
        // "three".
        ASSERT_TRUE(waitFor([&] {
            alicesManifests.push_back(makeManifest(alice, "three", &r));
            if (alicesManifests.back().empty())
                alicesManifests.pop_back();
            return alicesManifests.size() == 3;
        })) << r.message;
        alice.close();
        bob.close();
        stop(server);
    }
    const std::string logText = readFile(log);
    size_t lines = 0;
    // Counts the matches. The ++at moves past the one just found; without it find would return the
    // same position without end.
    for (size_t at = 0; (at = logText.find("Cannot save the manifests of user", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << "tried again twice a second, logged once: " << logText;
    ServerProcess server;
    API alice;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, alice));
    ApiResponse r;
    // Includes the manifest that was accepted while its save was failing, which is the one most
    // easily lost.
    for (const std::string& id : alicesManifests)
        EXPECT_TRUE(alice.getManifest(id, &r)) << id << ": " << r.message;
    ASSERT_TRUE(alice.getSharedTokens(&r));
    EXPECT_EQ(r.result.size(), 1u);
    API bob;
    bob.connect("127.0.0.1", server.port(), 20);
    ASSERT_TRUE(bob.auth("bob", "bob-pw"));
    ASSERT_TRUE(bob.getSharedTokens(&r));
    EXPECT_EQ(r.result.size(), 2u);
    alice.close();
    bob.close();
    stop(server);
}

// A state folder on a small file system that fills up: alice's manifests no
// longer fit, and bob's links made after that are saved and come back after a
// restart.
TEST_F(StandaloneStateTest, ALinkMadeAfterAnotherUsersSaveRanOutOfSpaceSurvivesARestart)
{
    // The folder has to exist because it serves as the mount point.
    ASSERT_EQ(0, ::mkdir(mState.c_str(), 0700));
    // Mounting takes root, and some environments refuse it even then. Either way the test is
    // skipped, as an ordinary folder would not fill up.
    if (::geteuid() != 0 || ::mount("tmpfs", mState.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "needs to mount a small file system";
    // Unmounts on each way out of the test, failed assertions included. It is declared before the
    // servers and so destroyed after them. MNT_DETACH takes the mount away even if something still
    // has a file open there.
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount {mState};
    struct statvfs fs
    { };
    ASSERT_EQ(0, ::statvfs(mState.c_str(), &fs));
    // Must hold before the filler is written: its size follows from the free space, and on a
    // normal disk it would try to fill that disk.
    ASSERT_LE(fs.f_blocks * fs.f_frsize, 1024u * 1024u) << "the small file system is in place";
    const std::string log = mDir + "/server.log";
    const std::vector<std::string> args =
        argsWithUsers({{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}}, {"--log", log});
    {
        ServerProcess server;
        API alice;
        ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, alice));
        // The server's own first file should be in place before the free space is measured, or it
        // would later take part of what is meant to be left over.
        ASSERT_TRUE(waitFor([&] { return exists(mState + "/transfers.json"); }));
        ASSERT_EQ(0, ::statvfs(mState.c_str(), &fs));
        const uint64_t left = 32 * 1024;
        // The sizes are unsigned, so with less than this free the subtraction below would wrap
        // around to a huge number.
        ASSERT_GT(fs.f_bavail * fs.f_frsize, left);
        // Leaves 32 KiB: too little for alice's 55,000 bytes, enough for bob's two small files.
        writeFile(mState + "/filler", std::string(fs.f_bavail * fs.f_frsize - left, 'f'));
        ApiResponse r;
        // About 55,000 bytes of manifests: more than is left.
        ASSERT_TRUE(alice.sendRequest(
            API::buildRawRequest("send.createManifest", describedFiles(std::string(400, 'a'), 60)), &r))
            << r.message;
        // The request itself was accepted; running out of space shows only when the manifests are
        // written, so the test waits for the log.
        ASSERT_TRUE(waitFor([&] { return readFile(log).find("No space left on device") != std::string::npos; }));
        EXPECT_NE(readFile(log).find("Cannot save the manifests of user \"alice\""), std::string::npos) << readFile(log);

        API bob;
        bob.connect("127.0.0.1", server.port(), 20);
        ASSERT_TRUE(bob.auth("bob", "bob-pw"));
        ASSERT_TRUE(bob.sendRequest(API::buildRawRequest("send.createManifest", describedFiles("b", 2)), &r))
            << r.message;
        const std::string manifestId = text(r.result, "manifestId");
        ASSERT_TRUE(bob.waitForManifest(manifestId, &r)) << r.message;
        for (int link = 0; link < 2; ++link)
            ASSERT_TRUE(bob.createSharedToken(manifestId, nullptr, nullptr, nullptr, nullptr, &r)) << r.message;
        alice.close();
        bob.close();
        stop(server);
    }
    // The file system is still as good as full here, so the restart also has to work with hardly
    // any room to write.
    ServerProcess server;
    API bob;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, bob, "bob"));
    ApiResponse r;
    ASSERT_TRUE(bob.getSharedTokens(&r));
    EXPECT_EQ(r.result.size(), 2u);
    bob.close();
    stop(server);
}

// State of earlier versions moves to files per user only as far as it can: while
// alice's manifests cannot be written, her links wait for them and the single
// files stay; after a restart her manifests and link load from them.
TEST_F(StandaloneStateTest, WhileAUsersManifestsCannotBeSavedTheirLinksWaitAndTheSingleFilesStay)
{
    const std::vector<std::string> args =
        argsWithUsers({{"alice", "alice-pw", false, false, {}}, {"bob", "bob-pw", false, false, {}}});
    ASSERT_EQ(0, ::mkdir(mState.c_str(), 0700));
    const auto manifest = [](const std::string& id, const std::string& owner) {
        return "{\"manifestId\": \"" + id + "\", \"owner\": \"" + owner +
            "\", \"tokenSession\": \"\", \"failure\": \"\", \"items\": [{\"target\": \"/" + owner +
            "\", \"source\": \"/s\", \"folder\": false, \"size\": 5, \"mode\": 420, \"mtime\": 7, \"described\": "
            "true}]}";
    };
    // The digit is repeated 64 times to make up a hash, so different digits give links that can be
    // told apart.
    const auto link = [](char digit, const std::string& owner, const std::string& id) {
        return "{\"tokenHash\": \"sha256:" + std::string(64, digit) + "\", \"description\": \"d\", \"owner\": \"" +
            owner + "\", \"manifestId\": \"" + id +
            "\", \"creationTime\": 1, \"expiryTime\": 0, \"downloadCount\": 0, \"downloadLimit\": 0, "
            "\"passphraseHash\": \"\"}";
    };
    writeFile(mState + "/manifests.json",
              "{\"manifests\": [" + manifest("11", "alice") + ", " + manifest("12", "bob") + "]}", 0600);
    writeFile(mState + "/links.json", "{\"links\": [" + link('a', "alice", "11") + ", " + link('b', "bob", "12") + "]}",
              0600);
    const std::string aliceManifests = mState + "/" + manifestsFileOf("alice");
    // Blocked before the server starts, so that the move to files per user meets the failure on
    // its first attempt.
    ASSERT_NO_FATAL_FAILURE(blockSavesOf(aliceManifests));
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(args, {}, 1));
        // A user's links are written after their manifests, so once bob's links file is there his
        // manifests file can be checked without waiting.
        ASSERT_TRUE(waitFor([&] { return linksSaved(mState + "/" + linksFileOf("bob")) == 1; }));
        ASSERT_TRUE(exists(mState + "/" + manifestsFileOf("bob")));
        EXPECT_FALSE(exists(mState + "/" + linksFileOf("alice"))) << "her links wait for her manifests";
        stop(server);
    }
    // Checked again after the stop, because the last save on the way out must keep to the same
    // order.
    EXPECT_FALSE(exists(aliceManifests));
    EXPECT_FALSE(exists(mState + "/" + linksFileOf("alice")));
    EXPECT_TRUE(exists(mState + "/manifests.json")) << "alice's manifests are nowhere else";
    EXPECT_TRUE(exists(mState + "/links.json")) << "nor are her links";
    ASSERT_NO_FATAL_FAILURE(unblockSavesOf(aliceManifests));
    ServerProcess server;
    API alice;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, args, alice));
    ApiResponse r;
    EXPECT_TRUE(alice.getManifest("11", &r)) << r.message;
    ASSERT_TRUE(alice.getSharedTokens(&r));
    ASSERT_EQ(r.result.size(), 1u);
    EXPECT_EQ(text(r.result.at(0), "manifestId"), "11");
    // The requests above only read, so the server has to finish the move by itself once alice's
    // file can be written.
    EXPECT_TRUE(waitFor([&] { return !exists(mState + "/manifests.json") && !exists(mState + "/links.json"); }))
        << "retired once every user's state has a file of its own";
    alice.close();
    stop(server);
}

// A state file that cannot be read is kept as it is, not replaced by the next
// save; a links file with one bad record keeps the others.
TEST_F(StandaloneStateTest, UnreadableStateIsKeptAndGoodLinksLoad)
{
    ASSERT_EQ(0, ::mkdir(mState.c_str(), 0700));
    const std::string manifests = mState + "/manifests.json";
    writeFile(manifests, "", 0600);
    // Grows the empty file to 268,435,457 bytes, one more than 256 MiB, which makes the server
    // decline to read it. The added part is a hole, so on common file systems it takes up hardly
    // any disk space.
    ASSERT_EQ(0, ::truncate(manifests.c_str(), 256 * 1024 * 1024 + 1));
    // The count goes into the JSON as given: 0 yields a valid record, while a quoted "x" puts text
    // where a number belongs and spoils just that link.
    const auto link = [](const std::string& digit, const std::string& count) {
        return "{\"tokenHash\": \"sha256:" + std::string(64, digit[0]) +
            "\", \"description\": \"d\", \"owner\": \"alice\", \"manifestId\": \"9\", \"creationTime\": 1, "
            "\"expiryTime\": 0, \"downloadCount\": " +
            count + ", \"downloadLimit\": 0, \"passphraseHash\": \"\"}";
    };
    writeFile(mState + "/links.json", "{\"links\": [" + link("a", "0") + ", " + link("b", "\"x\"") + "]}", 0600);
    const std::string log = mDir + "/server.log";
    ServerProcess server;
    API a;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(server, senderArgs({"--log", log}), a));
    ApiResponse r;
    ASSERT_TRUE(a.getSharedTokens(&r));
    EXPECT_EQ(r.result.size(), 1u) << "the good link of the two";
    // Brings about a save of alice's manifests while the single file is unreadable, the moment at
    // which that file could be replaced or removed.
    ASSERT_TRUE(a.createManifest(zv::tavrin::FileMappings {{mSrc, "src"}}, &r)) << r.message;
    ASSERT_TRUE(a.waitForManifest(text(r.result, "manifestId"), &r)) << r.message;
    a.close();
    stop(server);
    struct stat st
    { };
    ASSERT_EQ(0, ::stat(manifests.c_str(), &st)) << "never moved aside";
    // The size is one the test itself set and no save would produce by chance, so it shows that
    // the file is still the same.
    EXPECT_EQ(st.st_size, 256 * 1024 * 1024 + 1) << "never overwritten";
    const std::string logText = readFile(log);
    EXPECT_NE(logText.find("Cannot read state file"), std::string::npos) << logText;
    // Links are numbered from 1 in the log, so this is the second record, the one with the bad
    // count.
    EXPECT_NE(logText.find("Skipping link 2"), std::string::npos) << logText;
}

// A socket of the test's own occupies a port that the system chose, and the server is told to
// receive on it. The socket lives until the end of the test, so the port cannot become free in the
// meantime.
TEST_F(StandaloneStateTest, ReceiverPortInUseEndsTheStartWithCode3)
{
    zv::NetSocket holder = zv::NetSocket::createTcp();
    zv::NetAddress address;
    ASSERT_TRUE(zv::lookupNetHostByName("127.0.0.1", 0, &address, nullptr));
    ASSERT_TRUE(holder.bind(address) && holder.listen(1));
    zv::NetAddress bound;
    holder.localAddress(&bound);
    ASSERT_GE(bound.port(), 1024);

    ServerProcess sender;
    // start() succeeds because the API listener is announced before the receiver port turns out to
    // be taken. The failure can therefore only be seen in the exit code.
    ASSERT_TRUE(sender.start(senderArgs({"--recv-port", std::to_string(bound.port())}), {}, 1));
    EXPECT_EQ(sender.waitForExit(60000), std::optional<int>(3));
}

// Checks only the numbers that getServerInfo reports for the receiver; the one option sets both.
// The real socket buffers are not looked at.
TEST_F(StandaloneStateTest, ReportBufferSizeOverridesTheReportedSizes)
{
    ServerProcess sender;
    ASSERT_TRUE(sender.start(senderArgs({"--report-buffer-size", "4096"}), {}, 1));
    API a;
    a.connect("127.0.0.1", sender.port(), 20);
    ApiResponse r;
    ASSERT_TRUE(a.getServerInfo(&r));
    const JsonNode* receiver = r.result.find("receiver");
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(number(*receiver, "socketRecvBufferSize"), 4096u);
    EXPECT_EQ(number(*receiver, "socketSendBufferSize"), 4096u);
    a.close();
    stop(sender);
}

} // namespace
