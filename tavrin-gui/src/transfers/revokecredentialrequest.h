#pragma once

#include "api/asyncapirequest.h"

#include <string>
#include <vector>

// The one-shot thread that ends receive credentials on their receiving server: it
// logs in with the receiving location's own login and sends "recv.revokeCredential"
// for each name in turn. Names only: no secret is ever held.
//
// Thread contract: the owner makes it, starts it and reads revoked() after
// `finished`; it lets go of it with retireRequestThread.
class RevokeCredentialRequest final : public AsyncAPIRequest
{
    Q_OBJECT

public:
    RevokeCredentialRequest(std::string host, int port, LoginCredentials credentials,
                            std::vector<std::string> names);
    ~RevokeCredentialRequest() override;

    // The names the server took, read after `finished`; the rest are to be sent again.
    const std::vector<std::string>& revoked() const { return mRevoked; }
    const std::vector<std::string>& names() const { return mNames; }

protected:
    void runRequest(zv::tavrin::API& api) override;

private:
    const std::vector<std::string> mNames;
    std::vector<std::string> mRevoked;
};
