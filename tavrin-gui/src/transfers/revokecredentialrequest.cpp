/*
 * Sends one revoke call per name and records only those that succeed, so names that were refused,
 * or not reached because of a failed login or a stop, are missing from revoked() and count as
 * still to be sent.
 */
#include "revokecredentialrequest.h"

#include "debug.h"

RevokeCredentialRequest::RevokeCredentialRequest(std::string host, int port, LoginCredentials credentials,
                                                 std::vector<std::string> names)
    : AsyncAPIRequest("revoke credentials", std::move(host), port, std::move(credentials))
    , mNames(std::move(names))
{
}

RevokeCredentialRequest::~RevokeCredentialRequest()
{
    // Called here because runRequest uses mNames and mRevoked, which are destroyed before the base
    // class destructor runs.
    shutdownRequestThread(this);
}

void RevokeCredentialRequest::runRequest(zv::tavrin::API& api)
{
    if (!mAuthorized) {
        ZV_LOG_WARNING("Cannot revoke receive credentials on %s: %s", hostName().c_str(), mLastError.c_str());
        return;
    }
    for (const std::string& name : mNames) {
        if (stopRequested())
            return;
        if (api.revokeReceiveCredential(name))
            mRevoked.push_back(name);
        else
            ZV_LOG_WARNING("%s did not revoke receive credential %s", hostName().c_str(), name.c_str());
    }
}
