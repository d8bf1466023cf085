/*
 * Checks the byte layout and the outcome of frames written and read by FrameCodec and FrameReader,
 * with no socket involved. The encoding tests compare headers, body starts and write sizes with
 * exact values and decode the results again. The decoding tests pass prepared wire strings, some
 * deliberately inconsistent, to decodeFrame() under chosen caps. The last test feeds a FrameReader
 * from a string cut into chunks, with a lambda playing the peer. The helpers at the top supply
 * zlib streams, length digits and repeatable random bytes.
 */
#include "framecodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using zv::tavrin::FrameCodec;
using zv::tavrin::FrameLimits;
using zv::tavrin::FrameStatus;

namespace {

std::string zlibCompress(const std::string& plain)
{
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string out(size, '\0');
    // zlib takes the capacity of the output through `size` and puts the stream's real length back
    // into it, so the buffer starts at the worst case and is cut afterwards.
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size())));
    out.resize(size);
    return out;
}

std::string hex8(std::uint32_t v)
{
    // Room for the eight digits and no terminator, so the string has to be built with an explicit
    // length.
    char digits[8];
    FrameCodec::formatHex8(v, digits);
    return std::string(digits, 8);
}

// A "KZ" frame around `stream` that claims `stated` uncompressed bytes.
std::string kzFrame(std::uint32_t stated, const std::string& stream)
{
    // `stated` is not compared with what `stream` holds, so a test can claim 100 bytes around a
    // stream of 99. The outer length counts the eight digits too: a 17-byte stream gives a body of
    // 25 bytes, hex 19.
    const std::string body = hex8(stated) + stream;
    return "KZ" + hex8(static_cast<std::uint32_t>(body.size())) + body;
}

std::string randomBytes(std::size_t n)
{
    // The fixed seed gives the same bytes on each call. zlib cannot shrink them, so a frame made
    // from them stays plain even with compression on.
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Sends the payload through a write function that accepts everything and returns the size of each
// write in order. The bytes are appended to `wire` when one is passed, so the caller starts with
// an empty string.
std::vector<std::size_t> writeSizes(const std::string& payload, bool compress, std::string* wire = nullptr)
{
    std::vector<std::size_t> sizes;
    const FrameStatus status = FrameCodec::writeFrame(payload, compress, [&](const char* data, std::size_t n) {
        sizes.push_back(n);
        if (wire)
            wire->append(data, n);
        return true;
    });
    EXPECT_EQ(FrameStatus::Ok, status);
    return sizes;
}

} // namespace

