// The monitor records: what the readers make of the elements of the three polled
// lists (keys, types, nulls, status words), the derived metrics, the display texts,
// equality and the key of a monitored server.
#include "core/location.h"
#include "core/monitor.h"
#include "darkstyle.h"
#include "jsonreader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

using monitor::Status;
using monitor::Transfer;

// Times in these records are microseconds since the epoch, and this sentinel marks one that has
// not been set. Absent keys and nulls in a transfer are both expected to give it.
constexpr uint64_t kUnset = monitor::kUnsetTime;

// Reads into a default-constructed Transfer, so a field whose key is absent from the JSON shows
// its default. The tests below rely on that to tell "not read" from "read as zero".
Transfer transferFrom(const std::string& json)
{
    zv::JsonReader reader;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // compile only in functions that return void.
    EXPECT_TRUE(reader.parse(json)) << json;
    Transfer transfer;
    monitor::readTransfer(*reader.root(), transfer);
    return transfer;
}

TEST(MonitorRecords, DefaultTransferIsUnknownWithUnsetTimes)
{
    const Transfer transfer;
    EXPECT_TRUE(transfer.id.empty());
    EXPECT_EQ(transfer.status, Status::Unknown);
    EXPECT_EQ(transfer.endTime, kUnset);
    EXPECT_EQ(transfer.snapshotTime, kUnset);
    EXPECT_EQ(transfer.requestTime, kUnset);
    EXPECT_EQ(transfer.startTime, kUnset);
    // A negative cap stands for automatic: a null in the JSON gives the same -1.
    EXPECT_EQ(transfer.sendRateMax, -1.0);
    EXPECT_EQ(transfer.priority, 100);
    EXPECT_EQ(transfer.priorityLane, "normal");
    EXPECT_EQ(transfer.server.apiVersion, 16);
    EXPECT_FALSE(transfer.metrics.start.isValid());
    EXPECT_EQ(monitor::defaultPriorityLane(), "normal");
}

// Each counter, time and rate has a value of its own, so two swapped keys fail the test. The
// fractional rates are exact in binary, which lets plain EXPECT_EQ compare them. The unknown key
// holds an array, to show that the reader passes over a nested value it has no field for.
TEST(MonitorRecords, TransferFieldsComeFromTheirKeys)
{
    const Transfer t = transferFrom(R"({
        "transferId": "17", "owner": "alice", "status": "sending", "errorMessage": "",
        "blockSize": 262144, "blocksAcked": 3, "blocksRetransmitted": 1, "blocksSent": 5,
        "bytesRecv": 64, "bytesSent": 1310720, "destinationPath": "/in",
        "endTime": 1700000009000000, "snapshotTime": 1700000010000000, "requestTime": 1700000000000000,
        "startTime": 1700000001000000, "totalBytes": 2621440, "totalBlocks": 10, "sendRateMax": 8000.5,
        "priority": 7, "priorityLane": "high", "transferSendRate": 812.25, "transferThroughputRate": 800,
        "transferFileReadRate": null, "destinationId": "4", "manifestId": "9", "unknownKey": [1, 2]})");
    EXPECT_EQ(t.id, "17");
    EXPECT_EQ(t.owner, "alice");
    EXPECT_EQ(t.status, Status::Sending);
    EXPECT_EQ(t.blockSize, 262144u);
    EXPECT_EQ(t.blocksAcked, 3u);
    EXPECT_EQ(t.blocksRetransmitted, 1u);
    EXPECT_EQ(t.blocksSent, 5u);
    EXPECT_EQ(t.bytesRecv, 64u);
    EXPECT_EQ(t.bytesSent, 1310720u);
    EXPECT_EQ(t.destinationPath, "/in");
    EXPECT_EQ(t.endTime, 1700000009000000u);
    EXPECT_EQ(t.snapshotTime, 1700000010000000u);
    EXPECT_EQ(t.requestTime, 1700000000000000u);
    EXPECT_EQ(t.startTime, 1700000001000000u);
    EXPECT_EQ(t.totalBytes, 2621440u);
    EXPECT_EQ(t.totalBlocks, 10u);
    EXPECT_EQ(t.sendRateMax, 8000.5);
    EXPECT_EQ(t.priority, 7);
    EXPECT_EQ(t.priorityLane, "high");
    EXPECT_EQ(t.transferSendRate, 812.25);
    EXPECT_EQ(t.transferThroughputRate, 800.0);
    EXPECT_TRUE(t.hasFileReadRate) << "its presence counts, not its value";
    // The two ids are flat keys of the transfer element but land in its nested destination and
    // manifest records.
    EXPECT_EQ(t.destination.destinationId, "4");
    EXPECT_EQ(t.manifest.manifestId, "9");
}

