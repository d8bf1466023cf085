// Who gives way when the connections that have not logged in hold every slot,
// and how fast one party may open them, on a clock the test moves.

#include "admission/anonymousconnections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

using zv::tavrin::server::AnonymousConnections;
using namespace std::chrono_literals;

namespace {

// Connections on a clock of the test's; nothing reaches its deadline.
class Connections
{
public:
    explicit Connections(std::size_t cap)
        : mTable(std::chrono::hours(1), cap, [this] { return mNow; })
    {
    }

    void at(std::chrono::milliseconds sinceStart) { mNow = mStart + sinceStart; }

    // Opens one from `address`; its index in closed() order.
    std::size_t open(const std::string& address)
    {
        const std::size_t index = mAddresses.size();
        mAddresses.push_back(address);
        mTickets.push_back(mTable.watch(address, [this, index] { mClosed.push_back(index); }));
        return index;
    }
    // The connection `index` has a login pending for an hour.
    void holdOpen(std::size_t index)
    {
        mTable.extend(mTickets.at(index), AnonymousConnections::Clock::now() + std::chrono::hours(1));
    }
    bool isClosed(std::size_t index) const { return std::find(mClosed.begin(), mClosed.end(), index) != mClosed.end(); }
    const std::vector<std::size_t>& closed() const { return mClosed; }
    AnonymousConnections& table() { return mTable; }

private:
    const AnonymousConnections::Clock::time_point mStart = AnonymousConnections::Clock::now();
    AnonymousConnections::Clock::time_point mNow = mStart;
    std::vector<std::string> mAddresses;
    std::vector<AnonymousConnections::Ticket> mTickets;
    std::vector<std::size_t> mClosed;
    AnonymousConnections mTable;
};

} // namespace

// A connection past its grace gives way before younger ones, even of an address
// that holds more; among several such addresses the one that gives way is drawn
// at random, not picked by its name.
TEST(AnonymousConnections, TheOldestPastItsGraceGivesWayAndTiesAreDrawn)
{
    {
        Connections connections(3);
        const std::size_t old = connections.open("10.0.1.1");
        connections.at(4500ms);
        const std::size_t young1 = connections.open("10.0.2.1");
        const std::size_t young2 = connections.open("10.0.2.1");
        connections.at(6000ms);
        const std::size_t newcomer = connections.open("10.0.3.1");
        EXPECT_EQ(std::vector<std::size_t> {old}, connections.closed());
        EXPECT_FALSE(connections.isClosed(young1) || connections.isClosed(young2) || connections.isClosed(newcomer));
    }
    std::set<std::size_t> gaveWay;
    for (int round = 0; round < 40 && gaveWay.size() < 2; ++round) {
        Connections connections(2);
        connections.open("10.0.1.1");
        connections.open("10.0.9.1");
        connections.at(6000ms);
        connections.open("10.0.5.1");
        ASSERT_EQ(1u, connections.closed().size());
        gaveWay.insert(connections.closed().front());
    }
    EXPECT_EQ(2u, gaveWay.size()) << "always the same address gave way in 40 draws";
}

// A connection whose login is pending never gives way, however old, nor when it
// is the youngest of the fastest party: another does, or the newcomer is refused.
TEST(AnonymousConnections, AConnectionWithALoginPendingNeverGivesWay)
{
    for (int round = 0; round < 20; ++round) {
        Connections connections(2);
        const std::size_t pending = connections.open("10.0.1.1");
        connections.holdOpen(pending);
        const std::size_t other = connections.open("10.0.2.1");
        connections.at(6000ms);
        connections.open("10.0.3.1");
        ASSERT_EQ(std::vector<std::size_t> {other}, connections.closed()) << "round " << round;
    }
    Connections connections(2);
    connections.holdOpen(connections.open("10.0.1.1"));
    connections.at(10ms);
    connections.holdOpen(connections.open("10.0.1.2"));
    connections.at(20ms);
    const std::size_t newcomer = connections.open("10.0.3.1");
    EXPECT_EQ(std::vector<std::size_t> {newcomer}, connections.closed());
}

// When every holder is young, the youngest of the prefix that opens fastest gives
// way to another party's newcomer, and a newcomer of that prefix is refused.
TEST(AnonymousConnections, WhenAllAreYoungTheFastestPartyGivesWay)
{
    Connections connections(4);
    const std::size_t first = connections.open("10.0.1.1");
    connections.at(10ms);
    connections.open("10.0.1.2");
    connections.at(20ms);
    const std::size_t youngest = connections.open("10.0.1.3");
    connections.at(30ms);
    const std::size_t other = connections.open("10.0.2.1");
    connections.at(40ms);
    const std::size_t newcomer = connections.open("10.0.3.1");
    EXPECT_EQ(std::vector<std::size_t> {youngest}, connections.closed());
    const std::size_t sameParty = connections.open("10.0.1.9");
    EXPECT_EQ((std::vector<std::size_t> {youngest, sameParty}), connections.closed());
    EXPECT_FALSE(connections.isClosed(first) || connections.isClosed(other) || connections.isClosed(newcomer));
}

