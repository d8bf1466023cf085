#pragma once

#include "util/descriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::tavrin::server {

// Who owns the other end of a TCP connection on this host. The kernel is asked
// for that one socket (a NETLINK_SOCK_DIAG query for its exact address and port
// pair), at a cost that does not grow with the number of sockets on the host:
// the peer's socket is the one whose local end is our peer and whose remote end
// is us. One object asks on one thread at a time, through a query socket it
// keeps, so that a lookup costs two system calls.
class PeerOwner final
{
public:
    PeerOwner() = default;
    PeerOwner(const PeerOwner&) = delete;
    PeerOwner& operator=(const PeerOwner&) = delete;

    // The uid of the socket at `peerAddress`:`peerPort` connected to
    // `localAddress`:`localPort` (dotted IPv4); nothing when there is none (it
    // closed already, or lives on another host) or the kernel cannot be asked.
    std::optional<uid_t> uid(const std::string& localAddress, std::uint16_t localPort, const std::string& peerAddress,
                             std::uint16_t peerPort);

private:
    // Asks about the socket in `family`'s form of the pair.
    std::optional<uid_t> ask(int family, const std::string& localAddress, std::uint16_t localPort,
                             const std::string& peerAddress, std::uint16_t peerPort);

    Descriptor mQuery;
};

} // namespace zv::tavrin::server
