#pragma once
// Sessions of a test's own with the standalone test servers: the test user's login,
// the final status of a transfer, and a location record for a server. Also the Local
// server program launched as start-up launches it, with the client's session to it.

#include "api.h"
#include "api/localserver.h"
#include "app/startup.h"
#include "core/location.h"
#include "netsocket.h"
#include "process.h"
#include "standaloneserver.h"

#include <QString>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace connectiontest {

// A session of the test user with the server on 127.0.0.1:`port`, or null.
inline SharedApi logIn(std::uint16_t port)
{
    auto api = std::make_shared<zv::tavrin::API>();
    api->connect("127.0.0.1", port, 20);
    return api->auth(kUser, kPassword, nullptr) ? api : nullptr;
}

// The transfer's final status on its sending server.
inline std::string finalStatus(std::uint16_t senderPort, const std::string& transferId)
{
    const SharedApi api = logIn(senderPort);
    if (!api)
        return "no login";
    for (;;) {
        ApiResponse response;
        if (!api->waitForTransfer(transferId, &response))
            return response.message;
        std::string status;
        response.result.get("status", status);
        if (status != "suspended" && status != "pending" && status != "sending")
            return status;
    }
}

// A location for the server on 127.0.0.1:`port` with the test user's login.
inline Location remoteLocation(const QString& name, std::uint16_t port, const std::string& password = kPassword)
{
    Location location;
    location.mName = name;
    location.mAddress = QStringLiteral("127.0.0.1");
    location.apiControlPort = port;
    location.mLogin = userLogin(password);
    return location;
}

// The Local server program of the build, launched as start-up launches it. Without its
// session's "terminate" it does not end by itself: `end` gives it a while after the
// session is gone, then kills it.
class LocalServerProcess final
{
public:
    LocalServerProcess() = default;
    ~LocalServerProcess() { end(); }
    LocalServerProcess(const LocalServerProcess&) = delete;
    LocalServerProcess& operator=(const LocalServerProcess&) = delete;

    // Launches the server and opens the client's session with it; null when the
    // server did not start.
    std::unique_ptr<LocalServer> launch()
    {
        zv::NetSocket connection;
        const boost::filesystem::path bin = boost::filesystem::path(qgetenv("TAVRIN_BUILD_DIR").toStdString()) / "bin";
        mProcess.setEndsWithParent(true);
        if (!launchEmbeddedServer(mProcess, bin, connection, 0, false, false, "", false))
            return nullptr;
        return std::make_unique<LocalServer>(connection);
    }

    // Call once the session is gone.
    void end()
    {
        mProcess.wait(10000);
        if (mProcess.isRunning())
            mProcess.kill();
    }

private:
    zv::Process mProcess;
};

} // namespace connectiontest
