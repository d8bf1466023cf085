#include "peerowner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace zv::tavrin::server {

namespace {

// A lookup of one socket is answered at once; a kernel that does not answer is
// not waited for.
constexpr int AnswerTimeoutMs = 1000;

struct Request
{
    nlmsghdr header;
    inet_diag_req_v2 query;
};

// `address` as the kernel's socket id holds it for `family`: an IPv4 address, or
// for IPv6 sockets talking to IPv4 peers, ::ffff:a.b.c.d.
bool putAddress(const std::string& address, int family, __be32 (&into)[4])
{
    in_addr ipv4 {};
    if (::inet_pton(AF_INET, address.c_str(), &ipv4) != 1)
        return false;
    std::memset(into, 0, sizeof into);
    if (family == AF_INET) {
        into[0] = ipv4.s_addr;
    } else {
        into[2] = htonl(0xffff);
        into[3] = ipv4.s_addr;
    }
    return true;
}

// Sets the receive timeout of the query socket.
void setAnswerTimeout(int handle)
{
    timeval timeout {};
    timeout.tv_sec = AnswerTimeoutMs / 1000;
    timeout.tv_usec = (AnswerTimeoutMs % 1000) * 1000;
    ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Whether `found` is a connected socket that a process still holds, talking to
// `localPort`. A socket its process has closed (TIME_WAIT, or orphaned while it
// says goodbye) has no inode and is reported as root's, though nobody can speak
// through it any more; and with no connected socket for the pair the kernel
// answers with a listener on the peer's port, which is not the peer at all.
bool heldByAProcess(const inet_diag_msg& found, std::uint16_t localPort)
{
    return found.idiag_inode != 0 && found.idiag_state != TCP_LISTEN && found.idiag_state != TCP_TIME_WAIT
        && found.id.idiag_dport == htons(localPort);
}

} // namespace

// Asks the kernel about the one TCP socket of `family` whose local end is the
// peer's and whose remote end is ours.
std::optional<uid_t> PeerOwner::ask(int family, const std::string& localAddress, std::uint16_t localPort,
                                    const std::string& peerAddress, std::uint16_t peerPort)
{
    Request request {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST; // one socket, no dump of the table
    request.query.sdiag_family = static_cast<__u8>(family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    // The kernel applies no state filter to a lookup of one socket: what the
    // answer's state is, is checked below.
    request.query.idiag_states = ~0u;
    request.query.id.idiag_sport = htons(peerPort);
    request.query.id.idiag_dport = htons(localPort);
    request.query.id.idiag_cookie[0] = request.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!putAddress(peerAddress, family, request.query.id.idiag_src)
        || !putAddress(localAddress, family, request.query.id.idiag_dst))
        return std::nullopt;

    if (!mQuery.valid()) {
        mQuery = Descriptor(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!mQuery.valid())
            return std::nullopt;
        setAnswerTimeout(mQuery.get());
    }
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(mQuery.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel)
        != static_cast<ssize_t>(sizeof request)) {
        mQuery.close();
        return std::nullopt;
    }

    alignas(nlmsghdr) char answer[8192];
    ssize_t got = 0;
    while ((got = ::recv(mQuery.get(), answer, sizeof answer, 0)) < 0 && errno == EINTR) { }
    if (got <= 0) {
        // No answer in time: a late one must not be taken for the next question's.
        mQuery.close();
        return std::nullopt;
    }
    // Exactly one message comes back: the socket, or an error (no such socket).
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY
        || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (!heldByAProcess(*found, localPort))
        return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
}

std::optional<uid_t> PeerOwner::uid(const std::string& localAddress, std::uint16_t localPort,
                                    const std::string& peerAddress, std::uint16_t peerPort)
{
    // An IPv4 query finds IPv6 sockets that talk IPv4 too on current kernels;
    // the IPv6 form of the same pair is asked for where one does not.
    for (const int family : {AF_INET, AF_INET6}) {
        if (const auto owner = ask(family, localAddress, localPort, peerAddress, peerPort))
            return owner;
    }
    return std::nullopt;
}

} // namespace zv::tavrin::server
