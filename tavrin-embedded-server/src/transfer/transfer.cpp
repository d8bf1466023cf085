/*
 * Turns a transfer's running counters into rates by comparing the newest sample with the oldest
 * one kept.
 */
#include "transfer.h"

#include "datachannel.h"

#include <algorithm>

namespace zv::tavrin::server {

namespace {

constexpr auto kRateWindow = std::chrono::seconds(3);

} // namespace

void TransferEngine::Transfer::sampleRates(Clock::time_point now)
{
    const uint64_t wire = wireBase + (channel != nullptr ? channel->wireBytesSent() : 0);
    samples.push_back({now, rec.blocksAcked * rec.blockSize, rec.bytesSent, bytesRead, wire});
    // Testing the second sample keeps the front one about a full window old: with samples at 0, 1,
    // 2, 3 and 4 s, the one at 0 s goes and the rates span 1 to 4 s.
    while (samples.size() > 2 && now - samples[1].at >= kRateWindow) {
        samples.pop_front();
    }
    const auto& a = samples.front();
    const auto& b = samples.back();
    const double secs = std::chrono::duration<double>(b.at - a.at).count();
    if (secs > 0) {
        // Acknowledged blocks are counted at full size, so a short last block would overshoot the
        // total without the cap.
        rec.throughputRate =
            static_cast<double>(std::min(b.acked, rec.totalBytes) - std::min(a.acked, rec.totalBytes)) / secs;
        rec.sendRate = static_cast<double>(b.sent - a.sent) / secs;
        rec.fileReadRate = static_cast<double>(b.read - a.read) / secs;
        rec.netSendRate = static_cast<double>(b.wire - a.wire) / secs;
    }
}

} // namespace zv::tavrin::server
