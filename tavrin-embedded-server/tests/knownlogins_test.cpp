// Which addresses count as a user's own: the last few each user logged in from,
// for the users that logged in last.

#include "admission/knownlogins.h"

#include <gtest/gtest.h>

#include <string>

using zv::tavrin::server::KnownLogins;

namespace {

std::string address(int n)
{
    return "10.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

} // namespace

// A user who logs in from 300 addresses makes only the last 8 known; an address
// another user keeps stays known when the first user moves on.
TEST(KnownLogins, EachUserKeepsOnlyTheLastFewAddresses)
{
    KnownLogins known;
    known.remember("alice", address(0));
    for (int n = 0; n < 300; ++n)
        known.remember("bob", address(n));
    int knownAddresses = 0;
    for (int n = 0; n < 300; ++n)
        knownAddresses += known.knowsAddress(address(n)) ? 1 : 0;
    EXPECT_EQ(knownAddresses, 9) << "bob's last 8 and alice's one";
    EXPECT_TRUE(known.knows("bob", address(299)));
    EXPECT_TRUE(known.knows("bob", address(292)));
    EXPECT_FALSE(known.knows("bob", address(291)));
    EXPECT_FALSE(known.knows("bob", address(0)));
    EXPECT_TRUE(known.knows("alice", address(0)));
    EXPECT_FALSE(known.knows("alice", address(299)));

    // A login again from a kept address makes it the latest, not a second entry.
    known.remember("bob", address(292));
    known.remember("bob", address(400));
    EXPECT_TRUE(known.knows("bob", address(292)));
    EXPECT_FALSE(known.knows("bob", address(293)));
}

// Past the bound on users, the one that logged in longest ago is forgotten with
// all its addresses.
TEST(KnownLogins, TheUserWhoLoggedInLongestAgoGoesFirst)
{
    KnownLogins known(8, 2);
    known.remember("alice", address(1));
    known.remember("bob", address(2));
    known.remember("alice", address(3)); // alice is the latest again
    known.remember("carol", address(4));
    EXPECT_FALSE(known.knowsAddress(address(2)));
    EXPECT_FALSE(known.knows("bob", address(2)));
    EXPECT_TRUE(known.knows("alice", address(1)));
    EXPECT_TRUE(known.knows("carol", address(4)));
}
