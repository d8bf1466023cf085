/*
 * Carries framed control messages and numbered data blocks over one connected socket, with or
 * without TLS. A handshake, when there is one, comes before the first frame; from then on a
 * non-null mSsl steers each read and write to OpenSSL, while the raw send, sendfile and splice
 * paths serve plain connections. receive() tells blocks from control frames by their first two
 * bytes and can leave a block's bytes unread for moveTo(), take() or skip(), which must use them
 * up before the next receive(). Reads go through armDeadline(), which turns the frame deadline
 * shared through mDeadline into the socket's receive time-out.
 */
#include "datachannel.h"

#include "framecodec.h"
#include "jsonwriter.h"
#include "receiverkey.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zv::tavrin::server {

std::string DataChannel::controlMessage(const char* type)
{
    JsonWriter w;
    w << JsonWriter::StartObject;
    w.Key("t");
    w.String(type);
    w << JsonWriter::EndObject;
    return w.text();
}

std::string DataChannel::controlMessage(const char* type, const std::string& text)
{
    JsonWriter w;
    w << JsonWriter::StartObject;
    w.Key("t");
    w.String(type);
    w.Key("message");
    w.String(text);
    w << JsonWriter::EndObject;
    return w.text();
}

std::string DataChannel::ackMessage(uint64_t blocks)
{
    JsonWriter w;
    w << JsonWriter::StartObject;
    w.Key("t");
    w.String("ack");
    w.Key("blocks");
    w.Uint64(blocks);
    w << JsonWriter::EndObject;
    return w.text();
}

namespace {

std::string sslReason()
{
    // Takes the oldest queued error and drops the rest, since OpenSSL's queue belongs to the
    // thread and leftovers would be reported for a later, unrelated failure. An empty queue or a
    // code without text gives "connection closed".
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "connection closed";
}

bool parseHex16(const char* digits, uint64_t& value)
{
    uint32_t hi = 0;
    uint32_t lo = 0;
    if (!FrameCodec::parseHex8(digits, hi) || !FrameCodec::parseHex8(digits + 8, lo)) {
        return false;
    }
    // The first eight digits are the high half: "0000000100000002" gives (1 << 32) | 2 =
    // 4294967298.
    value = (uint64_t {hi} << 32) | lo;
    return true;
}

} // namespace

DataChannel::DataChannel(NetSocket socket)
    : mSocket(std::move(socket))
{
}

DataChannel::~DataChannel()
{
    for (int fd : mPipe) {
        if (fd >= 0)
            ::close(fd);
    }
    // The body runs before mSocket is destroyed, so the descriptor is still open when
    // SSL_shutdown() sends its close_notify. SSL_free() does not close a descriptor given by
    // SSL_set_fd().
    if (mSsl != nullptr) {
        SSL_shutdown(mSsl);
        SSL_free(mSsl);
    }
}

bool DataChannel::startTlsClient(SSL_CTX* context, const std::string& host, std::string* error)
{
    mSsl = SSL_new(context);
    if (mSsl == nullptr || SSL_set_fd(mSsl, mSocket.handle()) != 1) {
        *error = "TLS set-up failed: " + sslReason();
        return false;
    }
    // The chain is checked against the host but never stops the handshake: the
    // caller decides from the pinned key or from peerVerified().
    X509_VERIFY_PARAM* param = SSL_get0_param(mSsl);
    // This call fails when the host is not an IP literal, and that is how names are told apart.
    // Only a name is matched as a host name and sent as SNI, which does not allow IP literals.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        SSL_set_tlsext_host_name(mSsl, host.c_str());
    }
    SSL_set_verify(mSsl, SSL_VERIFY_NONE, nullptr);
    if (SSL_connect(mSsl) != 1) {
        *error = "TLS handshake with destination failed: " + sslReason();
        return false;
    }
    return true;
}

bool DataChannel::startTlsServer(SSL_CTX* context, std::string* error)
{
    mSsl = SSL_new(context);
    if (mSsl == nullptr || SSL_set_fd(mSsl, mSocket.handle()) != 1 || SSL_accept(mSsl) != 1) {
        *error = "TLS handshake failed: " + sslReason();
        return false;
    }
    return true;
}

std::string DataChannel::peerPublicKey() const
{
    if (mSsl == nullptr) {
        return {};
    }
    // The get1 call hands over a reference of its own, so it has to be freed once the fingerprint
    // is taken.
    X509* cert = SSL_get1_peer_certificate(mSsl);
    if (cert == nullptr) {
        return {};
    }
    const std::string key = ReceiverKey::fingerprint(cert);
    X509_free(cert);
    return key;
}

