#pragma once

#include "core/monitor.h"
#include "waitingrequest.h"

#include <string>

// Fetches the file list of one manifest when the GUI thread asks for it (the details
// panel's Files view).
class ManifestFilesRequest final : public WaitingRequest
{
    Q_OBJECT

public:
    ManifestFilesRequest(std::string host, int port, LoginCredentials credentials);
    ~ManifestFilesRequest() override;

    // The id replaces one not taken yet; any thread.
    void requestManifest(const std::string& manifestId);

signals:
    // A list of one item whose size has all bits set reports that the server could not
    // list the manifest.
    void manifestFilesAvailable(std::string manifestId, monitor::ManifestFilesRef manifestFiles);

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    std::string mPendingManifestId;  // under mWorkMutex; empty = none
    std::string mManifestId;
};
