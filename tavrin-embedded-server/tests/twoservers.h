#pragma once

#include "serverprocess.h"
#include "testsupport.h"

#include "api.h"
#include "jsonnode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace servertest {

// Two standalone servers on 127.0.0.1: the sender serves one root to alice (mA is
// logged in as her), the receiver another to bob (mB is connected, and logged in
// where a test asks). mReceiverPort and mReceiverKey are the receiver's data port.
class TwoServersTest : public ServerProgramTest
{
protected:
    // The receiver also has carol (password carol-pw), and takes `receiverOptions`.
    void startServers(const std::string& senderRoot, const std::string& receiverRoot, bool bobLoggedIn,
                      const std::vector<std::string>& receiverOptions = {})
    {
        for (const std::string& folder : {mDir + "/a", mDir + "/b"})
            ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        const std::string usersA = writeUsersFile(mDir + "/a", {{"alice", "alice-pw", false, false, {}}});
        const std::string usersB = writeUsersFile(
            mDir + "/b", {{"bob", "bob-pw", false, false, {}}, {"carol", "carol-pw", false, false, {}}});
        ASSERT_TRUE(
            mSender.start({"standalone", "--listen", "127.0.0.1:0", "--root", senderRoot, "--users", usersA}, {}, 1));
        std::vector<std::string> receiverArgs {"standalone", "--listen", "127.0.0.1:0", "--root", receiverRoot,
                                               "--users",    usersB};
        receiverArgs.insert(receiverArgs.end(), receiverOptions.begin(), receiverOptions.end());
        ASSERT_TRUE(mReceiver.start(receiverArgs, {}, 1));
        mA.connect("127.0.0.1", mSender.port(), 20);
        ASSERT_TRUE(mA.auth("alice", "alice-pw"));
        mB.connect("127.0.0.1", mReceiver.port(), 20);
        if (bobLoggedIn) {
            ASSERT_TRUE(mB.auth("bob", "bob-pw"));
        }
        ApiResponse info;
        ASSERT_TRUE(mB.getServerInfo(&info));
        mReceiverPort = static_cast<std::uint16_t>(number(*info.result.find("receiver"), "receiverPort"));
        mReceiverKey = text(info.result, "publicKey");
    }

    void TearDown() override
    {
        mA.close();
        mB.close();
    }

    // Sends `mappings` from the sender to the receiver at `port` (its key `key`),
    // logged in there as `userName`; `beforeStart` runs once the manifest is built.
    // The transfer's id.
    std::string startTransfer(std::uint16_t port, const std::string& key, bool authenticate,
                              const zv::tavrin::ManifestMappings& mappings, const std::string& userName,
                              const std::string& password, const std::function<void()>& beforeStart = {})
    {
        ApiResponse r;
        EXPECT_TRUE(mA.createDestination("127.0.0.1", nullptr, &port, &authenticate, &key, nullptr, nullptr, &r))
            << r.message;
        const std::string destinationId = text(r.result, "destinationId");
        EXPECT_TRUE(mA.createManifest(mappings, nullptr, &r)) << r.message;
        const std::string manifestId = text(r.result, "manifestId");
        EXPECT_TRUE(mA.waitForManifest(manifestId, &r)) << r.message;
        if (beforeStart)
            beforeStart();
        EXPECT_TRUE(
            mA.createTransfer(destinationId, manifestId, nullptr, nullptr, nullptr, &userName, &password, &r))
            << r.message;
        return text(r.result, "transferId");
    }

    // The record of transfer `id` once it has completed or failed.
    zv::JsonNode finished(const std::string& id)
    {
        EXPECT_TRUE(waitFor([&] {
            const std::string s = text(transferRecord(mA, id), "status");
            return s == "complete" || s == "error";
        }));
        return transferRecord(mA, id);
    }

    ServerProcess mSender;
    ServerProcess mReceiver;
    zv::tavrin::API mA;
    zv::tavrin::API mB;
    std::uint16_t mReceiverPort = 0;
    std::string mReceiverKey;
};

} // namespace servertest
