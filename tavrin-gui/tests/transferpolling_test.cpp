// The parts of the polling and event-log threads that need no server: assembling a
// polled list, the liveness watch of the Local server's destinations, the statistics
// drawn from a transfer's events, and the text of an event's details.
#include "jsonreader.h"
#include "transfers/destinationwatch.h"
#include "transfers/eventlogrequest.h"
#include "transfers/transferstatistics.h"
#include "transfers/transfersrequest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using monitor::Status;

// Event timestamps, snapshot times and the watch's clock count microseconds, so one second is
// 1000000 of them.
constexpr int64_t kSecond = 1000000;
// One fixed snapshot time for the watch tests. Ages and silences are set as distances back from
// it, so a case such as kSnapshot - 10 * kSecond means exactly ten seconds of silence, whenever
// the test runs.
constexpr uint64_t kSnapshot = 1700000100000000;
const std::string kLocal = "LOCAL-SERVER";

// Parsed documents stay alive for the test: nodes live in their reader.
const zv::JsonNode& parsed(const std::string& json)
{
    // The vector holds pointers, so its growth moves the pointers and not the readers; a node
    // reference returned earlier stays valid after later calls.
    static std::vector<std::unique_ptr<zv::JsonReader>> readers;
    readers.push_back(std::make_unique<zv::JsonReader>());
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void. The JSON text is printed on failure.
    EXPECT_TRUE(readers.back()->parse(json)) << json;
    return *readers.back()->root();
}

