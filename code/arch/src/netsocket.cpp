/*
 * Wraps the system's TCP socket calls in an owning handle and adds host lookup, waiting and
 * accepting. A typical client looks up a host, creates a socket, connects, and then moves whole
 * blocks with sendAll() and receiveAll(), which hide partial transfers and interruptions. Failures
 * come back as results with the reason in errno, so a caller must read errno before making another
 * system call. The lookups differ: they report through a text.
 */
#include "netsocket.h"

#include "debug.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zv {

namespace {

// Each send or receive call moves at most this much, as the byte counts are ints
// on some systems.
constexpr std::size_t kMaxChunk = INT_MAX;

// Keep-alive probes that go unanswered before the connection is dropped.
constexpr int kKeepAliveProbes = 10;

bool setIntOption(int handle, int level, int name, int value)
{
    return ::setsockopt(handle, level, name, &value, sizeof(value)) == 0;
}

// On a blocking socket "would block" can only mean that SO_RCVTIMEO or SO_SNDTIMEO
// expired; callers read that as a time-out.
void reportTimeOutOnBlockingSocket(bool nonBlocking)
{
    // A non-blocking socket keeps EAGAIN, which tells its caller to wait and try again.
    if (!nonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = ETIMEDOUT;
}

// The storage has room for an address of any family. One that is not IPv4 still counts as success,
// but NetAddress turns it into an empty address.
bool readAddress(int handle, bool peer, NetAddress* out)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    sockaddr* address = reinterpret_cast<sockaddr*>(&storage);
    const int rc = peer ? ::getpeername(handle, address, &length)
                        : ::getsockname(handle, address, &length);
    if (rc != 0)
        return false;
    if (out)
        *out = NetAddress(address, length);
    return true;
}

}  // namespace

NetSocket::~NetSocket()
{
    close();
}

// The source is left with InvalidHandle, so its destructor closes nothing and the descriptor has
// one owner.
NetSocket::NetSocket(NetSocket&& other) noexcept
    : mHandle(std::exchange(other.mHandle, InvalidHandle)),
      mNonBlocking(std::exchange(other.mNonBlocking, false))
{
}

NetSocket& NetSocket::operator=(NetSocket&& other) noexcept
{
    if (this != &other) {
        close();
        mHandle = std::exchange(other.mHandle, InvalidHandle);
        mNonBlocking = std::exchange(other.mNonBlocking, false);
    }
    return *this;
}

NetSocket NetSocket::createTcp()
{
    // The flag is set in the same call, so a child started by another thread at that moment cannot
    // inherit the descriptor. A failing socket() returns -1, which is InvalidHandle.
    return NetSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

NetSocket::Handle NetSocket::release() noexcept
{
    mNonBlocking = false;
    return std::exchange(mHandle, InvalidHandle);
}

void NetSocket::close() noexcept
{
    if (mHandle != InvalidHandle) {
        // Linux releases the descriptor even when close() is interrupted, so a retry
        // could close a descriptor another thread has just been given.
        (void)::close(mHandle);
        mHandle = InvalidHandle;
    }
    mNonBlocking = false;
}

bool NetSocket::setNonBlocking(bool on)
{
    // The current flags are read first so that the others are kept. mNonBlocking changes only
    // after the system has agreed, because the transfer methods use it to decide whether EAGAIN
    // means a time-out.
    const int flags = ::fcntl(mHandle, F_GETFL);
    if (flags < 0)
        return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(mHandle, F_SETFL, wanted) != 0)
        return false;
    mNonBlocking = on;
    return true;
}

