#pragma once
// Blocking IPv4 TCP sockets: an owning handle and the few operations the API
// connection, the Local server launch and the server program build on. Every call
// blocks the calling thread. Failures are reported by the result; the system's error
// stays in errno for toNetError()/netErrorText() (neterror.h).

#include "netaddress.h"
#include "neterror.h"

#include <cstddef>
#include <functional>
#include <string>

namespace zv {

class NetSocket final {
public:
    using Handle = int;
    static constexpr Handle InvalidHandle = -1;

    NetSocket() noexcept = default;
    // Takes ownership of `handle` (for example a descriptor inherited from a parent).
    explicit NetSocket(Handle handle) noexcept : mHandle(handle) {}
    ~NetSocket();

    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;
    NetSocket(NetSocket&& other) noexcept;
    // Closes this socket first; assigning an object to itself does nothing.
    NetSocket& operator=(NetSocket&& other) noexcept;

    // A new IPv4 stream socket, close-on-exec. Holds InvalidHandle on failure.
    static NetSocket createTcp();

    Handle handle() const noexcept { return mHandle; }
    bool isValid() const noexcept { return mHandle != InvalidHandle; }
    bool nonBlocking() const noexcept { return mNonBlocking; }

    // Gives up ownership without closing; the object is left empty.
    Handle release() noexcept;
    void close() noexcept;

    bool setNonBlocking(bool on);
    bool setNoDelay(bool on);
    // Whether child processes started later inherit the handle. Process::launchProcess
    // hands a listed handle to its child whatever this flag says.
    bool setCloseOnExec(bool on);
    // SO_RCVTIMEO; 0 waits without limit.
    bool setReceiveTimeout(int milliseconds);
    // TCP keep-alive: first probe after `seconds` of idleness, further probes every
    // second.
    bool setKeepAlive(int seconds);

    // One connection attempt. On a non-blocking socket a pending connection fails
    // with WouldBlock or InProgress; waitSocket() for Writable then tells the outcome.
    bool connect(const NetAddress& address);
    bool bind(const NetAddress& address);
    bool listen(int backlog);
    bool shutdownReceive();
    bool shutdownBoth();

    // The socket's own or its peer's IPv4 address. False when the system call fails;
    // `out` (may be null) is empty when the system returned no IPv4 address.
    bool localAddress(NetAddress* out) const;
    bool peerAddress(NetAddress* out) const;

    // Sends until all `count` bytes are written (MSG_NOSIGNAL: a vanished peer gives
    // false, never SIGPIPE). True at once for 0 bytes.
    bool sendAll(const char* data, std::size_t count) const;
    // Receives exactly `count` bytes. False when the peer closes first (errno then
    // ENOTCONN) or on an error; an expired receive time-out on a blocking socket
    // reports ETIMEDOUT (TimedOut). True at once for 0 bytes.
    bool receiveAll(char* buffer, std::size_t count) const;

private:
    Handle mHandle = InvalidHandle;
    bool mNonBlocking = false;
};

// Readable and Writable are bits (3 when both hold); the others are plain values.
enum class WaitResult : int {
    Readable = 1,
    Writable = 2,
    Failed = 4,
    TimedOut = 5,
    Interrupted = 6,
};

constexpr int operator|(WaitResult a, WaitResult b) noexcept
{
    return static_cast<int>(a) | static_cast<int>(b);
}

// True when `result` is a readiness result that includes `flag`.
constexpr bool waitHas(WaitResult result, WaitResult flag) noexcept
{
    return static_cast<int>(result) <= 3 && (static_cast<int>(result) & static_cast<int>(flag)) != 0;
}

// Process-wide start-up of the socket layer, once before any socket is made: a peer
// that went away must not kill the process, so SIGPIPE is ignored from here on.
bool initNetworking();

// Resolves `host` (IPv4 stream sockets only) with `port` as the service. `out` and
// `errorText` may be null. On failure `errorText` becomes "Failed to lookup host " +
// host + ": " + the resolver's text.
bool lookupNetHostByName(const std::string& host, NetAddress::port_number port, NetAddress* out,
                         std::string* errorText);

// lookupNetHostByName for a caller that must be able to give up: the resolver, which
// nothing can interrupt, runs on a detached helper thread, and the caller looks at
// `interrupted` every `sliceMs` while it waits. Once `interrupted` returns true the
// lookup is abandoned (its helper finishes on its own and its result is dropped). A
// numeric address is converted in place.
enum class LookupResult { Found, Failed, Interrupted };
LookupResult lookupNetHostInterruptibly(const std::string& host, NetAddress::port_number port, NetAddress* out,
                                        std::string* errorText, const std::function<bool()>& interrupted,
                                        int sliceMs);

// Waits until `socket` is readable (flag 1), writable (flag 2) or either (3), at most
// `timeoutMs` (0 polls once, negative waits without limit). A pending socket error
// (a failed connect) gives Failed with errno set to it; a socket without a handle
// gives TimedOut at once with errno EBADF.
WaitResult waitSocket(const NetSocket& socket, int flags, int timeoutMs);
inline WaitResult waitSocket(const NetSocket& socket, WaitResult flag, int timeoutMs)
{
    return waitSocket(socket, static_cast<int>(flag), timeoutMs);
}

// Accepts one connection, retrying while interrupted. The result has TCP_NODELAY on,
// is close-on-exec and blocking; it holds InvalidHandle on failure.
NetSocket acceptConnection(const NetSocket& listener);
// The same, and `peer` the address the connection came from, as accept() saw it
// (a peer that has reset by the time it is asked would have none).
NetSocket acceptConnection(const NetSocket& listener, NetAddress* peer);

}  // namespace zv