// One address opens a burst, then a few a second: beyond that it is refused once
// half the slots are held. The last slots are kept for addresses that logged in
// before, which are not paced.
TEST(AnonymousConnections, NewConnectionsArePacedAndSomeSlotsAreKeptForKnownAddresses)
{
    const std::size_t cap = 40;
    const std::size_t half = cap / 2;
    Connections connections(cap);
    const auto burst = static_cast<std::size_t>(AnonymousConnections::AddressPace.burst);
    // Below half the slots a fast address is still let in.
    for (std::size_t i = 0; i < half; ++i)
        connections.open("10.0.1.1");
    EXPECT_TRUE(connections.closed().empty());
    EXPECT_GT(half, burst);
    const std::size_t tooFast = connections.open("10.0.1.1");
    EXPECT_TRUE(connections.isClosed(tooFast)) << "beyond its pace with half the slots held";
    // Its budget comes back at its pace (here past the grace of all it holds).
    connections.at(
        std::chrono::milliseconds(static_cast<int>(1000 * (half + 1) / AnonymousConnections::AddressPace.perSecond)));
    const std::size_t paced = connections.open("10.0.1.1");
    EXPECT_FALSE(connections.isClosed(paced));

    // Other addresses fill the slots up to the reserved ones.
    std::size_t held = half + 1;
    for (int address = 2; held < cap - AnonymousConnections::Reserved; ++address, ++held)
        connections.open("10.0." + std::to_string(address) + ".1");
    const std::size_t closedBefore = connections.closed().size();
    // A known address takes a reserved slot, beyond its pace, and no one gives way.
    connections.table().loggedIn("10.0.99.1", "bob");
    for (std::size_t i = 0; i < AnonymousConnections::Reserved; ++i)
        connections.open("10.0.99.1");
    EXPECT_EQ(closedBefore, connections.closed().size());
    // An unknown one with no reserved slot left takes another's place.
    connections.open("10.0.98.1");
    EXPECT_EQ(closedBefore + 1, connections.closed().size());
}

// With half the slots held, an address beyond its pace is refused; one that
// logged in before is not paced at all.
TEST(AnonymousConnections, AddressesThatLoggedInBeforeAreNotPaced)
{
    const std::size_t cap = 64;
    Connections connections(cap);
    for (int address = 1; address <= static_cast<int>(cap / 2); ++address)
        connections.open("10.0." + std::to_string(address) + ".1");
    connections.table().loggedIn("10.0.99.1", "bob");
    const auto burst = static_cast<std::size_t>(AnonymousConnections::AddressPace.burst);
    std::vector<std::size_t> known, unknown;
    for (std::size_t i = 0; i < burst + 4; ++i) {
        known.push_back(connections.open("10.0.99.1"));
        unknown.push_back(connections.open("10.0.98.1"));
    }
    EXPECT_TRUE(std::none_of(known.begin(), known.end(), [&](std::size_t i) { return connections.isClosed(i); }));
    EXPECT_EQ(4, std::count_if(unknown.begin(), unknown.end(), [&](std::size_t i) { return connections.isClosed(i); }));
}

// A newcomer of an address that never logged in makes room among its likes while
// addresses that logged in before hold no more than the reserved slots: it never
// takes a returning user's connection, though that address holds the most.
TEST(AnonymousConnections, StrangersMakeNoRoomWithTheReservedSlotsHolders)
{
    Connections connections(2 * AnonymousConnections::Reserved);
    connections.table().loggedIn("10.0.99.1", "bob");
    std::vector<std::size_t> bobs;
    for (int i = 0; i < 3; ++i)
        bobs.push_back(connections.open("10.0.99.1"));
    for (std::size_t i = 1; i <= AnonymousConnections::Reserved - 3; ++i)
        connections.open("10.0." + std::to_string(i) + ".1");
    connections.at(6000ms);
    connections.open("10.0.50.1");
    ASSERT_EQ(1u, connections.closed().size());
    EXPECT_TRUE(std::none_of(bobs.begin(), bobs.end(), [&](std::size_t i) { return connections.isClosed(i); }));
}