TEST(TransferList, RecordsAreStampedJoinedAndMeasured)
{
    // The fields set here are looked for again in the records: reading a list copies the server's
    // identity into each transfer, since the JSON itself does not say where it came from.
    monitor::Server server;
    server.serverId = "S";
    server.host = "127.0.0.1";
    server.port = 9000;
    server.userName = "alice";
    server.monitorId = 77;
    std::vector<monitor::Transfer> transfers = TransfersRequest::readTransfers(parsed(R"([
        {"transferId": "1", "status": "sending", "destinationId": "d1", "manifestId": "m1", "blockSize": 10,
         "blocksAcked": 5, "totalBytes": 100, "startTime": 1000000, "snapshotTime": 3000000},
        {"transferId": "2", "status": "complete", "destinationId": "d1", "manifestId": "gone"},
        {"transferId": "3", "status": "pending", "destinationId": "elsewhere"}])"), server);
    ASSERT_EQ(transfers.size(), 3u);
    // A lone object where a list is expected gives an empty result; it is not read as a list of
    // one.
    EXPECT_TRUE(TransfersRequest::readTransfers(parsed(R"({"transferId": "1"})"), server).empty());

    // The join matches destinationId and manifestId against the two other lists and then works out
    // the metrics, which need fields from both the transfer and its destination.
    TransfersRequest::joinBlocks(transfers,
                                 TransfersRequest::readDestinations(parsed(R"([
        {"destinationId": "d1", "destinationAddress": "receiver", "sendRateAverage": 640.5,
         "priorityLanes": {"normal": 5}}])")),
                                 TransfersRequest::readManifests(parsed(R"([
        {"manifestId": "m1", "totalFiles": 3, "totalSize": 100}])")));

    const monitor::Transfer& sending = transfers[0];
    EXPECT_EQ(sending.server.monitorId, 77u);
    EXPECT_EQ(sending.server.userName, "alice");
    EXPECT_EQ(sending.destination.destinationId, "d1");
    EXPECT_EQ(sending.destination.destinationAddress, "receiver");
    EXPECT_EQ(sending.destination.sendRateAverage, 640.5);
    EXPECT_EQ(sending.manifest.totalFiles, 3u);
    // 5 acknowledged blocks of 10 bytes are 50 of 100 bytes, hence 0.5.
    EXPECT_DOUBLE_EQ(sending.metrics.progress, 0.5);
    // The snapshot is 2000000 microseconds after the start, and elapsed is kept in milliseconds:
    // 2000.
    EXPECT_EQ(sending.metrics.elapsed, 2000);
    // The rate is taken over from the joined destination's sendRateAverage, which happens for this
    // transfer because its status is sending.
    EXPECT_EQ(sending.metrics.averageRate, 640.5);

    const monitor::Transfer& complete = transfers[1];
    // Two transfers name d1, and the block serves both; joining it to the first must not use it
    // up.
    EXPECT_EQ(complete.destination.destinationAddress, "receiver");
    EXPECT_EQ(complete.destination.sendRateAverage, 0.0) << "the average belongs to sending transfers";
    EXPECT_EQ(complete.manifest.manifestId, "gone") << "an unlisted manifest keeps the id of the transfer";
    EXPECT_EQ(complete.manifest.totalFiles, 0u);
    // With no listed destination to match, the id from the transfer's own record stays and the
    // other fields keep their defaults.
    EXPECT_EQ(transfers[2].destination.destinationId, "elsewhere");
    EXPECT_TRUE(transfers[2].destination.destinationAddress.empty());
}

// The join mostly finds a transfer's blocks where it found the last transfer's or just
// after; whatever order the server lists them in, each transfer gets its own.
TEST(TransferList, BlocksAreJoinedInAnyListOrder)
{
    // Each block's address or file count names it, to tell which one was joined.
    const std::string d1 = R"({"destinationId": "d1", "destinationAddress": "at-d1"})";
    const std::string d2 = R"({"destinationId": "d2", "destinationAddress": "at-d2"})";
    const std::string d3 = R"({"destinationId": "d3", "destinationAddress": "at-d3"})";
    const std::string dx = R"({"destinationId": "x", "destinationAddress": "at-x"})";
    const std::string m1 = R"({"manifestId": "m1", "totalFiles": 1})";
    const std::string m2 = R"({"manifestId": "m2", "totalFiles": 2})";
    const std::string m3 = R"({"manifestId": "m3", "totalFiles": 3})";
    const std::string m4 = R"({"manifestId": "m4", "totalFiles": 4})";
    const std::string mx = R"({"manifestId": "x", "totalFiles": 99})";
    // The same transfers are joined with differently ordered lists. The expected result is the
    // same for each case, so any dependence on list order shows as a difference between cases.
    struct Case
    {
        const char* name;
        std::string destinations;
        std::string manifests;
    };
    // The last case puts x blocks among the wanted ones. No transfer names x, so an address at-x
    // or a file count of 99 would show that the join took a neighbour without comparing ids.
    const Case cases[] = {
        {"in the transfers' order", "[" + d1 + "," + d2 + "," + d3 + "]",
         "[" + m1 + "," + m2 + "," + m3 + "," + m4 + "]"},
        {"reversed", "[" + d3 + "," + d2 + "," + d1 + "]", "[" + m4 + "," + m3 + "," + m2 + "," + m1 + "]"},
        {"mixed, with unjoined ones between", "[" + d2 + "," + dx + "," + d3 + "," + d1 + "]",
         "[" + m3 + "," + m1 + "," + mx + "," + m4 + "," + m2 + "]"},
    };
    // Two transfers share d1, two d3 and two m2, apart from each other; t5's blocks
    // are not listed.
    const char* const transfersJson = R"([
        {"transferId": "t1", "destinationId": "d1", "manifestId": "m1"},
        {"transferId": "t2", "destinationId": "d2", "manifestId": "m2"},
        {"transferId": "t3", "destinationId": "d1", "manifestId": "m3"},
        {"transferId": "t4", "destinationId": "d3", "manifestId": "m2"},
        {"transferId": "t5", "destinationId": "d9", "manifestId": "m9"},
        {"transferId": "t6", "destinationId": "d3", "manifestId": "m4"}])";
    // Expected address and file count by position, t1 to t6. For example t4 names d3 and m2,
    // giving at-d3 and 2, though t3 before it used d1 and m3. The empty pair is t5, whose ids
    // match nothing.
    const std::pair<const char*, uint64_t> joined[] = {{"at-d1", 1}, {"at-d2", 2}, {"at-d1", 3},
                                                       {"at-d3", 2}, {"", 0},      {"at-d3", 4}};
    for (const Case& c : cases) {
        std::vector<monitor::Transfer> transfers =
            TransfersRequest::readTransfers(parsed(transfersJson), monitor::Server());
        TransfersRequest::joinBlocks(transfers, TransfersRequest::readDestinations(parsed(c.destinations)),
                                     TransfersRequest::readManifests(parsed(c.manifests)));
        // This must stop the test on a mismatch, because the loop below indexes joined by the
        // transfer's position.
        ASSERT_EQ(transfers.size(), std::size(joined));
        for (std::size_t i = 0; i < transfers.size(); ++i) {
            EXPECT_EQ(transfers[i].destination.destinationAddress, joined[i].first)
                << c.name << ", " << transfers[i].id;
            EXPECT_EQ(transfers[i].manifest.totalFiles, joined[i].second) << c.name << ", " << transfers[i].id;
        }
    }
}

