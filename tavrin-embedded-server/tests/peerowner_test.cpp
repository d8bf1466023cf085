// Reading the owner of a connection's other end from socket tables as the
// kernel writes them (IPv4 and IPv6 tables, host-order hexadecimal), and failing
// closed when the entry is not there.

#include "peerowner.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

using zv::tavrin::server::PeerOwner;

TEST(PeerOwner, FindsThePeersSocketByBothEndsAndFailsClosed)
{
    const std::string dir = servertest::makeTempDir();
    // 127.0.0.1:40000 -> 127.0.0.1:8080 (uid 1000), the server's own end of it
    // (uid 0), and a peer of 127.0.0.3:40001 in the IPv6 table as ::ffff:127.0.0.3 (uid 1001).
    const std::string title = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                              "timeout inode\n";
    servertest::writeFile(dir + "/tcp",
                          title +
                              "   0: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0 "
                              "       0 11 1 0 20 4 30 10 -1\n"
                              "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 "
                              "       0 12 1 0 20 4 30 10 -1\n");
    servertest::writeFile(dir + "/tcp6",
                          title +
                              "   0: 0000000000000000FFFF00000300007F:9C41 0000000000000000FFFF00000100007F:1F90 01 "
                              "00000000:00000000 00:00000000 00000000  1001        0 13 1 0 20 4 30 10 -1\n");
    const struct
    {
        const char* peer;
        std::uint16_t peerPort;
        std::uint16_t localPort;
        std::optional<uid_t> owner;
    } cases[] = {
        {"127.0.0.1", 40000, 8080, 1000},
        {"127.0.0.3", 40001, 8080, 1001},
        {"127.0.0.1", 40002, 8080, std::nullopt}, // no such socket
        {"127.0.0.1", 40000, 8081, std::nullopt}, // that port talks to someone else
        {"not an address", 40000, 8080, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.owner, PeerOwner::uid("127.0.0.1", c.localPort, c.peer, c.peerPort, dir)) << c.peer << ":" << c.peerPort;
    EXPECT_EQ(std::nullopt, PeerOwner::uid("127.0.0.1", 8080, "127.0.0.1", 40000, dir + "/missing"));
}
