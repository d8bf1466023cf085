// Two real server processes on 127.0.0.1 whose receiver serves only a few data
// connections from one address: transfers beyond that cap wait their turn instead
// of failing, and a transfer cancelled or deleted, whatever the order of events,
// leaves no part file at the receiver.

#include "receivecredential.h"
#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "jsonnode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace servertest;
using zv::JsonNode;
using zv::tavrin::API;
using namespace std::chrono_literals;

namespace {

class TransferTurnsTest : public ServerProgramTest
{
protected:
    // A sender and a receiver that serves at most `perAddressCap` data connections
    // from one address.
    void startServers(const std::string& perAddressCap)
    {
        mSrc = mDir + "/src";
        mDst = mDir + "/dst";
        for (const std::string& folder : {mSrc, mDst, mDir + "/a", mDir + "/b"}) {
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        }
        const std::string usersA = writeUsersFile(mDir + "/a", {{"alice", "alice-pw", false, false, {}}});
        const std::string usersB = writeUsersFile(mDir + "/b", {{"bob", "bob-pw", false, false, {}}});
        ASSERT_TRUE(mSender.start({"standalone", "--listen", "127.0.0.1:0", "--root", mSrc, "--users", usersA}, {}, 1));
        ASSERT_TRUE(mReceiver.start({"standalone", "--listen", "127.0.0.1:0", "--root", mDst, "--users", usersB,
                                     "--max-data-connections-per-address", perAddressCap},
                                    {}, 1));
        mA.connect("127.0.0.1", mSender.port(), 20);
        ASSERT_TRUE(mA.auth("alice", "alice-pw"));
        API b;
        b.connect("127.0.0.1", mReceiver.port(), 20);
        ApiResponse info;
        ASSERT_TRUE(b.getServerInfo(&info));
        mReceiverPort = static_cast<uint16_t>(number(*info.result.find("receiver"), "receiverPort"));
        mReceiverKey = text(info.result, "publicKey");
    }

    void TearDown() override { mA.close(); }

    // `bytes` bytes in mSrc/NAME and a manifest that sends them to mDst/NAME.
    std::string manifestFor(const std::string& name, size_t bytes)
    {
        writeFile(mSrc + "/" + name, std::string(bytes, 'x'));
        zv::tavrin::ManifestMappings mappings;
        mappings[mDst + "/" + name] = ManifestMapping {mSrc + "/" + name, 0, 0, 0};
        ApiResponse r;
        EXPECT_TRUE(mA.createManifest(mappings, nullptr, &r)) << r.message;
        const std::string id = text(r.result, "manifestId");
        EXPECT_TRUE(mA.waitForManifest(id, &r)) << r.message;
        return id;
    }

    std::string destination()
    {
        ApiResponse r;
        const bool authenticate = false;
        EXPECT_TRUE(mA.createDestination("127.0.0.1", nullptr, &mReceiverPort, &authenticate, &mReceiverKey, nullptr,
                                         nullptr, &r))
            << r.message;
        return text(r.result, "destinationId");
    }

    // A transfer received with a credential of bob's for what the manifest
    // sends, capped at `kbitPerSecond` from its start.
    std::string transfer(const std::string& destinationId, const std::string& manifestId, double kbitPerSecond)
    {
        const Credential login =
            issueCredentialAs(mReceiver.port(), "bob", "bob-pw", &mDst, dropTargets(mA, manifestId));
        const std::string parameters = "\"destinationId\":\"" + destinationId + "\",\"manifestId\":\"" + manifestId +
            "\",\"userName\":\"" + login.userName + "\",\"password\":\"" + login.password +
            "\",\"sendRateMax\":" + std::to_string(kbitPerSecond);
        ApiResponse r;
        EXPECT_TRUE(mA.sendRequest(API::buildRawRequest("send.createTransfer", parameters), &r)) << r.message;
        return text(r.result, "transferId");
    }

    // The records of a list request by their id.
    static std::map<std::string, JsonNode> byId(const ApiResponse& r, const char* idKey)
    {
        std::map<std::string, JsonNode> out;
        for (size_t i = 0; r.result.isSequence() && i < r.result.size(); ++i) {
            r.result.at(i).copyTo(out[text(r.result.at(i), idKey)]);
        }
        return out;
    }

    std::string mSrc, mDst;
    ServerProcess mSender;
    ServerProcess mReceiver;
    API mA;
    uint16_t mReceiverPort = 0;
    std::string mReceiverKey;
};

} // namespace

