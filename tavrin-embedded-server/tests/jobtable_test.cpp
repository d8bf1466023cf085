// The job table's caps: running jobs per connection, per user and per owner's
// links, jobs that only wait, the turns jobs take (and the pool that gives them),
// finished results kept per connection, and the bytes of results kept per owner
// and in all.

#include "api/jobtable.h"
#include "util/jsonbuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using zv::tavrin::server::JobOwner;
using zv::tavrin::server::JobPool;
using zv::tavrin::server::JobTable;
using zv::tavrin::server::Reply;
using zv::tavrin::server::UserJobLimits;

namespace {

// Every wait here ends: a job that never finishes fails its test instead of
// holding it until ctest gives up on it.
constexpr std::chrono::seconds kLongestWait {60};

bool waitFinished(const JobTable& jobs, std::uint64_t id)
{
    Reply reply;
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    return jobs.wait(
        id, std::chrono::milliseconds(100), [deadline] { return std::chrono::steady_clock::now() < deadline; },
        reply);
}

// True as soon as `condition` holds, false when it has not within `limit`: for
// what must not happen, with a limit far beyond what it takes when it does.
bool holdsWithin(std::chrono::milliseconds limit, const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool waitUntil(const std::function<bool()>& condition)
{
    return holdsWithin(kLongestWait, condition);
}

const JobOwner kAlice = UserJobLimits::userOwner("alice");
const JobOwner kBob = UserJobLimits::userOwner("bob");

} // namespace

TEST(JobTableTest, RunningJobsAreCappedAndCancelledWithTheTable)
{
    std::vector<std::uint64_t> ids;
    {
        JobTable jobs;
        for (std::size_t i = 0; i < JobTable::MaxRunning; ++i) {
            ids.push_back(jobs.start([](const std::atomic<bool>& cancelled) {
                while (!cancelled.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return Reply::failure("cancelled");
            }));
            ASSERT_NE(0u, ids.back());
        }
        EXPECT_EQ(0u, jobs.start([](const std::atomic<bool>&) { return Reply::ok(); }));
        EXPECT_EQ(JobTable::State::Pending, jobs.state(ids.front(), nullptr));
        // Ids are never reused and grow.
        for (std::size_t i = 1; i < ids.size(); ++i)
            EXPECT_LT(ids[i - 1], ids[i]);
    } // the destructor cancels the jobs and waits for them
}

TEST(JobTableTest, OnlyTheNewestFinishedResultsAreKept)
{
    JobTable jobs;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < JobTable::MaxRetained + 10; ++i) {
        ids.push_back(jobs.start([i](const std::atomic<bool>&) {
            return i % 2 ? Reply::ok() : Reply::failure("job " + std::to_string(i));
        }));
        ASSERT_TRUE(waitFinished(jobs, ids.back()));
    }
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(JobTable::State::Unknown, jobs.state(ids[i], nullptr)) << i;
    Reply reply;
    EXPECT_EQ(JobTable::State::Error, jobs.state(ids[10], &reply));
    EXPECT_EQ("job 10", reply.message());
    EXPECT_EQ(JobTable::State::Complete, jobs.state(ids.back(), &reply));
    // A kept result can be fetched again.
    ASSERT_TRUE(jobs.wait(
        ids[10], std::chrono::milliseconds(1000), [] { return true; }, reply));
    EXPECT_EQ("job 10", reply.message());
}

// A user's kept results count against one budget across their connections: the
// oldest beyond it expires, other users' results stay, and a closed connection's
// results no longer count.
TEST(JobTableTest, KeptResultsOfAUserHaveOneBudgetAndGoWithTheirConnection)
{
    // Each kept result costs its text and about 500 bytes besides.
    UserJobLimits limits(4500, UINT64_MAX);
    const auto result = [](std::size_t bytes) {
        return [bytes](const std::atomic<bool>&) {
            std::string text(bytes + 2, 'x'); // allocated as long as it is
            text.front() = text.back() = '"';
            return Reply::okWithJson(std::move(text));
        };
    };
    JobTable first(&limits);
    const std::uint64_t oldest = first.start(result(1000), kAlice);
    ASSERT_TRUE(waitFinished(first, oldest));
    const std::uint64_t bobs = first.start(result(2000), kBob);
    ASSERT_TRUE(waitFinished(first, bobs));
    {
        JobTable second(&limits);
        const std::uint64_t newer = second.start(result(1500), kAlice);
        ASSERT_TRUE(waitFinished(second, newer));
        EXPECT_EQ(JobTable::State::Complete, first.state(oldest, nullptr)) << "3,500 bytes and more fit 4,500";
        const std::uint64_t newest = second.start(result(1000), kAlice);
        ASSERT_TRUE(waitFinished(second, newest));
        EXPECT_EQ(JobTable::State::Expired, first.state(oldest, nullptr));
        Reply reply;
        EXPECT_FALSE(first.wait(
            oldest, std::chrono::milliseconds(1000), [] { return true; }, reply));
        EXPECT_EQ(JobTable::State::Complete, second.state(newer, nullptr));
        EXPECT_EQ(JobTable::State::Complete, first.state(bobs, nullptr)) << "another user's budget";
        EXPECT_GT(limits.keptBytes(kAlice.name), 2500u);
    }
    EXPECT_EQ(0u, limits.keptBytes(kAlice.name)) << "the closed connection's results went with it";
    EXPECT_GT(limits.keptBytes(kBob.name), 2000u);
}

// A result is charged what it holds as kept: a tree of nodes is kept as the text
// it is sent as, and that text is what counts.
TEST(JobTableTest, AKeptTreeIsChargedAsItsText)
{
    UserJobLimits limits(UINT64_MAX, UINT64_MAX);
    JobTable jobs(&limits);
    const std::uint64_t id = jobs.start(
        [](const std::atomic<bool>&) {
            namespace json = zv::tavrin::server::json;
            zv::JsonNode files = json::array();
            for (int i = 0; i < 10000; ++i) {
                zv::JsonNode file = json::object();
                json::set(file, "name", "file-" + std::to_string(i));
                json::append(files, std::move(file));
            }
            return Reply::ok(std::move(files));
        },
        kAlice);
    ASSERT_TRUE(waitFinished(jobs, id));
    Reply reply;
    ASSERT_EQ(JobTable::State::Complete, jobs.state(id, &reply));
    ASSERT_NE(nullptr, reply.resultJson()) << "kept as text";
    EXPECT_EQ(nullptr, reply.result());
    EXPECT_EQ("[{\"name\":\"file-0\"},", reply.resultJson()->substr(0, 19));
    EXPECT_GE(limits.keptBytes(kAlice.name), reply.resultJson()->size());
    EXPECT_LT(limits.keptBytes(kAlice.name), reply.resultJson()->size() * 2);
}

// Beyond the server-wide budget the owner who keeps most loses their oldest
// result, never one who keeps no more than the floor.
TEST(JobTableTest, KeptResultsOfAllOwnersHaveOneBudgetSharedFairly)
{
    constexpr std::uint64_t kMiB = 1024 * 1024;
    static_assert(UserJobLimits::kKeptFloor == 4 * kMiB);
    UserJobLimits limits(64 * kMiB, 8 * kMiB);
    std::vector<std::string> expired;
    const auto keep = [&](const std::string& owner, const std::string& tag) {
        limits.keep(owner, 3 * kMiB, [&expired, tag] { expired.push_back(tag); });
    };
    keep("alice", "alice 1");
    keep("bob", "bob 1");
    keep("carol", "carol 1");
    EXPECT_TRUE(expired.empty()) << "9 MiB over 8, but each keeps no more than the floor";
    keep("alice", "alice 2");
    EXPECT_EQ(std::vector<std::string> {"alice 1"}, expired);
    EXPECT_EQ(3 * kMiB, limits.keptBytes("alice"));
    EXPECT_EQ(3 * kMiB, limits.keptBytes("bob"));
    EXPECT_EQ(9 * kMiB, limits.keptBytes());
    // One result larger than all the budget may hold goes too, unless it is within the floor.
    limits.keep("dave", 9 * kMiB, [&expired] { expired.push_back("dave 1"); });
    EXPECT_EQ((std::vector<std::string> {"alice 1", "dave 1"}), expired);
    EXPECT_EQ(9 * kMiB, limits.keptBytes());
}

// At most kMaxRunningPerUser jobs of one user run at once, whatever the
// connection; the others wait their turn. A closed connection gives its turns
// back at once, even while its jobs are stuck and ignore their cancellation.
TEST(JobTableTest, JobsOfOneUserRunAFewAtATimeAndAClosedConnectionGivesItsTurnsBack)
{
    UserJobLimits limits(1 << 20, UINT64_MAX);
    std::atomic<std::size_t> running {0};
    std::atomic<bool> release {false};
    const auto stuck = [&](const std::atomic<bool>&) {
        ++running;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return Reply::ok();
    };
    auto first = std::make_unique<JobTable>(&limits);
    JobTable second(&limits);
    std::vector<std::uint64_t> secondsStuck;
    for (std::size_t i = 0; i < UserJobLimits::kMaxRunningPerUser; ++i) {
        const std::uint64_t id = (i % 2 ? second : *first).start(stuck, kAlice);
        ASSERT_NE(0u, id);
        if (i % 2)
            secondsStuck.push_back(id);
    }
    ASSERT_TRUE(waitUntil([&] { return running == UserJobLimits::kMaxRunningPerUser; }));
    const std::uint64_t waiting = first->start(stuck, kAlice);
    const std::uint64_t queued = second.start(
        [&](const std::atomic<bool>&) {
            ++running;
            return Reply::ok();
        },
        kAlice);
    const std::uint64_t bobs = second.start([](const std::atomic<bool>&) { return Reply::ok(); }, kBob);
    ASSERT_TRUE(waitFinished(second, bobs)) << "another user's job runs at once";
    EXPECT_EQ(UserJobLimits::kMaxRunningPerUser, running.load());
    EXPECT_EQ(JobTable::State::Pending, second.state(queued, nullptr));
    EXPECT_NE(0u, waiting);
    first.reset(); // gives up its stuck jobs and the one that waits, without waiting for them
    EXPECT_TRUE(waitFinished(second, queued)) << "the queued job's turn came when the first connection closed";
    for (const std::uint64_t id : secondsStuck)
        EXPECT_EQ(JobTable::State::Pending, second.state(id, nullptr)) << "second's own stuck jobs run on";
    release = true;
    EXPECT_TRUE(waitUntil([&] { return running == 1; }));
}

// A user's waiting jobs take turns across their connections: one connection's
// long queue does not hold back another's job.
TEST(JobTableTest, WaitingJobsOfOneUserTakeTurnsAcrossConnections)
{
    // What the jobs use is declared before `limits`, whose pool their threads
    // belong to: a job of `busy` given up at the end may still run until the
    // pool ends, and must find them.
    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<bool> open {false};
    UserJobLimits limits(1 << 20, UINT64_MAX);
    const JobOwner serial {"user carol", 1, 0, {}};
    const auto job = [&](std::string tag) {
        return [&, tag](const std::atomic<bool>&) {
            while (!open)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(tag);
            return Reply::ok();
        };
    };
    JobTable busy(&limits);
    JobTable other(&limits);
    for (int i = 0; i < 6; ++i)
        ASSERT_NE(0u, busy.start(job("busy " + std::to_string(i)), serial));
    const std::uint64_t last = other.start(job("other"), serial);
    open = true;
    ASSERT_TRUE(waitFinished(other, last));
    std::lock_guard<std::mutex> lock(mutex);
    // The busy connection's first job may have taken its turn before the rest came.
    const auto position = std::find(order.begin(), order.end(), "other");
    ASSERT_NE(order.end(), position);
    EXPECT_LE(position - order.begin(), 2) << "the other connection's job came after the busy one's next at most";
}

// A link's holder acts under its owner's name, but the owner's links share a
// budget of their own: together they run a few jobs at once (never one share
// per link), each link has a few more waiting and the rest are refused, and the
// owner's own jobs and another owner's links' run at once meanwhile.
TEST(JobTableTest, AnOwnersLinksShareOneBudgetOfTheirOwn)
{
    std::atomic<std::size_t> running {0}, most {0};
    std::atomic<bool> release {false};
    UserJobLimits limits(1 << 20, UINT64_MAX);
    const auto blocking = [&](const std::atomic<bool>& cancelled) {
        const std::size_t now = ++running;
        for (std::size_t seen = most; now > seen && !most.compare_exchange_weak(seen, now);) { }
        while (!release && !cancelled)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return Reply::ok();
    };
    const auto quick = [](const std::atomic<bool>&) { return Reply::ok(); };
    const JobOwner first = UserJobLimits::linkOwner("alice", "first-token");
    const JobOwner second = UserJobLimits::linkOwner("alice", "second-token");
    JobTable holder(&limits);
    JobTable another(&limits);
    for (std::size_t i = 0; i < UserJobLimits::kMaxUnfinishedPerLink; ++i)
        ASSERT_NE(0u, (i % 2 ? another : holder).start(blocking, first)) << i;
    EXPECT_EQ(0u, holder.start(blocking, first)) << "the link has all it may";
    EXPECT_EQ(0u, another.start(blocking, first)) << "whatever the connection";
    for (std::size_t i = 0; i < UserJobLimits::kMaxUnfinishedPerLink; ++i)
        ASSERT_NE(0u, holder.start(blocking, second)) << "another link waits in room of its own: " << i;
    ASSERT_TRUE(waitUntil([&] { return running >= UserJobLimits::kMaxRunningOfLinks; }));

    JobTable alices(&limits);
    for (std::size_t i = 0; i < UserJobLimits::kMaxRunningPerUser; ++i)
        ASSERT_TRUE(waitFinished(alices, alices.start(quick, kAlice))) << "alice's own turns: " << i;
    JobTable bobsLinkHolder(&limits);
    ASSERT_TRUE(waitFinished(bobsLinkHolder, bobsLinkHolder.start(quick, UserJobLimits::linkOwner("bob", "bobs"))))
        << "another owner's links have a share of their own";
    EXPECT_FALSE(holdsWithin(std::chrono::seconds(2), [&] { return most > UserJobLimits::kMaxRunningOfLinks; }))
        << "alice's two links ran " << most << " jobs at once";
    release = true;
}

// A job that only waits for an event holds no thread of the pool: it ends when
// its event comes, from any thread, or with its table, which undoes its event.
// A user, and all links of one owner, each have a cap of such jobs apart from
// their turns; a link's count among its jobs.
TEST(JobTableTest, WaitingJobsHoldNoThreadAndHaveCapsOfTheirOwn)
{
    std::mutex mutex;
    std::vector<JobTable::Finish> finishes;
    std::atomic<std::size_t> disarmed {0};
    UserJobLimits limits(1 << 20, UINT64_MAX);
    const JobTable::Arm arm = [&](JobTable::Finish finish) {
        std::lock_guard<std::mutex> lock(mutex);
        finishes.push_back(std::move(finish));
        return JobTable::Disarm([&disarmed] { ++disarmed; });
    };
    const auto startAll = [&](JobTable& table, const JobOwner& owner, std::size_t attempts) {
        std::vector<std::uint64_t> ids;
        for (std::size_t i = 0; i < attempts; ++i)
            if (const std::uint64_t id = table.startWaiting(arm, owner))
                ids.push_back(id);
        return ids;
    };
    std::vector<std::unique_ptr<JobTable>> alices;
    std::size_t started = 0;
    for (int connection = 0; connection < 3; ++connection) {
        alices.push_back(std::make_unique<JobTable>(&limits));
        started += startAll(*alices.back(), kAlice, JobTable::MaxRunning).size();
    }
    EXPECT_EQ(UserJobLimits::kMaxWaitingPerUser, started) << "a user's cap over all connections";
    EXPECT_EQ(0u, limits.pool().threadCount()) << "waiting jobs hold no thread";
    JobTable bobs(&limits);
    ASSERT_TRUE(waitFinished(bobs, bobs.start([](const std::atomic<bool>&) { return Reply::ok(); }, kBob)));

    // Its event, from another thread, ends the job; a second end changes nothing.
    JobTable one(&limits);
    const std::uint64_t id = one.startWaiting(arm, kBob);
    ASSERT_NE(0u, id);
    const JobTable::Finish finish = finishes.back();
    EXPECT_EQ(JobTable::State::Pending, one.state(id, nullptr));
    std::thread([finish] { finish(Reply::failure("heard nothing")); }).join();
    finish(Reply::ok());
    Reply reply;
    ASSERT_EQ(JobTable::State::Error, one.state(id, &reply));
    EXPECT_EQ("heard nothing", reply.message());

    // A link's waiting jobs count among its jobs; an owner's links have one cap.
    JobTable holder(&limits);
    const JobOwner link = UserJobLimits::linkOwner("carol", "carols-0");
    EXPECT_EQ(UserJobLimits::kMaxUnfinishedPerLink - 1,
              startAll(holder, link, UserJobLimits::kMaxUnfinishedPerLink - 1).size());
    const auto untilCancelled = [](const std::atomic<bool>& cancelled) {
        while (!cancelled)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Reply::ok();
    };
    EXPECT_NE(0u, holder.start(untilCancelled, link));
    EXPECT_EQ(0u, holder.startWaiting(arm, link)) << "the link has all it may";
    JobTable links(&limits);
    std::size_t ofLinks = UserJobLimits::kMaxUnfinishedPerLink - 1;
    for (int i = 1; i < 6; ++i)
        ofLinks += startAll(links, UserJobLimits::linkOwner("carol", "carols-" + std::to_string(i)),
                            UserJobLimits::kMaxUnfinishedPerLink).size();
    EXPECT_EQ(UserJobLimits::kMaxWaitingOfLinks, ofLinks) << "all of carol's links together";

    // Closed connections undo their jobs' events and give their room back.
    const std::size_t ended = disarmed;
    alices.clear();
    EXPECT_EQ(ended + UserJobLimits::kMaxWaitingPerUser, disarmed.load());
    JobTable again(&limits);
    EXPECT_EQ(JobTable::MaxRunning, startAll(again, kAlice, JobTable::MaxRunning).size());
    finishes.front()(Reply::ok()); // its table is gone: nothing happens
}

// A turn freed by a job that ends, or by one given up while it runs, goes to the
// principal's next waiting jobs, each in turn, though no other job comes to wake
// a thread.
TEST(JobPoolTest, AFreedTurnWakesTheNextWaitingJob)
{
    enum class Freed { Finished, Abandoned };
    for (const Freed freed : {Freed::Finished, Freed::Abandoned}) {
        SCOPED_TRACE(freed == Freed::Finished ? "the running job finished" : "the running job was given up");
        std::atomic<bool> running {false}, release {false};
        std::atomic<int> after {0};
        JobPool pool(2);
        // It runs until released, well past the wait for the others below.
        const JobPool::Ticket first = pool.submit("carol", 1, 1, [&] {
            running = true;
            holdsWithin(std::chrono::minutes(5), [&] { return release.load(); });
        });
        ASSERT_TRUE(waitUntil([&] { return running.load(); }));
        for (std::uint64_t queue = 2; queue <= 3; ++queue)
            pool.submit("carol", 1, queue, [&] { ++after; });
        EXPECT_FALSE(holdsWithin(std::chrono::milliseconds(200), [&] { return after > 0; })) << "carol runs one at once";
        if (freed == Freed::Finished)
            release = true;
        else
            EXPECT_EQ(JobPool::Abandoned::Released, pool.abandon(first));
        EXPECT_TRUE(holdsWithin(std::chrono::seconds(30), [&] { return after == 2; }))
            << after << " of the two waiting jobs ran";
        release = true;
    }
}

// A queued job (a login check) reaches into what outlives its table only: the
// table's end waits for one that runs, and one that had not started never runs.
TEST(JobTableTest, AQueuedJobThatRunsIsWaitedForAndOneNotStartedNeverRuns)
{
    std::vector<std::function<void()>> scheduled;
    const auto schedule = [&scheduled](std::function<void()> task) { scheduled.push_back(std::move(task)); };
    std::atomic<bool> started {false}, release {false}, laterRan {false}, ended {false};
    auto jobs = std::make_unique<JobTable>();
    jobs->addQueued(
        [&] {
            started = true;
            waitUntil([&] { return release.load(); });
            return JobTable::Settled {Reply::ok(), JobTable::Clock::now()};
        },
        schedule);
    jobs->addQueued(
        [&] {
            laterRan = true;
            return JobTable::Settled {Reply::ok(), JobTable::Clock::now()};
        },
        schedule);
    ASSERT_EQ(scheduled.size(), 2u);
    std::thread runner(scheduled[0]);
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    std::thread closer([&] {
        jobs.reset();
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ended.load()) << "the table ended while its queued job ran";
    release = true;
    runner.join();
    if (!waitUntil([&] { return ended.load(); })) {
        closer.detach(); // stuck in the table's end: the test fails rather than hangs
        FAIL() << "the table's end still waits after its queued job finished";
    }
    closer.join();
    scheduled[1]();
    EXPECT_FALSE(laterRan.load());
}
