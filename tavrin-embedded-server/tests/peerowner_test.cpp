// Asking the kernel for the owner of a connection's other end by its exact
// address and port pair, and failing closed when there is no such socket.

#include "admission/peerowner.h"

#include "util/descriptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

using zv::tavrin::server::Descriptor;
using zv::tavrin::server::PeerOwner;

namespace {

std::uint16_t portOf(int handle)
{
    sockaddr_in address {};
    socklen_t size = sizeof address;
    ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 at a free port; invalid when that fails.
Descriptor loopbackListener()
{
    Descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in any = loopback(0);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener.get(), 4) != 0)
        return Descriptor();
    return listener;
}

} // namespace

TEST(PeerOwner, FindsThePeersSocketByBothEndsAndFailsClosed)
{
    const Descriptor listener = loopbackListener();
    ASSERT_TRUE(listener.valid());
    const std::uint16_t serverPort = portOf(listener.get());
    // An IPv6 socket talking IPv4 as ::ffff:127.0.0.1 is found like an IPv4 one.
    for (const int family : {AF_INET, AF_INET6}) {
        const Descriptor client(::socket(family, SOCK_STREAM, 0));
        ASSERT_TRUE(client.valid());
        int connected = -1;
        if (family == AF_INET) {
            sockaddr_in to = loopback(serverPort);
            connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else {
            sockaddr_in6 to {};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(serverPort);
            ASSERT_EQ(1, ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr));
            connected = ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        ASSERT_EQ(0, connected);
        const Descriptor accepted(::accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(accepted.valid());
        const std::uint16_t clientPort = portOf(client.get());
        const struct
        {
            const char* what;
            const char* peer;
            std::uint16_t peerPort;
            std::uint16_t localPort;
            std::optional<uid_t> owner;
        } cases[] = {
            {"the client's socket", "127.0.0.1", clientPort, serverPort, ::geteuid()},
            {"no such socket", "127.0.0.1", static_cast<std::uint16_t>(clientPort + 1), serverPort, std::nullopt},
            {"that port talks to someone else", "127.0.0.1", clientPort, static_cast<std::uint16_t>(serverPort + 1),
             std::nullopt},
            {"another peer address", "127.0.0.3", clientPort, serverPort, std::nullopt},
            {"not an address", "not an address", clientPort, serverPort, std::nullopt},
        };
        PeerOwner owners;
        for (const auto& c : cases)
            EXPECT_EQ(c.owner, owners.uid("127.0.0.1", c.localPort, c.peer, c.peerPort))
                << c.what << (family == AF_INET ? " (IPv4 client)" : " (IPv6 client)");
    }
}

// A peer socket that no process holds any more (closed, saying goodbye or in
// TIME_WAIT) is reported by the kernel as root's, and with no connected socket
// for the pair the kernel answers with a listener on the peer's port: neither is
// anybody's connection.
TEST(PeerOwner, ClosedPeersAndListenersAreNobodys)
{
    const Descriptor listener = loopbackListener();
    ASSERT_TRUE(listener.valid());
    const std::uint16_t serverPort = portOf(listener.get());
    const auto connectClient = [&](Descriptor& accepted) {
        Descriptor client(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in to = loopback(serverPort);
        EXPECT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to));
        accepted = Descriptor(::accept(listener.get(), nullptr, nullptr));
        return client;
    };
    PeerOwner owners;

    // Closed by its process while our end is open: FIN_WAIT2, orphaned.
    Descriptor halfAccepted;
    Descriptor halfClosed = connectClient(halfAccepted);
    const std::uint16_t halfClosedPort = portOf(halfClosed.get());
    halfClosed.close();
    // Both ends closed, the client's first: TIME_WAIT.
    Descriptor bothAccepted;
    Descriptor bothClosed = connectClient(bothAccepted);
    const std::uint16_t bothClosedPort = portOf(bothClosed.get());
    bothClosed.close();
    bothAccepted.close();

    const struct
    {
        const char* what;
        std::uint16_t peerPort;
        std::uint16_t localPort;
    } cases[] = {
        {"a client its process has closed", halfClosedPort, serverPort},
        {"a client in TIME_WAIT", bothClosedPort, serverPort},
        {"a listener at the peer's port", serverPort, static_cast<std::uint16_t>(serverPort + 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::nullopt, owners.uid("127.0.0.1", c.localPort, "127.0.0.1", c.peerPort)) << c.what;
}