// A list from the pool holds the records of an earlier poll: each is read afresh, and
// a list still held is never handed out again.
TEST(TransferList, PooledListsReadEveryRecordAfresh)
{
    // The host is changed between the two reads, so a stamp left over from the first poll would be
    // noticed.
    monitor::Server server;
    server.host = "first.example.org";
    // Declared before the list references, so it is destroyed after them.
    TransferListPool lists;
    monitor::TransfersRef first = TransfersRequest::readTransfers(parsed(R"([
        {"transferId": "1", "status": "error", "errorMessage": "refused by the receiver", "endTime": 5000000,
         "priorityLane": "high", "destinationId": "d1", "manifestId": "m1"},
        {"transferId": "2", "status": "complete"}])"),
                                                                  server, lists);
    // The first poll fills as many fields as it can, joined blocks included, so that a field the
    // second read fails to reset has an old value to show.
    TransfersRequest::joinBlocks(*first, TransfersRequest::readDestinations(parsed(R"([
        {"destinationId": "d1", "destinationAddress": "receiver", "priorityLanes": {"high": 1}}])")),
                                 TransfersRequest::readManifests(parsed(R"([{"manifestId": "m1", "totalFiles": 3}])")));
    ASSERT_EQ(first->size(), 2u);
    // Kept for comparing addresses only; it is not dereferenced once the list has been released.
    const std::vector<monitor::Transfer>* firstList = first.get();
    // The reference has to go before the next read. While it is held the list is not spare, and
    // the pool would have to supply another one, as it does for third below.
    first.reset();

    server.host = "second";
    const monitor::TransfersRef second = TransfersRequest::readTransfers(parsed(R"([
        {"transferId": "3", "status": "sending", "destinationId": "d2"}])"),
                                                                         server, lists);
    EXPECT_EQ(second.get(), firstList) << "the pool hands its spare list out again";
    // The first poll had two records and this one has one, so the reused list must also shrink.
    ASSERT_EQ(second->size(), 1u);
    const monitor::Transfer& record = second->front();
    EXPECT_EQ(record.id, "3");
    EXPECT_EQ(record.status, Status::Sending);
    EXPECT_TRUE(record.errorMessage.empty());
    // The old record in this place had endTime 5000000. A member absent from the new JSON must
    // return to its default, here the unset marker, and below the lane goes from high back to
    // normal.
    EXPECT_EQ(record.endTime, monitor::kUnsetTime);
    EXPECT_EQ(record.priorityLane, "normal");
    EXPECT_EQ(record.destination.destinationId, "d2");
    EXPECT_TRUE(record.destination.destinationAddress.empty());
    // Containers need emptying too: the joined d1 block had left a lane named high here.
    EXPECT_TRUE(record.destination.priorityLanes.empty());
    EXPECT_TRUE(record.manifest.manifestId.empty());
    EXPECT_EQ(record.manifest.totalFiles, 0u);
    EXPECT_EQ(record.server.host, "second");

    // second is still held, so this read must get a different list; sharing it would empty the
    // records second refers to.
    const monitor::TransfersRef third = TransfersRequest::readTransfers(parsed("[]"), server, lists);
    EXPECT_NE(third.get(), second.get());
    EXPECT_TRUE(third->empty());
    // In the pooled form, JSON that is not a list still gives a list that can be dereferenced,
    // with nothing in it.
    EXPECT_TRUE(TransfersRequest::readTransfers(parsed(R"({"transferId": "1"})"), server, lists)->empty());
}

