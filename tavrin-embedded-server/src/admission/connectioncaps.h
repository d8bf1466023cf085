#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// The caps on the connections of one port, in total and per peer address, so
// that neither one address nor everybody together can hold more connections (and
// with them threads) than these. A listener admits a connection before it starts
// serving it and releases it when the connection ends. Thread-safe.
class ConnectionCaps final
{
public:
    static constexpr std::size_t MaxConnections = 256;
    static constexpr std::size_t MaxPerAddress = 32;
    // How long a listener waits before it accepts again when the process had no
    // descriptor (or memory) for the last connection: trying at once would spin.
    static constexpr std::chrono::milliseconds AcceptBackOff {100};

    // True for an accept() error that means waiting (out of descriptors or memory).
    static bool mustBackOff(int acceptError);

    // Tests lower the per-address cap to meet it with a few connections.
    explicit ConnectionCaps(std::size_t maxTotal = MaxConnections, std::size_t maxPerAddress = MaxPerAddress)
        : mMaxTotal(maxTotal)
        , mMaxPerAddress(maxPerAddress)
    {
    }
    ConnectionCaps(const ConnectionCaps&) = delete;
    ConnectionCaps& operator=(const ConnectionCaps&) = delete;

    // Counts a connection from `address`; false (nothing counted) when a cap is reached.
    bool admit(const std::string& address);
    // Counts a connection that is served whatever the caps (the Local client's own).
    void add(const std::string& address);
    void release(const std::string& address);

private:
    const std::size_t mMaxTotal;
    const std::size_t mMaxPerAddress;
    std::mutex mMutex;
    std::size_t mTotal = 0;
    std::map<std::string, std::size_t> mPerAddress;
};

} // namespace zv::tavrin::server
