#pragma once
// The records of the transfer monitor: what the polling threads learn about a
// server's transfers (one Transfer per server-side transfer, with the blocks of the
// server that reported it, its destination and its manifest, and the figures derived
// from them), the event log of one transfer, the file list of one manifest, and the
// shared pointers that carry them from the polling threads to the GUI thread. All
// records are plain values; a list is not changed by its maker once it was emitted.

#include "api.h"
#include "statisticseries.h"

#include <QColor>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class Location;
class LoginCredentials;

namespace zv {
class JsonNode;
}

namespace monitor {

// The wire words in order of value. A transfer is active above Error and finished at
// Complete or Error; NotResponding is also set by the client when a destination stays
// silent, Unknown is any other word and the status of a default record.
enum class Status : int {
    Complete = 0,
    Error = 1,
    Sending = 2,
    Stalled = 3,
    Suspended = 4,
    Pending = 5,
    Resuming = 6,
    NotResponding = 7,
    Unknown = 8,
};

// Compared unsigned, so a value below 0 counts as active like Unknown.
inline bool isActive(Status status)
{
    return static_cast<unsigned int>(status) > static_cast<unsigned int>(Status::Error);
}

inline bool isFinished(Status status)
{
    return status == Status::Complete || status == Status::Error;
}

// The nine wire words and their values; the lookup is exact.
const std::unordered_map<std::string, Status>& statusNames();
// The word's value, Unknown for any word not in statusNames.
Status statusFromWord(const std::string& word);

// "complete", "error", "in progress", "stalled", "suspended", "pending", "resuming",
// "not responding", else "unknown".
std::string statusText(Status status);
// The status' theme colour; black for Unknown and any value outside the table.
QColor statusColor(Status status);

// A time in microseconds since the epoch that the server did not report.
constexpr uint64_t kUnsetTime = std::numeric_limits<uint64_t>::max();

// Key of one monitored server connection, for one run of the client.
using MonitorId = uint64_t;

// The server a transfer was polled from, stamped by the polling thread.
struct Server {
    std::string serverId;
    int32_t apiVersion = 16;
    std::string host;
    std::string serverName;
    std::string userName;  // the polling login, as the server reports it
    uint16_t port = 0;
    MonitorId monitorId = 0;
};

// One element of send.getDestinations.
struct Destination {
    std::string destinationId;
    std::string lastDestinationServerId;
    std::string destinationAddress;
    std::string destinationIP;
    uint16_t destinationPort = 0;
    uint64_t snapshotTime = 0;    // µs
    uint64_t lastSendTime = 0;    // µs; 0 = never
    uint64_t lastRecvTime = 0;    // µs; 0 = never
    double sendRateAverage = 0.0; // kbit/s
    bool encryptionEnabled = false;
    std::map<std::string, double> priorityLanes;  // lane name -> precedence, lower first
};

// One element of send.getManifests.
struct Manifest {
    std::string manifestId;
    uint64_t totalFiles = 0;
    uint64_t totalSize = 0;  // bytes
};

// Figures derived from a transfer's counters and times (transferMetrics).
struct TransferMetrics {
    QDateTime start;
    QDateTime end;
    QDateTime snapshot;
    int64_t elapsed = 0;       // ms
    int64_t eta = 0;           // ms; -1 = no estimate
    uint64_t remaining = 0;    // bytes
    double progress = 0.0;     // 0..1
    double averageRate = 0.0;  // kbit/s
    double currentRate = 0.0;  // kbit/s
    double retransmitPercent = 0.0;
};

// One element of send.getTransfers with its server, destination and manifest blocks.
struct Transfer {
    zv::tavrin::TransferId id;
    std::string owner;
    Status status = Status::Unknown;
    std::string errorMessage;
    uint64_t blockSize = 0;  // bytes
    uint64_t blocksAcked = 0;
    uint64_t blocksRetransmitted = 0;
    uint64_t blocksSent = 0;
    uint64_t bytesRecv = 0;
    uint64_t bytesSent = 0;
    std::string destinationPath;
    uint64_t endTime = kUnsetTime;  // µs since the epoch
    uint64_t snapshotTime = kUnsetTime;
    uint64_t requestTime = kUnsetTime;
    uint64_t startTime = kUnsetTime;
    uint64_t totalBytes = 0;
    uint64_t totalBlocks = 0;
    double sendRateMax = -1.0;  // kbit/s; negative = automatic
    int32_t priority = 100;
    std::string priorityLane;   // "normal" unless the server says otherwise
    double transferSendRate = 0.0;
    double transferThroughputRate = 0.0;  // kbit/s
    bool hasFileReadRate = false;
    Server server;
    Destination destination;
    Manifest manifest;
    TransferMetrics metrics;

