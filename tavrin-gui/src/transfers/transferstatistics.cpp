/*
 * Converts a transfer's events, one at a time and in order, into points of its statistics. The
 * creation event fixes the zero of the time axis, suspend and resume events add up the paused
 * time, and each update event adds points through addUpdatePoints. An update that carries an end
 * time is treated as the last one and gets whole-transfer figures instead of momentary rates. The
 * object keeps state between events, so each transfer needs an instance of its own.
 */
#include "transferstatistics.h"

#include "jsonnode.h"

#include <algorithm>
#include <initializer_list>

namespace {

constexpr double kUsPerSecond = 1000000.0;
constexpr double kThroughputTau = 0.95;
// The shortest distance between two samples of the throughput average, in seconds.
constexpr double kShortestSampleDistance = 0.000001;
// Events carry bytes per second; the graphs draw bits.
constexpr double kBitsPerByte = 8.0;

} // namespace

const QString TransferStatistics::kCreated = QStringLiteral("transferCreated");
const QString TransferStatistics::kUpdated = QStringLiteral("transferUpdated");
const QString TransferStatistics::kSuspended = QStringLiteral("transferSuspended");
const QString TransferStatistics::kResumed = QStringLiteral("transferResumed");

TransferStatistics::TransferStatistics()
{
    mThroughputAverage.tau = kThroughputTau;
}

void TransferStatistics::beginBatch(monitor::EventLog& log)
{
    for (StatisticSeries* statistic : {&log.bytesTransferred, &log.sendRate, &log.throughput, &log.retransmitPercentage,
                                       &log.fileRead, &log.netSend})
        statistic->decimate();
}

// The creation event has to come before the updates: until then mCreatedSeconds is 0 and x would
// be the raw timestamp in seconds.
void TransferStatistics::feed(const zv::JsonNode& event, const monitor::EventLogEntry& entry, monitor::EventLog& log)
{
    const double seconds = static_cast<double>(entry.timestamp) / kUsPerSecond;
    if (entry.event == kCreated) {
        mCreatedSeconds = seconds;
    } else if (entry.event == kSuspended) {
        event.get("suspendTime", mSuspendStart);
    } else if (entry.event == kResumed) {
        // A resume without a recorded suspension is ignored. Otherwise the pause is added once and
        // the start is cleared: suspended at 5000000 and resumed at 8000000 adds 3000000. The
        // signed difference drops a resume time that lies before the suspension.
        if (mSuspendStart != 0) {
            uint64_t resumeTime = 0;
            event.get("resumeTime", resumeTime);
            const auto suspended = static_cast<int64_t>(resumeTime - mSuspendStart);
            if (suspended > 0)
                mSuspendedTotal += static_cast<uint64_t>(suspended);
            mSuspendStart = 0;
        }
    } else if (entry.event == kUpdated) {
        addUpdatePoints(event, seconds - mCreatedSeconds, log);
    }
}

void TransferStatistics::addUpdatePoints(const zv::JsonNode& event, double x, monitor::EventLog& log)
{
    uint64_t blocksAcked = 0;
    uint64_t blockSize = 0;
    uint64_t blocksRetransmitted = 0;
    uint64_t blocksSent = 0;
    event.get("blocksAcked", blocksAcked);
    event.get("blockSize", blockSize);
    event.get("blocksRetransmitted", blocksRetransmitted);
    event.get("blocksSent", blocksSent);
    const auto acked = static_cast<double>(blocksAcked * blockSize);
    log.bytesTransferred.addStatisticPoint(x, acked);
    // Nothing sent yet counts as 0 percent, which avoids a division by zero; 5 retransmitted of
    // 200 sent blocks give 2.5.
    log.retransmitPercentage.addStatisticPoint(
        x, blocksSent == 0 ? 0.0 : static_cast<double>(blocksRetransmitted) * 100.0 / static_cast<double>(blocksSent));

    uint64_t endTime = 0;
    if (event.get("endTime", endTime)) {
        // The final update: the whole transfer's rate over the time it was not
        // suspended. Signed, so a clock step or odd figures give no point rather than
        // an infinite or negative rate.
        uint64_t startTime = 0;
        event.get("startTime", startTime);
        // With a start of 10000000, an end of 16000000 and 2000000 suspended, 4000000 µs remain.
        // For 1000000 acknowledged bytes that is 8000000 bits in 4 seconds, so 2000000 bits per
        // second.
        const int64_t durationUs = static_cast<int64_t>(endTime) - static_cast<int64_t>(mSuspendedTotal)
                                   - static_cast<int64_t>(startTime);
        if (durationUs > 0)
            log.throughput.addStatisticPoint(x, acked * kBitsPerByte / (static_cast<double>(durationUs) / kUsPerSecond));
        // The last send rate is continued from the earlier points at x, not read from the event.
        // The return then keeps the final update out of the moving average and the disk and
        // network series.
        log.sendRate.addStatisticPoint(x, log.sendRate.raw.extrapolate(x));
        return;
    }

    double throughputRate = 0.0;
    event.get("transferThroughputRate", throughputRate);
    const auto& acknowledged = log.bytesTransferred.raw.points;
    // The distance is taken from the bytes series, which already holds this update's point, so the
    // last two entries are this update and the one before. The first update has no predecessor and
    // passes 0; two updates with equal timestamps pass the minimum.
    const double dt = acknowledged.size() < 2
                          ? 0.0
                          : std::max(acknowledged.back().first - acknowledged[acknowledged.size() - 2].first,
                                     kShortestSampleDistance);
    mThroughputAverage.update(throughputRate, dt);
    log.throughput.addStatisticPoint(x, mThroughputAverage.output * kBitsPerByte);

    double sendRate = 0.0;
    event.get("transferSendRate", sendRate);
    log.sendRate.addStatisticPoint(x, sendRate * kBitsPerByte);
    double rate = 0.0;
    if (event.get("transferFileReadRate", rate))
        log.fileRead.addStatisticPoint(x, rate * kBitsPerByte);
    if (event.get("transferNetSendRate", rate))
        log.netSend.addStatisticPoint(x, rate * kBitsPerByte);
}
