/*
 * Turns payloads into frames and back. A frame is 'K', then 'S' for plain or 'Z' for zlib data,
 * then eight hex digits giving the body length, then the body; a 'Z' body itself starts with eight
 * hex digits giving the inflated length. encode() feeds both writeFrame() and encodeToString(),
 * while readFrame() parses the header, collects the body and decodes it, for streams and memory
 * alike. FrameReader puts a buffer between readFrame() and its byte source and keeps unread bytes
 * for the next call, so one reader must serve the whole stream.
 */
#include "framecodec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace zv::tavrin {

const char* frameStatusName(FrameStatus status)
{
    switch (status) {
    case FrameStatus::Ok: return "Ok";
    case FrameStatus::IoError: return "IoError";
    case FrameStatus::ProtocolError: return "ProtocolError";
    case FrameStatus::TooLarge: return "TooLarge";
    case FrameStatus::Empty: return "Empty";
    }
    return "Unknown";
}

// Each digit shifts in four bits, so eight fill the 32 without overflow: "0000012c" gives 300.
// value is left alone on a bad digit.
bool FrameCodec::parseHex8(const char* digits, std::uint32_t& value)
{
    std::uint32_t result = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const char c = digits[i];
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return false;
        result = (result << 4) | digit;
    }
    value = result;
    return true;
}

void FrameCodec::formatHex8(std::uint32_t value, char* digits)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        digits[i] = kHex[value & 0xfu];
        value >>= 4;
    }
}

// On Ok, out.body points into payload when plain and into out.compressedBody when compressed, so
// both must stay alive and unchanged until the frame is written.
FrameStatus FrameCodec::encode(std::string_view payload, bool compress, Encoded& out)
{
    out.compressed = false;
    out.compressedBody.clear();
    out.body = nullptr;
    out.bodySize = 0;
    if (payload.size() > kMaxLength)
        return FrameStatus::TooLarge;
    if (payload.empty())
        return FrameStatus::Empty;

    if (compress && payload.size() >= kCompressThreshold) {
        // Compression is only an optimisation: any failure (memory included) sends
        // the payload plain.
        try {
            // compressBound() covers the worst case, so compress2() cannot run out of room; the
            // extra 8 bytes hold the plain length.
            uLongf compressedSize = compressBound(static_cast<uLong>(payload.size()));
            out.compressedBody.resize(8 + compressedSize);
            formatHex8(static_cast<std::uint32_t>(payload.size()), out.compressedBody.data());
            // Large payloads (listings of big folders) go at zlib's fastest level:
            // the default level costs several times the time for a few per cent
            // of size, and every level inflates the same way.
            const int level = payload.size() >= kFastCompressSize ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
            const int rc =
                ::compress2(reinterpret_cast<Bytef*>(out.compressedBody.data() + 8), &compressedSize,
                            reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()), level);
            // compressedSize now holds the real size. Data that does not shrink goes plain.
            if (rc == Z_OK && compressedSize < payload.size()) {
                out.compressedBody.resize(8 + compressedSize);
                out.compressed = true;
            } else {
                std::string().swap(out.compressedBody);
            }
        } catch (const std::bad_alloc&) {
            std::string().swap(out.compressedBody);
        }
    }

    if (out.compressed) {
        out.body = out.compressedBody.data();
        out.bodySize = out.compressedBody.size();
    } else {
        out.body = payload.data();
        out.bodySize = payload.size();
    }
    out.header[0] = 'K';
    out.header[1] = out.compressed ? 'Z' : 'S';
    // The length counts the 8-digit prefix: 1000 bytes compressed to 400 make a body of 408, with
    // header "KZ00000198" and a body starting "000003e8".
    formatHex8(static_cast<std::uint32_t>(out.bodySize), out.header + 2);
    return FrameStatus::Ok;
}

