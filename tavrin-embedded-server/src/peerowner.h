#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::tavrin::server {

// Who owns the other end of a TCP connection on this host: the kernel's socket
// tables (/proc/net/tcp and tcp6) list every socket with its addresses and the
// uid that made it. The peer's socket is the entry whose local end is our peer
// and whose remote end is us.
class PeerOwner final
{
public:
    // The uid of the socket at `peerAddress`:`peerPort` connected to
    // `localAddress`:`localPort` (dotted IPv4); nothing when no entry is found.
    static std::optional<uid_t> uid(const std::string& localAddress, std::uint16_t localPort,
                                    const std::string& peerAddress, std::uint16_t peerPort,
                                    const std::string& tablesFolder = "/proc/net");
};

} // namespace zv::tavrin::server