// Twelve capped transfers at once against a cap of four, each to a destination of
// its own as the client makes them: those without a slot wait "pending" with no
// start time, their destination heard from all along (the client takes a silent
// one for gone), and all complete; none is ever "not responding" or in error.
TEST_F(TransferTurnsTest, TransfersBeyondTheReceiversCapWaitPendingAndAllComplete)
{
    startServers("4");
    constexpr int kTransfers = 12;
    constexpr size_t kBytes = 2 * 1024 * 1024; // about 8 s each at 2,000 kbit/s
    std::vector<std::string> manifests;
    for (int i = 0; i < kTransfers; ++i) {
        manifests.push_back(manifestFor("f" + std::to_string(i) + ".bin", kBytes));
    }
    std::map<std::string, std::string> destinationOf;
    for (int i = 0; i < kTransfers; ++i) {
        const std::string destinationId = destination();
        destinationOf[transfer(destinationId, manifests[i], 2000.0)] = destinationId;
    }

    std::set<std::string> sawPending, finished;
    const bool allDone = waitFor(
        [&] {
            ApiResponse transfers, destinations;
            if (!mA.getTransfers(&transfers) || !mA.getDestinations(&destinations)) {
                ADD_FAILURE() << "listing failed";
                return true;
            }
            const auto records = byId(transfers, "transferId");
            const auto heard = byId(destinations, "destinationId");
            for (const auto& [id, destinationId] : destinationOf) {
                const JsonNode& record = records.at(id);
                const std::string status = text(record, "status");
                EXPECT_NE(status, "not responding") << id;
                EXPECT_NE(status, "error") << id << ": " << text(record, "errorMessage");
                if (status == "complete" || status == "error") {
                    finished.insert(id);
                } else if (status == "pending") {
                    sawPending.insert(id);
                    EXPECT_EQ(record.find("startTime"), nullptr) << id;
                    const JsonNode& destination = heard.at(destinationId);
                    const uint64_t snapshot = number(destination, "snapshotTime");
                    if (snapshot - number(record, "requestTime") > 10'000'000) {
                        // The client pings a destination silent for 5 s, and gives up after 60 s.
                        EXPECT_LT(snapshot - number(destination, "lastRecvTime"), 20'000'000u) << id;
                    }
                }
            }
            return finished.size() == destinationOf.size() || HasFailure();
        },
        300s);
    ASSERT_TRUE(allDone);
    ASSERT_FALSE(HasFailure());
    EXPECT_GE(sawPending.size(), static_cast<size_t>(kTransfers - 4)) << "the cap held transfers back";
    for (int i = 0; i < kTransfers; ++i) {
        const std::string name = "/f" + std::to_string(i) + ".bin";
        EXPECT_EQ(readFile(mDst + name).size(), kBytes) << name;
    }
}

// Each order in which an owner's cancel or delete, the transfer's pause and the
// receiver's lack of a slot can come: the part file is gone at the end. Only a
// suspended transfer, which may still go on, keeps it meanwhile.
TEST_F(TransferTurnsTest, ACancelledOrDeletedTransferLeavesNoPartFileInAnyOrder)
{
    startServers("1");
    const std::string destinationId = destination();
    const std::string cancelled = "Transfer was cancelled by the client.";
    const auto suspendKeepingPartFile = [&](const std::string& id, const std::string& name) {
        ASSERT_TRUE(mA.suspendTransfer(id));
        ASSERT_TRUE(waitFor([&] { return text(transferRecord(mA, id), "status") == "suspended"; }));
        std::this_thread::sleep_for(500ms); // the pause reaches the receiver, which keeps the part file
        EXPECT_TRUE(exists(partFileOf(mDst, name))) << "a suspended transfer may go on";
    };
    struct Order
    {
        const char* name;
        std::function<void(const std::string& id, const std::string& file)> act;
    };
    const std::vector<Order> orders {
        {"cancel, then delete at once",
         [&](const std::string& id, const std::string&) {
             ASSERT_TRUE(mA.failTransfer(id, &cancelled));
             ASSERT_TRUE(mA.deleteTransfer(id));
         }},
        {"delete while connected", [&](const std::string& id, const std::string&) { ASSERT_TRUE(mA.deleteTransfer(id)); }},
        {"paused, then cancelled",
         [&](const std::string& id, const std::string& file) {
             suspendKeepingPartFile(id, file);
             ASSERT_TRUE(mA.failTransfer(id, &cancelled));
         }},
        {"paused, then deleted",
         [&](const std::string& id, const std::string& file) {
             suspendKeepingPartFile(id, file);
             ASSERT_TRUE(mA.deleteTransfer(id));
         }},
        {"paused, then deleted while another transfer holds the only slot",
         [&](const std::string& id, const std::string& file) {
             suspendKeepingPartFile(id, file);
             const std::string other = transfer(destinationId, manifestFor("other.bin", 4 * 1024 * 1024), 8000.0);
             ASSERT_TRUE(waitFor([&] { return number(transferRecord(mA, other), "blocksAcked") >= 1; }));
             ASSERT_TRUE(mA.deleteTransfer(id));
             std::this_thread::sleep_for(1s);
             EXPECT_TRUE(exists(partFileOf(mDst, file))) << "the receiver had no slot for the abort yet";
             ASSERT_TRUE(mA.setTransferSendRateMax(other, -1.0));
             ASSERT_TRUE(waitFor([&] { return text(transferRecord(mA, other), "status") == "complete"; }));
         }},
    };
    for (size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE(orders[i].name);
        const std::string file = "order" + std::to_string(i) + ".bin";
        // 8,000 kbit/s keeps its six megabytes in flight for several seconds.
        const std::string id = transfer(destinationId, manifestFor(file, 6 * 1024 * 1024), 8000.0);
        ASSERT_TRUE(waitFor([&] { return number(transferRecord(mA, id), "blocksAcked") >= 1; }));
        ASSERT_TRUE(exists(partFileOf(mDst, file)));
        orders[i].act(id, file);
        EXPECT_TRUE(waitFor([&] { return !exists(partFileOf(mDst, file)); }, 60s));
        EXPECT_FALSE(exists(mDst + "/" + file));
    }
}