FrameStatus FrameCodec::encodeToString(std::string_view payload, bool compress, std::string& out)
{
    Encoded encoded;
    const FrameStatus status = encode(payload, compress, encoded);
    if (status != FrameStatus::Ok)
        return status;
    out.assign(encoded.header, kHeaderSize);
    out.append(encoded.body, encoded.bodySize);
    return FrameStatus::Ok;
}

FrameStatus FrameCodec::writeFrame(std::string_view payload, bool compress, const WriteFn& write)
{
    Encoded encoded;
    const FrameStatus status = encode(payload, compress, encoded);
    if (status != FrameStatus::Ok)
        return status;

    char first[kFirstWriteSize];
    // The header and the start of the body share one write, so a small frame needs a single call;
    // the rest goes out straight from encoded.body.
    const std::size_t firstBody = std::min(encoded.bodySize, kFirstWriteSize - kHeaderSize);
    std::memcpy(first, encoded.header, kHeaderSize);
    std::memcpy(first + kHeaderSize, encoded.body, firstBody);
    bool ok = write(first, kHeaderSize + firstBody);
    // Requests can carry secrets (logins, passphrases): leave no copy on the stack.
    volatile char* wipe = first;
    // The stores are volatile so that the compiler may not drop them as dead, and they run even
    // when the write failed.
    for (std::size_t i = 0; i < kHeaderSize + firstBody; ++i)
        wipe[i] = 0;
    if (ok && encoded.bodySize > firstBody)
        ok = write(encoded.body + firstBody, encoded.bodySize - firstBody);
    return ok ? FrameStatus::Ok : FrameStatus::IoError;
}

// header must hold ten bytes. The outputs are set only on Ok; a length over maxBody is refused
// here, before memory is taken for the body.
FrameStatus FrameCodec::parseHeader(const char* header, const FrameLimits& limits, bool& compressed,
                                    std::uint32_t& bodyLength)
{
    if (header[0] != 'K' || (header[1] != 'S' && header[1] != 'Z'))
        return FrameStatus::ProtocolError;
    std::uint32_t length = 0;
    if (!parseHex8(header + 2, length))
        return FrameStatus::ProtocolError;
    if (length == 0)
        return FrameStatus::Empty;
    if (length > limits.maxBody)
        return FrameStatus::ProtocolError;
    compressed = header[1] == 'Z';
    bodyLength = length;
    return FrameStatus::Ok;
}

// With a null payload a compressed body is still inflated and checked. *payload is not touched on
// failure.
FrameStatus FrameCodec::decodeBody(bool compressed, std::string&& body, const FrameLimits& limits,
                                   std::string* payload)
{
    if (!compressed) {
        if (payload)
            *payload = std::move(body);
        return FrameStatus::Ok;
    }
    if (body.size() < 8)
        return FrameStatus::ProtocolError;
    std::uint32_t plainLength = 0;
    // The stated length is capped before it sizes the buffer, since eight digits can claim
    // "ffffffff", almost 4 GiB.
    if (!parseHex8(body.data(), plainLength) || plainLength > limits.maxPayload)
        return FrameStatus::ProtocolError;
    try {
        std::string plain(plainLength, '\0');
        uLongf produced = plainLength;
        // uncompress() never writes past `produced`, and fails with Z_BUF_ERROR when the
        // stream holds more than the stated length.
        const int rc = ::uncompress(reinterpret_cast<Bytef*>(plain.data()), &produced,
                                    reinterpret_cast<const Bytef*>(body.data() + 8),
                                    static_cast<uLong>(body.size() - 8));
        // A stream shorter than stated still ends with Z_OK, so the count must be compared too.
        if (rc != Z_OK || produced != plainLength)
            return FrameStatus::ProtocolError;
        if (payload)
            *payload = std::move(plain);
    } catch (const std::bad_alloc&) {
        return FrameStatus::ProtocolError;
    }
    return FrameStatus::Ok;
}

