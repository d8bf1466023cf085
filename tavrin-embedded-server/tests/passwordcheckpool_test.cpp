// The server-wide pool that runs password checks: the turns it takes between
// parties (prefixes, then addresses), and what a stopping pool does with the
// checks still queued.

#include "admission/addressprefix.h"
#include "admission/passwordcheckpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using zv::tavrin::server::AddressPrefix;
using zv::tavrin::server::PasswordCheckPool;
using namespace std::chrono_literals;

namespace {

// Holds the pool's one worker until opened, so that checks queue behind it.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    PasswordCheckPool::Task task()
    {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        };
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [this] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

} // namespace

TEST(AddressPrefix, GroupsAnAddressWithWhatOnePartyHolds)
{
    const struct
    {
        const char* address;
        const char* prefix;
    } cases[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"127.0.10.1", "127.0.10.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.prefix, AddressPrefix::of(c.address)) << c.address;
}

// Five checks of one address queued first wait behind one check of every other
// party: prefixes take turns, then the addresses inside a prefix.
TEST(PasswordCheckPool, TakesTurnsBetweenPrefixesThenAddresses)
{
    PasswordCheckPool pool(1);
    Gate gate;
    pool.submit("198.51.100.200", gate.task());
    ASSERT_TRUE(gate.waitEntered());

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    const auto check = [&](const std::string& name) {
        return [&, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
            changed.notify_all();
        };
    };
    for (int i = 1; i <= 4; ++i)
        pool.submit("10.0.0.1", check("A" + std::to_string(i)));
    pool.submit("10.0.0.2", check("B")); // A's prefix
    pool.submit("10.0.1.1", check("C"));
    pool.submit("2001:db8::1", check("D"));
    pool.submit("2001:db8::2", check("E")); // D's /64
    gate.release();

    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return order.size() == 8; }));
    EXPECT_EQ((std::vector<std::string> {"A1", "C", "D", "B", "E", "A2", "A3", "A4"}), order);
}

// A stopping pool drops what is queued without running it (its secrets go with
// it) and waits for the check that runs.
TEST(PasswordCheckPool, StoppingDropsQueuedChecksAndFinishesTheRunningOne)
{
    auto secret = std::make_shared<int>(0);
    bool ran = false;
    bool finished = false;
    Gate gate;
    std::thread opener;
    {
        PasswordCheckPool pool(1);
        pool.submit("10.0.0.1", [&gate, &finished, inner = gate.task()] {
            inner();
            finished = true;
        });
        ASSERT_TRUE(gate.waitEntered());
        pool.submit("10.0.0.2", [&ran, secret] { ran = true; });
        EXPECT_EQ(2, secret.use_count());
        opener = std::thread([&gate] {
            std::this_thread::sleep_for(100ms);
            gate.release();
        });
    }
    opener.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(ran);
    EXPECT_EQ(1, secret.use_count());
}
