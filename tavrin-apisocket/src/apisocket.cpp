/*
 * Carries bytes and frames over one socket, either plain or through an SSL handle. Establish()
 * takes the socket and notes the peer address; for a TLS peer setSsl() must follow before the
 * first transfer. Frames go out through send() and come in through mReader, which calls
 * receiveSome() for more bytes, so mDeadline reaches the reads without being passed along. After
 * close() the object can take another socket.
 */
#include "apisocket.h"

#include "debug.h"
#include "neterror.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <sys/socket.h>
#include <sys/time.h>

namespace zv::tavrin {

ApiSocket::~ApiSocket()
{
    close();
}

bool ApiSocket::Establish(zv::NetSocket& socket, ApiSecurityContext::Ref context)
{
    // The old connection goes first, so a failed call also leaves the object closed.
    close();
    if (!socket.isValid())
        return false;
    zv::NetAddress peer;
    if (!socket.peerAddress(&peer))
        return false;
    mSocket = std::move(socket);
    mPeerAddress = peer;
    if (!isPlainPeer(peer))
        mContext = std::move(context);
    return true;
}

bool ApiSocket::isPlainPeer(const zv::NetAddress& peer)
{
    // The Local server, and anything that resolves to exactly 127.0.0.1, is spoken
    // to in plain TCP; every other peer, 127.0.0.2 included, needs TLS.
    return peer.isValid() && peer.address() == INADDR_LOOPBACK;
}

void ApiSocket::shutdown()
{
    if (mShutDown)
        return;
    // Close-notify is written to the socket, so it must precede shutdownBoth().
    if (mSsl)
        SSL_shutdown(mSsl);
    if (mSocket.isValid())
        mSocket.shutdownBoth();
    mShutDown = true;
}

void ApiSocket::close()
{
    shutdown();
    if (mSsl) {
        SSL_free(mSsl);
        mSsl = nullptr;
    }
    mSocket.close();
    // Drops unread bytes, which would otherwise be taken as the start of the next connection's
    // data.
    mReader.reset();
    mContext.reset();
    mShutDown = false;
    mPeerAddress.clear();
}

void ApiSocket::setSsl(SSL* ssl)
{
    if (mSsl)
        SSL_free(mSsl);
    mSsl = ssl;
}

ApiSocket::FrameStatus ApiSocket::sendFrame(const std::string& payload, bool compress)
{
    return FrameCodec::writeFrame(payload, compress,
                                  [this](const char* data, std::size_t count) { return send(data, count); });
}

ApiSocket::FrameStatus ApiSocket::receiveFrame(std::string* payload)
{
    return mReader.readFrame(mLimits, payload);
}

ApiSocket::FrameStatus ApiSocket::receiveFrame(std::string* payload, std::chrono::steady_clock::time_point deadline)
{
    timeval saved{};
    socklen_t length = sizeof saved;
    const bool restore = ::getsockopt(mSocket.handle(), SOL_SOCKET, SO_RCVTIMEO, &saved, &length) == 0;
    // receiveSome() sets the time-out anew from this on each call. Bytes already in mReader need
    // no such call, so a frame that is wholly buffered succeeds even past the deadline.
    mDeadline = deadline;
    const FrameStatus status = mReader.readFrame(mLimits, payload);
    mDeadline.reset();
    if (restore)
        ::setsockopt(mSocket.handle(), SOL_SOCKET, SO_RCVTIMEO, &saved, sizeof saved);
    return status;
}

bool ApiSocket::armDeadline()
{
    // The cast cuts fractions: 1500.7 ms left gives 1500, and 0.7 ms gives 0, which counts as
    // expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*mDeadline - std::chrono::steady_clock::now());
    // A time-out of 0 would mean none at all.
    return left.count() > 0 && mSocket.setReceiveTimeout(static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
}

bool ApiSocket::send(const char* data, std::size_t count)
{
    if (!mSocket.isValid())
        return false;
    if (!mSsl) {
        // A kept context without a handle means TLS is needed but not set up, so the data must not
        // go out in plain.
        ZV_FATAL_MSG(nullptr == mContext, "Establish() must be called before send or recv.");
        return mSocket.sendAll(data, count);
    }
    while (count > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
        const int written = SSL_write(mSsl, data, chunk);
        if (written <= 0) {
            // data and count are unchanged here, so the retry repeats the same write, as OpenSSL
            // requires.
            if (BIO_should_retry(SSL_get_wbio(mSsl)))
                continue;
            return false;
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ApiSocket::hasBufferedInput() const
{
    return mReader.buffered() > 0 || (mSsl && SSL_pending(mSsl) > 0);
}

bool ApiSocket::recv(char* buffer, std::size_t count)
{
    return mSocket.isValid() && mReader.readExact(buffer, count);
}

long ApiSocket::receiveSome(char* buffer, std::size_t count)
{
    if (!mSocket.isValid() || (mDeadline && !armDeadline()))
        return -1;
    // SSL_read() takes its size as an int. A short result is normal: readExact() asks again for
    // the rest.
    const std::size_t chunk = std::min<std::size_t>(count, INT_MAX);
    if (!mSsl) {
        ZV_FATAL_MSG(nullptr == mContext, "Establish() must be called before send or recv.");
        for (;;) {
            const ssize_t got = ::recv(mSocket.handle(), buffer, chunk, 0);
            if (got < 0 && errno == EINTR)
                continue;
            return static_cast<long>(got);
        }
    }
    for (;;) {
        const int got = SSL_read(mSsl, buffer, static_cast<int>(chunk));
        if (got > 0)
            return got;
        // On a blocking socket a would-block error is the receive time-out: give up.
        const bool timedOut = !mSocket.nonBlocking() && zv::lastNetError() == zv::NetError::WouldBlock;
        if (BIO_should_retry(SSL_get_rbio(mSsl)) && !timedOut)
            continue;
        return -1;
    }
}

} // namespace zv::tavrin
