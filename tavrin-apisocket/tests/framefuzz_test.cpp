// Random frames into the frame reader: it must never crash, never allocate past its
// caps, and whatever it accepts must be a payload that encodes back to a valid frame.

#include "framecodec.h"
#include "fuzzinput.h"

#include <gtest/gtest.h>

using zv::tavrin::FrameCodec;
using zv::tavrin::FrameLimits;
using zv::tavrin::FrameStatus;

TEST(FrameFuzz, RandomFramesAreHandledSafely)
{
    std::vector<std::string> seeds;
    // Only the 3000-byte payload reaches the compression threshold and yields a "KZ" seed; the
    // others give the same plain frame for both flags.
    for (const std::string& payload :
         {std::string("{\"success\": true, \"message\": \"\"}"), std::string(3000, 'a'),
          std::string("{\"_heartbeat\": true}"), std::string("x")}) {
        for (const bool compress : {false, true}) {
            std::string wire;
            FrameCodec::encodeToString(payload, compress, wire);
            seeds.push_back(wire);
        }
    }
    fuzzinput::Mutator mutator(seeds, {"KS", "KZ", "ffffffff", "00000000", "0000000a", "FFFF", "x\x9c"});

    FrameLimits small;
    small.maxBody = 4096;
    small.maxPayload = 8192;
    const std::uint64_t tried = fuzzinput::run(mutator, [&](const std::string& input) {
        for (const FrameLimits& limits : {FrameLimits{}, small}) {
            std::string payload;
            const FrameStatus status = FrameCodec::decodeFrame(input, limits, &payload);
            if (status != FrameStatus::Ok)
                continue;
            // A failing ASSERT leaves only this lambda: the failure is recorded and run() goes on
            // with the next input.
            ASSERT_FALSE(payload.empty());
            ASSERT_LE(payload.size(), limits.maxPayload);
            std::string again;
            ASSERT_EQ(FrameStatus::Ok, FrameCodec::encodeToString(payload, true, again));
            std::string back;
            // The default caps are used because a payload of up to 8192 bytes, accepted under the
            // small ones, may encode to a body over 4096. Encoding does not make a body longer
            // than its payload, so the default caps suffice.
            ASSERT_EQ(FrameStatus::Ok, FrameCodec::decodeFrame(again, FrameLimits{}, &back));
            ASSERT_EQ(payload, back);
        }
    });
    // Catches a run that tried no input, as with an iteration count of 0.
    EXPECT_GT(tried, 0u);
}
