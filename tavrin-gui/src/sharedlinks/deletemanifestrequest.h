#pragma once

#include "api/asyncapirequest.h"

#include <QObject>

#include <string>

// Deletes, in one pass, a manifest that a link creation made but no link came of (the
// user cancelled, or the token was refused), so that it does not stay on the server.
// Nobody waits for it: launch() runs it on its own thread, it deletes itself once the
// thread has ended, and the application object, its parent, stops it when the program
// ends first.
class DeleteManifestRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    Q_DISABLE_COPY_MOVE(DeleteManifestRequest)
    ~DeleteManifestRequest() override;

    // Starts the deletion of `manifestId` with a connection of its own.
    static void launch(std::string host, int port, LoginCredentials credentials, std::string manifestId);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    DeleteManifestRequest(std::string host, int port, LoginCredentials credentials, std::string manifestId);

    const std::string mManifestId;
};
