// ReceiveCredentials on its own: binding to the first transfer, ending with it,
// the idle limit and the cap per user.

#include "files/pathconfinement.h"
#include "state/receivecredentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using zv::tavrin::server::PathConfinement;
using zv::tavrin::server::ReceiveCredentials;

namespace {

bool logIn(ReceiveCredentials& credentials, const ReceiveCredentials::Issued& issued, const std::string& transferId,
           const std::string& password = {})
{
    const std::string secret = password.empty() ? issued.password : password;
    const std::string sender = "sender-1";
    return credentials.authenticate({issued.userName, secret, sender, transferId}).has_value();
}

} // namespace

TEST(ReceiveCredentials, OpenOnlyTheirFirstTransferUntilItEnds)
{
    ReceiveCredentials credentials;
    const auto folder = std::make_shared<const PathConfinement>(std::vector<std::string> {"/tmp"});
    const ReceiveCredentials::Issued issued = credentials.issue("bob", folder);
    EXPECT_FALSE(logIn(credentials, issued, "1", issued.password + "x"));
    const auto account = credentials.authenticate({issued.userName, issued.password, "sender-1", "1"});
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->userName, "bob");
    EXPECT_FALSE(account->readOnly);
    EXPECT_EQ(account->confinement, folder);
    EXPECT_TRUE(logIn(credentials, issued, "1")) << "a reconnect of the same transfer";
    EXPECT_FALSE(logIn(credentials, issued, "2")) << "another transfer";
    const std::string otherSender = "sender-2";
    const std::string transfer = "1";
    EXPECT_FALSE(credentials.authenticate({issued.userName, issued.password, otherSender, transfer}).has_value());
    credentials.finished(issued.userName);
    EXPECT_FALSE(logIn(credentials, issued, "1"));

    // Bound to no folder: read-only, for transfers that write nothing.
    const ReceiveCredentials::Issued test = credentials.issue("bob", nullptr);
    const auto tester = credentials.authenticate({test.userName, test.password, "sender-1", "3"});
    ASSERT_TRUE(tester.has_value());
    EXPECT_TRUE(tester->readOnly);
    EXPECT_EQ(tester->confinement, nullptr);
}

TEST(ReceiveCredentials, IdleOnesGoAndEachUserKeepsAtMostTheCap)
{
    ReceiveCredentials idle(std::chrono::seconds(0));
    const ReceiveCredentials::Issued gone = idle.issue("bob", nullptr);
    EXPECT_FALSE(logIn(idle, gone, "1"));

    ReceiveCredentials credentials;
    const ReceiveCredentials::Issued first = credentials.issue("bob", nullptr);
    const ReceiveCredentials::Issued others = credentials.issue("carol", nullptr);
    for (std::size_t i = 1; i < ReceiveCredentials::kMaxPerUser; ++i)
        credentials.issue("bob", nullptr);
    EXPECT_EQ(credentials.count(), ReceiveCredentials::kMaxPerUser + 1);
    EXPECT_TRUE(logIn(credentials, first, "1")) << "used last: the others are older";
    credentials.issue("bob", nullptr);
    EXPECT_EQ(credentials.count(), ReceiveCredentials::kMaxPerUser + 1);
    EXPECT_TRUE(logIn(credentials, first, "1"));
    EXPECT_TRUE(logIn(credentials, others, "1")) << "one user's credentials never push out another's";
}
