// The server-wide pool that runs password checks: the turns it takes between
// parties (prefixes, then addresses), what a stopping pool does with the
// checks still queued, and callers that wait on a thread of their own for their
// check (runAndWait).

#include "admission/addressprefix.h"
#include "admission/passwordcheckpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using zv::tavrin::server::AddressPrefix;
using zv::tavrin::server::PasswordCheckPool;
using Lane = PasswordCheckPool::Lane;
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
    // Holds the one worker for everyone of `pool`; false when it never came.
    bool hold(PasswordCheckPool& pool)
    {
        pool.submit("198.51.100.200", Lane::Stranger, task());
        return waitEntered();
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

// A runAndWait call on a thread of its own, so that a caller that never returns
// fails the test instead of hanging it.
class Caller final
{
public:
    Caller(PasswordCheckPool& pool, PasswordCheckPool::Task task)
        : mTask(std::move(task))
        , mResult(std::async(std::launch::async,
                             [this, &pool] { return pool.runAndWait("10.0.0.9", Lane::Stranger, mTask, cancel); }))
    {
    }
    ~Caller()
    {
        cancel = true;
        if (mResult.valid())
            mResult.wait();
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    // Still waiting a short while after it started.
    bool waiting() { return mResult.wait_for(200ms) == std::future_status::timeout; }
    // What runAndWait gave back; nothing when it has not returned within 30 s.
    std::optional<bool> result()
    {
        if (mResult.wait_for(30s) != std::future_status::ready)
            return std::nullopt;
        return mResult.get();
    }

    std::atomic<bool> cancel {false};

private:
    const PasswordCheckPool::Task mTask;
    std::future<bool> mResult;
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
    pool.submit("198.51.100.200", Lane::Stranger, gate.task());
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
        pool.submit("10.0.0.1", Lane::Stranger, check("A" + std::to_string(i)));
    pool.submit("10.0.0.2", Lane::Stranger, check("B")); // A's prefix
    pool.submit("10.0.1.1", Lane::Stranger, check("C"));
    pool.submit("2001:db8::1", Lane::Stranger, check("D"));
    pool.submit("2001:db8::2", Lane::Stranger, check("E")); // D's /64
    gate.release();

    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return order.size() == 8; }));
    EXPECT_EQ((std::vector<std::string> {"A1", "C", "D", "B", "E", "A2", "A3", "A4"}), order);
}

// Checks run in the order they were queued, by name.
class Order
{
public:
    PasswordCheckPool::Task check(const std::string& name)
    {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mMutex);
            mOrder.push_back(name);
            mChanged.notify_all();
        };
    }
    // The names once `count` have run; what ran when that took 30 s.
    std::vector<std::string> after(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, 30s, [&] { return mOrder.size() >= count; });
        return mOrder;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mOrder;
};

// A returning party's check runs while strangers' checks queue behind a busy
// worker, on a worker that takes no stranger's check.
TEST(PasswordCheckPool, ReturningPartiesHaveWorkersOfTheirOwn)
{
    PasswordCheckPool pool(1, 1);
    Gate gate;
    ASSERT_TRUE(gate.hold(pool));
    Order order;
    for (int i = 1; i <= 3; ++i)
        pool.submit("10.0." + std::to_string(i) + ".1", Lane::Stranger, order.check("S" + std::to_string(i)));
    pool.submit("10.0.9.1", Lane::Returning, order.check("R1"));
    EXPECT_EQ((std::vector<std::string> {"R1"}), order.after(1));
    pool.submit("10.0.9.1", Lane::Returning, order.check("R2"));
    EXPECT_EQ((std::vector<std::string> {"R1", "R2"}), order.after(2)) << "no stranger's check on its worker";
    gate.release();
    EXPECT_EQ(5u, order.after(5).size());
}