// One step of the watch over one destination and its transfers.
struct Step {
    uint64_t lastRecvTime;
    std::vector<monitor::Transfer> transfers;
};

// Builds a transfer to destination D. The default age of 40 s lies beyond the 30 s below which a
// transfer is too young to be watched. A negative age stands for a request time that was never
// set.
monitor::Transfer watchedTransfer(Status status, const std::string& server = kLocal,
                                  const std::string& lastDestinationServer = "", int64_t age = 40 * kSecond)
{
    monitor::Transfer t;
    t.status = status;
    t.server.serverId = server;
    t.destination.destinationId = "D";
    t.destination.lastDestinationServerId = lastDestinationServer;
    t.snapshotTime = kSnapshot;
    t.requestTime = age < 0 ? monitor::kUnsetTime : kSnapshot - static_cast<uint64_t>(age);
    return t;
}

// What one step did: the number of pings asked for, and the statuses after the sweep in the order
// of the transfers.
struct StepResult {
    int pings = 0;
    std::vector<Status> statuses;
};

// Runs one poll through the watch in the order it expects: begin the step, note the destination,
// note its transfers, then sweep. The transfers are taken by value, so a status marked in one step
// does not carry into the next; only the watch and the clock do.
StepResult runStep(DestinationWatch& watch, int64_t& now, uint64_t lastRecvTime,
                   std::vector<monitor::Transfer> transfers, const std::string& localServerId = kLocal)
{
    monitor::Destination destination;
    destination.destinationId = "D";
    destination.snapshotTime = kSnapshot;
    destination.lastRecvTime = lastRecvTime;
    StepResult result;
    watch.beginStep();
    watch.noteDestination(destination);
    for (const monitor::Transfer& t : transfers)
        watch.noteTransfer(t, localServerId);
    // The sweep gets the clock and the ping as callables, so the test controls time and counts
    // pings without a network. It changes statuses in the transfers it is given, which are read
    // back afterwards.
    watch.sweep(transfers, [&now] { return now; },
                [&](const std::string& id) {
                    EXPECT_EQ(id, "D");
                    ++result.pings;
                });
    for (const monitor::Transfer& t : transfers)
        result.statuses.push_back(t.status);
    // The next step runs one second later, so a ping sent in this step is in the past by then.
    now += kSecond;
    return result;
}

