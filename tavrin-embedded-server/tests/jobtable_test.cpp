// The job table's caps: running jobs per connection, and finished results kept.

#include "jobtable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using zv::tavrin::server::JobTable;
using zv::tavrin::server::Reply;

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
