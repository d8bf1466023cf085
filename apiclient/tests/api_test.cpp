/*
 * Drives the API client over loopback TCP against a ScriptedPeer that plays the server, and checks
 * both what goes out and what the caller gets back. The usual path is to give the peer its
 * replies, connect, call methods, close, join the peer and then compare the request texts it
 * recorded with expected JSON. Other tests feed broken frames, withhold answers or use a second
 * thread to see how a call fails and whether the connection survives it. The last ones check text
 * helpers, receive credentials and the wiping of secrets. Tests that need a log line create a
 * LogCapture before the step that writes it.
 */
#include "api.h"
#include "jsonreader.h"
#include "jsonwriter.h"
#include "testpeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using testpeer::frame;
using testpeer::reply;
using testpeer::ScriptedPeer;
using zv::tavrin::API;
using zv::tavrin::APIError;

namespace zv::tavrin {

// Gives the lifetime test the connection's own lock, so that a second thread can hold it while the
// object is destroyed. The result is a reference into the API object and is valid only as long as
// that object lives.
class ApiLockProbe final {
public:
    static zv::ReadWriteLock& lock(API& api) { return api.mLock; }
};

} // namespace zv::tavrin

namespace {

// The request text without the blanks and line breaks outside strings: the key order
// and values stay visible, the indentation does not.
std::string compact(const std::string& json)
{
    // One pass with a single state, inside or outside a string. Blanks are dropped only outside,
    // so a path such as "Shared link download" keeps its spaces and a changed value still shows up
    // as a difference.
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            out += c;
            // A backslash takes the next character with it, whatever it is. In "b \"q\"" the
            // escaped quotes are therefore copied without ending the string; otherwise the state
            // would flip and blanks within later strings would be lost. The bounds check covers
            // text that ends in a backslash.
            if (c == '\\' && i + 1 < json.size())
                out += json[++i];
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

// Builds the expected compact text of a request. The parameters are pasted in as they are, so the
// caller must write them as JSON members without blanks and in the order in which the client is
// expected to write them.
std::string envelope(const std::string& name, const std::string& parameters)
{
    return "{\"request\":\"" + name + "\",\"apiVersion\":27,\"compressResponse\":true,\"parameters\":{" + parameters + "}}";
}

// The answer that starts a job. Its number 7 is what asynchronous calls must hand out, and what a
// waiting wrapper must put into the getRequestResult request that follows.
const std::string kJobStarted = reply(true, "", "{\"requestId\": 7}");

// The test framework makes a new fixture for each test, so no test inherits a connection from
// another. The api member also outlives the peer, which is a local of the test body and is
// destroyed first.
class ApiTest : public ::testing::Test {
protected:
    void connect(ScriptedPeer& peer) { api.connect("127.0.0.1", peer.port(), 20); }
    API api;
};

} // namespace

TEST_F(ApiTest, RequestEnvelopeIsPrettyWithOneBlankIndent)
{
    ScriptedPeer peer;
    peer.serveReplies({reply(true, "")});
    connect(peer);
    EXPECT_FALSE(api.isSecure()); // 127.0.0.1 is spoken to in plain TCP
    ApiResponse response;
    EXPECT_TRUE(api.getServerInfo(&response));
    api.close();
    peer.join();
    ASSERT_EQ(1u, peer.requests().size());
    // Compared as sent, without compact(), because the indentation itself is under test here: one
    // blank for each level, and empty parameters still written as {}.
    EXPECT_EQ("{\n \"request\": \"getServerInfo\",\n \"apiVersion\": 27,\n \"compressResponse\": true,\n"
              " \"parameters\": {}\n}",
              peer.requests()[0]);
}

// A table of calls with the requests each must produce. Optional arguments are passed as pointers:
// null leaves the key out, while a pointer to a zero value still sends it, as
// checkpointFrequencySeconds shows.
TEST_F(ApiTest, EveryMethodSendsItsNameAndParametersInOrder)
{
    struct Case {
        const char* name;
        std::function<bool(API&)> call;
        std::vector<std::string> expected; // compact request texts, in order
    };
    const std::string user = "ann", pass = "pw", token = "abc.def.ghi", session = "s1", text = "t";
    const bool yes = true, no = false;
    // This value has no exact float form; the nearest float is 1000.0999755859375. The expected
    // texts carry those digits, so they pin down that the float is widened to double and not
    // rounded back to 1000.1 on the way.
    const float rate = 1000.1f;
    const double sendRate = 500000.0;
    const std::uint16_t port = 4000;
    const int senderPort = -1, flags = 3, pingCount = 5;
    const std::int16_t symlinks = 1;
    const unsigned limit = 10, zero = 0, priority = 2;
    const std::uint64_t before = 100, after = 50;
    const std::string lane = "fast";

    // Given out of order on purpose. The request lists "/a" before "C:/data/b.txt", as '/' sorts
    // before 'C', and the backslashes of the source path are sent as forward slashes.
    zv::tavrin::FileMappings fileMappings{{"C:\\data\\b.txt", "/in/b.txt"}, {"/a", "/in/a"}};
    zv::tavrin::ManifestMappings mappings;
    // With flags, size and access all zero the mapping is sent in its short form, just the source
    // path as a string. The next one has non-zero flags and size, so it becomes an object, in
    // which the zero access is still written out.
    mappings["/dst/plain"] = ManifestMapping{"C:\\src\\plain", 0, 0, 0};
    mappings["/dst/file"] = ManifestMapping{"/src/file", 4, 262144, 0};

    // Each entry lists the requests of one call in sending order. Wrappers that wait for their
    // job, such as auth, mkdir or setTransferPriority, list two: the asynchronous request and then
    // getRequestResult with number 7. The lambdas capture the locals above by reference, so the
    // table must not outlive them.
    const std::vector<Case> cases = {
        {"terminate", [](API& a) { return a.terminate(); }, {envelope("terminate", "")}},
        {"authAsync token only",
         [&](API& a) {
             // Starts at 0 so that the comparison with 7 proves the number was read from the
             // answer.
             std::uint64_t id = 0;
             return a.authAsync(nullptr, nullptr, &token, nullptr, &id) && id == 7;
         },
         {envelope("authAsync", "\"token\":\"abc.def.ghi\"")}},
        {"authAsync all",
         [&](API& a) {
             std::uint64_t id = 0;
             return a.authAsync(&user, &pass, &token, &session, &id);
         },
         {envelope("authAsync", "\"userName\":\"ann\",\"password\":\"pw\",\"token\":\"abc.def.ghi\",\"tokenSession\":\"s1\"")}},
        {"auth", [&](API& a) { return a.auth(user, pass); },
         {envelope("authAsync", "\"userName\":\"ann\",\"password\":\"pw\""), envelope("getRequestResult", "\"requestId\":7")}},
        {"superuser", [](API& a) { return a.superuser(); }, {envelope("superuser", "")}},
        {"getThirdPartyLicenses", [](API& a) { return a.getThirdPartyLicenses(nullptr); },
         {envelope("getThirdPartyLicenses", "")}},
        {"updateBandwidthLimits", [&](API& a) { return a.updateBandwidthLimits(&yes, &rate, &no, &rate); },
         {envelope("updateBandwidthLimits", "\"incomingLimitActive\":true,\"incomingRateLimit\":1000.0999755859375,"
                                            "\"outgoingLimitActive\":false,\"outgoingRateLimit\":1000.0999755859375")}},
        {"updateBandwidthLimits rates only",
         [&](API& a) { return a.updateBandwidthLimits(nullptr, &rate, nullptr, &rate); },
         {envelope("updateBandwidthLimits", "\"incomingRateLimit\":1000.0999755859375,\"outgoingRateLimit\":1000.0999755859375")}},
        {"getRequestStatus", [](API& a) { return a.getRequestStatus(18446744073709551615ull, nullptr); },
         {envelope("getRequestStatus", "\"requestId\":18446744073709551615")}},
        {"getEventLog", [&](API& a) { return a.getEventLog(&before, &after, nullptr); },
         {envelope("getEventLog", "\"before\":100,\"after\":50")}},
        {"getEventLog bare", [](API& a) { return a.getEventLog(nullptr, nullptr, nullptr); }, {envelope("getEventLog", "")}},
        {"createDestination all",
         [&](API& a) { return a.createDestination("10.1.2.3", &sendRate, &port, &yes, &text, &senderPort, &yes, nullptr); },
         {envelope("send.createDestination",
                   "\"destinationAddress\":\"10.1.2.3\",\"sendRateMax\":500000.0,\"destinationPort\":4000,"
                   "\"authenticateDestination\":true,\"destinationPublicKey\":\"t\",\"senderPort\":-1,\"exclusive\":true")}},
        {"createDestination address only",
         [](API& a) { return a.createDestination("h", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         {envelope("send.createDestination", "\"destinationAddress\":\"h\"")}},
        {"getDestinations", [](API& a) { return a.getDestinations(nullptr); }, {envelope("send.getDestinations", "")}},
        {"deleteDestination", [](API& a) { return a.deleteDestination("d1"); },
         {envelope("send.deleteDestination", "\"destinationId\":\"d1\"")}},
        {"createManifest file mappings", [&](API& a) { return a.createManifest(fileMappings, nullptr); },
         {envelope("send.createManifest", "\"fileMappings\":{\"/a\":\"/in/a\",\"C:/data/b.txt\":\"/in/b.txt\"}")}},
        {"createManifest mappings", [&](API& a) { return a.createManifest(mappings, &symlinks, nullptr); },
         {envelope("send.createManifest",
                   "\"mappings\":{\"/dst/file\":{\"src\":\"/src/file\",\"flags\":4,\"size\":262144,\"access\":0},"
                   "\"/dst/plain\":\"C:/src/plain\"},\"symlinkOptions\":1")}},
        {"createManifest mappings without options", [&](API& a) { return a.createManifest(mappings, nullptr, nullptr); },
         {envelope("send.createManifest",
                   "\"mappings\":{\"/dst/file\":{\"src\":\"/src/file\",\"flags\":4,\"size\":262144,\"access\":0},"
                   "\"/dst/plain\":\"C:/src/plain\"}")}},
        {"getManifest", [](API& a) { return a.getManifest("m1", nullptr); }, {envelope("send.getManifest", "\"manifestId\":\"m1\"")}},
        {"getManifests", [&](API& a) { return a.getManifests(&limit, nullptr); }, {envelope("send.getManifests", "\"limit\":10")}},
        {"getManifests bare", [](API& a) { return a.getManifests(nullptr, nullptr); }, {envelope("send.getManifests", "")}},
        {"getManifestFiles", [](API& a) { return a.getManifestFiles("m1", nullptr); },
         {envelope("send.getManifestFiles", "\"manifestId\":\"m1\"")}},
        {"deleteManifest", [](API& a) { return a.deleteManifest("m1"); }, {envelope("send.deleteManifest", "\"manifestId\":\"m1\"")}},
        {"waitForManifest", [](API& a) { return a.waitForManifest("m1", nullptr); },
         {envelope("send.waitForManifest", "\"manifestId\":\"m1\"")}},
        {"createSharedToken all", [&](API& a) { return a.createSharedToken("m1", &pass, &limit, &limit, &text, nullptr); },
         {envelope("send.createSharedToken", "\"manifestId\":\"m1\",\"password\":\"pw\",\"downloadLimit\":10,"
                                             "\"timeLimitSeconds\":10,\"description\":\"t\"")}},
        {"createSharedToken bare",
         [](API& a) { return a.createSharedToken("m1", nullptr, nullptr, nullptr, nullptr, nullptr); },
         {envelope("send.createSharedToken", "\"manifestId\":\"m1\"")}},
        {"getSharedTokens", [](API& a) { return a.getSharedTokens(nullptr); }, {envelope("send.getSharedTokens", "")}},
        {"deleteSharedToken", [](API& a) { return a.deleteSharedToken("tok"); }, {envelope("send.deleteSharedToken", "\"token\":\"tok\"")}},
        {"createTransfer all",
         [&](API& a) { return a.createTransfer("d1", "m1", &text, &flags, &zero, &user, &pass, nullptr); },
         {envelope("send.createTransfer", "\"destinationId\":\"d1\",\"manifestId\":\"m1\",\"destinationPath\":\"t\","
                                          "\"transferFlags\":3,\"checkpointFrequencySeconds\":0,\"userName\":\"ann\",\"password\":\"pw\"")}},
        {"createTransfer bare",
         [](API& a) { return a.createTransfer("d1", "m1", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         {envelope("send.createTransfer", "\"destinationId\":\"d1\",\"manifestId\":\"m1\"")}},
        {"getTransfers", [](API& a) { return a.getTransfers(nullptr); }, {envelope("send.getTransfers", "")}},
        {"deleteTransfer", [](API& a) { return a.deleteTransfer("t1"); }, {envelope("send.deleteTransfer", "\"transferId\":\"t1\"")}},
        {"failTransfer", [&](API& a) { return a.failTransfer("t1", &text); },
         {envelope("send.failTransfer", "\"transferId\":\"t1\",\"message\":\"t\"")}},
        {"waitForTransfer", [](API& a) { return a.waitForTransfer("t1", nullptr); },
         {envelope("send.waitForTransfer", "\"transferId\":\"t1\"")}},
        {"schedulePingAsync", [&](API& a) { std::uint64_t id; return a.schedulePingAsync("d1", pingCount, &id, nullptr); },
         {envelope("send.schedulePingAsync", "\"destinationId\":\"d1\",\"pingCount\":5")}},
        {"duAsync", [](API& a) { std::uint64_t id; return a.duAsync("/p", &id, nullptr); }, {envelope("duAsync", "\"path\":\"/p\"")}},
        {"lsAsync", [](API& a) { std::uint64_t id; return a.lsAsync("/p", true, &id, nullptr); },
         {envelope("lsAsync", "\"path\":\"/p\",\"directory\":true")}},
        {"lsRootsAsync", [](API& a) { std::uint64_t id; return a.lsRootsAsync(&id, nullptr); }, {envelope("lsRootsAsync", "")}},
        {"rmAsync", [](API& a) { std::uint64_t id; return a.rmAsync("/p", &id, nullptr); }, {envelope("rmAsync", "\"path\":\"/p\"")}},
        {"mvAsync", [](API& a) { std::uint64_t id; return a.mvAsync("/p", "/q", &id, nullptr); },
         {envelope("mvAsync", "\"path\":\"/p\",\"newPath\":\"/q\"")}},
        {"mkdir", [](API& a) { return a.mkdir("/p"); },
         {envelope("mkdirAsync", "\"path\":\"/p\""), envelope("getRequestResult", "\"requestId\":7")}},
        {"suspendTransfer", [](API& a) { return a.suspendTransfer("t1"); },
         {envelope("send.suspendTransferAsync", "\"transferId\":\"t1\""), envelope("getRequestResult", "\"requestId\":7")}},
        {"resumeTransferAsync", [](API& a) { std::uint64_t id; return a.resumeTransferAsync("t1", &id); },
         {envelope("send.resumeTransferAsync", "\"transferId\":\"t1\"")}},
        {"setTransferPriority", [&](API& a) { return a.setTransferPriority("t1", &priority, &lane); },
         {envelope("send.setTransferPriorityAsync", "\"transferId\":\"t1\",\"priority\":2,\"priorityLane\":\"fast\""),
          envelope("getRequestResult", "\"requestId\":7")}},
        {"setTransferSendRateMax", [](API& a) { return a.setTransferSendRateMax("t1", 1500.5); },
         {envelope("send.setTransferSendRateMaxAsync", "\"transferId\":\"t1\",\"sendRateMax\":1500.5"),
          envelope("getRequestResult", "\"requestId\":7")}},
        {"sendDiscoverPacketAsync", [&](API& a) { std::uint64_t id; return a.sendDiscoverPacketAsync(9, "1.2.3.4", &port, &id, nullptr); },
         {envelope("sendDiscoverPacketAsync", "\"discoverId\":9,\"destinationAddress\":\"1.2.3.4\",\"destinationPort\":4000")}},
        {"recvDiscoverPacketAsync", [](API& a) { std::uint64_t id; return a.recvDiscoverPacketAsync(2.5f, &id, nullptr); },
         {envelope("recvDiscoverPacketAsync", "\"timeoutSeconds\":2.5")}},
    };

    ScriptedPeer peer;
    // One reply is given for the whole table, so the test relies on the peer repeating its last
    // reply for as long as requests come. The same answer also passes as a successful
    // getRequestResult.
    peer.serveReplies({kJobStarted});
    connect(peer);
    std::vector<std::string> expected;
    // The calls share one connection and their expected requests are joined into one flat list. A
    // wrapper that sends two requests thus takes two places, and a failure below names the
    // position in that list, not the case.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call(api)) << c.name;
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    }
    api.close();
    peer.join();
    const std::vector<std::string> sent = peer.requests();
    // Has to stop the test when the counts differ, because the loop below indexes both lists with
    // the same i. One request too many or too few would also shift every comparison after it.
    ASSERT_EQ(expected.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(expected[i], compact(sent[i])) << "request " << i;
}

TEST_F(ApiTest, WrapperStopsWhenTheJobIsRefused)
{
    ScriptedPeer peer;
    // The second reply is a success that must stay unused. If the wrapper went on to ask for a
    // result after the refusal, it would get this one, return true and leave two requests at the
    // peer.
    peer.serveReplies({reply(false, "Unknown transfer: t1"), reply(true, "")});
    connect(peer);
    const unsigned priority = 1;
    ApiResponse response;
    EXPECT_FALSE(api.setTransferPriority("t1", &priority, nullptr, &response));
    EXPECT_EQ("Unknown transfer: t1", response.message);
    api.close();
    peer.join();
    EXPECT_EQ(1u, peer.requests().size());
}

TEST_F(ApiTest, WrapperReportsTheRefusalOfTheJobsResult)
{
    ScriptedPeer peer;
    // Here the job is accepted and the refusal comes with its result. The wrapper has to return
    // false and leave the second answer in the response, not the successful first one.
    peer.serveReplies({kJobStarted, reply(false, "Invalid send rate")});
    connect(peer);
    ApiResponse response;
    EXPECT_FALSE(api.setTransferSendRateMax("t1", 10.0, &response));
    EXPECT_EQ("Invalid send rate", response.message);
    api.close();
    peer.join();
    EXPECT_EQ(2u, peer.requests().size());
}

TEST_F(ApiTest, AuthLeavesTheLoginJobsEnvelopeInTheResponse)
{
    ScriptedPeer peer;
    // The first reply only says that the login job was started. Whether the login worked is in the
    // second, so its message is the one the caller must find.
    peer.serveReplies({kJobStarted, reply(false, "Invalid user name or password")});
    connect(peer);
    ApiResponse response;
    EXPECT_FALSE(api.auth("ann", "wrong", &response));
    EXPECT_EQ("Invalid user name or password", response.message);
}

TEST_F(ApiTest, ResponsesAreParsedAndHeartbeatsSkipped)
{
    const std::string heartbeat = frame("{\"_heartbeat\": true}");
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        bool success;
        std::string message;
        std::string errorType;
        std::string log; // expected in the log
    };
    // Heartbeats are known by their exact text: with the blank after the colon they are skipped,
    // without it the frame counts as the response and fails for want of "success". A missing
    // "message" is milder, since it is logged but the call still succeeds with an empty message.
    // Text that does not parse gives a failed response and a log line, not an exception.
    const std::vector<Case> cases = {
        {"two heartbeats then the response", {heartbeat, heartbeat, reply(true, "fine")}, true, "fine", "", ""},
        {"heartbeat without the blank is the response",
         {frame("{\"_heartbeat\":true}")}, false, "", "", "Required key not found: success"},
        {"refusal", {frame("{\"success\": false, \"message\": \"No such path\", \"errorType\": \"NotFound\"}")},
         false, "No such path", "NotFound", ""},
        {"no message", {frame("{\"success\": true}")}, true, "", "", "Required key not found: message"},
        {"not JSON", {frame("<html>")}, false, "", "", "rapidjson: "},
        {"complete object, then more text",
         {frame("{\"success\": true, \"message\": \"fine\"} trailing")}, false, "", "", "rapidjson: "},
        {"complete object, then a NUL byte and more",
         {frame(std::string("{\"success\": true, \"message\": \"fine\"}\0{}", 37))}, false, "", "", "NUL byte"},
        {"not an object", {frame("[1, 2]")}, false, "", "", "Required key not found: success"},
        {"compressed response", {frame("{\"success\": true, \"message\": \"" + std::string(5000, 'z') + "\"}", true)},
         true, std::string(5000, 'z'), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        // The whole list of frames answers a single request, which is how heartbeats get in front
        // of the real response.
        peer.serve([&](const std::string&) { return c.frames; });
        connect(peer);
        // Created after the connect, so that the captured text comes from the request and its
        // answer.
        testpeer::LogCapture log;
        ApiResponse response;
        EXPECT_EQ(c.success, api.getServerInfo(&response));
        EXPECT_EQ(c.success, response.success);
        EXPECT_EQ(c.message, response.message);
        EXPECT_EQ(c.errorType, response.errorType);
        // An empty log text means the case makes no claim about the log, not that the log has to
        // be empty.
        if (!c.log.empty()) {
            EXPECT_NE(std::string::npos, log.text().find(c.log)) << log.text();
        }
        // The api member is shared by all rounds of the loop, so it must be closed before the next
        // round connects it to a new peer.
        api.close();
    }
}

TEST_F(ApiTest, ResultOutlivesTheExchangeAndAsyncJobNumberIsRead)
{
    ScriptedPeer peer;
    // The job number is 2^64 - 1, the largest that fits. A double holds whole numbers exactly only
    // up to 2^53, so a detour through floating point would change it and the comparison below
    // would fail.
    peer.serveReplies({reply(true, "", "{\"requestId\": 18446744073709551615, \"ls\": [\"a\", \"b\"]}"),
                       reply(true, "", "[{\"transferId\": \"old\"}]"),
                       reply(true, "", "[{\"transferId\": \"t1\"}, {\"transferId\": \"t2\"}]")});
    connect(peer);
    std::uint64_t id = 0;
    ApiResponse response;
    EXPECT_TRUE(api.lsRootsAsync(&id, &response));
    EXPECT_EQ(18446744073709551615ull, id);
    // A response object filled a second time lets go of its first result.
    ApiResponse transfers;
    EXPECT_TRUE(api.getTransfers(&transfers));
    EXPECT_TRUE(api.getTransfers(&transfers));
    api.close();
    peer.join();

    // Moved, the result keeps the document it lives in.
    const ApiResponse moved = std::move(response);
    // The pointer leads into the tree that the moved response now owns, and nothing is copied
    // here. Reading it after the close shows that the result depends on neither the connection nor
    // the response it was moved from.
    const zv::JsonNode* ls = moved.result.find("ls");
    ASSERT_NE(nullptr, ls);
    EXPECT_EQ(2u, ls->size());
    EXPECT_EQ("b", ls->at(1).asString());
    ASSERT_TRUE(transfers.result.isSequence());
    // Only the second listing has an entry at index 1. Finding "t2" there shows that the second
    // fill replaced the first result and did not add to it.
    EXPECT_EQ("t2", transfers.result.at(1).find("transferId")->asString());
    zv::JsonNode copy;
    moved.result.copyTo(copy);
    EXPECT_EQ("a", copy.find("ls")->at(0).asString());
}

TEST_F(ApiTest, LargeRequestsGoOutCompressed)
{
    ScriptedPeer peer;
    peer.serveReplies({reply(true, "")});
    connect(peer);
    zv::tavrin::FileMappings many;
    // Each pair takes about 50 bytes, so 200 of them make a request of some 10 kB. That is large
    // enough to be sent compressed, while the getServerInfo after it stays small and goes out
    // plain.
    for (int i = 0; i < 200; ++i)
        many["/source/folder/file" + std::to_string(i)] = "/target/folder/file" + std::to_string(i);
    EXPECT_TRUE(api.createManifest(many, nullptr));
    EXPECT_TRUE(api.getServerInfo(nullptr));
    api.close();
    peer.join();
    // A frame starts with two letters that tell its kind: KZ for a compressed body, KS for a plain
    // one. The recorded request is already unpacked, which is why the path can be searched for as
    // text below.
    EXPECT_EQ((std::vector<std::string>{"KZ", "KS"}), peer.magics());
    ASSERT_EQ(2u, peer.requests().size());
    EXPECT_NE(std::string::npos, peer.requests()[0].find("/source/folder/file199"));
}

TEST_F(ApiTest, BrokenExchangesThrowAndClose)
{
    struct Case {
        const char* name;
        std::vector<std::string> frames; // empty: the peer closes without answering
        const char* error;
    };
    // A frame is two letters, eight hexadecimal digits of length and the body. The bad magic case
    // has a correct length of 2, so the letters alone must cause the refusal. 7fffffff announces
    // 2147483647 bytes, and ff announces 255 of which six arrive before the close. The caller sees
    // the same text for each case.
    const std::vector<Case> cases = {
        {"peer closes", {}, "Failed to receive response."},
        {"bad magic", {"XS00000002{}"}, "Failed to receive response."},
        {"zero length", {"KS00000000"}, "Failed to receive response."},
        {"oversized frame", {"KS7fffffff"}, "Failed to receive response."},
        {"closes mid-body", {"KS000000ff{\"succ", testpeer::kClose}, "Failed to receive response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.serve([&](const std::string&) {
            if (c.frames.empty())
                return std::vector<std::string>{};
            return c.frames;
        });
        connect(peer);
        try {
            api.getServerInfo(nullptr);
            // Reached only if the call returned normally. It records the failure without leaving
            // the test, so the checks below still run.
            ADD_FAILURE() << "no exception";
        } catch (const APIError& e) {
            EXPECT_STREQ(c.error, e.what());
        }
        // After a broken frame nobody can tell where the next one would begin, so the connection
        // must not be used again. This also lets the next round connect the same object anew.
        EXPECT_FALSE(api.connected());
        peer.join();
    }
    // A closed connection cannot send.
    EXPECT_THROW(api.getServerInfo(nullptr), APIError);
}

// A response past the value cap (a huge list would cost gigabytes of tree) fails its
// call alone: it came whole, so the next call on the connection is answered.
TEST_F(ApiTest, AResponsePastTheValueCapFailsItsCallAlone)
{
    // The list starts with one zero and the loop adds twenty, which makes 21 values. The list
    // alone is past the cap of 20 set below, however the surrounding envelope is counted.
    std::string manyValues = "{\"success\": true, \"message\": \"\", \"return\": [0";
    for (int i = 0; i < 20; ++i)
        manyValues += ",0";
    manyValues += "]}";
    ScriptedPeer peer;
    peer.serveReplies({testpeer::frame(manyValues), reply(true, "", "{\"apiVersion\": 27}")});
    connect(peer);
    api.setMaxResponseValues(20);
    try {
        api.getServerInfo(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const APIError& e) {
        EXPECT_EQ(API::tooLargeText(20), e.what());
    }
    // The difference from a broken exchange: the oversized answer was received to its end, so the
    // next frame starts where it should and the connection stays open.
    EXPECT_TRUE(api.connected());
    ApiResponse response;
    EXPECT_TRUE(api.getServerInfo(&response));
    // Shows that the second answer, which is well under the same cap, was really parsed and that
    // nothing of the refused one was left in its place.
    EXPECT_TRUE(response.result.isMapping());
    api.close();
    peer.join();
    // The cap lets a real listing of 1,000,000 entries (six values each) through.
    EXPECT_GT(API::kMaxResponseValues, std::size_t(6000000) + 16);
}

TEST_F(ApiTest, InterruptMakesABlockedCallFail)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ScriptedPeer peer;
    // The shared future is captured by value, so the handler has its own handle on it. It blocks
    // the peer until release is set at the end of the test, which leaves the interrupt as the way
    // out for the waiting call.
    peer.serve([released](const std::string&) {
        released.wait(); // never answers until the test is done
        return std::vector<std::string>{};
    });
    connect(peer);
    // Asked of a temporary object, because an interrupt that finds no connection is remembered and
    // makes the next connect of that object fail.
    EXPECT_FALSE(API().interrupt()); // nothing to interrupt on a closed connection

    std::thread interrupter([&] {
        // Interrupt once the request has reached the peer, i.e. the owner is waiting.
        while (peer.requests().empty())
            std::this_thread::yield();
        EXPECT_TRUE(api.interrupt());
    });
    try {
        api.getRequestResult(1, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const APIError& e) {
        EXPECT_STREQ("Failed to receive response.", e.what());
    }
    // Joined before the state is checked, since the thread works on the same api object until
    // interrupt() has returned.
    interrupter.join();
    EXPECT_FALSE(api.connected());
    // Must come before the end of the scope. The handler is still waiting on this promise, and the
    // peer is destroyed before the promise is.
    release.set_value();
}

TEST_F(ApiTest, TimeLimitBoundsAWaitThatHeartbeatsKeepAlive)
{
    const std::string heartbeat = frame("{\"_heartbeat\": true}");
    ScriptedPeer peer;
    peer.serve([&](const std::string& request) {
        // One handler serves both halves of the test: getServerInfo is answered after two
        // heartbeats, while the other request gets heartbeats without a result.
        if (request.find("getServerInfo") != std::string::npos)
            return std::vector<std::string>{heartbeat, testpeer::kPause, heartbeat, testpeer::kPause,
                                            reply(true, "after two heartbeats")};
        // A job that never finishes: a heartbeat every 50 ms for far longer than the
        // limit, each of which alone would restart the per-receive time-out.
        std::vector<std::string> out;
        // 400 pauses of 50 ms last about 20 seconds. That is far beyond the inner limit of 300 ms
        // and well below the outer one of 60 seconds, so a time-out can come only from the inner
        // limit.
        for (int i = 0; i < 400; ++i) {
            out.push_back(heartbeat);
            out.push_back(testpeer::kPause);
        }
        return out;
    });
    connect(peer);

    ApiResponse response;
    {
        // The limit is tied to this block and is gone before the next one starts. Five seconds are
        // ample for two pauses, so the call shows that a limit does not disturb an answer that
        // comes in time.
        const API::TimeLimit limit(api, std::chrono::seconds(5));
        EXPECT_TRUE(api.getServerInfo(&response));
        EXPECT_EQ("after two heartbeats", response.message);
    }
    {
        const API::TimeLimit outer(api, std::chrono::seconds(60));
        const API::TimeLimit inner(api, std::chrono::milliseconds(300)); // the earlier deadline holds
        try {
            api.getRequestResult(1, &response);
            ADD_FAILURE() << "no exception";
        } catch (const APIError& e) {
            // A passed deadline has its own text, so a caller can tell it from a peer that broke
            // off, which gives "Failed to receive response." without a cause.
            EXPECT_STREQ("Failed to receive response: Timed out", e.what());
        }
    }
    // The answer to the abandoned request could still arrive later and be taken for that of the
    // next call, so a time-out closes the connection too.
    EXPECT_FALSE(api.connected());
}

TEST_F(ApiTest, InterruptBeforeConnectIsNotLost)
{
    ScriptedPeer peer;
    peer.serveReplies({reply(true, "up")});
    // A stop that comes before the connect has started: the connect gives up at once,
    // and only that one.
    EXPECT_FALSE(api.interrupt());
    try {
        connect(peer);
        ADD_FAILURE() << "connected";
    } catch (const APIError& e) {
        EXPECT_STREQ("Failed to establish API connection: Interrupted", e.what());
    }
    EXPECT_FALSE(api.connected());
    // The remembered stop was used up by the failed attempt. The same object can therefore connect
    // and get an answer without being reset.
    connect(peer);
    EXPECT_TRUE(api.getServerInfo(nullptr));
}

TEST_F(ApiTest, IsAliveFollowsThePeer)
{
    EXPECT_FALSE(api.isAlive());
    std::promise<void> close;
    std::shared_future<void> closed = close.get_future().share();
    ScriptedPeer peer;
    // Holds the first request back until the test allows the peer to go away. The empty list then
    // makes the peer close the connection without an answer.
    peer.serve([closed](const std::string&) {
        closed.wait();
        return std::vector<std::string>{};
    });
    connect(peer);
    EXPECT_TRUE(api.isAlive());
    // The peer goes away after the first request arrives.
    std::thread ask([&] {
        // The call is expected to fail when the peer closes. The exception has to be caught here,
        // because one that leaves a thread function ends the whole program.
        try {
            api.getServerInfo(nullptr);
        } catch (const APIError&) {
        }
    });
    while (peer.requests().empty())
        std::this_thread::yield();
    close.set_value();
    // The other thread may still be inside getServerInfo() on the same object, so isAlive() is
    // asked only after it has finished.
    ask.join();
    EXPECT_FALSE(api.isAlive());
}

// Another thread inside interrupt() (which holds the lock) while the owner destroys
// the connection is a lifetime fault: the destructor reports it before close() waits
// the lock out.
TEST(ApiLifetime, DestructionWhileTheLockIsHeldIsReported)
{
    testpeer::LogCapture log;
    auto api = std::make_unique<API>();
    zv::ReadWriteLock& lock = zv::tavrin::ApiLockProbe::lock(*api);
    std::promise<void> held;
    // The thread reports through the promise only after it has the lock, so the destruction cannot
    // begin too early. It then keeps the lock for 200 ms, long enough for the destructor to find
    // it taken, and releases it so that close() can go on.
    std::thread holder([&] {
        lock.lockExclusive();
        held.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.unlock();
    });
    held.get_future().wait();
    api.reset();
    holder.join();
    // Searches for the text of the failed check itself. If the condition in the destructor is
    // reworded, this string has to follow.
    EXPECT_NE(std::string::npos, log.text().find("State::Unlocked == mLock.state()")) << log.text();
}

// The counterpart of the test above: an ordinary life of connect, call and destruction must not
// trigger the lock check. Without it, a destructor that reported every time would pass.
TEST(ApiLifetime, DestructionOfAnIdleConnectionReportsNothing)
{
    ScriptedPeer peer;
    peer.serveReplies({reply(true, "fine")});
    testpeer::LogCapture log;
    {
        // The inner block runs the destructor before the log is read. No close() is called, so the
        // destructor meets a connection that is still open.
        API api;
        api.connect("127.0.0.1", peer.port(), 20);
        ApiResponse response;
        EXPECT_TRUE(api.getServerInfo(&response));
    }
    EXPECT_EQ(std::string::npos, log.text().find("mLock")) << log.text();
}

TEST(ApiConnect, Failures)
{
    testpeer::initOnce();
    // A port with no listener: take one from a socket that is then closed.
    std::uint16_t port;
    {
        // The block is needed for its end: the port stops listening when this peer is destroyed,
        // and only the number is kept.
        ScriptedPeer unused;
        port = unused.port();
    }
    API api;
    try {
        api.connect("127.0.0.1", port, 20);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const APIError& e) {
        // rfind with position 0 looks at the start of the text only, so this is a prefix test.
        // Just the two fixed parts of the message are checked, leaving open which step failed and
        // the reason given by the system.
        EXPECT_EQ(0u, std::string(e.what()).rfind("Failed to ", 0)) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("API connection")) << e.what();
    }
    EXPECT_FALSE(api.connected());

    // Security can be set up only on a connected socket. An empty one has to be refused with an
    // APIError.
    zv::NetSocket empty;
    EXPECT_THROW(api.establishSecurity(empty, "host"), APIError);
}

TEST(ApiConnect, UnansweredConnectionTimesOut)
{
    testpeer::initOnce();
    // A listener that never accepts and whose queue is full drops further SYNs, so
    // the next connection attempt is never answered.
    zv::NetSocket listener = zv::NetSocket::createTcp();
    // Port 0 lets the system choose a free port, which is read back from the socket below.
    ASSERT_TRUE(listener.bind(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, 0)));
    ASSERT_TRUE(listener.listen(0));
    zv::NetAddress address;
    listener.localAddress(&address);
    // Keeps the sockets alive until the end of the test. Destroying one would close it and could
    // free its place in the listener's queue.
    std::vector<zv::NetSocket> queued;
    for (int i = 0; i < 8; ++i) {
        queued.push_back(zv::NetSocket::createTcp());
        // Without this the loop itself would hang in connect() as soon as the queue is full. The
        // results are ignored, since an attempt that is still pending serves the purpose as well.
        queued.back().setNonBlocking(true);
        queued.back().connect(address);
    }
    API api;
    try {
        api.connect("127.0.0.1", address.port(), 20);
        ADD_FAILURE() << "connected";
    } catch (const APIError& e) {
        EXPECT_STREQ("Failed to establish API connection: Timed out", e.what());
    }
    EXPECT_FALSE(api.connected());
}

TEST(ApiText, RawConsoleRequestAndEnvelopeHelpers)
{
    // The raw form is put together as text and not by the writer, hence the blank after the first
    // brace. Empty parameters leave the key out altogether, unlike the envelope of the normal
    // calls, which then has an empty object.
    EXPECT_EQ("{ \"request\":\"getServerInfo\",\"apiVersion\":27,\"compressResponse\":true}",
              API::buildRawRequest("getServerInfo", ""));
    EXPECT_EQ("{ \"request\":\"getRequestResult\",\"apiVersion\":27,\"compressResponse\":true,\"parameters\": {\"requestId\":12}}",
              API::buildRawRequest("getRequestResult", "\"requestId\":12"));

    zv::JsonWriter writer;
    // The last argument decides about compressResponse: with false the key is left out, not
    // written as false. endRequest() closes the open objects and returns the finished text.
    API::beginRequest(writer, "x", false);
    EXPECT_EQ("{\"request\":\"x\",\"apiVersion\":27,\"parameters\":{}}", compact(API::endRequest(writer)));

    EXPECT_EQ("C:/a/b", API::apiPath("C:\\a\\b"));
}

// A receive credential: what each form sends (its answer uncompressed, as it holds a
// secret), the secret taken only in its protected form, and an answer without two
// non-empty strings refused like a missing one.
TEST_F(ApiTest, ReceiveCredentialsAreAskedForTakenAndRevoked)
{
    // The envelope without compressResponse, which is what requests for a credential must look
    // like.
    const auto plain = [](const std::string& name, const std::string& parameters) {
        return "{\"request\":\"" + name + "\",\"apiVersion\":27,\"parameters\":{" + parameters + "}}";
    };
    const std::string issued = reply(true, "", "{\"userName\": \"rc-abc\", \"password\": \"s3cret-of-thirty-two-letters-xyz\"}");
    ScriptedPeer peer;
    peer.serveReplies({issued, issued, issued, reply(true, "")});
    connect(peer);

    zv::tavrin::ReceiveCredential drop;
    // The last target holds a blank and quotes, to show that paths are escaped for JSON and
    // otherwise sent unchanged.
    ASSERT_TRUE(api.createReceiveCredential("/in", {"/in/a.bin", "/in/tree", "rel/b \"q\""}, drop));
    EXPECT_EQ("rc-abc", drop.userName);
    EXPECT_EQ("s3cret-of-thirty-two-letters-xyz", PrivateString::decrypt(drop.password));
    zv::tavrin::ReceiveCredential link;
    ASSERT_TRUE(api.createNewFolderReceiveCredential("/home/u/Shared link download", link));
    zv::tavrin::ReceiveCredential test;
    ASSERT_TRUE(api.createNoWriteReceiveCredential(test));
    EXPECT_TRUE(api.revokeReceiveCredential("rc-abc"));
    api.close();
    peer.join();
    // The three ways to ask share one request name and differ in parameters alone: a list of
    // targets, newFolder, or nothing at all. The revocation uses the normal envelope, as its
    // answer carries no secret.
    const std::vector<std::string> expected = {
        plain("recv.createCredential",
              "\"destinationPath\":\"/in\",\"targets\":[\"/in/a.bin\",\"/in/tree\",\"rel/b \\\"q\\\"\"]"),
        plain("recv.createCredential", "\"destinationPath\":\"/home/u/Shared link download\",\"newFolder\":true"),
        plain("recv.createCredential", ""),
        envelope("recv.revokeCredential", "\"userName\":\"rc-abc\""),
    };
    const std::vector<std::string> sent = peer.requests();
    ASSERT_EQ(expected.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(expected[i], compact(sent[i])) << "request " << i;
}

TEST_F(ApiTest, AReceiveCredentialAnswerOfTheWrongShapeIsRefused)
{
    // Each answer breaks one rule, while the envelope around it reports success. The false results
    // below therefore come from the client's own check of the two strings. The name past its bound
    // is one byte too long, which tests the limit at its edge.
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"numeric name", "{\"userName\": 12, \"password\": \"pw\"}"},
        {"numeric password", "{\"userName\": \"rc-1\", \"password\": 1234}"},
        {"boolean password", "{\"userName\": \"rc-1\", \"password\": true}"},
        {"object name", "{\"userName\": {\"a\": \"b\"}, \"password\": \"pw\"}"},
        {"missing password", "{\"userName\": \"rc-1\"}"},
        {"empty password", "{\"userName\": \"rc-1\", \"password\": \"\"}"},
        {"null name", "{\"userName\": null, \"password\": \"pw\"}"},
        {"name past its bound", "{\"userName\": \"" + std::string(API::kMaxCredentialNameBytes + 1, 'n') +
                                    "\", \"password\": \"pw\"}"},
        {"no return", ""},
    };
    // All answers go over one connection, in the order of the table. The later cases thus also
    // show that a refused answer does not close it.
    ScriptedPeer peer;
    std::vector<std::string> replies;
    for (const auto& answer : answers)
        replies.push_back(reply(true, "", answer.second));
    peer.serveReplies(replies);
    connect(peer);
    for (const auto& answer : answers) {
        zv::tavrin::ReceiveCredential credential;
        ApiResponse response;
        EXPECT_FALSE(api.createNewFolderReceiveCredential("/in/new", credential, &response)) << answer.first;
        // The server said true, so the client must turn the response itself into a failure.
        // Otherwise the response would contradict the return value.
        EXPECT_FALSE(response.success) << answer.first;
        EXPECT_EQ("The receiving server's answer holds no login", response.message) << answer.first;
        EXPECT_TRUE(credential.password.empty()) << answer.first;
        // The parsed answer is dropped as well, since some of these still hold a password that
        // should not be left with the caller.
        EXPECT_TRUE(response.result.isUndefined()) << answer.first;
    }
}

TEST_F(ApiTest, AReceiveCredentialForTooManyTargetsIsNotAskedFor)
{
    ScriptedPeer peer;
    peer.serveReplies({reply(true, "", "{\"userName\": \"rc-1\", \"password\": \"pw\"}")});
    connect(peer);
    // Two separate limits, each broken alone by a small margin. The first list has one target too
    // many. The second has only two, but each is four bytes plus half the byte limit, so together
    // they exceed it by about eight bytes.
    const std::vector<std::vector<std::string>> tooMany = {
        std::vector<std::string>(API::kMaxReceiveTargets + 1, "/in/x"),
        std::vector<std::string>(2, "/in/" + std::string(API::kMaxReceiveTargetBytes / 2, 'n')),
    };
    for (const auto& targets : tooMany) {
        zv::tavrin::ReceiveCredential credential;
        ApiResponse response;
        EXPECT_FALSE(api.createReceiveCredential("/in", targets, credential, &response));
        EXPECT_NE(std::string::npos, response.message.find("Too many targets for one transfer"));
    }
    // The most that fits goes out.
    zv::tavrin::ReceiveCredential credential;
    // Exactly the allowed number of targets, each five bytes long. The call passes only if this
    // many short paths also stay within the byte limit.
    EXPECT_TRUE(api.createReceiveCredential("/in", std::vector<std::string>(API::kMaxReceiveTargets, "/in/x"),
                                            credential));
    api.close();
    peer.join();
    // One request for three calls: the two refused ones were stopped before anything was sent.
    EXPECT_EQ(1u, peer.requests().size());
}

// The secret of an answer is wiped where the parsed tree holds it, short (held in
// the node) and long (held in the reader's pool) alike.
TEST(ApiReceiveCredential, TheSecretIsWipedInTheParsedAnswer)
{
    for (const std::string& secret : {std::string("short"), std::string(40, 'L')}) {
        zv::JsonReader reader;
        ASSERT_TRUE(reader.parse("{\"userName\": \"rc-1\", \"password\": \"" + secret + "\"}"));
        zv::tavrin::ReceiveCredential credential;
        // The tree is passed as something the call may change, because the secret is overwritten
        // in place once it has been taken.
        ASSERT_TRUE(API::takeReceiveCredential(*reader.root(), credential));
        EXPECT_EQ(secret, PrivateString::decrypt(credential.password));
        // The node is still a string of its old length after the wipe, so its former bytes can be
        // looked at directly.
        const zv::JsonNode::Text& left = reader.root()->find("password")->asString();
        // Both strings are built with an explicit length. A conversion from a plain character
        // pointer would stop at the first NUL and give an empty string, and bytes left behind it
        // would go unnoticed.
        EXPECT_EQ(std::string(secret.size(), '\0'), std::string(left.data(), left.size()));
    }
}
