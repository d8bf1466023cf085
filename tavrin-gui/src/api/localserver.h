#pragma once

#include "api.h"
#include "core/localserversession.h"
#include "core/logincredentials.h"
#include "core/singleton.h"
#include "sendrate.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace zv { class NetSocket; }

// The client's standing session with the Local server, the companion program that
// start-up launches with one end of a loopback socket pair. It raises the session to
// superuser, learns the server's identity and local login, keeps the licence texts,
// checks every 10 s that the connection is still usable, and tells the server to
// terminate when it is destroyed. The Local location's file browsers connect on their
// own (to apiControlPort with loginCredentials), so that a slow, huge or cancelled
// listing never touches this session. The application object owns the one instance; it is also the
// session the Local location reaches through LocalServerSession.
class LocalServer final : public QObject, public LocalServerSession, public Singleton<LocalServer>
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalServer)

public:
    // Both bases have them; a LocalServer is reached as itself.
    using Singleton<LocalServer>::instance;
    using Singleton<LocalServer>::instanceOrNull;

    // Takes the socket's handle over. Throws zv::tavrin::APIError when the connection
    // cannot be set up, when the server stops answering (each receive waits at most
    // API::kReceiveTimeoutMs), or when it reports no server id or API port.
    explicit LocalServer(zv::NetSocket& connection);
    ~LocalServer() override;

    SharedApi api() const { return mApi; }
    std::string serverId() const { return mServerId; }
    LoginCredentials loginCredentials() const override { return mLogin; }
    uint16_t apiControlPort() const override { return mApiControlPort; }
    unsigned int apiVersion() const { return mApiVersion; }
    unsigned int socketRecvBufferSize() const { return mSocketRecvBufferSize; }
    // Licence name to licence text, ordered by name.
    const std::map<std::string, std::string>& licenses() const { return mLicenses; }

    // True once the connection was found gone and the shut-down it forces has begun;
    // the exit confirmation is then not asked.
    bool disconnected() const { return mDisconnected; }

    void setAutoBandwidth(bool on) override;
    void setBandwidthLimits(zv::tavrin::SendRate incoming, zv::tavrin::SendRate outgoing) override;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void readServerInfo();
    void readLicenses();
    void reportDisconnected();

    SharedApi mApi;
    std::string mServerId;
    int mTimerId = 0;
    uint16_t mApiControlPort = 0;
    unsigned int mApiVersion = 0;
    unsigned int mSocketRecvBufferSize = 0;
    std::map<std::string, std::string> mLicenses;
    LoginCredentials mLogin;
    zv::tavrin::SendRate mIncomingRate;
    zv::tavrin::SendRate mOutgoingRate;
    bool mDisconnected = false;
};
