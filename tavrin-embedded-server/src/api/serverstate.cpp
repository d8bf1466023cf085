/*
 * Holds the state that connections and the receiver share for one server run. The constructor
 * fills in the receiver's port and buffer sizes before other threads can see the object. From then
 * on, bandwidth limits and receiver details are copied in and out whole under one mutex. The stop
 * signal has its own mutex and condition variable, so waiting for the end never holds up the other
 * state.
 */
#include "serverstate.h"

#include "platform.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <utility>

namespace zv::tavrin::server {

namespace {

// The auto-tuning maximum of TCP buffers (third field), which is what data
// connections can actually grow to.
std::uint64_t tcpBufferMaximum(const char* file, std::uint64_t fallback)
{
    std::ifstream in(file);
    std::uint64_t minimum = 0;
    std::uint64_t initial = 0;
    std::uint64_t maximum = 0;
    // The file holds three numbers: "4096 131072 6291456" gives 6291456. An unreadable file, a
    // short line or a maximum of zero gives the fallback.
    if (in >> minimum >> initial >> maximum && maximum > 0)
        return maximum;
    return fallback;
}

} // namespace

// The throttle reads its delay from mConfig because the `config` argument has already been moved
// from. This relies on mConfig being declared before mLoginThrottle, as members are initialised in
// declaration order.
ServerState::ServerState(ServerConfig config, std::string serverId, std::string serverName)
    : mConfig(std::move(config))
    , mServerId(std::move(serverId))
    , mServerName(std::move(serverName))
    , mLoginThrottle(std::chrono::milliseconds(mConfig.loginMaxDelayMs))
{
    mReceiver.port = mConfig.recvPort;
    const std::uint64_t recv = tcpBufferMaximum("/proc/sys/net/ipv4/tcp_rmem", 6291456);
    // The receive size is reported in 32 bits, so a larger system maximum is capped at 4294967295
    // rather than cut to its low bits.
    mReceiver.socketRecvBufferSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(recv, UINT32_MAX));
    mReceiver.socketSendBufferSize = tcpBufferMaximum("/proc/sys/net/ipv4/tcp_wmem", 4194304);
    // Lets tests bring on the client's "buffer too small" warnings on any machine.
    if (mConfig.reportBufferSize != 0) {
        mReceiver.socketRecvBufferSize = static_cast<std::uint32_t>(mConfig.reportBufferSize);
        mReceiver.socketSendBufferSize = mConfig.reportBufferSize;
    }
}

ServerState::~ServerState()
{
    secureWipe(mLocalKey);
}

void ServerState::setLocalKey(std::string key)
{
    // The old key is wiped first, as assigning over a string does not zero the characters it held.
    secureWipe(mLocalKey);
    mLocalKey = std::move(key);
}

ServerState::BandwidthLimits ServerState::bandwidthLimits() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mBandwidth;
}

void ServerState::setBandwidthLimits(const BandwidthLimits& limits)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mBandwidth = limits;
}

ServerState::ReceiverInfo ServerState::receiverInfo() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceiver;
}

void ServerState::setReceiverInfo(const ReceiverInfo& info)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // This replaces every field, including the port and buffer sizes set by the constructor, so a
    // caller changing one field should start from receiverInfo().
    mReceiver = info;
}

bool ServerState::receiverAuthRequired() const
{
    if (!isLocal() || ::geteuid() != 0)
        return false;
    const char* allow = std::getenv("TAVRIN_ALLOW_ROOT_LOCAL_DOWNLOAD");
    // Only the exact value "1" lifts the refusal; an unset variable or "true" leaves it in place.
    return !(allow && std::string(allow) == "1");
}

void ServerState::requestStop()
{
    std::lock_guard<std::mutex> lock(mStopMutex);
    // The flag is set under the lock so that a waiter which has just found it false cannot miss
    // the notification. It is never cleared again.
    mStop = true;
    mStopChanged.notify_all();
}

bool ServerState::stopRequested() const
{
    std::lock_guard<std::mutex> lock(mStopMutex);
    return mStop;
}

void ServerState::waitForStop()
{
    std::unique_lock<std::mutex> lock(mStopMutex);
    // The predicate makes this return at once if the stop came earlier, and go back to sleep after
    // a spurious wake-up.
    mStopChanged.wait(lock, [this] { return mStop; });
}

} // namespace zv::tavrin::server
