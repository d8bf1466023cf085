// The job table's caps: running jobs per connection and per user, finished
// results kept per connection, and the bytes of results kept per user.

#include "jobtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using zv::tavrin::server::JobTable;
using zv::tavrin::server::Reply;
using zv::tavrin::server::UserJobLimits;

namespace {

bool waitFinished(const JobTable& jobs, std::uint64_t id)
{
    Reply reply;
    return jobs.wait(
        id, std::chrono::milliseconds(1000), [] { return true; }, reply);
}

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
    UserJobLimits limits(3000);
    const auto result = [](std::size_t bytes) {
        return [bytes](const std::atomic<bool>&) { return Reply::okWithJson("\"" + std::string(bytes, 'x') + "\""); };
    };
    JobTable first(&limits);
    const std::uint64_t oldest = first.start(result(1000), "alice");
    ASSERT_TRUE(waitFinished(first, oldest));
    const std::uint64_t bobs = first.start(result(2000), "bob");
    ASSERT_TRUE(waitFinished(first, bobs));
    {
        JobTable second(&limits);
        const std::uint64_t newer = second.start(result(1500), "alice");
        ASSERT_TRUE(waitFinished(second, newer));
        EXPECT_EQ(JobTable::State::Complete, first.state(oldest, nullptr)) << "2,500 bytes and more fit 3,000";
        const std::uint64_t newest = second.start(result(1000), "alice");
        ASSERT_TRUE(waitFinished(second, newest));
        EXPECT_EQ(JobTable::State::Expired, first.state(oldest, nullptr));
        Reply reply;
        EXPECT_FALSE(first.wait(
            oldest, std::chrono::milliseconds(1000), [] { return true; }, reply));
        EXPECT_EQ(JobTable::State::Complete, second.state(newer, nullptr));
        EXPECT_EQ(JobTable::State::Complete, first.state(bobs, nullptr)) << "another user's budget";
        EXPECT_GT(limits.keptBytes("alice"), 2500u);
    }
    EXPECT_EQ(0u, limits.keptBytes("alice")) << "the closed connection's results went with it";
    EXPECT_GT(limits.keptBytes("bob"), 2000u);
}

// At most kMaxRunningPerUser jobs of one user run at once, whatever the
// connection; the others wait their turn, and a waiting job ends with its table.
TEST(JobTableTest, JobsOfOneUserRunAFewAtATime)
{
    UserJobLimits limits(1 << 20);
    std::atomic<std::size_t> running {0};
    std::atomic<bool> release {false};
    const auto blocking = [&](const std::atomic<bool>& cancelled) {
        ++running;
        while (!release && !cancelled)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        return Reply::ok();
    };
    auto first = std::make_unique<JobTable>(&limits);
    JobTable second(&limits);
    for (std::size_t i = 0; i < UserJobLimits::kMaxRunningPerUser; ++i)
        ASSERT_NE(0u, (i % 2 ? second : *first).start(blocking, "alice"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running < UserJobLimits::kMaxRunningPerUser && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(UserJobLimits::kMaxRunningPerUser, running.load());
    const std::uint64_t waiting = first->start(blocking, "alice");
    const std::uint64_t queued = second.start(blocking, "alice");
    const std::uint64_t bobs = second.start([](const std::atomic<bool>&) { return Reply::ok(); }, "bob");
    ASSERT_TRUE(waitFinished(second, bobs)) << "another user's job runs at once";
    EXPECT_EQ(UserJobLimits::kMaxRunningPerUser, running.load());
    EXPECT_EQ(JobTable::State::Pending, second.state(queued, nullptr));
    EXPECT_NE(0u, waiting);
    first.reset(); // cancels its running jobs and the one that waits
    const std::size_t secondsJobs = UserJobLimits::kMaxRunningPerUser / 2;
    const auto turn = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running < secondsJobs + 1 && std::chrono::steady_clock::now() < turn)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(secondsJobs + 1, running.load()) << "the queued job's turn came when the first connection's ended";
    release = true;
    EXPECT_TRUE(waitFinished(second, queued));
}
