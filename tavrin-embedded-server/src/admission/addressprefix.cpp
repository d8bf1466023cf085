#include "addressprefix.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zv::tavrin::server {

namespace {

// The bytes of an IPv6 address one party commonly holds: its /64.
constexpr int Ipv6PrefixBytes = 8;

} // namespace

std::string AddressPrefix::of(const std::string& address)
{
    // IPv4: the /24, its first three bytes.
    in_addr four {};
    if (::inet_pton(AF_INET, address.c_str(), &four) == 1) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&four.s_addr);
        return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + ".0/24";
    }
    in6_addr six {};
    if (::inet_pton(AF_INET6, address.c_str(), &six) == 1) {
        std::fill(six.s6_addr + Ipv6PrefixBytes, six.s6_addr + sizeof six.s6_addr, 0);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &six, text, sizeof text);
        return std::string(text) + "/64";
    }
    return address;
}

} // namespace zv::tavrin::server
