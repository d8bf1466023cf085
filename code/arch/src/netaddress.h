#pragma once
// An IPv4 socket address as the socket calls take it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace zv {

class NetAddress final {
public:
    using port_number = std::uint16_t;

    // Empty: family AF_INET, all zero, length 0.
    NetAddress() noexcept;

    // Copies `address` when it is an IPv4 address of exactly sizeof(sockaddr_in)
    // bytes; otherwise the result is empty.
    NetAddress(const sockaddr* address, socklen_t length) noexcept;

    // `hostOrderAddress` as INADDR_LOOPBACK and friends give it.
    static NetAddress fromIPv4(std::uint32_t hostOrderAddress, port_number port) noexcept;

    // An address is held (its length is that of sockaddr_in).
    bool isValid() const noexcept { return mLength == sizeof(sockaddr_in); }
    void clear() noexcept;

    const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&mAddress); }
    socklen_t length() const noexcept { return mLength; }
    const sockaddr_in& ipv4() const noexcept { return mAddress; }

    // In host byte order.
    std::uint32_t address() const noexcept;
    port_number port() const noexcept;

    // Dotted form of the address alone, e.g. "127.0.0.1".
    std::string hostText() const;

    // Same length, family, address and port.
    bool operator==(const NetAddress& other) const noexcept;
    bool operator!=(const NetAddress& other) const noexcept { return !(*this == other); }

private:
    sockaddr_in mAddress;
    std::uint8_t mLength = 0;
};

}  // namespace zv