FrameStatus FrameCodec::readFrame(const ReadFn& read, const FrameLimits& limits, std::string* payload)
{
    char header[kHeaderSize];
    // Two bytes are enough to turn away a peer speaking something else, without waiting for eight
    // more that may never come.
    if (!read(header, 2))
        return FrameStatus::IoError;
    if (header[0] != 'K' || (header[1] != 'S' && header[1] != 'Z'))
        return FrameStatus::ProtocolError;
    if (!read(header + 2, 8))
        return FrameStatus::IoError;

    bool compressed = false;
    std::uint32_t bodyLength = 0;
    // Empty leaves the stream at the next header, since no body follows; after other failures it
    // may stand in mid-frame.
    const FrameStatus status = parseHeader(header, limits, compressed, bodyLength);
    if (status != FrameStatus::Ok)
        return status;

    std::string body;
    try {
        if (!readBody(read, bodyLength, body))
            return FrameStatus::IoError;
    } catch (const std::bad_alloc&) {
        return FrameStatus::ProtocolError;
    }
    return decodeBody(compressed, std::move(body), limits, payload);
}

bool FrameCodec::readBody(const ReadFn& read, std::uint32_t length, std::string& body)
{
    // The room doubles as bytes arrive: at most about twice what was received.
    constexpr std::size_t kFirstRoom = 64 * 1024;
    body.clear();
    std::size_t received = 0;
    while (received < length) {
        // For a length of 300000 the chunks are 65536, 65536, 131072 and 37856. A false length
        // therefore costs little memory until bytes really arrive.
        const std::size_t chunk = std::min<std::size_t>(length - received, std::max(kFirstRoom, received));
        body.resize(received + chunk);
        if (!read(body.data() + received, chunk))
            return false;
        received += chunk;
    }
    return true;
}

// Cut-off data gives IoError, as a broken connection would. Bytes after the frame give
// ProtocolError, though *payload has been filled by then.
FrameStatus FrameCodec::decodeFrame(std::string_view data, const FrameLimits& limits, std::string* payload)
{
    std::size_t position = 0;
    const ReadFn read = [&](char* buffer, std::size_t count) {
        if (data.size() - position < count)
            return false;
        std::memcpy(buffer, data.data() + position, count);
        position += count;
        return true;
    };
    const FrameStatus status = readFrame(read, limits, payload);
    if (status == FrameStatus::Ok && position != data.size())
        return FrameStatus::ProtocolError;
    return status;
}

// After false, the bytes already taken are gone from the buffer, so the same read cannot be
// repeated.
bool FrameReader::readExact(char* buffer, std::size_t count)
{
    const std::size_t buffered = std::min(count, mEnd - mBegin);
    std::memcpy(buffer, mBuffer.data() + mBegin, buffered);
    mBegin += buffered;
    buffer += buffered;
    count -= buffered;
    while (count > 0) {
        // count is still above 0, so the buffer is drained here and going round it keeps the bytes
        // in order.
        if (count >= kBufferSize) {
            // Large reads go straight into place.
            const long got = mReceiveSome(buffer, count);
            if (got <= 0)
                return false;
            buffer += got;
            count -= static_cast<std::size_t>(got);
            continue;
        }
        if (mBuffer.size() < kBufferSize)
            mBuffer.resize(kBufferSize);
        // Asks for more than needed: if 10 bytes are wanted and 50 arrive, mBegin becomes 10 and
        // mEnd 50, leaving 40 for the next call.
        const long got = mReceiveSome(mBuffer.data(), kBufferSize);
        if (got <= 0)
            return false;
        const std::size_t used = std::min(count, static_cast<std::size_t>(got));
        std::memcpy(buffer, mBuffer.data(), used);
        buffer += used;
        count -= used;
        mBegin = used;
        mEnd = static_cast<std::size_t>(got);
    }
    return true;
}

FrameStatus FrameReader::readFrame(const FrameLimits& limits, std::string* payload)
{
    return FrameCodec::readFrame([this](char* buffer, std::size_t count) { return readExact(buffer, count); },
                                 limits, payload);
}

} // namespace zv::tavrin
