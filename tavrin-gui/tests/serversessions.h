#pragma once
// Sessions of a test's own with the standalone test servers: the test user's login,
// the final status of a transfer, and a location record for a server.

#include "api.h"
#include "core/location.h"
#include "standaloneserver.h"

#include <QString>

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

} // namespace connectiontest
