/*
 * Runs the socket, address and error code against real loopback TCP connections, inside one
 * process. Most cases take a connected pair from makeTcpPair, act on one end and check what the
 * other end, the kernel or the last error reports. That last error is shared state which a later
 * call may overwrite, so each check follows directly on the call it judges. Two cases also touch
 * the SIGPIPE action, which belongs to the whole program, and put it back afterwards.
 */
#include "netsocket.h"
#include "tcppair.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using zv::NetAddress;
using zv::NetError;
using zv::NetSocket;
using zv::WaitResult;

namespace {

// If getsockopt fails, the value stays -1 and the caller's own comparison normally fails as well.
int intOption(const NetSocket& socket, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(::getsockopt(socket.handle(), level, name, &value, &length), 0);
    return value;
}

// Descriptor numbers are reused, so a closed one reads as closed only until something else is
// opened.
bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

// A loopback port with nothing listening on it.
NetAddress closedPort()
{
    // Port 0 lets the kernel pick a free port, and localAddress then tells which. The probe is
    // bound but never listens, so a connection to that port is refused.
    NetSocket probe = NetSocket::createTcp();
    EXPECT_TRUE(probe.bind(NetAddress::fromIPv4(INADDR_LOOPBACK, 0)));
    NetAddress address;
    EXPECT_TRUE(probe.localAddress(&address));
    return address;  // closed with `probe`
}

// Keeps the default SIGPIPE action for one test, so that a send without
// MSG_NOSIGNAL would end the test program.
class DefaultSigpipe final {
public:
    DefaultSigpipe()
    {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &action, &mSaved);
    }
    ~DefaultSigpipe() { ::sigaction(SIGPIPE, &mSaved, nullptr); }

private:
    struct sigaction mSaved {};
};

}  // namespace

