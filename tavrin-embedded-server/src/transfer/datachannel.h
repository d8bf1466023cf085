#pragma once

#include "framecodec.h"
#include "netsocket.h"

#include <openssl/ssl.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::tavrin::server {

// One data connection between two servers: plain TCP on 127.0.0.1, TLS
// elsewhere. It carries the API frames ("KS"/"KZ" bodies hold JSON control
// messages) plus "KB" frames whose body is 16 hex digits of the block number and
// the block's bytes.
class DataChannel final
{
public:
    struct Frame final
    {
        bool isBlock = false;
        uint64_t block = 0;
        std::string payload; // JSON text, or the block's bytes
        size_t pendingBytes = 0; // block bytes left in the connection (deferred reads)
    };

    enum class ReadStatus { Ok, TimedOut, Closed, ProtocolError };

    // Room a caller leaves in front of block bytes so that sendBlock() writes the
    // frame in one piece.
    static constexpr size_t kBlockHeaderSize = 26;
    static constexpr uint32_t kControlCap = 16u * 1024u * 1024u;

    explicit DataChannel(NetSocket socket);
    ~DataChannel();
    DataChannel(const DataChannel&) = delete;
    DataChannel& operator=(const DataChannel&) = delete;

    // TLS handshakes; on failure `error` says why and the channel is unusable.
    bool startTlsClient(SSL_CTX* context, const std::string& host, std::string* error);
    bool startTlsServer(SSL_CTX* context, std::string* error);
    bool encrypted() const { return mSsl != nullptr; }
    // Fingerprint of the peer certificate's public key, "" when there is none.
    std::string peerPublicKey() const;
    // The verification result of the peer chain against the system store.
    bool peerVerified() const;

    // Control message bodies both ends send: {"t":TYPE}, {"t":TYPE,"message":TEXT}
    // and the receiver's {"t":"ack","blocks":N}.
    static std::string controlMessage(const char* type);
    static std::string controlMessage(const char* type, const std::string& text);
    static std::string ackMessage(uint64_t blocks);

    bool sendControl(const std::string& json);
    // `frame` holds kBlockHeaderSize free bytes, then `size` bytes of the block.
    bool sendBlock(uint64_t block, char* frame, size_t size);
    // A block sent straight from files: the header, then `size` bytes that the
    // caller supplies with sendFromFile() calls. Plain connections only.
    bool sendBlockHeader(uint64_t block, size_t size);
    bool sendFromFile(int fileFd, uint64_t offset, size_t size);

    // Waits up to `timeoutMs` for a frame to begin, then reads it whole. With
    // `deferBlock` a block's bytes stay in the connection ("pendingBytes"): the
    // caller moves exactly that many with moveTo() or skip().
    ReadStatus receive(int timeoutMs, uint32_t maxBlock, Frame* out, bool deferBlock = false);

    enum class MoveStatus { Moved, ReadFailed, WriteFailed };
    // Moves `n` pending bytes into a file at its current offset; on a plain
    // connection without passing them through user memory. Tells a connection
    // that failed from a file that could not be written (errno set).
    MoveStatus moveTo(int fileFd, size_t n);
    // Reads `n` pending bytes into `data`.
    bool take(char* data, size_t n);
    // Reads and drops `n` pending bytes.
    bool skip(size_t n);

    // Caps of control frames read from now on (default kControlCap for both).
    void setControlLimits(const FrameLimits& limits) { mControlLimits = limits; }
    // A peer that is not trusted: every frame receive() reads must arrive whole
    // within `ms` of its first byte, and block bytes within `ms` of the moveTo() or
    // skip() that takes them. 0 (the default) sets no deadline.
    void setFrameDeadline(int ms) { mFrameDeadlineMs = ms; }
    // True when a frame can be read without waiting (also data buffered by TLS).
    bool readable(int timeoutMs) const;

    // Ends what this side sends (TLS close_notify, then the TCP FIN): the peer
    // sees the end at once while this side may still read.
    void endSending();

    // Unblocks a reader or writer in another thread; the owner still closes.
    void interrupt();
    // Set once interrupt() was called: what waits without the socket should end too.
    const std::atomic<bool>& interrupted() const { return mInterrupted; }

    // Holds the frame deadline over the reads of one frame, or over all the
    // moveTo() and skip() calls that take one block's bytes (a block of small
    // files is many calls). Nested guards leave the outermost one in charge.
    class Deadline final
    {
    public:
        explicit Deadline(DataChannel& channel);
        ~Deadline();
        Deadline(const Deadline&) = delete;
        Deadline& operator=(const Deadline&) = delete;

    private:
        DataChannel& mChannel;
        bool mOwner = false;
    };

    uint64_t wireBytesSent() const { return mWireSent.load(); }
    uint64_t wireBytesReceived() const { return mWireRecv.load(); }

private:
    bool writeAll(const char* data, size_t size);
    bool readAll(char* data, size_t size);
    // One read of what is there, at most `size` bytes; 0 or less when the
    // connection failed or the deadline passed.
    long readSome(char* data, size_t size);
    // What a plain connection holds right now, at most `size` bytes, without
    // waiting; 0 or less when nothing is there (or the connection ended).
    long readWaiting(char* data, size_t size);

    // Before each read: the deadline's time left bent into the socket's receive
    // time-out, or, between deadlines, the socket's own time-out put back (once,
    // not at the end of every guard: a block costs no extra calls).
    bool armDeadline();
    void restoreSocketTimeout();

    NetSocket mSocket;
    SSL* mSsl = nullptr;
    int mPipe[2] = {-1, -1}; // for splice(), made on first use
    std::string mScratch;
    FrameLimits mControlLimits {kControlCap, kControlCap};
    int mFrameDeadlineMs = 0;
    std::optional<std::chrono::steady_clock::time_point> mDeadline;
    std::optional<timeval> mSocketTimeout; // the receive time-out the socket came with
    bool mArmed = false; // the socket's receive time-out holds a deadline's time left
    std::chrono::milliseconds mArmedFor {0}; // that time-out
    // How far the end of a read may stray from the frame deadline before the
    // socket's time-out is set again.
    static constexpr std::chrono::milliseconds kRearmSlack {2};
    std::atomic<uint64_t> mWireSent {0};
    std::atomic<uint64_t> mWireRecv {0};
    std::atomic<bool> mInterrupted {false};
};

} // namespace zv::tavrin::server
