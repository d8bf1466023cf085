#pragma once
// Transfer records of the transfer monitor, as far as the client's other parts use
// them so far; the monitor's own polling fills in the rest.

#include <QMetaType>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace monitor {

// A transfer is active when its status is above Error and finished at Complete or
// Error. Unknown is also the status of any unknown word and of a default record.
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

// "complete", "error", "in progress", "stalled", "suspended", "pending", "resuming",
// "not responding", else "unknown".
std::string statusText(Status status);

// Key of one monitored server connection.
using MonitorId = uint64_t;

// The server a transfer was polled from.
struct Server {
    std::string serverId;
    int32_t apiVersion = 16;
    std::string host;
    std::string serverName;
    std::string userName;
    uint16_t port = 0;
    MonitorId monitorId = 0;
};

// The part of a transfer's destination the client reads so far.
struct Destination {
    std::string destinationId;
    std::string lastDestinationServerId;
};

struct Manifest {
    std::string manifestId;
    uint64_t totalFiles = 0;
    uint64_t totalSize = 0;
};

// Figures derived from a transfer's counters and times.
struct TransferMetrics {
    int64_t elapsed = 0;  // milliseconds
};

struct Transfer {
    std::string id;  // "transferId"
    Status status = Status::Unknown;
    std::string errorMessage;
    std::string destinationPath;
    uint64_t endTime = std::numeric_limits<uint64_t>::max();  // µs since the epoch; unset: all ones
    uint64_t totalBytes = 0;
    uint64_t totalFiles = 0;
    Server server;
    Destination destination;
    Manifest manifest;
    TransferMetrics metrics;
};

struct ManifestFile {
    std::string path;
    uint64_t size = 0;
};

struct EventLog {
    std::string transferId;
};

using TransfersRef = std::shared_ptr<std::vector<Transfer>>;
using ManifestFilesRef = std::shared_ptr<std::vector<ManifestFile>>;
using EventLogRef = std::shared_ptr<EventLog>;

} // namespace monitor

Q_DECLARE_METATYPE(monitor::Status)
Q_DECLARE_METATYPE(monitor::TransfersRef)
Q_DECLARE_METATYPE(monitor::ManifestFilesRef)
Q_DECLARE_METATYPE(monitor::EventLogRef)
