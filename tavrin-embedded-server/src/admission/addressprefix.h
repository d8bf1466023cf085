#pragma once

#include <string>

namespace zv::tavrin::server {

// The party a peer address belongs to when the server shares something out
// fairly: what one remote party commonly holds, a /24 of IPv4 or a /64 of IPv6.
class AddressPrefix final
{
public:
    // "a.b.c.0/24", "x:x:x:x::/64"; a text that is no address is a party of its own.
    static std::string of(const std::string& address);
};

} // namespace zv::tavrin::server
