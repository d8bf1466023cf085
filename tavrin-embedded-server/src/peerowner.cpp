/*
 * Finds the user behind a peer on this host by writing both ends of the connection the way the
 * kernel's TCP tables do and scanning those tables for the matching line. The ends are swapped for
 * the search, since the wanted entry is the peer's own socket. Nothing is kept between calls; each
 * one reads the tables anew.
 */
#include "peerowner.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zv::tavrin::server {

namespace {

// An endpoint as the kernel writes it: the address's 32-bit words in host
// order, then the port, all in hexadecimal capitals.
std::string tableText(const std::string& address, std::uint16_t port, bool six)
{
    in_addr ipv4 {};
    if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1)
        return std::string();
    char text[64];
    if (six) {
        // An IPv6 socket talking to an IPv4 peer holds it as ::ffff:a.b.c.d.
        in6_addr mapped {};
        mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
        std::memcpy(mapped.s6_addr + 12, &ipv4.s_addr, sizeof ipv4.s_addr);
        std::uint32_t words[4];
        static_assert(sizeof words == sizeof mapped.s6_addr);
        std::memcpy(words, mapped.s6_addr, sizeof words);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3], port);
    } else {
        std::snprintf(text, sizeof text, "%08X:%04X", ipv4.s_addr, port);
    }
    return text;
}

std::optional<uid_t> findIn(const std::string& table, const std::string& local, const std::string& remote)
{
    // A table that cannot be opened yields no lines and so ends like one without a match.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line); // the column titles
    while (std::getline(in, line)) {
        // The uid is the eighth field; those between the ends and it are read only to step over
        // them. Lines that do not parse are skipped.
        std::istringstream fields(line);
        std::string slot, localEnd, remoteEnd, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> localEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (localEnd == local && remoteEnd == remote)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> PeerOwner::uid(const std::string& localAddress, std::uint16_t localPort,
                                    const std::string& peerAddress, std::uint16_t peerPort,
                                    const std::string& tablesFolder)
{
    for (const bool six : {false, true}) {
        const std::string peer = tableText(peerAddress, peerPort, six);
        const std::string us = tableText(localAddress, localPort, six);
        // Text that is not dotted IPv4 converts in neither form, so trying the second table would
        // be pointless.
        if (peer.empty() || us.empty())
            return std::nullopt;
        if (const auto found = findIn(tablesFolder + (six ? "/tcp6" : "/tcp"), peer, us))
            return found;
    }
    return std::nullopt;
}

} // namespace zv::tavrin::server
