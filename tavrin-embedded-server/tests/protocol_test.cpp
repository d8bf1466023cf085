// The server's wire protocol, driven over the API by the project's own client:
// logins, server information, malformed and oversized input, heartbeats, caps.

#include "serverprocess.h"

#include "api.h"
#include "jsonnode.h"
#include "netsocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace servertest;
using zv::tavrin::API;
using zv::tavrin::APIError;

namespace {

class ProtocolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        initTls();
        mDir = makeTempDir();
        mRoot = mDir + "/root";
        ASSERT_EQ(0, ::mkdir(mRoot.c_str(), 0755));
        mUsers = writeUsersFile(mDir, {{"alice", "alice-pw", true, false, {}}, {"bob", "bob-pw", false, false, {}}});
        ASSERT_TRUE(mServer.start({"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers}, {}, 1));
    }

    void connect(API& api) { api.connect("127.0.0.1", mServer.port(), 20); }

    std::string mDir;
    std::string mRoot;
    std::string mUsers;
    ServerProcess mServer;
};

std::string text(const zv::JsonNode& node, const std::string& path)
{
    const zv::JsonNode* found = node.findPath(path);
    return found && found->scalarTag() == zv::JsonNode::String ? std::string(found->mText) : "<missing>";
}

bool flag(const zv::JsonNode& node, const std::string& path)
{
    const zv::JsonNode* found = node.findPath(path);
    EXPECT_TRUE(found && found->scalarTag() == zv::JsonNode::Bool) << path;
    return found && found->value().b;
}

// A raw connection that sends bytes and tells whether the server closed it.
bool serverClosesAfter(std::uint16_t port, const std::string& bytes)
{
    zv::NetSocket socket = zv::NetSocket::createTcp();
    if (!socket.connect(zv::NetAddress::fromIPv4(INADDR_LOOPBACK, port)) || !socket.sendAll(bytes.data(), bytes.size()))
        return false;
    socket.setReceiveTimeout(30000);
    char byte = 0;
    const ssize_t got = ::recv(socket.handle(), &byte, 1, 0);
    // Bytes the server never read make its close a reset rather than an end of file.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

} // namespace

TEST_F(ProtocolTest, LoginGrantsTheUsersIdentityAndRefusesBadCredentials)
{
    API api;
    connect(api);
    ApiResponse info;
    ASSERT_TRUE(api.getServerInfo(&info));
    EXPECT_EQ(27u, info.result.find("apiVersion")->value().u);
    EXPECT_EQ(mServer.port(), info.result.find("apiControlPort")->value().u);
    EXPECT_NE(nullptr, info.result.findPath("receiver/receiverPort"));
    EXPECT_FALSE(flag(info.result, "receiver/authRequired"));
    EXPECT_TRUE(flag(info.result, "sharedTokensAvailable"));
    EXPECT_GT(info.result.findPath("receiver/socketRecvBufferSize")->value().u, 0u);
    EXPECT_FALSE(flag(info.result, "user/authed"));
    EXPECT_EQ(1u, info.result.find("user")->size());
    EXPECT_EQ(nullptr, info.result.find("serverExternalAddress"));

    ApiResponse refused;
    std::uint64_t id = 0;
    EXPECT_FALSE(api.lsRootsAsync(&id, &refused));
    EXPECT_EQ("Not logged in", refused.message);

    // Wrong password and unknown user look the same.
    for (const auto& [user, password] : {std::pair {"alice", "wrong"}, std::pair {"mallory", "alice-pw"}}) {
        ApiResponse failed;
        EXPECT_FALSE(api.auth(user, password, &failed));
        EXPECT_EQ("Invalid user name or password", failed.message);
    }

    // A failed login polled the way the client's connection test polls jobs.
    std::uint64_t loginId = 0;
    const std::string user = "alice";
    const std::string wrong = "wrong";
    ASSERT_TRUE(api.authAsync(&user, &wrong, nullptr, nullptr, &loginId));
    ApiResponse status;
    do {
        ASSERT_TRUE(api.getRequestStatus(loginId, &status)) << status.message;
    } while (text(status.result, "status") == "pending");
    EXPECT_EQ("error", text(status.result, "status"));
    EXPECT_EQ("Invalid user name or password", text(status.result, "errorMessage"));
    EXPECT_EQ("Invalid user name or password", status.message);
    ApiResponse result;
    EXPECT_FALSE(api.getRequestResult(loginId, &result));
    EXPECT_EQ("Invalid user name or password", result.message);
    EXPECT_EQ("AuthFailed", result.errorType);

    ApiResponse login;
    ASSERT_TRUE(api.auth("alice", "alice-pw", &login)) << login.message;
    ASSERT_TRUE(api.getRequestStatus(loginId, &status));
    EXPECT_EQ("error", text(status.result, "status")) << "results are kept for the connection";
    ASSERT_TRUE(api.getServerInfo(&info));
    EXPECT_TRUE(flag(info.result, "user/authed"));
    EXPECT_EQ("alice", text(info.result, "user/userName"));
    EXPECT_FALSE(flag(info.result, "user/superuser"));
    EXPECT_EQ(nullptr, info.result.findPath("user/localAuthKey"));
    EXPECT_TRUE(api.superuser());
    ASSERT_TRUE(api.getServerInfo(&info));
    EXPECT_TRUE(flag(info.result, "user/superuser"));

    // A new login replaces the identity and drops the raise; bob may not raise.
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    ASSERT_TRUE(api.getServerInfo(&info));
    EXPECT_EQ("bob", text(info.result, "user/userName"));
    EXPECT_FALSE(flag(info.result, "user/superuser"));
    EXPECT_FALSE(api.superuser());
}

TEST_F(ProtocolTest, MalformedRequestsAreAnsweredAndTheConnectionStaysOpen)
{
    API api;
    connect(api);
    ASSERT_TRUE(api.auth("bob", "bob-pw"));
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const struct
    {
        std::string request;
        std::string message;
    } cases[] = {
        {"{not json", "Invalid request: not valid JSON"},
        {"[1, 2]", "Invalid request: not a JSON object"},
        {"{\"apiVersion\": 27}", "Invalid request: no \"request\" name"},
        {"{\"request\": 5}", "Invalid request: no \"request\" name"},
        {"{\"request\": \"getServerInfo\", \"parameters\": " + deep + "}", "Invalid request: JSON nested too deeply"},
        {"{\"request\": \"getServerInfo\", \"parameters\": [1]}", "Invalid parameter: parameters"},
        {API::buildRawRequest("noSuchRequest", ""), "Unknown request: noSuchRequest"},
        {API::buildRawRequest("lsAsync", ""), "Missing parameter: path"},
        {API::buildRawRequest("lsAsync", "\"path\": 5"), "Invalid parameter: path"},
        {API::buildRawRequest("getRequestResult", "\"requestId\": \"abc\""), "Invalid parameter: requestId"},
        {API::buildRawRequest("getRequestResult", "\"requestId\": 987654321"), "Unknown request id: 987654321"},
        {API::buildRawRequest("getRequestStatus", "\"requestId\": \"987654321\""), "Unknown request id: 987654321"},
        {API::buildRawRequest("terminate", ""), "Not allowed to terminate this server"},
    };
    for (const auto& c : cases) {
        ApiResponse response;
        EXPECT_FALSE(api.sendRequest(c.request, &response)) << c.request;
        EXPECT_EQ(c.message, response.message) << c.request;
        EXPECT_TRUE(api.connected());
    }
    // The console's form without "parameters", and a request large enough to be
    // sent compressed, are both served.
    ApiResponse response;
    EXPECT_TRUE(api.sendRequest(API::buildRawRequest("getServerInfo", ""), &response)) << response.message;
    const std::string padding(5000, 'x');
    EXPECT_TRUE(api.sendRequest(API::buildRawRequest("getServerInfo", "\"unused\": \"" + padding + "\""), &response));
    EXPECT_EQ(27u, response.result.find("apiVersion")->value().u);
}

TEST_F(ProtocolTest, BrokenOrOversizedFramesCloseOnlyTheirConnection)
{
    const std::string eightBytes(8, 'x');
    const std::string cases[] = {
        "KS01000001", // body over 16 MiB: refused before reading it
        "KZ00000010"
        "04000001" +
            eightBytes, // inflated size over 64 MiB
        "KZ00000006"
        "00000001", // "KZ" body shorter than its length field
        "KZ00000010"
        "00000064" +
            eightBytes, // not a zlib stream
        "XY00000002{}", // unknown magic
        "KS0000000g{}", // length digit not hexadecimal
        "KS00000000", // zero length
    };
    for (const auto& bytes : cases)
        EXPECT_TRUE(serverClosesAfter(mServer.port(), bytes)) << bytes;

    API api;
    connect(api);
    ApiResponse info;
    EXPECT_TRUE(api.getServerInfo(&info));
    // Lower-case magic is not a magic either, upper-case length digits are fine.
    EXPECT_TRUE(serverClosesAfter(mServer.port(), "ks00000002{}"));
}

TEST_F(ProtocolTest, HeldLoginResultIsKeptAliveByHeartbeats)
{
    // Failed logins from one address are answered ever later (1, 1, 1, 2, 4, 8,
    // 16 s): the slowest result is held longer than the client's 15 s receive
    // time-out, so only the heartbeats keep its call alive.
    constexpr int Attempts = 7;
    std::atomic<int> refused {0};
    std::atomic<int> errors {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Attempts; ++i) {
        threads.emplace_back([&] {
            try {
                API api;
                connect(api);
                ApiResponse response;
                if (!api.auth("alice", "not-the-password", &response) &&
                    response.message == "Invalid user name or password")
                    ++refused;
            } catch (const APIError& error) {
                ADD_FAILURE() << error.what();
                ++errors;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Attempts, refused.load());
    EXPECT_EQ(0, errors.load());
}

// The 33rd connection of one address is closed at once. A login deadline far
// beyond the test's time, so that on a slow machine none of the first 32 ends
// before the last is open: only the cap can close the 33rd.
TEST_F(ProtocolTest, ConnectionsBeyondThePerAddressCapAreClosed)
{
    ServerProcess patient;
    ASSERT_TRUE(patient.start(
        {"standalone", "--listen", "127.0.0.1:0", "--root", mRoot, "--users", mUsers, "--login-deadline", "3600"}, {},
        1));
    const auto connectTo = [&patient](API& api) { api.connect("127.0.0.1", patient.port(), 20); };
    std::vector<std::unique_ptr<API>> open;
    for (int i = 0; i < 32; ++i) {
        open.push_back(std::make_unique<API>());
        connectTo(*open.back());
        ApiResponse info;
        ASSERT_TRUE(open.back()->getServerInfo(&info)) << i;
    }
    API extra;
    connectTo(extra);
    ApiResponse info;
    EXPECT_THROW(extra.getServerInfo(&info), APIError);
    open.pop_back();
    // A freed slot is available again once the server has seen the close.
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
        try {
            API again;
            connectTo(again);
            served = again.getServerInfo(&info);
        } catch (const APIError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(served);
}

TEST_F(ProtocolTest, LicencesBandwidthAndTerminateBySuperuser)
{
    API api;
    connect(api);
    ApiResponse response;
    EXPECT_FALSE(api.getThirdPartyLicenses(&response));
    ASSERT_TRUE(api.auth("alice", "alice-pw"));
    ASSERT_TRUE(api.getThirdPartyLicenses(&response));
    const zv::JsonNode* licenses = response.result.find("licenses");
    ASSERT_TRUE(licenses && licenses->isMapping());
    for (const char* name : {"OpenSSL", "zlib", "RapidJSON", "Boost", "Tavrin embedded server"}) {
        const zv::JsonNode* entry = licenses->find(name);
        ASSERT_NE(nullptr, entry) << name;
        EXPECT_GT(entry->mText.size(), 200u) << name;
    }
    EXPECT_NE(std::string::npos, licenses->find("OpenSSL")->mText.find("Apache License"));

    // Server-wide caps hold for every user: only a raised superuser sets them,
    // and never below the floor of a transfer's own cap.
    const bool active = true;
    const float rate = 1000.1f;
    const float crawl = 0.001f;
    EXPECT_FALSE(api.updateBandwidthLimits(&active, &rate, nullptr, nullptr)) << "not raised yet";
    EXPECT_FALSE(api.getBandwidthLimits(&response)) << "not raised yet";
    EXPECT_FALSE(api.terminate()); // not raised yet
    ASSERT_TRUE(api.superuser());
    EXPECT_FALSE(api.updateBandwidthLimits(&active, &crawl, nullptr, nullptr));
    EXPECT_FALSE(api.updateBandwidthLimits(nullptr, nullptr, &active, &crawl));
    EXPECT_TRUE(api.updateBandwidthLimits(&active, &rate, nullptr, nullptr));
    // Read back as applied: each key changed only its own setting.
    ASSERT_TRUE(api.getBandwidthLimits(&response));
    bool incomingActive = false;
    bool outgoingActive = true;
    double incomingRate = 0.0;
    double outgoingRate = 0.0;
    EXPECT_TRUE(response.result.get("incomingLimitActive", incomingActive) && incomingActive);
    EXPECT_TRUE(response.result.get("incomingRateLimit", incomingRate));
    EXPECT_FLOAT_EQ(static_cast<float>(incomingRate), rate);
    EXPECT_TRUE(response.result.get("outgoingLimitActive", outgoingActive) && !outgoingActive);
    EXPECT_TRUE(response.result.get("outgoingRateLimit", outgoingRate));
    EXPECT_EQ(outgoingRate, 50000.0);
    EXPECT_TRUE(api.terminate());
    EXPECT_EQ(0, mServer.waitForExit(30000).value_or(-1));
}
