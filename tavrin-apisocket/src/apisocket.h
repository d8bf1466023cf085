#pragma once
// The transport half of an API connection: takes over a connected socket, decides
// whether it is secured with TLS (plain only when the peer is exactly 127.0.0.1),
// writes and reads whole frames (framecodec.h) and shuts the connection down.
// Knows nothing about requests or JSON.

#include "apisecuritycontext.h"
#include "framecodec.h"
#include "netaddress.h"
#include "netsocket.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace zv::tavrin {

class ApiSocket final {
public:
    using FrameStatus = zv::tavrin::FrameStatus;

    ApiSocket() = default;
    ~ApiSocket();
    ApiSocket(const ApiSocket&) = delete;
    ApiSocket& operator=(const ApiSocket&) = delete;

    // Binds a connected socket (the caller's object is left empty on success) and
    // keeps `context` only when the peer is not exactly 127.0.0.1. False when `socket`
    // holds nothing or its peer address cannot be read. Does not start TLS: the owner
    // asks the kept context for an SSL handle and hands it to setSsl().
    bool Establish(zv::NetSocket& socket, ApiSecurityContext::Ref context);
    // Whether a connection to `peer` is plain TCP: only when it is exactly 127.0.0.1.
    static bool isPlainPeer(const zv::NetAddress& peer);

    // Shutdown half (TLS close-notify, shutdown both ways) unless already shut down,
    // then frees everything. Safe on a closed object.
    void close();
    // The shutdown half alone: a call blocked in another thread returns.
    void shutdown();

    FrameStatus sendFrame(const std::string& payload, bool compress);
    // `payload` may be null.
    FrameStatus receiveFrame(std::string* payload);
    // For a server, once a frame has begun to arrive: it must be whole by `deadline`
    // however slowly the peer sends, else the read fails (IoError). The socket's
    // receive time-out is bent to the deadline meanwhile and put back after.
    FrameStatus receiveFrame(std::string* payload, std::chrono::steady_clock::time_point deadline);

    // Raw exact-count transfer through TLS or plain TCP. Reads are buffered: a small
    // frame costs one system call.
    bool send(const char* data, std::size_t count);
    bool recv(char* buffer, std::size_t count);

    // The TLS handle from ApiSecurityContext::createSsl; owned from here on.
    void setSsl(SSL* ssl);

    // Input already read from the socket (here or in the TLS layer) that a wait for
    // readability would not see: check it before waiting for the next frame.
    bool hasBufferedInput() const;

    bool isOpen() const { return mSocket.isValid(); }
    bool isShutDown() const { return mShutDown; }
    bool isSecure() const { return mSsl != nullptr; }
    const zv::NetSocket& socket() const { return mSocket; }
    const zv::NetAddress& peerAddress() const { return mPeerAddress; }
    const ApiSecurityContext::Ref& context() const { return mContext; }

    // SO_RCVTIMEO of the socket: how long one receive waits; 0 waits without limit.
    bool setReceiveTimeout(int milliseconds) { return mSocket.setReceiveTimeout(milliseconds); }

    // Caps applied to received frames.
    void setLimits(const FrameLimits& limits) { mLimits = limits; }

private:
    // What the socket (or the TLS layer) has now, at most `count` bytes; 0 when the
    // peer closed, negative on an error or time-out.
    long receiveSome(char* buffer, std::size_t count);
    // Sets the receive time-out to what is left until mDeadline; false when nothing is.
    bool armDeadline();

    zv::NetSocket mSocket;
    SSL* mSsl = nullptr;
    zv::NetAddress mPeerAddress;
    ApiSecurityContext::Ref mContext;
    bool mShutDown = false;
    FrameLimits mLimits;
    std::optional<std::chrono::steady_clock::time_point> mDeadline;
    FrameReader mReader{[this](char* buffer, std::size_t count) { return receiveSome(buffer, count); }};
};

} // namespace zv::tavrin