    Transfer();
};

// A manifest's file; a size of all bits set marks the one row that reports a failure.
struct ManifestItem {
    uint64_t size = 0;
    QString path;
};

constexpr uint64_t kFailedManifestItemSize = std::numeric_limits<uint64_t>::max();

struct EventLogEntry {
    uint64_t timestamp = 0;  // µs
    QString event;
    QString details;         // rich text
};

// The kept events of one transfer and the statistics drawn from them.
struct EventLog {
    EventLog();

    std::vector<EventLogEntry> entries;
    StatisticSeries bytesTransferred;
    StatisticSeries sendRate;
    StatisticSeries throughput;
    StatisticSeries retransmitPercentage;
    StatisticSeries fileRead;
    StatisticSeries netSend;
};

using TransfersRef = std::shared_ptr<std::vector<Transfer>>;
using ManifestFilesRef = std::shared_ptr<std::vector<ManifestItem>>;
using EventLogRef = std::shared_ptr<EventLog>;

// Fill the record from one result element; a missing key leaves the field as it was,
// JSON null gives the documented value, a wrong type is logged by the JSON tree.
// Strings are cut to kMaxServerTextLength characters (boundServerText).
void readTransfer(const zv::JsonNode& node, Transfer& transfer);
void readDestination(const zv::JsonNode& node, Destination& destination);
void readManifest(const zv::JsonNode& node, Manifest& manifest);

// The instant of the whole milliseconds, in UTC; invalid for kUnsetTime.
QDateTime dateTimeFromUsec(uint64_t usec);
TransferMetrics transferMetrics(const Transfer& transfer);

// "name (id)", or the id alone without a name.
QString serverText(const Server& server);
// "address (ip:port)", or "ip:port" when the address is the IP.
QString destinationText(const Destination& destination);
// Lane names by ascending number; lanes that share a number give their first name.
std::vector<std::string> sortedPriorityLanes(const std::map<std::string, double>& lanes);
std::string defaultPriorityLane();

// Equal for locations that share address, API port, user and token session.
MonitorId monitorId(const Location& location);
MonitorId monitorId(const std::string& host, uint16_t port, const LoginCredentials& login);

// Snapshot time, current rates, the file-read flag and the metrics take no part, so
// two polls of an unchanged transfer compare equal.
bool operator==(const Transfer& a, const Transfer& b);
bool operator==(const Server& a, const Server& b);
bool operator==(const Destination& a, const Destination& b);
bool operator==(const Manifest& a, const Manifest& b);
inline bool operator!=(const Transfer& a, const Transfer& b) { return !(a == b); }
inline bool operator!=(const Server& a, const Server& b) { return !(a == b); }
inline bool operator!=(const Destination& a, const Destination& b) { return !(a == b); }
inline bool operator!=(const Manifest& a, const Manifest& b) { return !(a == b); }

} // namespace monitor

Q_DECLARE_METATYPE(monitor::Status)
Q_DECLARE_METATYPE(monitor::TransfersRef)
Q_DECLARE_METATYPE(monitor::ManifestFilesRef)
Q_DECLARE_METATYPE(monitor::EventLogRef)