// The workers that serve everyone take the two queues in turn, so that neither
// holds the other back.
TEST(PasswordCheckPool, WorkersForEveryoneTakeStrangersAndReturningPartiesInTurn)
{
    PasswordCheckPool pool(1, 0);
    Gate gate;
    ASSERT_TRUE(gate.hold(pool));
    Order order;
    for (int i = 1; i <= 3; ++i) {
        pool.submit("10.0." + std::to_string(i) + ".1", Lane::Stranger, order.check("S" + std::to_string(i)));
        pool.submit("10.0.9." + std::to_string(i), Lane::Returning, order.check("R" + std::to_string(i)));
    }
    gate.release();
    const std::vector<std::string> ran = order.after(6);
    ASSERT_EQ(6u, ran.size());
    for (std::size_t i = 1; i < ran.size(); ++i)
        EXPECT_NE(ran[i - 1].front(), ran[i].front()) << "two of one queue in a row at " << i;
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
        pool.submit("10.0.0.1", Lane::Stranger, [&gate, &finished, inner = gate.task()] {
            inner();
            finished = true;
        });
        ASSERT_TRUE(gate.waitEntered());
        pool.submit("10.0.0.2", Lane::Stranger, [&ran, secret] { ran = true; });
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

// A caller waits while the pool's only worker is busy and returns once its task
// has run; what the task throws comes out of the call.
TEST(PasswordCheckPool, RunAndWaitReturnsOnceItsTaskRanBehindABusyWorker)
{
    PasswordCheckPool pool(1);
    Gate gate;
    pool.submit("198.51.100.200", Lane::Stranger, gate.task());
    ASSERT_TRUE(gate.waitEntered());
    std::atomic<bool> ran {false};
    Caller caller(pool, [&ran] { ran = true; });
    EXPECT_TRUE(caller.waiting());
    EXPECT_FALSE(ran);
    gate.release();
    EXPECT_EQ(std::optional<bool>(true), caller.result());
    EXPECT_TRUE(ran);

    const std::atomic<bool> never {false};
    EXPECT_THROW(pool.runAndWait(
                     "10.0.0.9", Lane::Stranger, [] { throw std::runtime_error("check failed"); }, never),
                 std::runtime_error);
}

// Cancelled while queued, a call returns false at once and its task never runs;
// cancelled while its task runs, it waits for the task.
TEST(PasswordCheckPool, RunAndWaitDropsACancelledQueuedTaskButFinishesARunningOne)
{
    PasswordCheckPool pool(1);
    Gate gate;
    pool.submit("198.51.100.200", Lane::Stranger, gate.task());
    ASSERT_TRUE(gate.waitEntered());
    std::atomic<bool> ran {false};
    {
        Caller queued(pool, [&ran] { ran = true; });
        EXPECT_TRUE(queued.waiting());
        queued.cancel = true;
        EXPECT_EQ(std::optional<bool>(false), queued.result());
    }
    gate.release();
    const std::atomic<bool> never {false};
    EXPECT_TRUE(pool.runAndWait(
        "10.0.0.9", Lane::Stranger, [] {}, never)); // the dropped task has had its turn
    EXPECT_FALSE(ran);

    Gate running;
    Caller caller(pool, running.task());
    ASSERT_TRUE(running.waitEntered());
    caller.cancel = true;
    EXPECT_TRUE(caller.waiting());
    running.release();
    EXPECT_EQ(std::optional<bool>(true), caller.result());
}

// A pool that ends while a caller waits lets it go: true only when its task ran.
TEST(PasswordCheckPool, RunAndWaitReturnsWhenThePoolEnds)
{
    std::atomic<bool> ran {false};
    Gate gate;
    auto pool = std::make_unique<PasswordCheckPool>(1);
    pool->submit("198.51.100.200", Lane::Stranger, gate.task());
    ASSERT_TRUE(gate.waitEntered());
    Caller caller(*pool, [&ran] { ran = true; });
    EXPECT_TRUE(caller.waiting());
    std::thread opener([&gate] {
        std::this_thread::sleep_for(100ms); // while the pool below is ending
        gate.release();
    });
    pool.reset();
    opener.join();
    const std::optional<bool> result = caller.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ran.load(), *result);
}

// Called from a task of the pool, with its only worker taken by that task, the
// call runs its task at once rather than waiting for itself.
TEST(PasswordCheckPool, RunAndWaitOnAPoolThreadRunsAtOnce)
{
    PasswordCheckPool pool(1);
    std::atomic<bool> inner {false};
    std::atomic<bool> giveUp {false}; // lets a call that waits for itself go
    Caller outer(pool, [&pool, &inner, &giveUp] {
        pool.runAndWait(
            "10.0.0.10", Lane::Stranger, [&inner] { inner = true; }, giveUp);
    });
    EXPECT_EQ(std::optional<bool>(true), outer.result());
    giveUp = true;
    EXPECT_TRUE(inner);
}