bool DataChannel::peerVerified() const
{
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so the result counts only
    // together with a certificate that is there.
    return mSsl != nullptr && SSL_get_verify_result(mSsl) == X509_V_OK && SSL_get0_peer_certificate(mSsl) != nullptr;
}

bool DataChannel::writeAll(const char* data, size_t size)
{
    if (mSsl == nullptr) {
        if (!mSocket.sendAll(data, size)) {
            return false;
        }
    } else {
        // TLS may read while it writes: not within a frame's time left.
        restoreSocketTimeout();
        while (size > 0) {
            size_t written = 0;
            if (SSL_write_ex(mSsl, data, size, &written) != 1) {
                return false;
            }
            data += written;
            size -= written;
            mWireSent += written;
        }
        return true;
    }
    // Plain bytes are counted once the whole buffer is out, TLS bytes after each write. For TLS
    // this is the data handed to OpenSSL, without the record overhead.
    mWireSent += size;
    return true;
}

DataChannel::Deadline::Deadline(DataChannel& channel)
    : mChannel(channel)
{
    // With no deadline configured, or one already running, this guard stays without ownership and
    // its destructor changes nothing. An inner guard therefore neither extends nor ends the outer
    // one's time.
    if (mChannel.mFrameDeadlineMs <= 0 || mChannel.mDeadline)
        return;
    // Saved once, before armDeadline() first changes the option; reading it later could pick up an
    // armed value as if it were the socket's own.
    if (!mChannel.mSocketTimeout) {
        timeval saved {};
        socklen_t length = sizeof saved;
        if (::getsockopt(mChannel.mSocket.handle(), SOL_SOCKET, SO_RCVTIMEO, &saved, &length) == 0)
            mChannel.mSocketTimeout = saved;
    }
    mChannel.mDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mChannel.mFrameDeadlineMs);
    mOwner = true;
}

DataChannel::Deadline::~Deadline()
{
    if (mOwner)
        mChannel.mDeadline.reset();
}

void DataChannel::restoreSocketTimeout()
{
    if (!mArmed)
        return;
    // Clearing the flag first makes this a single system call per armed period; later calls return
    // at once until a deadline is armed again.
    mArmed = false;
    if (mSocketTimeout)
        ::setsockopt(mSocket.handle(), SOL_SOCKET, SO_RCVTIMEO, &*mSocketTimeout, sizeof *mSocketTimeout);
}

bool DataChannel::armDeadline()
{
    if (!mDeadline) {
        restoreSocketTimeout();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*mDeadline - now);
    // A time-out of 0 would mean none at all.
    if (left.count() <= 0)
        return false;
    // A read that starts now waits until now + the armed time-out at the most. While
    // that ends within kRearmSlack of the deadline the socket keeps its time-out: the
    // reads of a block that streams in, and of the blocks after it (each deadline as
    // far ahead as the last), then cost no call each.
    if (mArmed && std::chrono::abs(now + mArmedFor - *mDeadline) <= kRearmSlack)
        return true;
    // Example: the socket was armed for 5000 ms with 5000 ms left. A read 1 ms later would end 1
    // ms past the deadline, within the slack of 2, and keeps the setting; one 3 ms later would end
    // 3 ms past it and arms 4997 ms instead.
    mArmed = true;
    mArmedFor = std::min(left, std::chrono::milliseconds(INT_MAX));
    return mSocket.setReceiveTimeout(static_cast<int>(mArmedFor.count()));
}