bool NetSocket::setNoDelay(bool on)
{
    return setIntOption(mHandle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

bool NetSocket::setCloseOnExec(bool on)
{
    const int flags = ::fcntl(mHandle, F_GETFD);
    if (flags < 0)
        return false;
    const int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    return wanted == flags || ::fcntl(mHandle, F_SETFD, wanted) == 0;
}

bool NetSocket::setReceiveTimeout(int milliseconds)
{
    timeval timeout{};
    // 2500 ms becomes 2 s and 500000 µs; the microseconds have to stay below one million.
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    return ::setsockopt(mHandle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

bool NetSocket::setKeepAlive(int seconds)
{
    // With 30 seconds, a vanished peer is noticed after about 40: 30 idle, then ten unanswered
    // probes one second apart. The chain stops at the first option that fails and leaves the
    // earlier ones set.
    return setIntOption(mHandle, SOL_SOCKET, SO_KEEPALIVE, 1) &&
           setIntOption(mHandle, IPPROTO_TCP, TCP_KEEPIDLE, seconds) &&
           setIntOption(mHandle, IPPROTO_TCP, TCP_KEEPINTVL, 1) &&
           setIntOption(mHandle, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

bool NetSocket::connect(const NetAddress& address)
{
    // Refused before the system call, with errno set, so that the caller handles it like any other
    // failed connect.
    if (!address.isValid()) {
        setNetError(NetError::Invalid);
        return false;
    }
    return ::connect(mHandle, address.data(), address.length()) == 0;
}

bool NetSocket::bind(const NetAddress& address)
{
    if (!address.isValid()) {
        setNetError(NetError::Invalid);
        return false;
    }
    return ::bind(mHandle, address.data(), address.length()) == 0;
}

bool NetSocket::listen(int backlog)
{
    return ::listen(mHandle, backlog) == 0;
}

bool NetSocket::shutdownReceive()
{
    // On Linux this also wakes a thread blocked in receiveAll(), which then sees the end of the
    // stream. The descriptor stays owned until close().
    return ::shutdown(mHandle, SHUT_RD) == 0;
}

bool NetSocket::shutdownBoth()
{
    return ::shutdown(mHandle, SHUT_RDWR) == 0;
}

bool NetSocket::localAddress(NetAddress* out) const
{
    return readAddress(mHandle, false, out);
}

bool NetSocket::peerAddress(NetAddress* out) const
{
    return readAddress(mHandle, true, out);
}

// After a failure some of the bytes may already have gone out and the count is not reported, so
// the call cannot be resumed where it stopped.
bool NetSocket::sendAll(const char* data, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = std::min(count - done, kMaxChunk);
        // The system may take less than asked: if 6 of 10 bytes go out, the next round sends 4
        // from data + 6.
        const ssize_t sent = ::send(mHandle, data + done, chunk, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // A send of zero bytes sets no error of its own, so one is supplied; toNetError()
            // reads it as ConnectionReset.
            if (sent == 0)
                errno = EPIPE;
            reportTimeOutOnBlockingSocket(mNonBlocking);
            return false;
        }
    }
    return true;
}

// On failure the buffer may hold the first part of the data, with no word on how much.
bool NetSocket::receiveAll(char* buffer, std::size_t count) const
{
    std::size_t done = 0;
    while (done < count) {
        const std::size_t chunk = std::min(count - done, kMaxChunk);
        const ssize_t received = ::recv(mHandle, buffer + done, chunk, 0);
        if (received > 0) {
            done += static_cast<std::size_t>(received);
        } else if (received == 0) {
            // An orderly close leaves no error of its own; say what happened rather
            // than leave an older one behind.
            errno = ENOTCONN;
            return false;
        } else if (errno == EINTR) {
            continue;
        } else {
            reportTimeOutOnBlockingSocket(mNonBlocking);
            return false;
        }
    }
    return true;
}

bool initNetworking()
{
    struct sigaction action {};
    // Programs started later inherit an ignored signal across exec, unless it is reset for them.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

bool lookupNetHostByName(const std::string& host, NetAddress::port_number port, NetAddress* out,
                         std::string* errorText)
{
    // Cleared first, so that a failed lookup leaves an empty address and not the caller's old one.
    if (out)
        out->clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));

    addrinfo* results = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service, &hints, &results);
    if (rc != 0) {
        if (errorText) {
            std::string text;
            // Only for EAI_SYSTEM is the reason in errno; the other codes are the resolver's own
            // and need gai_strerror(). The cast prints a negative code in two's complement, -2 as
            // 0xfffffffe.
            if (rc == EAI_SYSTEM) {
                text = systemErrorText(errno);
            } else {
                char prefix[32];
                std::snprintf(prefix, sizeof(prefix), "(Error code 0x%x) ", static_cast<unsigned>(rc));
                text = std::string(prefix) + ::gai_strerror(rc);
            }
            *errorText = "Failed to lookup host " + host + ": " + text;
        }
        return false;
    }

    bool found = false;
    for (const addrinfo* item = results; item; item = item->ai_next) {
        if (item->ai_addr && item->ai_addrlen <= sizeof(sockaddr_in)) {
            // The address is copied here because the list is freed below. The first entry that
            // fits wins and the rest are ignored.
            if (out)
                *out = NetAddress(item->ai_addr, item->ai_addrlen);
            found = true;
            break;
        }
    }
    ::freeaddrinfo(results);
    if (!found && errorText)
        *errorText = "Failed to lookup host. Not IPv4.";
    return found;
}

LookupResult lookupNetHostInterruptibly(const std::string& host, NetAddress::port_number port, NetAddress* out,
                                        std::string* errorText, const std::function<bool()>& interrupted,
                                        int sliceMs)
{
    // An address needs no resolver, and no thread.
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        return lookupNetHostByName(host, port, out, errorText) ? LookupResult::Found : LookupResult::Failed;

    // Shared with the helper, which may outlive the caller.
    struct Lookup final {
        // Guards the fields below, which the helper writes and the waiting caller reads.
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool found = false;
        NetAddress address;
        std::string errorText;
    };
    const auto lookup = std::make_shared<Lookup>();
    try {
        // Everything is captured by value: the caller may have returned, and its arguments be
        // gone, while the resolver is still running. The shared pointer keeps the result alive for
        // whichever side finishes last.
        std::thread([lookup, host, port] {
            NetAddress address;
            std::string text;
            // The lookup runs without the lock; holding it would keep the caller from waking
            // between slices to ask `interrupted`.
            const bool found = lookupNetHostByName(host, port, &address, &text);
            const std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->found = found;
            lookup->address = address;
            lookup->errorText = std::move(text);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        // Reached when the system cannot start another thread; the lookup then fails rather than
        // block without a way out.
        if (errorText)
            *errorText = "Failed to lookup host " + host + ": " + error.what();
        return LookupResult::Failed;
    }

    std::unique_lock<std::mutex> lock(lookup->mutex);
    // wait_for() returns false when a slice ends unfinished. With slices of 100 ms and a lookup of
    // 250 ms, `interrupted` is asked at about 100 and 200, and the result is taken at 250. A
    // finished lookup is returned without asking.
    while (!lookup->done.wait_for(lock, std::chrono::milliseconds(sliceMs), [&] { return lookup->finished; })) {
        if (interrupted())
            return LookupResult::Interrupted;
    }
    // After a failed lookup this is the empty address, so `out` ends up as it would from a direct
    // call.
    if (out)
        *out = lookup->address;
    if (errorText && !lookup->found)
        *errorText = lookup->errorText;
    return lookup->found ? LookupResult::Found : LookupResult::Failed;
}

WaitResult waitSocket(const NetSocket& socket, int flags, int timeoutMs)
{
    // poll() skips a negative descriptor and would wait out the whole time (or
    // forever); a missing socket fails at once, as a failed poll does.
    if (!socket.isValid()) {
        errno = EBADF;
        return WaitResult::TimedOut;
    }
    pollfd item{};
    item.fd = socket.handle();
    if (flags & static_cast<int>(WaitResult::Readable))
        item.events |= POLLIN;
    if (flags & static_cast<int>(WaitResult::Writable))
        item.events |= POLLOUT;

    // The full time is given to a single poll(). After Interrupted the caller has to work out what
    // remains before it waits again.
    const int rc = ::poll(&item, 1, timeoutMs < 0 ? -1 : timeoutMs);
    // A poll() that fails for another reason also reads as TimedOut, with errno telling why; when
    // the time simply runs out, errno is not set.
    if (rc < 0)
        return lastNetError() == NetError::Interrupted ? WaitResult::Interrupted : WaitResult::TimedOut;
    if (rc == 0 || item.revents == 0)
        return WaitResult::TimedOut;

    if (item.revents & POLLNVAL) {
        errno = EBADF;
        return WaitResult::Failed;
    }
    // Linux marks a socket whose connect failed writable as well; the pending error
    // is what matters, and it becomes the thread's error for the caller's message.
    if (item.revents & POLLERR) {
        int pending = 0;
        socklen_t length = sizeof(pending);
        // Reading SO_ERROR also clears it, so the error is delivered once and a later wait will
        // not find it again.
        if (::getsockopt(item.fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0)
            errno = pending;
        return WaitResult::Failed;
    }
    // A hang-up with data still unread gives Readable, so the caller can drain it. A hang-up alone
    // sets neither bit and ends as Failed.
    int result = 0;
    if (item.revents & POLLIN)
        result |= static_cast<int>(WaitResult::Readable);
    if (item.revents & POLLOUT)
        result |= static_cast<int>(WaitResult::Writable);
    return result ? static_cast<WaitResult>(result) : WaitResult::Failed;
}

NetSocket acceptConnection(const NetSocket& listener)
{
    return acceptConnection(listener, nullptr);
}

NetSocket acceptConnection(const NetSocket& listener, NetAddress* peer)
{
    for (;;) {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        // On Linux an accepted socket does not take over the listener's non-blocking mode, so the
        // false that mNonBlocking starts with is right. Setting TCP_NODELAY afterwards is an
        // attempt only; its failure does not reject the connection.
        NetSocket accepted(::accept4(listener.handle(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
        if (accepted.isValid()) {
            (void)accepted.setNoDelay(true);
            if (peer)
                *peer = NetAddress(reinterpret_cast<const sockaddr*>(&address), length);
            return accepted;
        }
        // An empty NetSocket makes no system call when destroyed, so errno still holds the reason
        // from accept4() when the caller gets the result.
        if (errno != EINTR)
            return accepted;
    }
}

}  // namespace zv
