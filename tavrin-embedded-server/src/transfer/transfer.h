#pragma once

#include "files/pathconfinement.h"
#include "state/manifeststore.h"
#include "transferengine.h"
#include "util/ratelimiter.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::tavrin::server {

class DataChannel;

// One transfer of the engine: its record, what its worker sends and where, the
// commands asked of it and the counters its rates come from. The engine's mutex
// guards what changes while it runs; what is set when it is made (its items and
// destination, its record's id, flags and sizes) is read without it, and
// `cancel` is atomic.
struct TransferEngine::Transfer final
{
    TransferRecord rec;
    std::vector<ManifestItem> items;
    std::string helloPath;
    std::string ip;
    uint16_t port = 0;
    std::string publicKey;
    bool authenticate = false;
    std::shared_ptr<RateLimiter> destinationLimiter;
    RateLimiter limiter;
    std::shared_ptr<const PathConfinement> roots;
    std::string userName;
    std::string password;
    uint64_t checkpointSeconds = 0;
    Clock::time_point lastCheckpoint = Clock::now();
    std::optional<TransferRecord> checkpoint;
    bool restored = false; // came from the state folder: no items, no credentials

    bool suspendRequested = false;
    bool abortRequested = false;
    std::string abortMessage;
    std::atomic<bool> cancel {false}; // wakes rate waits on suspend, abort and stop
    DataChannel* channel = nullptr;
    // A hello reached the receiver, which may hold part files for the transfer
    // since; until it has dropped them itself or acknowledged an "abort".
    bool partsAtReceiver = false;
    bool receiverDropped = false;
    uint64_t highestSent = 0;
    uint64_t bytesRead = 0;
    uint64_t wireBase = 0;
    bool connected = false;
    Clock::time_point ackMoved = Clock::now();
    struct Sample final
    {
        Clock::time_point at;
        uint64_t acked, sent, read, wire;
    };
    std::deque<Sample> samples;

    // Takes the counters' sample of `now` and sets the record's rates over the
    // samples of the last few seconds.
    void sampleRates(Clock::time_point now);
};

} // namespace zv::tavrin::server