TEST(NetErrorTest, SystemCodesMapToTheTable)
{
    // Several codes may share one value: EPIPE joins ECONNRESET, and EFAULT and ENOTSOCK join
    // EINVAL. A code without an entry of its own, such as ENOENT or 0, must give Other.
    const struct {
        int code;
        NetError error;
    } cases[] = {
        {EINTR, NetError::Interrupted},         {EBADF, NetError::BadHandle},
        {EACCES, NetError::AccessDenied},       {EAGAIN, NetError::WouldBlock},
        {EINPROGRESS, NetError::InProgress},    {EALREADY, NetError::AlreadyInProgress},
        {EADDRINUSE, NetError::AddressInUse},   {EADDRNOTAVAIL, NetError::AddressNotAvailable},
        {ENETDOWN, NetError::NetworkDown},      {ENETUNREACH, NetError::NetworkUnreachable},
        {ENETRESET, NetError::NetworkReset},    {ECONNABORTED, NetError::ConnectionAborted},
        {ECONNRESET, NetError::ConnectionReset}, {EPIPE, NetError::ConnectionReset},
        {ENOBUFS, NetError::NoBufferSpace},     {EISCONN, NetError::AlreadyConnected},
        {ENOTCONN, NetError::NotConnected},     {ETIMEDOUT, NetError::TimedOut},
        {ECONNREFUSED, NetError::ConnectionRefused}, {EHOSTDOWN, NetError::HostDown},
        {EHOSTUNREACH, NetError::HostUnreachable}, {EINVAL, NetError::Invalid},
        {EFAULT, NetError::Invalid},            {ENOTSOCK, NetError::Invalid},
        {ENOENT, NetError::Other},              {0, NetError::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zv::toNetError(c.code), c.error) << "errno " << c.code;
}

TEST(NetErrorTest, SetNetErrorRoundTripsEveryValue)
{
    // The bounds are written out by hand, so a value added to NetError beyond 22 is not covered
    // until the loop is extended.
    for (int value = 1; value <= 22; ++value) {
        const NetError error = static_cast<NetError>(value);
        zv::setNetError(error);
        // Other has no code of its own and reads back as Invalid.
        EXPECT_EQ(zv::lastNetError(), error == NetError::Other ? NetError::Invalid : error)
            << "value " << value;
    }
    // 0x6f is 111, the Linux number of ECONNREFUSED; the text after it is the system's own
    // wording.
    EXPECT_EQ(zv::netErrorText(ECONNREFUSED), "(Error code 0x6f) Connection refused");
}

TEST(NetSocketTest, RefusedConnectionIsReportedBlockingAndNonBlocking)
{
    const NetAddress address = closedPort();

    NetSocket blocking = NetSocket::createTcp();
    EXPECT_FALSE(blocking.connect(address));
    EXPECT_EQ(zv::lastNetError(), NetError::ConnectionRefused);

    // The API connection's way: a non-blocking connect awaited for writability.
    NetSocket pending = NetSocket::createTcp();
    ASSERT_TRUE(pending.setNonBlocking(true));
    if (!pending.connect(address)) {
        const NetError started = zv::lastNetError();
        // Loopback may refuse within connect itself even on a non-blocking socket, so an immediate
        // refusal is accepted and the wait is skipped.
        if (started != NetError::ConnectionRefused) {
            ASSERT_TRUE(started == NetError::InProgress || started == NetError::WouldBlock);
            // Clears the in-progress code, so that the refusal read after the wait must have been
            // set by waitSocket.
            errno = 0;
            EXPECT_EQ(zv::waitSocket(pending, WaitResult::Writable, 30000), WaitResult::Failed);
            EXPECT_EQ(zv::lastNetError(), NetError::ConnectionRefused);
        }
    } else {
        ADD_FAILURE() << "connected to a closed port";
    }
    EXPECT_NE(zv::netErrorText(zv::lastNetErrorCode()).find("Connection refused"), std::string::npos);
}

TEST(NetSocketTest, SilentPeerTimesOut)
{
    TcpPair pair = makeTcpPair();
    EXPECT_EQ(zv::waitSocket(pair.server, WaitResult::Readable, 20), WaitResult::TimedOut);

    // An expired receive has to read as TimedOut, not as the WouldBlock that EAGAIN maps to, so
    // callers can tell a silent peer from a non-blocking socket.
    ASSERT_TRUE(pair.server.setReceiveTimeout(50));
    char buffer[4];
    EXPECT_FALSE(pair.server.receiveAll(buffer, sizeof(buffer)));
    EXPECT_EQ(zv::lastNetError(), NetError::TimedOut);
    EXPECT_EQ(zv::netErrorText(zv::lastNetErrorCode()), "(Error code 0x6e) Connection timed out");
}

TEST(NetSocketTest, PeerThatClosesMidwayFailsReceiveAndSend)
{
    DefaultSigpipe sigpipe;
    TcpPair pair = makeTcpPair();
    ASSERT_TRUE(pair.client.sendAll("ab", 2));
    pair.client.close();

    char buffer[4];
    // Two of the four bytes arrive and then the stream ends; a partial receive counts as failure.
    // End of stream sets no errno by itself, so the NotConnected code must come from receiveAll.
    EXPECT_FALSE(pair.server.receiveAll(buffer, sizeof(buffer)));
    EXPECT_EQ(zv::lastNetError(), NetError::NotConnected);
    EXPECT_EQ(zv::netErrorText(zv::lastNetErrorCode()),
              "(Error code 0x6b) Transport endpoint is not connected");

    // The first sends may still be queued; the peer's reset then fails the next ones.
    const std::vector<char> block(64 * 1024, 'x');
    bool sent = true;
    // At most 1000 blocks of 64 KiB, about 62 MiB, are offered, so the loop ends even if no send
    // fails.
    for (int i = 0; i < 1000 && sent; ++i)
        sent = pair.server.sendAll(block.data(), block.size());
    EXPECT_FALSE(sent);
    // The system may answer with ECONNRESET or EPIPE depending on timing; both map to this value.
    EXPECT_EQ(zv::lastNetError(), NetError::ConnectionReset);
}

TEST(NetSocketTest, SendAndReceiveExactCounts)
{
    TcpPair pair = makeTcpPair();
    // The bytes run 0, 7, 14 and so on modulo 256, repeating after 256 bytes, so lost or shifted
    // data shows up unless it is off by a multiple of 256.
    std::string big(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    // The receiver drains from a second end while this thread sends; a send of
    // megabytes would fill the buffers of both sides otherwise.
    std::string received(big.size(), '\0');
    // Written by the reader thread and read here only after join, so it needs no lock.
    bool receivedOk = false;
    std::thread reader([&] { receivedOk = pair.server.receiveAll(&received[0], received.size()); });
    // A fatal assertion here would return with the thread still joinable, which ends the program;
    // hence EXPECT.
    EXPECT_TRUE(pair.client.sendAll(big.data(), big.size()));
    reader.join();
    EXPECT_TRUE(receivedOk);
    EXPECT_EQ(received, big);
    // A zero count succeeds with a null buffer, and the receive must not wait for data.
    EXPECT_TRUE(pair.client.sendAll(nullptr, 0));
    EXPECT_TRUE(pair.server.receiveAll(nullptr, 0));
}

TEST(NetSocketTest, WaitReportsReadinessBits)
{
    TcpPair pair = makeTcpPair();
    const int both = WaitResult::Readable | WaitResult::Writable;
    // Nothing has been sent yet and the send buffer is empty, so only the writable bit comes back.
    EXPECT_EQ(zv::waitSocket(pair.server, both, 5000), WaitResult::Writable);
    ASSERT_TRUE(pair.client.sendAll("x", 1));
    // The results are bits, and both together make 3, which is spelled as a cast.
    EXPECT_EQ(zv::waitSocket(pair.server, both, 5000), static_cast<WaitResult>(3));
    EXPECT_TRUE(zv::waitHas(static_cast<WaitResult>(3), WaitResult::Readable));
    EXPECT_FALSE(zv::waitHas(WaitResult::TimedOut, WaitResult::Readable));
    // The byte was never received, so it is still pending and a zero timeout finds it without
    // waiting.
    EXPECT_EQ(zv::waitSocket(pair.server, WaitResult::Readable, 0), WaitResult::Readable);

    NetSocket none;
    // Without a limit: a missing socket must not wait forever.
    EXPECT_EQ(zv::waitSocket(none, WaitResult::Readable, -1), WaitResult::TimedOut);
    // The result alone looks like an ordinary timeout; the error code is what tells a missing
    // socket apart.
    EXPECT_EQ(zv::lastNetError(), NetError::BadHandle);
}

TEST(NetSocketTest, MoveTransfersOwnershipAndClosesTheTarget)
{
    TcpPair pair = makeTcpPair();
    // The numbers are noted before the moves, because a moved-from socket reports InvalidHandle.
    const int clientFd = pair.client.handle();
    const int serverFd = pair.server.handle();
    ASSERT_TRUE(pair.server.setNonBlocking(true));

    NetSocket target = std::move(pair.client);
    EXPECT_EQ(pair.client.handle(), NetSocket::InvalidHandle);
    EXPECT_EQ(target.handle(), clientFd);

    target = std::move(pair.server);  // closes the client end it held
    EXPECT_FALSE(isOpen(clientFd));
    EXPECT_EQ(target.handle(), serverFd);
    // The non-blocking flag travels with the handle, and the emptied source goes back to false.
    EXPECT_TRUE(target.nonBlocking());
    EXPECT_FALSE(pair.server.nonBlocking());

    NetSocket& alias = target;
    // A self-move must keep the handle open; closing the target before checking for this would
    // lose the connection.
    target = std::move(alias);
    EXPECT_EQ(target.handle(), serverFd);
    EXPECT_TRUE(isOpen(serverFd));

    target.close();
    EXPECT_FALSE(isOpen(serverFd));
    EXPECT_FALSE(target.nonBlocking());
}

TEST(NetSocketTest, NewAndAcceptedSocketsAreCloseOnExecAndAcceptedHasNoDelay)
{
    TcpPair pair = makeTcpPair();
    EXPECT_TRUE(::fcntl(pair.client.handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pair.server.handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(intOption(pair.server, IPPROTO_TCP, TCP_NODELAY), 1);
    // The mode is checked twice, in the kernel's descriptor flags and in the socket object's own
    // flag, since the two could drift apart.
    EXPECT_FALSE(::fcntl(pair.server.handle(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(pair.server.nonBlocking());

    // Accepting on a socket without a handle yields an invalid socket and an error code.
    NetSocket failed = zv::acceptConnection(NetSocket());
    EXPECT_FALSE(failed.isValid());
    EXPECT_EQ(zv::lastNetError(), NetError::BadHandle);
}

TEST(NetSocketTest, KeepAliveSetsIdleIntervalAndCount)
{
    TcpPair pair = makeTcpPair();
    // The argument is the idle time in seconds: the first probe goes out after 20 seconds of
    // silence, and further ones follow a second apart. The count need only be positive.
    ASSERT_TRUE(pair.client.setKeepAlive(20));
    EXPECT_EQ(intOption(pair.client, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(pair.client, IPPROTO_TCP, TCP_KEEPIDLE), 20);
    EXPECT_EQ(intOption(pair.client, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_GT(intOption(pair.client, IPPROTO_TCP, TCP_KEEPCNT), 0);
    EXPECT_FALSE(NetSocket().setKeepAlive(20));
}

TEST(NetSocketTest, EndsOfOneConnectionMirrorEachOthersAddresses)
{
    TcpPair pair = makeTcpPair();
    NetAddress clientLocal, clientPeer, serverLocal, serverPeer;
    ASSERT_TRUE(pair.client.localAddress(&clientLocal));
    ASSERT_TRUE(pair.client.peerAddress(&clientPeer));
    ASSERT_TRUE(pair.server.localAddress(&serverLocal));
    ASSERT_TRUE(pair.server.peerAddress(&serverPeer));
    EXPECT_TRUE(clientLocal.isValid());
    EXPECT_EQ(clientLocal, serverPeer);
    EXPECT_EQ(clientPeer, serverLocal);
    EXPECT_NE(clientLocal, clientPeer);
    EXPECT_EQ(clientPeer.hostText(), "127.0.0.1");
    // With no connection the call must return false without writing through the null pointer.
    EXPECT_FALSE(NetSocket().peerAddress(nullptr));
}

TEST(NetAddressTest, LookupGivesIPv4WithPortAndFailsWithItsText)
{
    NetAddress address;
    std::string error;
    ASSERT_TRUE(zv::lookupNetHostByName("127.0.0.1", 8886, &address, &error)) << error;
    EXPECT_TRUE(address.isValid());
    // 16 is the size of an IPv4 sockaddr_in.
    EXPECT_EQ(address.length(), 16u);
    EXPECT_EQ(address.port(), 8886);
    // INADDR_LOOPBACK is in host byte order, so address() and fromIPv4 use that order too, as does
    // the port.
    EXPECT_EQ(address.address(), INADDR_LOOPBACK);
    EXPECT_EQ(address, NetAddress::fromIPv4(INADDR_LOOPBACK, 8886));

    // An IPv6 literal fails at once, without asking a name server.
    EXPECT_FALSE(zv::lookupNetHostByName("::1", 8886, &address, &error));
    EXPECT_EQ(error.rfind("Failed to lookup host ::1: ", 0), 0u) << error;
    // The address still held the earlier result; a failed lookup must clear it.
    EXPECT_FALSE(address.isValid());
    // Both output pointers may be null.
    EXPECT_FALSE(zv::lookupNetHostByName("::1", 8886, nullptr, nullptr));

    // The family decides here: an IPv6 address is rejected although its structure is longer than
    // an IPv4 one.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    EXPECT_FALSE(NetAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6)).isValid());
}

TEST(NetworkingTest, InitIgnoresSigpipeProcessWide)
{
    // The action is shared by the whole program, so it is saved here and restored at the end for
    // the tests that follow.
    struct sigaction saved {};
    ::sigaction(SIGPIPE, nullptr, &saved);
    ASSERT_TRUE(zv::initNetworking());
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    ::sigaction(SIGPIPE, &saved, nullptr);
}
