#pragma once

#include "core/irregularmovingaverage.h"
#include "core/monitor.h"

#include <QString>

#include <cstdint>

namespace zv {
class JsonNode;
}

// Turns the kept events of one transfer into the points of its event log's six
// statistics (bytes transferred, send rate, throughput, retransmit percentage, file
// read, net send), x being seconds since the transfer was created. Suspensions are
// taken out of the final throughput. Events carry rates in bytes per second; the
// statistics hold bits.
class TransferStatistics final
{
public:
    // The events of a transfer that its log keeps.
    static const QString kCreated;
    static const QString kUpdated;
    static const QString kSuspended;
    static const QString kResumed;

    TransferStatistics();

    // Before each batch of events: the statistics' display series are reduced once per
    // batch, since a reduction walks every point received so far.
    static void beginBatch(monitor::EventLog& log);
    // One kept event, whose entry has just been appended to `log`.
    void feed(const zv::JsonNode& event, const monitor::EventLogEntry& entry, monitor::EventLog& log);

private:
    void addUpdatePoints(const zv::JsonNode& event, double x, monitor::EventLog& log);

    uint64_t mSuspendStart = 0;    // µs; 0 = not suspended
    uint64_t mSuspendedTotal = 0;  // µs
    double mCreatedSeconds = 0.0;
    IrregularMovingAverage mThroughputAverage;
};