TEST(DestinationWatch, SilentDestinationsArePingedAndMarked)
{
    // Each row fixes the silence and the transfers and lists what successive steps should do. At
    // 70 s of silence the first step pings and leaves Sending, and the second marks NotResponding,
    // because a mark needs an earlier ping. The last row has a receive time 10 s after the
    // snapshot: a plain unsigned subtraction would wrap to a huge silence, and the expected result
    // is no ping.
    const struct {
        const char* name;
        uint64_t lastRecvTime;
        std::vector<monitor::Transfer> transfers;
        std::string localServerId;
        // Its length also sets how many steps the row runs, so statuses needs an entry for each
        // element.
        std::vector<int> pings;                      // per step
        std::vector<std::vector<Status>> statuses;   // per step
    } cases[] = {
        {"answering destination", kSnapshot - 2 * kSecond, {watchedTransfer(Status::Sending)}, kLocal, {0, 0},
         {{Status::Sending}, {Status::Sending}}},
        {"quiet for 10 s: pinged, not marked", kSnapshot - 10 * kSecond, {watchedTransfer(Status::Sending)}, kLocal,
         {1, 1}, {{Status::Sending}, {Status::Sending}}},
        {"silent for 70 s: marked once a ping had its chance", kSnapshot - 70 * kSecond,
         {watchedTransfer(Status::Sending)}, kLocal, {1, 1, 1},
         {{Status::Sending}, {Status::NotResponding}, {Status::NotResponding}}},
        {"never heard from", 0, {watchedTransfer(Status::Stalled)}, kLocal, {1, 1},
         {{Status::Stalled}, {Status::NotResponding}}},
        {"a finished transfer keeps its status", 0,
         {watchedTransfer(Status::Sending), watchedTransfer(Status::Complete), watchedTransfer(Status::Error)}, kLocal,
         {1, 1}, {{Status::Sending, Status::Complete, Status::Error},
                  {Status::NotResponding, Status::Complete, Status::Error}}},
        {"a finished transfer alone keeps nothing watched", 0, {watchedTransfer(Status::Complete)}, kLocal, {0, 0},
         {{Status::Complete}, {Status::Complete}}},
        {"younger than 30 s", 0, {watchedTransfer(Status::Sending, kLocal, "", 20 * kSecond)}, kLocal, {0, 0},
         {{Status::Sending}, {Status::Sending}}},
        {"request time unset", 0, {watchedTransfer(Status::Sending, kLocal, "", -1)}, kLocal, {0, 0},
         {{Status::Sending}, {Status::Sending}}},
        {"remote sender to the Local server", 0, {watchedTransfer(Status::Sending, "REMOTE", kLocal)}, kLocal, {1, 1},
         {{Status::Sending}, {Status::NotResponding}}},
        {"remote transfer elsewhere", 0, {watchedTransfer(Status::Sending, "REMOTE", "OTHER")}, kLocal, {0, 0},
         {{Status::Sending}, {Status::Sending}}},
        {"no Local server id", 0, {watchedTransfer(Status::Sending, "", "")}, "", {0, 0},
         {{Status::Sending}, {Status::Sending}}},
        {"snapshot before the last receive", kSnapshot + 10 * kSecond, {watchedTransfer(Status::Sending)}, kLocal,
         {0}, {{Status::Sending}}},
    };
    for (const auto& c : cases) {
        // A new watch for each row, as pings remembered from one row would bring the marks of the
        // next forward.
        DestinationWatch watch;
        int64_t now = 1000 * kSecond;
        for (std::size_t step = 0; step < c.pings.size(); ++step) {
            const StepResult result = runStep(watch, now, c.lastRecvTime, c.transfers, c.localServerId);
            EXPECT_EQ(result.pings, c.pings[step]) << c.name << ", step " << step;
            EXPECT_EQ(result.statuses, c.statuses[step]) << c.name << ", step " << step;
        }
    }
}

TEST(DestinationWatch, EntriesGoWithTheirLastWatchedTransfer)
{
    DestinationWatch watch;
    // The clock starts well above 0, so the time of a real ping can be told from a lastPing of 0.
    int64_t now = 1000 * kSecond;
    runStep(watch, now, 0, {watchedTransfer(Status::Sending)});
    ASSERT_EQ(watch.entries().count("D"), 1u);
    EXPECT_NE(watch.entries().at("D").lastPing, 0);
    // D is still listed as a destination, but its one transfer is finished and no longer holds the
    // entry.
    runStep(watch, now, 0, {watchedTransfer(Status::Complete)});
    EXPECT_TRUE(watch.entries().empty());
    // Back under watch, the destination starts again: no mark before a new ping.
    const StepResult again = runStep(watch, now, 0, {watchedTransfer(Status::Sending)});
    // Had the first step's ping been remembered, this step would mark the transfer, as the second
    // step does in the row for a destination never heard from.
    EXPECT_EQ(again.statuses, std::vector<Status>{Status::Sending});
}

// Feeds events given as JSON objects; returns the log.
monitor::EventLog feed(const std::vector<std::string>& events)
{
    monitor::EventLog log;
    // One object sees the whole sequence, since later figures depend on earlier events: the
    // creation time, the suspensions and the previous points.
    TransferStatistics statistics;
    TransferStatistics::beginBatch(log);
    for (const std::string& json : events) {
        const zv::JsonNode& event = parsed(json);
        monitor::EventLogEntry entry;
        event.get("_timestamp", entry.timestamp);
        std::string name;
        event.get("_event", name);
        entry.event = QString::fromStdString(name);
        // The entry goes into the log first, because the statistics are handed the stored entry
        // together with the log.
        log.entries.push_back(entry);
        statistics.feed(event, log.entries.back(), log);
    }
    return log;
}

