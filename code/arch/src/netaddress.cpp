/*
 * Keeps one IPv4 address and port in the network byte order that the socket calls take, and
 * converts to host order in the accessors. Construction starts from clear(), and the length alone
 * tells an empty address from a held one.
 */
#include "netaddress.h"

#include <arpa/inet.h>

#include <cstring>

namespace zv {

NetAddress::NetAddress() noexcept
{
    clear();
}

NetAddress::NetAddress(const sockaddr* address, socklen_t length) noexcept
{
    clear();
    // The length is tested before the family is read, so a null or shorter address is never looked
    // into.
    if (address && length == sizeof(sockaddr_in) && address->sa_family == AF_INET) {
        std::memcpy(&mAddress, address, sizeof(sockaddr_in));
        mLength = sizeof(sockaddr_in);
    }
}

NetAddress NetAddress::fromIPv4(std::uint32_t hostOrderAddress, port_number port) noexcept
{
    NetAddress result;
    result.mAddress.sin_addr.s_addr = htonl(hostOrderAddress);
    result.mAddress.sin_port = htons(port);
    result.mLength = sizeof(sockaddr_in);
    return result;
}

void NetAddress::clear() noexcept
{
    std::memset(&mAddress, 0, sizeof(mAddress));
    mAddress.sin_family = AF_INET;
    mLength = 0;
}

std::uint32_t NetAddress::address() const noexcept
{
    return ntohl(mAddress.sin_addr.s_addr);
}

NetAddress::port_number NetAddress::port() const noexcept
{
    return ntohs(mAddress.sin_port);
}

std::string NetAddress::hostText() const
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &mAddress.sin_addr, text, sizeof(text)))
        return std::string();
    return text;
}

bool NetAddress::operator==(const NetAddress& other) const noexcept
{
    // Compared field by field, so the padding of sockaddr_in plays no part.
    return mLength == other.mLength && mAddress.sin_family == other.mAddress.sin_family &&
           mAddress.sin_addr.s_addr == other.mAddress.sin_addr.s_addr &&
           mAddress.sin_port == other.mAddress.sin_port;
}

}  // namespace zv