TEST(FrameEncode, CompressionRuleAndHeader)
{
    struct Case {
        const char* name;
        std::string payload;
        bool compress;
        std::string expectedHeader; // exact 10 bytes, or only the magic when shorter
        std::string bodyPrefix;
    };
    // The expected lengths are hexadecimal: 2047 is 7ff, 3000 is bb8 and 256 * 1024 is 40000. A
    // "KZ" row gives only the magic, because the compressed length depends on zlib; its body
    // prefix covers the eight stated digits and the two bytes of the zlib header.
    const std::vector<Case> cases = {
        {"below threshold stays plain", std::string(2047, 'a'), true, "KS000007ff", "aaaa"},
        // The zlib header after the stated length names the level: default below
        // kFastCompressSize, fastest from there on (a listing of a large folder).
        {"at threshold compresses", std::string(2048, 'a'), true, "KZ", std::string("00000800\x78\x9c", 10)},
        {"large compresses fastest", std::string(FrameCodec::kFastCompressSize, 'a'), true, "KZ",
         std::string("00040000\x78\x01", 10)},
        {"just below large keeps the default", std::string(FrameCodec::kFastCompressSize - 1, 'a'), true, "KZ",
         std::string("0003ffff\x78\x9c", 10)},
        {"compress off stays plain", std::string(2048, 'a'), false, "KS00000800", "aaaa"},
        {"incompressible stays plain", randomBytes(3000), true, "KS00000bb8", ""},
        {"small", "{}", true, "KS00000002", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wire;
        ASSERT_EQ(FrameStatus::Ok, FrameCodec::encodeToString(c.payload, c.compress, wire));
        EXPECT_EQ(c.expectedHeader, wire.substr(0, c.expectedHeader.size()));
        // Offset 10 skips the header. An empty prefix matches any body, so the random row relies
        // on the round trip below.
        EXPECT_EQ(c.bodyPrefix, wire.substr(10, c.bodyPrefix.size()));
        std::uint32_t bodyLength = 0;
        // The digits follow the two magic bytes. For "{}" the wire is 12 bytes long and the length
        // must read 2.
        ASSERT_TRUE(FrameCodec::parseHex8(wire.data() + 2, bodyLength));
        EXPECT_EQ(wire.size() - 10, bodyLength);
        std::string decoded;
        EXPECT_EQ(FrameStatus::Ok, FrameCodec::decodeFrame(wire, FrameLimits{}, &decoded));
        EXPECT_EQ(c.payload, decoded);
    }
}

TEST(FrameEncode, EmptyPayloadIsRefusedWithoutWriting)
{
    // Stays false only if the payload is refused before the write function is called, so that not
    // even a header goes out.
    bool wrote = false;
    EXPECT_EQ(FrameStatus::Empty, FrameCodec::writeFrame("", true, [&](const char*, std::size_t) {
                  wrote = true;
                  return true;
              }));
    EXPECT_FALSE(wrote);
}

TEST(FrameEncode, FirstWriteCarriesHeaderAndUpTo4086BodyBytes)
{
    // 4086 body bytes and the 10-byte header fill the first write exactly; one more body byte
    // spills into a second write. The extra parentheses keep commas inside a braced list from
    // splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::size_t>{4096}), writeSizes(std::string(4086, 'x'), false));
    EXPECT_EQ((std::vector<std::size_t>{4096, 1}), writeSizes(std::string(4087, 'x'), false));
    EXPECT_EQ((std::vector<std::size_t>{12}), writeSizes("{}", false));

    // A large payload arrives whole across the two writes.
    const std::string big = randomBytes(100000);
    std::string wire;
    // Compression is on, yet the random bytes do not shrink, so the frame is plain and the second
    // write holds the remaining 95914 bytes.
    EXPECT_EQ((std::vector<std::size_t>{4096, 100000 - 4086}), writeSizes(big, true, &wire));
    std::string decoded;
    EXPECT_EQ(FrameStatus::Ok, FrameCodec::decodeFrame(wire, FrameLimits{}, &decoded));
    EXPECT_EQ(big, decoded);
}

TEST(FrameEncode, FailedWriteIsIoError)
{
    int calls = 0;
    // 5000 body bytes need two writes, of 4096 and 914 bytes. The lambda accepts the first (1 < 2)
    // and fails the second (2 < 2), so the error has to come from the later write, with no further
    // attempt.
    EXPECT_EQ(FrameStatus::IoError, FrameCodec::writeFrame(std::string(5000, 'x'), false,
                                                            [&](const char*, std::size_t) { return ++calls < 2; }));
    EXPECT_EQ(2, calls);
}

TEST(FrameDecode, Table)
{
    const std::string ten = "0123456789";
    const std::string stream100 = zlibCompress(std::string(100, 'q'));
    const std::string stream99 = zlibCompress(std::string(99, 'q'));
    FrameLimits small;
    // 16 is hex 10 and 17 is hex 11, so the two rows using these caps sit at the body limit and
    // one byte past it.
    small.maxBody = 16;
    small.maxPayload = 50;

    struct Case {
        const char* name;
        std::string wire;
        FrameLimits limits;
        FrameStatus expected;
        std::string payload;
    };
    // The "KZ" bodies of 7 and 8 bytes end inside the stated length and right after it, before any
    // stream. Offset 10 in the bad digit row is the first stated digit. Caps of 1000 and 50 let
    // the body through, so that the stated 100 is what exceeds a cap.
    const std::vector<Case> cases = {
        {"plain", "KS0000000A" + ten, {}, FrameStatus::Ok, ten},
        {"upper and lower hex digits", "KS0000000a" + ten, {}, FrameStatus::Ok, ten},
        {"compressed", kzFrame(100, stream100), {}, FrameStatus::Ok, std::string(100, 'q')},
        {"lower-case magic", "ks0000000A" + ten, {}, FrameStatus::ProtocolError, ""},
        {"other magic", "KB0000000A" + ten, {}, FrameStatus::ProtocolError, ""},
        {"bad length digit", "KS0000000g" + ten, {}, FrameStatus::ProtocolError, ""},
        {"length digit blank", "KS 000000A" + ten, {}, FrameStatus::ProtocolError, ""},
        {"zero length", "KS00000000", {}, FrameStatus::Empty, ""},
        {"KZ body of 7 bytes", "KZ00000007" "0000001", {}, FrameStatus::ProtocolError, ""},
        {"KZ body of exactly 8 bytes", "KZ00000008" "00000001", {}, FrameStatus::ProtocolError, ""},
        {"KZ bad stated digit", kzFrame(100, stream100).replace(10, 1, "x"), {}, FrameStatus::ProtocolError, ""},
        {"KZ inflates short", kzFrame(100, stream99), {}, FrameStatus::ProtocolError, ""},
        {"KZ inflates long", kzFrame(99, stream100), {}, FrameStatus::ProtocolError, ""},
        {"KZ stream is garbage", kzFrame(100, "not a zlib stream"), {}, FrameStatus::ProtocolError, ""},
        {"body over cap", "KS00000011" + std::string(17, 'x'), small, FrameStatus::ProtocolError, ""},
        {"body at cap", "KS00000010" + std::string(16, 'x'), small, FrameStatus::Ok, std::string(16, 'x')},
        {"stated length over cap", kzFrame(100, stream100), FrameLimits{1000, 50}, FrameStatus::ProtocolError, ""},
        // The announced sizes are refused before anything is allocated or read.
        {"huge announced body", "KSffffffff", {}, FrameStatus::ProtocolError, ""},
        {"huge stated inflated length", kzFrame(0xffffffffu, stream100), {}, FrameStatus::ProtocolError, ""},
        {"peer closes in header", "KS0000", {}, FrameStatus::IoError, ""},
        {"peer closes in body", "KS0000000A" + ten.substr(0, 4), {}, FrameStatus::IoError, ""},
        {"nothing at all", "", {}, FrameStatus::IoError, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no row expects, which shows that a failed decode leaves the caller's string
        // alone.
        std::string payload = "untouched";
        const FrameStatus status = FrameCodec::decodeFrame(c.wire, c.limits, &payload);
        EXPECT_EQ(c.expected, status) << zv::tavrin::frameStatusName(status);
        EXPECT_EQ(c.expected == FrameStatus::Ok ? c.payload : std::string("untouched"), payload);
    }
}

TEST(FrameDecode, NullPayloadDiscardsFrame)
{
    EXPECT_EQ(FrameStatus::Ok, FrameCodec::decodeFrame("KS00000002{}", FrameLimits{}, nullptr));
}

TEST(FrameReader, FramesArriveWholeWhateverTheChunking)
{
    // Two frames back to back (a heartbeat, then a body larger than the read buffer),
    // handed out in chunks of 1, 7 and 100000 bytes.
    const std::string big = randomBytes(200000);
    // Holds 200040 bytes in the end: 30 for the heartbeat frame and 200010 for the big one.
    std::string wire;
    std::string second;
    FrameCodec::encodeToString("{\"_heartbeat\": true}", false, wire);
    FrameCodec::encodeToString(big, false, second);
    wire += second;
    // Position and reader start afresh for each size. With 1 byte per call even the header arrives
    // in pieces.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(100000)}) {
        SCOPED_TRACE(chunk);
        std::size_t position = 0;
        int calls = 0;
        zv::tavrin::FrameReader reader([&](char* buffer, std::size_t count) -> long {
            ++calls;
            // The smallest of the three wins, as the reader may ask for less than a chunk.
            // `position` never passes the end, which keeps the unsigned subtraction from wrapping.
            const std::size_t n = std::min({chunk, count, wire.size() - position});
            std::memcpy(buffer, wire.data() + position, n);
            position += n;
            return static_cast<long>(n); // 0 once everything is read: the peer closed
        });
        std::string payload;
        // The reader returns a heartbeat like any other payload; it does not skip it.
        EXPECT_EQ(FrameStatus::Ok, reader.readFrame(FrameLimits{}, &payload));
        EXPECT_EQ(zv::tavrin::kHeartbeatPayload, payload);
        EXPECT_EQ(FrameStatus::Ok, reader.readFrame(FrameLimits{}, &payload));
        EXPECT_EQ(big, payload);
        // Both frames are used up, so the receive function returns 0 and the read fails.
        EXPECT_EQ(FrameStatus::IoError, reader.readFrame(FrameLimits{}, &payload));
        if (chunk == 100000) {
            // At 100000 bytes a call at most, the data takes at least three calls and noticing the
            // close a fourth.
            EXPECT_LE(calls, 5); // buffered: not one call per header field
        }
    }
}