// Builds an event stamped the given number of seconds after a fixed base. members is raw JSON text
// placed after the two fixed members: event("x", 2) has the timestamp 1700000002000000.
std::string event(const char* name, uint64_t seconds, const std::string& members = std::string())
{
    return std::string("{\"_event\": \"") + name + "\", \"_timestamp\": "
           + std::to_string(1700000000000000ull + seconds * 1000000ull) + (members.empty() ? "" : ", " + members) + "}";
}

TEST(TransferStatistics, UpdatesBecomePointsFromTheCreation)
{
    const monitor::EventLog log = feed({
        event("transferCreated", 0),
        event("transferUpdated", 2,
              R"("blocksAcked": 2, "blockSize": 100, "blocksSent": 4, "blocksRetransmitted": 1,
                 "transferThroughputRate": 1000, "transferSendRate": 2000.5, "transferFileReadRate": 3000,
                 "transferNetSendRate": 4000)"),
        event("transferUpdated", 3, R"("blocksAcked": 4, "blockSize": 100, "transferThroughputRate": 1000)"),
    });
    ASSERT_EQ(log.bytesTransferred.raw.points.size(), 2u);
    // x is seconds since transferCreated, and y is 2 acknowledged blocks of 100 bytes.
    EXPECT_EQ(log.bytesTransferred.raw.points[0], (GraphSeries::Point{2.0, 200.0}));
    // 1 retransmitted block of 4 sent is 25 percent.
    EXPECT_EQ(log.retransmitPercentage.raw.points[0], (GraphSeries::Point{2.0, 25.0}));
    EXPECT_EQ(log.retransmitPercentage.raw.points[1], (GraphSeries::Point{3.0, 0.0})) << "no blocks sent: 0";
    // The first update feeds the average with dt 0: the server's rate in bits.
    EXPECT_EQ(log.throughput.raw.points[0], (GraphSeries::Point{2.0, 8000.0}));
    // The second update reports the same 1000 bytes per second, so averaging leaves 8000 bits; the
    // tolerance is for floating-point rounding.
    EXPECT_NEAR(log.throughput.raw.points[1].second, 8000.0, 1e-9);
    EXPECT_EQ(log.sendRate.raw.points[0], (GraphSeries::Point{2.0, 16004.0}));
    // An update without transferSendRate still adds a send rate point, at 0, unlike the file read
    // rate below, which then gets no point.
    EXPECT_EQ(log.sendRate.raw.points[1], (GraphSeries::Point{3.0, 0.0}));
    ASSERT_EQ(log.fileRead.raw.points.size(), 1u) << "only updates that carry the rate";
    EXPECT_EQ(log.fileRead.raw.points[0], (GraphSeries::Point{2.0, 24000.0}));
    EXPECT_EQ(log.netSend.raw.points[0], (GraphSeries::Point{2.0, 32000.0}));
    EXPECT_EQ(log.bytesTransferred.display.points, log.bytesTransferred.raw.points);
}