TEST(MonitorRecords, NullsAndMissingKeys)
{
    // Each case carries its own predicate because each looks at different fields. Note the two
    // kinds of bad value: a wrong type replaces the field (text for blocksAcked gives 0), while a
    // number that does not fit, such as 99999999999 for a 32-bit priority, leaves the default 100
    // in place.
    const struct {
        const char* name;
        const char* json;
        std::function<bool(const Transfer&)> expected;
    } cases[] = {
        {"empty element keeps the defaults", "{}",
         [](const Transfer& t) {
             return t.status == Status::Unknown && t.endTime == kUnset && t.priority == 100 && !t.hasFileReadRate
                    && t.priorityLane == "normal" && t.sendRateMax == -1.0;
         }},
        {"null times are unset", R"({"endTime": null, "snapshotTime": null, "requestTime": null, "startTime": null})",
         [](const Transfer& t) {
             return t.endTime == kUnset && t.snapshotTime == kUnset && t.requestTime == kUnset
                    && t.startTime == kUnset;
         }},
        {"null rate cap is automatic", R"({"sendRateMax": null})", [](const Transfer& t) { return t.sendRateMax == -1.0; }},
        {"null lane is normal", R"({"priorityLane": null})", [](const Transfer& t) { return t.priorityLane == "normal"; }},
        {"negative rate cap", R"({"sendRateMax": -1})", [](const Transfer& t) { return t.sendRateMax == -1.0; }},
        {"integer rates read as doubles", R"({"transferThroughputRate": 12})",
         [](const Transfer& t) { return t.transferThroughputRate == 12.0; }},
        {"wrong type gives the getter's value", R"({"blocksAcked": "many", "owner": 5})",
         [](const Transfer& t) { return t.blocksAcked == 0 && t.owner.empty(); }},
        {"out of range priority is logged and left", R"({"priority": 99999999999})",
         [](const Transfer& t) { return t.priority == 100; }},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(c.expected(transferFrom(c.json))) << c.name;
}

// Follows each word from the JSON to the enumerator and on to the shown text and colour. Word and
// text are not the same thing: "sending" is displayed as "in progress". Matching is
// case-sensitive, so "SENDING" ends up as Unknown, as does a word that is not in the list.
TEST(MonitorRecords, StatusWordsTextsAndColours)
{
    const struct {
        const char* word;
        Status status;
        const char* text;
        QColor colour;
    } cases[] = {
        {"complete", Status::Complete, "complete", zv::styleColor("accent_1")},
        {"error", Status::Error, "error", zv::styleColor("accent_4")},
        {"sending", Status::Sending, "in progress", zv::styleColor("ui_3")},
        {"stalled", Status::Stalled, "stalled", zv::styleColor("accent_3")},
        {"suspended", Status::Suspended, "suspended", zv::styleColor("accent_3")},
        {"pending", Status::Pending, "pending", zv::styleColor("accent_3")},
        {"resuming", Status::Resuming, "resuming", zv::styleColor("accent_3")},
        {"not responding", Status::NotResponding, "not responding", QColor(0x1C64A9)},
        {"unknown", Status::Unknown, "unknown", QColor(Qt::black)},
        {"SENDING", Status::Unknown, "unknown", QColor(Qt::black)},
        {"done", Status::Unknown, "unknown", QColor(Qt::black)},
    };
    for (const auto& c : cases) {
        // The word is pasted in unescaped, so a new case must not hold quotes or backslashes.
        const Transfer t = transferFrom(std::string(R"({"status": ")") + c.word + "\"}");
        EXPECT_EQ(t.status, c.status) << c.word;
        EXPECT_EQ(monitor::statusText(t.status), c.text) << c.word;
        EXPECT_EQ(monitor::statusColor(t.status), c.colour) << c.word;
    }
    // One name for each enumerator, Unknown included; a new status changes this count and needs
    // rows in the table above.
    EXPECT_EQ(monitor::statusNames().size(), 9u);
    // Values outside the enumeration must fall back to Unknown's text and colour on both sides of
    // the range, rather than index past the names.
    EXPECT_EQ(monitor::statusText(static_cast<Status>(42)), "unknown");
    EXPECT_EQ(monitor::statusColor(static_cast<Status>(-1)), QColor(Qt::black));
    EXPECT_TRUE(monitor::isActive(Status::Sending));
    EXPECT_TRUE(monitor::isActive(Status::Unknown));
    // As an unsigned number -1 is the largest value, so it lands on the active side together with
    // Unknown.
    EXPECT_TRUE(monitor::isActive(static_cast<Status>(-1))) << "compared unsigned";
    EXPECT_FALSE(monitor::isActive(Status::Error));
    EXPECT_TRUE(monitor::isFinished(Status::Complete));
    EXPECT_FALSE(monitor::isFinished(Status::Suspended));
}

TEST(MonitorRecords, DestinationAndManifestKeepAnIdTheyHave)
{
    zv::JsonReader reader;
    ASSERT_TRUE(reader.parse(R"({"destinationId": "new", "lastDestinationServerId": null, "destinationAddress": "host-a",
        "destinationIP": "10.0.0.5", "destinationPort": 8000, "snapshotTime": 50, "lastSendTime": null,
        "lastRecvTime": null, "sendRateAverage": 12.5, "encryptionEnabled": true,
        "priorityLanes": {"bulk": 10, "fast": 1, "normal": 10}})"));
    // An empty id is filled from the JSON; the record with an id further down shows the other
    // branch.
    monitor::Destination fresh;
    monitor::readDestination(*reader.root(), fresh);
    EXPECT_EQ(fresh.destinationId, "new");
    EXPECT_EQ(fresh.lastDestinationServerId, "");
    EXPECT_EQ(fresh.destinationAddress, "host-a");
    EXPECT_EQ(fresh.destinationIP, "10.0.0.5");
    EXPECT_EQ(fresh.destinationPort, 8000);
    EXPECT_EQ(fresh.snapshotTime, 50u);
    // Null times of a destination read as plain 0, whereas a transfer's null times are expected to
    // be the unset sentinel.
    EXPECT_EQ(fresh.lastSendTime, 0u);
    EXPECT_EQ(fresh.lastRecvTime, 0u);
    EXPECT_EQ(fresh.sendRateAverage, 12.5);
    EXPECT_TRUE(fresh.encryptionEnabled);
    EXPECT_EQ(fresh.priorityLanes.size(), 3u);
    // Three lanes go in and two come out: "normal" is not listed. "fast" with 1 precedes "bulk"
    // with 10, so the order follows the numbers and not the alphabet.
    EXPECT_EQ(monitor::sortedPriorityLanes(fresh.priorityLanes), (std::vector<std::string>{"fast", "bulk"}));
    EXPECT_EQ(monitor::destinationText(fresh), QStringLiteral("host-a (10.0.0.5:8000)"));

    monitor::Destination held;
    held.destinationId = "kept";
    // The same element again, whose id is "new": an id already present wins over it.
    monitor::readDestination(*reader.root(), held);
    EXPECT_EQ(held.destinationId, "kept");
    // With address and IP equal, the text gives the IP once instead of repeating it in brackets.
    held.destinationAddress = held.destinationIP;
    EXPECT_EQ(monitor::destinationText(held), QStringLiteral("10.0.0.5:8000"));

    ASSERT_TRUE(reader.parse(R"({"manifestId": "m2", "totalFiles": null, "totalSize": 4096, "state": "ready"})"));
    monitor::Manifest manifest;
    // Set to a non-zero value first, so that the 0 expected below proves that null overwrites the
    // field and does not merely leave a default.
    manifest.totalFiles = 3;
    monitor::readManifest(*reader.root(), manifest);
    EXPECT_EQ(manifest.manifestId, "m2");
    EXPECT_EQ(manifest.totalFiles, 0u);
    EXPECT_EQ(manifest.totalSize, 4096u);
    // The element still says "m2"; the second read must not replace the id set here.
    manifest.manifestId = "m1";
    monitor::readManifest(*reader.root(), manifest);
    EXPECT_EQ(manifest.manifestId, "m1");
}

TEST(MonitorRecords, DateTimeFromUsec)
{
    EXPECT_FALSE(monitor::dateTimeFromUsec(kUnset).isValid());
    // The last three digits are dropped, not rounded: 123999 microseconds past the second become
    // 123 ms, where rounding would give 124.
    const QDateTime time = monitor::dateTimeFromUsec(1700000000123999);
    EXPECT_TRUE(time.isValid());
    EXPECT_EQ(time.toMSecsSinceEpoch(), 1700000000123);
    EXPECT_EQ(time, QDateTime::fromMSecsSinceEpoch(1700000000123)) << "the same instant as a local time";
}

// Blocks are fixed at 1000 bytes, so 5 acked blocks mean 5000 bytes. The destination's average of
// 55 is a marker: seeing it in averageRate tells that the value was taken from the destination and
// not calculated.
Transfer metricsCase(Status status, uint64_t acked, uint64_t total, double rate, uint64_t start, uint64_t end,
                     uint64_t snapshot)
{
    Transfer t;
    t.status = status;
    t.blockSize = 1000;
    t.blocksAcked = acked;
    t.totalBytes = total;
    t.transferThroughputRate = rate;
    t.startTime = start;
    t.endTime = end;
    t.snapshotTime = snapshot;
    t.destination.sendRateAverage = 55.0;
    return t;
}

TEST(MonitorRecords, TransferMetrics)
{
    constexpr uint64_t s = 1700000000000000;
    const struct {
        const char* name;
        Transfer transfer;
        // Milliseconds from the start to the end time if there is one, else to the snapshot: the
        // finished case without a size gives 2000, not the snapshot's 3000. An unset start or
        // snapshot gives 0.
        int64_t elapsed;
        // Milliseconds, with rates in kilobits per second, that is bits per millisecond: 5000
        // bytes * 8 / 8.0 = 5000. A rate below 1 gives -1, no estimate, which also avoids dividing
        // by zero. An unset snapshot gives 0 even though 9000 bytes remain.
        int64_t eta;
        // Stops at 0 when more is acked than the size: 10000 - 20000 in unsigned arithmetic would
        // wrap to a huge number.
        uint64_t remaining;
        // Acked bytes over the size. An active transfer is held at 0.999, so that 1.0 appears only
        // once it is complete, also when the size is 0.
        double progress;
        // The destination's figure while active and 0 after an error. A complete transfer's is
        // worked out from its size, not from the acked blocks: 10000 * 8 / 1000 ms = 80. An
        // elapsed time of 0 gives 0.
        double averageRate;
        // The reported throughput while active. A complete transfer repeats its average, and an
        // error gives 0 despite the 99 passed in.
        double currentRate;
    } cases[] = {
        {"sending halfway", metricsCase(Status::Sending, 5, 10000, 8.0, s, kUnset, s + 4000000), 4000, 5000, 5000,
         0.5, 55.0, 8.0},
        {"no size, finished", metricsCase(Status::Complete, 0, 0, 0, s, s + 2000000, s + 3000000), 2000, -1, 0, 1.0,
         0.0, 0.0},
        {"no size, active", metricsCase(Status::Sending, 0, 0, 0, s, kUnset, s + 1000), 1, -1, 0, 0.999, 55.0, 0.0},
        {"acked past the size, active", metricsCase(Status::Stalled, 20, 10000, 0.5, s, kUnset, s), 0, -1, 0, 0.999,
         55.0, 0.5},
        {"acked past the size, complete", metricsCase(Status::Complete, 20, 10000, 0, s, s + 1000000, s), 1000, 0, 0,
         1.0, 80.0, 80.0},
        {"rate below 1 has no estimate", metricsCase(Status::Sending, 1, 10000, 0.99, s, kUnset, s + 1000), 1, -1,
         9000, 0.1, 55.0, 0.99},
        {"unset snapshot with a rate", metricsCase(Status::Sending, 1, 10000, 8.0, s, kUnset, kUnset), 0, 0, 9000,
         0.1, 55.0, 8.0},
        {"complete within 0.1 ms", metricsCase(Status::Complete, 10, 10000, 0, s, s + 50, s + 50), 0, -1, 0, 1.0, 0.0,
         0.0},
        {"error has no rates", metricsCase(Status::Error, 3, 10000, 99.0, s, s + 1000000, s), 1000, -1, 7000, 0.3,
         0.0, 0.0},
        {"invalid start", metricsCase(Status::Sending, 0, 10000, 0, kUnset, kUnset, s), 0, -1, 10000, 0.0, 55.0, 0.0},
    };
    for (const auto& c : cases) {
        const monitor::TransferMetrics m = monitor::transferMetrics(c.transfer);
        EXPECT_EQ(m.elapsed, c.elapsed) << c.name;
        EXPECT_EQ(m.eta, c.eta) << c.name;
        EXPECT_EQ(m.remaining, c.remaining) << c.name;
        // Quotients such as 0.1 and 0.3 have no exact binary form, so the doubles are compared
        // within a few units in the last place.
        EXPECT_DOUBLE_EQ(m.progress, c.progress) << c.name;
        EXPECT_DOUBLE_EQ(m.averageRate, c.averageRate) << c.name;
        EXPECT_DOUBLE_EQ(m.currentRate, c.currentRate) << c.name;
    }

    Transfer retransmits;
    // Nothing sent yet: the result must be 0, not the NaN of 0 / 0.
    EXPECT_EQ(monitor::transferMetrics(retransmits).retransmitPercent, 0.0);
    retransmits.blocksSent = 8;
    // The share is of blocksSent alone: 2 / 8 is 25%, while counting the retransmissions in the
    // total would give 20%.
    retransmits.blocksRetransmitted = 2;
    EXPECT_EQ(monitor::transferMetrics(retransmits).retransmitPercent, 25.0);
}

TEST(MonitorRecords, ServerTextAndEquality)
{
    monitor::Server server;
    server.serverId = "S-1";
    EXPECT_EQ(monitor::serverText(server), QStringLiteral("S-1"));
    server.serverName = "sender";
    EXPECT_EQ(monitor::serverText(server), QStringLiteral("sender (S-1)"));

    Transfer a = transferFrom(R"({"transferId": "1", "status": "sending", "snapshotTime": 5,
                                 "transferThroughputRate": 10})");
    Transfer b = a;
    // All the ignored fields are changed together; if a single one took part in the comparison,
    // the check below would fail.
    b.snapshotTime = 6;
    b.transferThroughputRate = 20;
    b.transferSendRate = 3;
    b.hasFileReadRate = true;
    b.metrics.progress = 0.5;
    b.server.apiVersion = 27;
    b.server.userName = "other";
    EXPECT_TRUE(a == b) << "snapshot, current rates, metrics and the polling user take no part";
    b.server.serverName = "renamed";
    EXPECT_FALSE(a == b);
    // Back to an equal pair before each further change, so that one field alone decides each
    // result.
    b = a;
    b.destination.priorityLanes["fast"] = 1;
    EXPECT_FALSE(a == b);
    b = a;
    b.destination.snapshotTime = 99;
    EXPECT_TRUE(a == b);
    // Both sides get the same NaN, so nothing but the floating-point rule makes them differ. A
    // record holding one therefore looks changed at every comparison.
    b.sendRateMax = std::nan("");
    a.sendRateMax = b.sendRateMax;
    EXPECT_FALSE(a == b) << "NaN never compares equal";
}