long DataChannel::readSome(char* data, size_t size)
{
    if (!armDeadline()) {
        return -1;
    }
    if (mSsl != nullptr) {
        size_t got = 0;
        // TLS failures of every kind, a clean close included, become -1, while a plain socket
        // returns 0 at the end of the stream. Callers treat 0 and less alike.
        return SSL_read_ex(mSsl, data, size, &got) == 1 ? static_cast<long>(got) : -1;
    }
    for (;;) {
        const ssize_t got = ::recv(mSocket.handle(), data, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<long>(got);
    }
}

bool DataChannel::readAll(char* data, size_t size)
{
    while (size > 0) {
        const long got = readSome(data, size);
        // Bytes read before a failure are gone from the connection, so the stream no longer stands
        // at a frame boundary and cannot be read on.
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<size_t>(got);
        mWireRecv += static_cast<uint64_t>(got);
    }
    return true;
}

bool DataChannel::sendControl(const std::string& json)
{
    const FrameStatus st =
        FrameCodec::writeFrame(json, false, [this](const char* d, size_t n) { return writeAll(d, n); });
    return st == FrameStatus::Ok;
}

bool DataChannel::sendBlock(uint64_t block, char* frame, size_t size)
{
    char header[kBlockHeaderSize + 1];
    // The length counts the 16 digits of the block number as well: block 5 with 4096 bytes gives
    // 4112, so "KB", "00001010", "0000000000000005". That makes 26 characters, and the extra byte
    // of the array holds snprintf's terminator.
    std::snprintf(header, sizeof header, "KB%08x%016llx", static_cast<unsigned>(size + 16),
                  static_cast<unsigned long long>(block));
    // Copies the 26 characters without the terminator, which would overwrite the block's first
    // byte.
    std::memcpy(frame, header, kBlockHeaderSize);
    return writeAll(frame, kBlockHeaderSize + size);
}

bool DataChannel::sendBlockHeader(uint64_t block, size_t size)
{
    // The length announced here binds the caller: exactly `size` bytes must follow before anything
    // else is sent, or the peer takes the next frame for block data.
    char header[kBlockHeaderSize + 1];
    std::snprintf(header, sizeof header, "KB%08x%016llx", static_cast<unsigned>(size + 16),
                  static_cast<unsigned long long>(block));
    // MSG_MORE keeps the header in the same segment as the bytes that follow.
    for (size_t done = 0; done < kBlockHeaderSize;) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE.
        const ssize_t n = ::send(mSocket.handle(), header + done, kBlockHeaderSize - done, MSG_MORE | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    mWireSent += kBlockHeaderSize;
    return true;
}

bool DataChannel::sendFromFile(int fileFd, uint64_t offset, size_t size)
{
    // sendfile() advances this local position and leaves the descriptor's own offset alone.
    off_t position = static_cast<off_t>(offset);
    while (size > 0) {
        const ssize_t n = ::sendfile(mSocket.handle(), fileFd, &position, size);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the file ended before `size` bytes were sent. The announced block is then
        // incomplete, so no further frame can follow on this connection.
        if (n <= 0)
            return false;
        size -= static_cast<size_t>(n);
        mWireSent += static_cast<uint64_t>(n);
    }
    return true;
}

bool DataChannel::readable(int timeoutMs) const
{
    // Bytes that OpenSSL has already decrypted are no longer in the socket, so polling it could
    // wait although data is at hand.
    if (mSsl != nullptr && SSL_pending(mSsl) > 0) {
        return true;
    }
    const WaitResult r = waitSocket(mSocket, WaitResult::Readable, timeoutMs);
    // A failed wait counts as readable so that the next read meets the error, and receive()
    // reports Closed rather than TimedOut.
    return r == WaitResult::Readable || r == WaitResult::Failed;
}

long DataChannel::readWaiting(char* data, size_t size)
{
    for (;;) {
        const ssize_t got = ::recv(mSocket.handle(), data, size, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got > 0)
            mWireRecv += static_cast<uint64_t>(got);
        return static_cast<long>(got);
    }
}

DataChannel::ReadStatus DataChannel::receive(int timeoutMs, uint32_t maxBlock, Frame* out, bool deferBlock)
{
    char header[FrameCodec::kHeaderSize];
    // While blocks stream in, the next frame is mostly there already: a reader
    // that would wait for it takes its first bytes without asking poll() first.
    const long waiting = mSsl == nullptr && timeoutMs > 0 ? readWaiting(header, sizeof header) : 0;
    // An error or an end of stream counts as no bytes here; readable() and readAll() then find out
    // which it is.
    const size_t have = waiting > 0 ? static_cast<size_t>(waiting) : 0;
    if (have == 0 && !readable(timeoutMs)) {
        return ReadStatus::TimedOut;
    }
    // The time starts only when the frame has begun, so an idle connection does not use it up. The
    // guard ends on return; deferred block bytes get a new deadline unless the caller holds a
    // guard.
    const Deadline deadline(*this);
    if (!readAll(header + have, sizeof header - have)) {
        return ReadStatus::Closed;
    }
    if (header[0] == 'K' && header[1] == 'B') {
        uint32_t length = 0;
        // Less than 16 could not hold the block number and would make length - 16 wrap around. The
        // upper bound is checked before the payload is allocated.
        if (!FrameCodec::parseHex8(header + 2, length) || length < 16 || length > maxBlock + 16) {
            return ReadStatus::ProtocolError;
        }
        char number[16];
        if (!readAll(number, sizeof number)) {
            return ReadStatus::Closed;
        }
        if (!parseHex16(number, out->block)) {
            return ReadStatus::ProtocolError;
        }
        out->isBlock = true;
        if (deferBlock) {
            out->payload.clear();
            // A length of 4112 leaves 4096 bytes in the connection.
            out->pendingBytes = length - 16;
            return ReadStatus::Ok;
        }
        out->pendingBytes = 0;
        out->payload.resize(length - 16);
        return readAll(&out->payload[0], length - 16) ? ReadStatus::Ok : ReadStatus::Closed;
    }
    bool compressed = false;
    uint32_t length = 0;
    if (FrameCodec::parseHeader(header, mControlLimits, compressed, length) != FrameStatus::Ok) {
        return ReadStatus::ProtocolError;
    }
    std::string body;
    if (!FrameCodec::readBody([this](char* data, size_t size) { return readAll(data, size); }, length, body)) {
        return ReadStatus::Closed;
    }
    out->isBlock = false;
    out->block = 0;
    if (FrameCodec::decodeBody(compressed, std::move(body), mControlLimits, &out->payload) != FrameStatus::Ok) {
        return ReadStatus::ProtocolError;
    }
    return ReadStatus::Ok;
}

bool DataChannel::take(char* data, size_t n)
{
    const Deadline deadline(*this);
    return readAll(data, n);
}

bool DataChannel::skip(size_t n)
{
    const Deadline deadline(*this);
    // The buffer is at most 1 MiB however large `n` is: 2.5 MiB is read as 1, 1 and 0.5 MiB.
    mScratch.resize(std::min<size_t>(n, 1 << 20));
    while (n > 0) {
        const size_t chunk = std::min(n, mScratch.size());
        if (!readAll(&mScratch[0], chunk)) {
            return false;
        }
        n -= chunk;
    }
    return true;
}

DataChannel::MoveStatus DataChannel::moveTo(int fileFd, size_t n)
{
    const Deadline deadline(*this);
    // The pipe is made once and kept for later blocks. If it cannot be made, the copy through
    // mScratch below does the work, as it does for TLS, whose bytes must be decrypted in user
    // memory.
    if (mSsl == nullptr && mPipe[0] < 0 && ::pipe2(mPipe, O_CLOEXEC) == 0) {
        ::fcntl(mPipe[1], F_SETPIPE_SZ, 1 << 20);
    }
    if (mSsl != nullptr || mPipe[0] < 0) {
        mScratch.resize(std::min<size_t>(n, 1 << 20));
        while (n > 0) {
            const size_t chunk = std::min(n, mScratch.size());
            if (!readAll(&mScratch[0], chunk)) {
                return MoveStatus::ReadFailed;
            }
            for (size_t done = 0; done < chunk;) {
                const ssize_t w = ::write(fileFd, mScratch.data() + done, chunk - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return MoveStatus::WriteFailed;
                done += static_cast<size_t>(w);
            }
            n -= chunk;
        }
        return MoveStatus::Moved;
    }
    // socket -> pipe moves page references; pipe -> file is the one copy.
    while (n > 0) {
        if (!armDeadline()) {
            return MoveStatus::ReadFailed;
        }
        const ssize_t in = ::splice(mSocket.handle(), nullptr, mPipe[1], nullptr, n, SPLICE_F_MOVE | SPLICE_F_MORE);
        if (in < 0 && errno == EINTR)
            continue;
        if (in <= 0)
            return MoveStatus::ReadFailed;
        mWireRecv += static_cast<uint64_t>(in);
        // The pipe is emptied before the next fill, so bytes reach the file in order and the
        // splice from the socket finds room.
        for (ssize_t left = in; left > 0;) {
            const ssize_t put = ::splice(mPipe[0], nullptr, fileFd, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return MoveStatus::WriteFailed;
            left -= put;
        }
        n -= static_cast<size_t>(in);
    }
    return MoveStatus::Moved;
}

void DataChannel::endSending()
{
    if (mSsl != nullptr) {
        // A single call sends close_notify without waiting for the peer's, so this side can go on
        // reading.
        SSL_shutdown(mSsl);
    }
    ::shutdown(mSocket.handle(), SHUT_WR);
}

void DataChannel::interrupt()
{
    // Set before the shutdown, so that a thread woken by it already finds the flag true.
    mInterrupted = true;
    // shutdown() wakes a thread blocked in recv or send on this socket.
    mSocket.shutdownBoth();
}

} // namespace zv::tavrin::server