TEST(TransferStatistics, FinalThroughputLeavesSuspensionsOut)
{
    // The same base as in event(), so start times, end times and event timestamps all count from
    // one zero.
    constexpr uint64_t start = 1700000000000000ull;
    // Makes the closing update: it carries an endTime, and its 25 blocks of 1000 bytes are the
    // total that the final throughput is worked out from.
    const auto final = [](uint64_t endSeconds) {
        return event("transferUpdated", endSeconds,
                     R"("blocksAcked": 25, "blockSize": 1000, "startTime": )" + std::to_string(start)
                         + R"(, "endTime": )" + std::to_string(start + endSeconds * 1000000));
    };
    const monitor::EventLog log = feed({
        event("transferCreated", 0),
        event("transferUpdated", 5, R"("blocksAcked": 1, "blockSize": 1000, "transferSendRate": 100)"),
        event("transferUpdated", 6, R"("blocksAcked": 2, "blockSize": 1000, "transferSendRate": 200)"),
        event("transferSuspended", 10, R"("suspendTime": )" + std::to_string(start + 10000000)),
        event("transferResumed", 25, R"("resumeTime": )" + std::to_string(start + 25000000)),
        event("transferUpdated", 26, R"("blocksAcked": 3, "blockSize": 1000, "transferSendRate": 300)"),
        final(40),
    });
    // 25,000 bytes over 40 s less the 15 s suspended.
    ASSERT_EQ(log.throughput.raw.points.size(), 4u);
    // The suspension runs from 10 s to 25 s, so 25 s of the 40 remain: 200000 bits over 25 s is
    // 8000 bits per second. Without the deduction it would be 5000.
    EXPECT_EQ(log.throughput.raw.points.back(), (GraphSeries::Point{40.0, 25000.0 * 8.0 / 25.0}));
    // The final send rate continues the line through the last three points before it.
    GraphSeries before("send rate");
    // The three reported send rates of 100, 200 and 300 bytes per second, as the bits per second
    // the log stores.
    for (const auto& [x, y] : {GraphSeries::Point{5.0, 800.0}, {6.0, 1600.0}, {26.0, 2400.0}})
        before.addPoint(x, y);
    ASSERT_EQ(log.sendRate.raw.points.size(), 4u);
    EXPECT_NEAR(log.sendRate.raw.points.back().second, before.extrapolate(40.0), 1e-6);

    // Figures that give no positive duration give no throughput point at all.
    for (const uint64_t end : {uint64_t(0), uint64_t(10)}) {
        const monitor::EventLog odd = feed({event("transferSuspended", 0, R"("suspendTime": 1)"),
                                            event("transferResumed", 0, R"("resumeTime": 20000001)"),
                                            final(end)});
        EXPECT_TRUE(odd.throughput.raw.points.empty()) << end;
        // The send rate may or may not have points here, but a division by a duration of zero must
        // not put an infinity or NaN into the graph.
        for (const auto& point : odd.sendRate.raw.points)
            EXPECT_TRUE(std::isfinite(point.second));
    }
    // A resume earlier than its suspension counts nothing.
    const monitor::EventLog backwards = feed({event("transferSuspended", 0, R"("suspendTime": 5000000)"),
                                              event("transferResumed", 0, R"("resumeTime": 1000000)"), final(20)});
    // The whole 20 s count, giving 10000 bits per second. Taking the pause as -4 s would stretch
    // the duration to 24 s and give about 8333.
    EXPECT_EQ(backwards.throughput.raw.points.back().second, 25000.0 * 8.0 / 20.0);
}

TEST(EventDetailsText, MembersInKeyOrderNestedOnesLast)
{
    // The texts are compared character for character, separators included. Plain members come
    // sorted by key, so blocksAcked precedes status although the JSON has them the other way
    // round. Fractions get four decimals, a list is shown by its size, and the names of nested
    // members do not appear. Keys and string values are both escaped, and the quotes around
    // strings become &quot; as well.
    const struct {
        const char* name;
        const char* json;
        const char* text;
    } cases[] = {
        {"nested object and list after the plain members", R"({"a": 1.5, "b": {"c": true}, "d": [1]})",
         "<b>a</b>=1.5000, , _size=1, ** Type not handled: 3<b>c</b>=true"},
        {"underscored members are left out",
         R"({"_event": "transferUpdated", "_timestamp": 5, "status": "sending", "blocksAcked": 3})",
         "<b>blocksAcked</b>=3, <b>status</b>=&quot;sending&quot;"},
        {"empty object", "{}", "_empty=true"},
        {"null and negative values", R"({"x": null, "y": -2})", "<b>x</b>=null, <b>y</b>=-2"},
        {"server text is not markup", R"({"errorMessage": "<img src=x>", "<i>": 1})",
         "<b>&lt;i&gt;</b>=1, <b>errorMessage</b>=&quot;&lt;img src=x&gt;&quot;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eventDetailsText(parsed(c.json)).toStdString(), c.text) << c.name;
    // A node that does not exist reads the same as an empty object.
    EXPECT_EQ(eventDetailsText(zv::JsonNode::undefinedNode).toStdString(), "_empty=true");
}

} // namespace
