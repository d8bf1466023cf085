/*
 * Turns the JSON a server reports into plain records and derives from them what the views show. A
 * read function hands its table of keys to readFields, which walks the node's members and the
 * table together and stores the matches. transferMetrics then computes times, progress, rates and
 * the time left from a filled Transfer, including its destination block, so the destination has to
 * be read first. The text, colour and lane functions serve display, while the monitor ids and
 * equality operators tell connections apart and let two polls be compared. Nothing but constant
 * tables is kept between calls.
 */
#include "monitor.h"

#include "darkstyle.h"
#include "jsonnode.h"
#include "location.h"
#include "servertext.h"

#include <boost/functional/hash.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

namespace monitor {

namespace {

// Indexed by the value of Status, as is kStatusTexts, so a new status needs an entry at the same
// position in both and a higher kStatusCount. The two differ at Sending, which is "sending" on the
// wire and "in progress" on screen.
const char* const kStatusWords[] = {"complete",  "error",    "sending",        "stalled", "suspended",
                                    "pending",   "resuming", "not responding", "unknown"};
const char* const kStatusTexts[] = {"complete", "error",    "in progress",    "stalled", "suspended",
                                    "pending",  "resuming", "not responding", "unknown"};
constexpr int kStatusCount = 9;

const std::string kDefaultPriorityLane("normal");

// An active transfer never shows as finished.
constexpr double kActiveProgressCap = 0.999;
// A completed transfer shorter than this has no meaningful rate.
constexpr double kShortestRatedSeconds = 0.0001;
// Far beyond any real estimate, and still an int64 of milliseconds.
constexpr double kLongestEtaMs = 1e18;

// Guards the table lookup, since a Status can be cast from any int and a value outside 0 to 8
// would index past the tables.
bool knownStatus(Status status)
{
    const int value = static_cast<int>(status);
    return value >= 0 && value < kStatusCount;
}

// Reads one member into a field of a record.
template <typename Record>
struct Field {
    std::string_view key;
    // A plain function pointer: the lambdas in the tables capture nothing and so convert to it,
    // which lets the tables be constexpr and checked at compile time.
    void (*read)(const zv::JsonNode& value, Record& record);
};

// The member's value into `field`, `nullValue` for JSON null; a wrong type is logged
// by the JSON tree.
template <typename T>
void storeNullable(const zv::JsonNode& value, T& field, const T& nullValue)
{
    if (value.isNull())
        field = nullValue;
    else
        value.store(field);
}

// A string member into a text field, cut to the bound of a server's text: a record's
// strings reach the rows, their tool tips and the details panel.
void storeText(const zv::JsonNode& value, std::string& field)
{
    value.store(field);
    boundServerText(field);
}

// Lane names past the bound are cut like the other strings; two that then read the
// same keep the first one's value.
void storeLanes(const zv::JsonNode& value, std::map<std::string, double>& lanes)
{
    // The map is rebuilt only when a name's byte size exceeds the bound. That test may also catch
    // a name with many multi-byte characters that is within the bound; boundServerText then leaves
    // it whole.
    value.store(lanes);
    const bool longName = std::any_of(lanes.begin(), lanes.end(), [](const auto& lane) {
        return lane.first.size() > static_cast<std::size_t>(kMaxServerTextLength);
    });
    if (!longName)
        return;
    std::map<std::string, double> bounded;
    for (auto& [name, precedence] : lanes) {
        std::string key = name;
        boundServerText(key);
        // emplace does not replace an existing key, and the lanes come in name order, so of two
        // names cut to the same text the alphabetically first one supplies the precedence.
        bounded.emplace(std::move(key), precedence);
    }
    lanes = std::move(bounded);
}

// Fills the record from the node's members in one pass: the members are ordered by
// key and so is `fields`, so the two are walked side by side (a poll reads some 30
// keys from each of thousands of elements). Absent keys leave their fields as they
// are.
template <typename Record, std::size_t Count>
void readFields(const zv::JsonNode& node, Record& record, const Field<Record> (&fields)[Count])
{
    // The position only moves forward. With blocksAcked next, a member "blocksLost" skips
    // blocksAcked, stops at blocksRetransmitted, which sorts after it, and is ignored; that field
    // then waits for the following member.
    std::size_t next = 0;
    for (const auto& member : node.mMapping) {
        const std::string_view key = member.first;
        // One comparison a step: a key either is the next field's, lies before it (a
        // member the record does not read), or lies past it.
        while (next < Count) {
            // Above 0 the field sorts after the member, so no later field can match it either; the
            // field stays in place for the next member.
            const int order = fields[next].key.compare(key);
            if (order > 0)
                break;
            if (order == 0) {
                // The step past the field comes with the read, so a field is filled at most once
                // per node.
                fields[next++].read(*member.second, record);
                break;
            }
            ++next;
        }
        // With the table used up, the remaining members sort after the last key and cannot match.
        if (next == Count)
            return;
    }
}

// The fields of a result element, in byte order of their keys.
constexpr Field<Transfer> kTransferFields[] = {
    {"blockSize", [](const zv::JsonNode& v, Transfer& t) { v.store(t.blockSize); }},
    {"blocksAcked", [](const zv::JsonNode& v, Transfer& t) { v.store(t.blocksAcked); }},
    {"blocksRetransmitted", [](const zv::JsonNode& v, Transfer& t) { v.store(t.blocksRetransmitted); }},
    {"blocksSent", [](const zv::JsonNode& v, Transfer& t) { v.store(t.blocksSent); }},
    {"bytesRecv", [](const zv::JsonNode& v, Transfer& t) { v.store(t.bytesRecv); }},
    {"bytesSent", [](const zv::JsonNode& v, Transfer& t) { v.store(t.bytesSent); }},
    {"destinationId", [](const zv::JsonNode& v, Transfer& t) { storeText(v, t.destination.destinationId); }},
    {"destinationPath", [](const zv::JsonNode& v, Transfer& t) { storeText(v, t.destinationPath); }},
    {"endTime", [](const zv::JsonNode& v, Transfer& t) { storeNullable(v, t.endTime, kUnsetTime); }},
    {"errorMessage", [](const zv::JsonNode& v, Transfer& t) { storeText(v, t.errorMessage); }},
    {"manifestId", [](const zv::JsonNode& v, Transfer& t) { storeText(v, t.manifest.manifestId); }},
    {"owner", [](const zv::JsonNode& v, Transfer& t) { storeText(v, t.owner); }},
    {"priority", [](const zv::JsonNode& v, Transfer& t) { v.store(t.priority); }},
    {"priorityLane",
     [](const zv::JsonNode& v, Transfer& t) {
         // A null lane becomes "normal"; the cut afterwards covers the stored string in either
         // case.
         storeNullable(v, t.priorityLane, kDefaultPriorityLane);
         boundServerText(t.priorityLane);
     }},
    {"requestTime", [](const zv::JsonNode& v, Transfer& t) { storeNullable(v, t.requestTime, kUnsetTime); }},
    {"sendRateMax", [](const zv::JsonNode& v, Transfer& t) { storeNullable(v, t.sendRateMax, -1.0); }},
    {"snapshotTime", [](const zv::JsonNode& v, Transfer& t) { storeNullable(v, t.snapshotTime, kUnsetTime); }},
    {"startTime", [](const zv::JsonNode& v, Transfer& t) { storeNullable(v, t.startTime, kUnsetTime); }},
    {"status",
     [](const zv::JsonNode& v, Transfer& t) {
         // The word goes through a local string, so a word outside the table, an empty one
         // included, replaces an earlier status with Unknown. Only an absent key keeps the earlier
         // status.
         std::string word;
         v.store(word);
         t.status = statusFromWord(word);
     }},
    {"totalBlocks", [](const zv::JsonNode& v, Transfer& t) { v.store(t.totalBlocks); }},
    {"totalBytes", [](const zv::JsonNode& v, Transfer& t) { v.store(t.totalBytes); }},
    {"transferFileReadRate", [](const zv::JsonNode&, Transfer& t) { t.hasFileReadRate = true; }},
    {"transferId", [](const zv::JsonNode& v, Transfer& t) { storeText(v, t.id); }},
    {"transferSendRate", [](const zv::JsonNode& v, Transfer& t) { v.store(t.transferSendRate); }},
    {"transferThroughputRate", [](const zv::JsonNode& v, Transfer& t) { v.store(t.transferThroughputRate); }},
};

// Byte order puts capitals before small letters, so "destinationIP" comes before "destinationId".
// Sorting this table without regard to case would break the walk in readFields.
constexpr Field<Destination> kDestinationFields[] = {
    {"destinationAddress", [](const zv::JsonNode& v, Destination& d) { storeText(v, d.destinationAddress); }},
    {"destinationIP", [](const zv::JsonNode& v, Destination& d) { storeText(v, d.destinationIP); }},
    // An id the record already has (from the transfer element) is kept.
    {"destinationId",
     [](const zv::JsonNode& v, Destination& d) {
         if (d.destinationId.empty())
             storeText(v, d.destinationId);
     }},
    {"destinationPort", [](const zv::JsonNode& v, Destination& d) { v.store(d.destinationPort); }},
    {"encryptionEnabled", [](const zv::JsonNode& v, Destination& d) { v.store(d.encryptionEnabled); }},
    {"lastDestinationServerId",
     [](const zv::JsonNode& v, Destination& d) {
         storeNullable(v, d.lastDestinationServerId, std::string());
         boundServerText(d.lastDestinationServerId);
     }},
    {"lastRecvTime", [](const zv::JsonNode& v, Destination& d) { storeNullable(v, d.lastRecvTime, uint64_t(0)); }},
    {"lastSendTime", [](const zv::JsonNode& v, Destination& d) { storeNullable(v, d.lastSendTime, uint64_t(0)); }},
    {"priorityLanes", [](const zv::JsonNode& v, Destination& d) { storeLanes(v, d.priorityLanes); }},
    {"sendRateAverage", [](const zv::JsonNode& v, Destination& d) { v.store(d.sendRateAverage); }},
    {"snapshotTime", [](const zv::JsonNode& v, Destination& d) { v.store(d.snapshotTime); }},
};

// As with the destination, a manifest id already taken from the transfer element wins over the one
// in this element.
constexpr Field<Manifest> kManifestFields[] = {
    {"manifestId",
     [](const zv::JsonNode& v, Manifest& m) {
         if (m.manifestId.empty())
             storeText(v, m.manifestId);
     }},
    {"totalFiles", [](const zv::JsonNode& v, Manifest& m) { storeNullable(v, m.totalFiles, uint64_t(0)); }},
    {"totalSize", [](const zv::JsonNode& v, Manifest& m) { storeNullable(v, m.totalSize, uint64_t(0)); }},
};

// The comparison is strict, so a key listed twice fails the check as well as one out of order.
// readFields would otherwise silently skip the misplaced field.
template <typename Record, std::size_t Count>
constexpr bool inKeyOrder(const Field<Record> (&fields)[Count])
{
    for (std::size_t i = 1; i < Count; ++i) {
        if (!(fields[i - 1].key < fields[i].key))
            return false;
    }
    return true;
}
static_assert(inKeyOrder(kTransferFields) && inKeyOrder(kDestinationFields) && inKeyOrder(kManifestFields),
              "field tables must follow the byte order of their keys");

// 64-bit FNV-1a: a string hash that does not depend on the standard library.
uint64_t stringHash(const std::string& text)
{
    uint64_t hash = 14695981039346656037ull;
    // Taken as unsigned char so that a byte above 127 is not sign-extended, which would make the
    // hash depend on whether plain char is signed.
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

// A record whose element has no priorityLane key keeps this default, because readFields leaves the
// fields of absent keys alone.
Transfer::Transfer()
    : priorityLane(kDefaultPriorityLane)
{
}

EventLog::EventLog()
    : bytesTransferred("bytes transferred")
    , sendRate("send rate")
    , throughput("throughput")
    , retransmitPercentage("retransmit percentage")
    , fileRead("file read")
    , netSend("net send")
{
}

const std::unordered_map<std::string, Status>& statusNames()
{
    // A function-local static is built once, on the first call, and the language makes that first
    // call safe to race, so several threads may look up words at the same time.
    static const std::unordered_map<std::string, Status> names = [] {
        std::unordered_map<std::string, Status> table;
        for (int value = 0; value < kStatusCount; ++value)
            table.emplace(kStatusWords[value], static_cast<Status>(value));
        return table;
    }();
    return names;
}

Status statusFromWord(const std::string& word)
{
    const auto& names = statusNames();
    const auto it = names.find(word);
    return it == names.end() ? Status::Unknown : it->second;
}

std::string statusText(Status status)
{
    // A value outside the table gets the last entry, "unknown", instead of an out-of-range read.
    return knownStatus(status) ? kStatusTexts[static_cast<int>(status)] : kStatusTexts[kStatusCount - 1];
}

QColor statusColor(Status status)
{
    // There is no default label: a value outside the enum matches no case and leaves the switch
    // for the black at the end, just as Unknown does.
    switch (status) {
    case Status::Complete:
        return zv::styleColor("accent_1");
    case Status::Error:
        return zv::styleColor("accent_4");
    case Status::Sending:
        return zv::styleColor("ui_3");
    case Status::Stalled:
    case Status::Suspended:
    case Status::Pending:
    case Status::Resuming:
        return zv::styleColor("accent_3");
    case Status::NotResponding:
        return QColor(0x1C64A9);
    case Status::Unknown:
        break;
    }
    return QColor(Qt::black);
}

void readTransfer(const zv::JsonNode& node, Transfer& transfer)
{
    // The table entry for transferFileReadRate can only set the flag, so without this reset a
    // record filled a second time would keep it from the first.
    transfer.hasFileReadRate = false;
    readFields(node, transfer, kTransferFields);
}

void readDestination(const zv::JsonNode& node, Destination& destination)
{
    // Call this after readTransfer when both fill the same transfer: the id from the transfer
    // element is then in place and is kept. In the other order the transfer element's id would
    // overwrite the one stored here.
    readFields(node, destination, kDestinationFields);
}

void readManifest(const zv::JsonNode& node, Manifest& manifest)
{
    readFields(node, manifest, kManifestFields);
}

QDateTime dateTimeFromUsec(uint64_t usec)
{
    // Without this test the unset value would be clamped below and pass for a valid time at the
    // end of the year 9999.
    if (usec == kUnsetTime)
        return QDateTime();
    // In UTC: a local time costs a time-zone lookup each time it is made or compared,
    // and a poll makes three per transfer. Shown times are converted when formatted.
    // A server's time past the year 9999 is taken as its last millisecond.
    constexpr uint64_t kLastShownMs = 253402300799999; // 9999-12-31 23:59:59.999 UTC
    // The division drops the part below a millisecond: 1500999 µs becomes 1500 ms. The clamp comes
    // before the cast, so the value fits a qint64.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::min(usec / 1000, kLastShownMs)), Qt::UTC);
}

// Reads the counters, times and status of the transfer and the average rate of its destination
// block, so both must be filled before the call. The transfer itself is not changed; the caller
// stores the result.
TransferMetrics transferMetrics(const Transfer& transfer)
{
    TransferMetrics metrics;
    metrics.start = dateTimeFromUsec(transfer.startTime);
    metrics.end = dateTimeFromUsec(transfer.endTime);
    metrics.snapshot = dateTimeFromUsec(transfer.snapshotTime);

    // A transfer without an end time is measured up to its snapshot.
    const QDateTime& until = metrics.end.isValid() ? metrics.end : metrics.snapshot;
    // msecsTo gives 0 when either time is invalid, and a start later than the end is raised to 0,
    // so the elapsed time is never negative.
    metrics.elapsed = std::max<int64_t>(metrics.start.msecsTo(until), 0);

    const auto totalBytes = static_cast<double>(transfer.totalBytes);
    const auto acked = static_cast<double>(transfer.blocksAcked * transfer.blockSize);
    // Acknowledged bytes are counted in whole blocks and can pass the total when the last block is
    // short. With 2500 bytes in blocks of 1000, three acknowledged blocks make 3000, which is cut
    // to 2500; the cut also keeps the unsigned remainder from going below zero.
    const double done = std::min(acked, totalBytes);
    metrics.remaining = static_cast<uint64_t>(totalBytes - done);
    // An empty transfer has nothing left to send and counts as done, which also avoids dividing by
    // zero; while it is active the cap below still holds it at 0.999.
    metrics.progress = transfer.totalBytes == 0 ? 1.0 : done / totalBytes;
    const bool active = isActive(transfer.status);
    if (active)
        metrics.progress = std::min(metrics.progress, kActiveProgressCap);

    // An active transfer shows the rates the server reports, and a complete one shows its overall
    // rate in both places. A failed one gets neither, so its rates stay 0 and it has no time left
    // to show.
    if (active) {
        metrics.averageRate = transfer.destination.sendRateAverage;
        metrics.currentRate = transfer.transferThroughputRate;
    } else if (transfer.status == Status::Complete) {
        const double seconds = static_cast<double>(metrics.elapsed) / 1000.0;
        // Bytes to kbit/s: 5000000 bytes in 4 seconds are 5000000 × 8 / 1000 / 4 = 10000 kbit/s.
        const double rate = seconds > kShortestRatedSeconds ? totalBytes * 8.0 / 1000.0 / seconds : 0.0;
        metrics.averageRate = rate;
        metrics.currentRate = rate;
    }

    // A rate below 1 kbit/s gives no estimate, which also keeps a zero out of the division. For
    // 1000000 bytes left at 3000 kbit/s, the divisor is 375000 bytes per second, the quotient 2.67
    // is cut to 2, and the estimate is 2000 ms.
    if (metrics.currentRate >= 1.0) {
        // kbit/s as bytes per second: × 1000 / 8. The time left counts from the
        // snapshot, so there is none without one.
        const double seconds = std::trunc(static_cast<double>(metrics.remaining)
                                          / (metrics.currentRate * 1000.0 * 0.125));
        metrics.eta = metrics.snapshot.isValid() ? static_cast<int64_t>(std::min(seconds * 1000.0, kLongestEtaMs)) : 0;
    } else {
        metrics.eta = -1;
    }

    // The share of resent blocks among those sent: 5 of 200 give 2.5. Before the first block is
    // sent it is 0, as there is nothing to divide by.
    metrics.retransmitPercent = transfer.blocksSent == 0
                                    ? 0.0
                                    : static_cast<double>(transfer.blocksRetransmitted) * 100.0
                                          / static_cast<double>(transfer.blocksSent);
    return metrics;
}

QString serverText(const Server& server)
{
    const QString id = QString::fromStdString(server.serverId);
    if (server.serverName.empty())
        return id;
    // Both texts go into one arg call, which replaces the markers in a single pass; with two
    // chained calls, a "%2" inside the server's name would be taken for the second marker.
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(server.serverName), id);
}

QString destinationText(const Destination& destination)
{
    const QString ip = QString::fromStdString(destination.destinationIP);
    if (destination.destinationAddress != destination.destinationIP) {
        // The first arg call fills %1 and %2 together, which leaves %3 as the lowest marker for
        // the port.
        return QStringLiteral("%1 (%2:%3)")
            .arg(QString::fromStdString(destination.destinationAddress), ip)
            .arg(destination.destinationPort);
    }
    return QStringLiteral("%1:%2").arg(ip).arg(destination.destinationPort);
}

std::vector<std::string> sortedPriorityLanes(const std::map<std::string, double>& lanes)
{
    // The map is ordered by name, so the first name met for a number is the
    // alphabetically first one.
    std::map<double, std::string> byNumber;
    // emplace keeps the first name for a number: bulk 200, normal 100 and slow 200 become normal,
    // bulk, and slow is left out.
    for (const auto& [name, number] : lanes)
        byNumber.emplace(number, name);
    std::vector<std::string> names;
    names.reserve(byNumber.size());
    for (const auto& entry : byNumber)
        names.push_back(entry.second);
    return names;
}

std::string defaultPriorityLane()
{
    return kDefaultPriorityLane;
}

// The strings are hashed on their own and then mixed into the seed one after another, and the
// mixing depends on the order, so changing the order or the parts changes the ids. Another token
// session for the same user and host therefore gives another id.
MonitorId monitorId(const std::string& host, uint16_t port, const LoginCredentials& login)
{
    std::size_t seed = 0;
    boost::hash_combine(seed, stringHash(host));
    boost::hash_combine(seed, static_cast<unsigned int>(port));
    boost::hash_combine(seed, stringHash(login.mUserName));
    boost::hash_combine(seed, stringHash(login.mTokenSession));
    return seed;
}

MonitorId monitorId(const Location& location)
{
    // Goes through the other overload, so a location and its separate parts give the same id.
    return monitorId(location.mAddress.toStdString(), location.apiControlPort, location.mLogin);
}

// The API version and the polling user's name are not compared, so a change in just those two
// leaves servers, and the transfers that hold them, equal.
bool operator==(const Server& a, const Server& b)
{
    return a.serverId == b.serverId && a.host == b.host && a.serverName == b.serverName && a.port == b.port
           && a.monitorId == b.monitorId;
}

// The snapshot time is left out, as it moves from poll to poll. The average rate and the last send
// and receive times do count, so a change in one of them makes the whole transfer unequal.
bool operator==(const Destination& a, const Destination& b)
{
    return a.destinationId == b.destinationId && a.lastDestinationServerId == b.lastDestinationServerId
           && a.destinationAddress == b.destinationAddress && a.destinationIP == b.destinationIP
           && a.destinationPort == b.destinationPort && a.lastSendTime == b.lastSendTime
           && a.lastRecvTime == b.lastRecvTime && a.sendRateAverage == b.sendRateAverage
           && a.encryptionEnabled == b.encryptionEnabled && a.priorityLanes == b.priorityLanes;
}

bool operator==(const Manifest& a, const Manifest& b)
{
    return a.manifestId == b.manifestId && a.totalFiles == b.totalFiles && a.totalSize == b.totalSize;
}

// Fields are listed by hand: one added to Transfer is ignored here until it is added to this list.
// The nested server, destination and manifest are compared by their own operators, with the fields
// those leave out.
bool operator==(const Transfer& a, const Transfer& b)
{
    return a.id == b.id && a.owner == b.owner && a.status == b.status && a.errorMessage == b.errorMessage
           && a.blockSize == b.blockSize && a.blocksAcked == b.blocksAcked
           && a.blocksRetransmitted == b.blocksRetransmitted && a.blocksSent == b.blocksSent
           && a.bytesRecv == b.bytesRecv && a.bytesSent == b.bytesSent && a.destinationPath == b.destinationPath
           && a.endTime == b.endTime && a.requestTime == b.requestTime && a.startTime == b.startTime
           && a.totalBytes == b.totalBytes && a.totalBlocks == b.totalBlocks && a.sendRateMax == b.sendRateMax
           && a.priority == b.priority && a.priorityLane == b.priorityLane && a.server == b.server
           && a.destination == b.destination && a.manifest == b.manifest;
}

} // namespace monitor
