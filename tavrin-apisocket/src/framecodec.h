#pragma once
// Tavrin API frames, independent of any socket, shared by the client (ApiSocket)
// and the server.
//
// A frame is a two-byte magic ("KS" plain body, "KZ" zlib body), the body length as
// exactly eight hexadecimal digits (written lower case, read in either case) and the
// body. A "KZ" body is the uncompressed length as eight hexadecimal digits followed by
// one zlib stream (any level; large payloads are written at the fastest). A
// zero-length body is never valid.
//
// Writing: encode() builds the header and the body to send; writeFrame() sends it
// through a caller-supplied write function, header and the first 4086 body bytes in
// one write so that a small frame is one TCP segment or one TLS record.
// Reading: readFrame() pulls exact byte counts through a caller-supplied read function
// and checks everything a hostile peer controls: the magic, every length digit, the
// caps of FrameLimits (checked before anything is allocated) and that a "KZ" body
// inflates to exactly its stated length. Nothing here throws or logs; the result is a
// FrameStatus.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zv::tavrin {

// Result of writing or reading one frame; the numbers are part of the interface.
enum class FrameStatus : int {
    Ok = 0,            // frame written or read
    IoError = 1,       // a raw write or read failed (closed, reset, timed out, TLS)
    ProtocolError = 2, // bad magic, bad length digit, bad "KZ" body, over a cap
    TooLarge = 3,      // payload to send is longer than 2^32 - 1 bytes
    Empty = 4,         // payload to send is empty, or a received length is zero
};

const char* frameStatusName(FrameStatus status);

// Caps on what a peer may make us allocate. The length fields allow 2^32 - 1 bytes;
// a frame over a cap is a protocol error, never an allocation attempt.
struct FrameLimits final {
    static constexpr std::uint32_t kDefaultCap = 64u * 1024u * 1024u;
    std::uint32_t maxBody = kDefaultCap;    // announced body length
    std::uint32_t maxPayload = kDefaultCap; // announced uncompressed length of "KZ"
};

// The one payload a server may send while a response is pending; skipped by readers.
inline constexpr std::string_view kHeartbeatPayload = "{\"_heartbeat\": true}";

class FrameCodec final {
public:
    static constexpr std::size_t kHeaderSize = 10;        // magic + 8 digits
    static constexpr std::size_t kCompressThreshold = 2048; // smallest payload compressed
    static constexpr std::size_t kFastCompressSize = 256 * 1024; // from here on zlib's fastest level
    static constexpr std::size_t kFirstWriteSize = 4096;  // header + first body bytes
    static constexpr std::uint64_t kMaxLength = 0xffffffffull;

    // One frame ready to go out: header and body (the payload itself, or the
    // compressed body held in `compressedBody`).
    struct Encoded final {
        char header[kHeaderSize] = {};
        bool compressed = false;
        std::string compressedBody;
        const char* body = nullptr;
        std::size_t bodySize = 0;
    };

    // Raw I/O used by writeFrame/readFrame: write all `count` bytes, or read exactly
    // `count` bytes; false on any failure.
    using WriteFn = std::function<bool(const char* data, std::size_t count)>;
    using ReadFn = std::function<bool(char* buffer, std::size_t count)>;

    // Empty or TooLarge (nothing produced) or Ok. With `compress` set, a payload of
    // kCompressThreshold bytes or more becomes a "KZ" frame when zlib makes it smaller.
    // `out.body` points into `payload` for a plain frame: keep the payload alive.
    static FrameStatus encode(std::string_view payload, bool compress, Encoded& out);

    // The whole frame as one string (for callers that buffer, and for tests).
    static FrameStatus encodeToString(std::string_view payload, bool compress, std::string& out);

    // encode() and send: header plus min(body, 4086) bytes in the first write, the
    // rest of the body in a second write. A failed write gives IoError.
    static FrameStatus writeFrame(std::string_view payload, bool compress, const WriteFn& write);

    // Checks the 10-byte header: ProtocolError for a bad magic or digit or a body over
    // the cap, Empty for a zero length, otherwise Ok with the body length and kind.
    static FrameStatus parseHeader(const char* header, const FrameLimits& limits,
                                   bool& compressed, std::uint32_t& bodyLength);

    // Turns a received body into the payload (inflating "KZ"), checking the stated
    // uncompressed length against the cap before allocating. `payload` may be null.
    static FrameStatus decodeBody(bool compressed, std::string&& body, const FrameLimits& limits,
                                  std::string* payload);

    // Reads a body of `length` bytes through `read` into `body`, its memory growing
    // with what has arrived rather than allocated for the announced length, so that
    // a peer that announces much and sends little costs little. False when a read
    // fails; std::bad_alloc passes through.
    static bool readBody(const ReadFn& read, std::uint32_t length, std::string& body);

    // Reads one whole frame through `read`. `payload` may be null (frame discarded).
    static FrameStatus readFrame(const ReadFn& read, const FrameLimits& limits, std::string* payload);

    // Decodes one frame held entirely in `data` (trailing bytes are an error). Used
    // by tests and fuzzing; a short buffer gives IoError, as a closed peer would.
    static FrameStatus decodeFrame(std::string_view data, const FrameLimits& limits, std::string* payload);

    // Eight hexadecimal digits, either case, most significant first.
    static bool parseHex8(const char* digits, std::uint32_t& value);
    static void formatHex8(std::uint32_t value, char* digits);
};

// Reads frames from a stream through a "receive what is there" function, buffering
// what arrives so that a small frame costs one system call rather than three. The
// function returns the bytes received (at most `count`), 0 when the peer has closed,
// or a negative value on an error. Large bodies are read straight into place.
class FrameReader final {
public:
    using ReceiveSomeFn = std::function<long(char* buffer, std::size_t count)>;

    explicit FrameReader(ReceiveSomeFn receiveSome) : mReceiveSome(std::move(receiveSome)) {}

    // Exactly `count` bytes, from the buffer first; false when the stream fails first.
    bool readExact(char* buffer, std::size_t count);
    FrameStatus readFrame(const FrameLimits& limits, std::string* payload);
    // Bytes received but not yet handed out.
    std::size_t buffered() const { return mEnd - mBegin; }
    // Drops buffered bytes (the connection was closed or replaced).
    void reset() { mBegin = mEnd = 0; }

private:
    static constexpr std::size_t kBufferSize = 64 * 1024;

    ReceiveSomeFn mReceiveSome;
    std::string mBuffer;
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
};

} // namespace zv::tavrin
