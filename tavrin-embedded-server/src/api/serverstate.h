#pragma once

#include "admission/loginthrottle.h"
#include "admission/passwordcheckpool.h"
#include "state/serverconfig.h"
#include "state/userdatabase.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeindex>

namespace zv::tavrin::server {

// What the whole server shares: configuration, users, identity, the local key,
// bandwidth caps, the receiver's description and the objects of the request
// files (components), plus the stop signal.
class ServerState final
{
public:
    static constexpr int ApiVersion = 27;

    struct BandwidthLimits
    {
        double incomingRate = 50000.0; // kbit/s
        double outgoingRate = 50000.0;
        bool incomingActive = false;
        bool outgoingActive = false;
    };

    // The receiver as getServerInfo reports it; filled by the receiver's owner.
    struct ReceiverInfo
    {
        std::uint16_t port = 0;
        std::string publicKey; // lower-case hex SHA-256 of the receiver key's SubjectPublicKeyInfo
        bool encryptionEnabled = true;
        std::uint32_t socketRecvBufferSize = 0;
        std::uint64_t socketSendBufferSize = 0;
    };

    ServerState(ServerConfig config, std::string serverId, std::string serverName);
    ~ServerState();
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    const ServerConfig& config() const { return mConfig; }
    bool isLocal() const { return mConfig.isLocal(); }
    const std::string& serverId() const { return mServerId; }
    const std::string& serverName() const { return mServerName; }

    UserDatabase& users() { return mUsers; }
    const UserDatabase& users() const { return mUsers; }
    LoginThrottle& loginThrottle() { return mLoginThrottle; }
    // Where every login's password check runs (both ports).
    PasswordCheckPool& passwordChecks() { return mPasswordChecks; }

    // Local mode: the per-run key (never logged; only the control connection sees it).
    void setLocalKey(std::string key);
    const std::string& localKey() const { return mLocalKey; }

    // The API listeners' ports by local address; Local mode has one.
    void setApiControlPort(std::uint16_t port) { mApiControlPort = port; }
    std::uint16_t apiControlPort() const { return mApiControlPort; }

    BandwidthLimits bandwidthLimits() const;
    void setBandwidthLimits(const BandwidthLimits& limits);

    ReceiverInfo receiverInfo() const;
    void setReceiverInfo(const ReceiverInfo& info);
    // true when a receiving client must refuse this server (Local mode as root).
    bool receiverAuthRequired() const;

    // One shared object per type, made on first use with (ServerState&) when T has
    // such a constructor, else default-constructed. Lives until the server ends.
    template <typename T> T& component()
    {
        std::lock_guard<std::mutex> lock(mComponentsMutex);
        auto& slot = mComponents[std::type_index(typeid(T))];
        if (!slot) {
            if constexpr (std::is_constructible_v<T, ServerState&>)
                slot = std::make_shared<T>(*this);
            else
                slot = std::make_shared<T>();
        }
        return *static_cast<T*>(slot.get());
    }

    // Ends the run: terminate, or the Local client's connection closed.
    void requestStop();
    bool stopRequested() const;
    void waitForStop();

private:
    const ServerConfig mConfig;
    const std::string mServerId;
    const std::string mServerName;
    UserDatabase mUsers;
    LoginThrottle mLoginThrottle;
    // After the throttle: its checks use the throttle until it has stopped.
    PasswordCheckPool mPasswordChecks;
    std::string mLocalKey;
    std::uint16_t mApiControlPort = 0;

    mutable std::mutex mMutex;
    BandwidthLimits mBandwidth;
    ReceiverInfo mReceiver;

    std::mutex mComponentsMutex;
    std::map<std::type_index, std::shared_ptr<void>> mComponents;

    mutable std::mutex mStopMutex;
    std::condition_variable mStopChanged;
    bool mStop = false;
};

} // namespace zv::tavrin::server