// The id must tell apart everything that makes a different account on a server, and stay the same
// when only the label or the password of a location is edited.
TEST(MonitorRecords, MonitorIdNamesTheServerAccount)
{
    const auto location = [](const char* address, uint16_t port, const char* user, const char* session) {
        Location l;
        l.mAddress = QString::fromLatin1(address);
        l.apiControlPort = port;
        l.mLogin = LoginCredentials(LoginCredentials::UserPassword, user, session, PrivateString());
        return l;
    };
    const Location base = location("files.example", 8886, "alice", "");
    Location other = base;
    other.mName = QStringLiteral("another name");
    other.mLogin.mPassword = PrivateString::fromStdString("changed");
    EXPECT_EQ(monitor::monitorId(base), monitor::monitorId(other)) << "name and password play no part";
    // The overload taking the parts must build the same id as the one taking a Location, or one
    // server would go by two keys.
    EXPECT_EQ(monitor::monitorId(base), monitor::monitorId("files.example", 8886, base.mLogin));
    // Each of these differs from the base in exactly one part: address, port, user, then session.
    // A part left out of the id fails its own case.
    for (const Location& differing : {location("files.example2", 8886, "alice", ""),
                                      location("files.example", 8887, "alice", ""),
                                      location("files.example", 8886, "bob", ""),
                                      location("files.example", 8886, "alice", "session")})
        EXPECT_NE(monitor::monitorId(base), monitor::monitorId(differing));
}

} // namespace
