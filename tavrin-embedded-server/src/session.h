#pragma once

#include "pathconfinement.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Who is talking on one API connection. The identity changes only by a login
// (the auth job, on its own thread) or by "superuser", so it is read as a snapshot.
class Session final
{
public:
    enum class Kind { Anonymous, User, LocalControl, Token };

    struct Identity
    {
        Kind kind = Kind::Anonymous;
        std::string userName;
        bool superuserAllowed = false;
        bool raised = false; // after a successful "superuser"
        bool readOnly = false;
        std::shared_ptr<const PathConfinement> confinement; // the user's roots
        std::string tokenSession; // token sessions: the session id
        std::string token; // token sessions: the link

        bool loggedIn() const { return kind != Kind::Anonymous; }
    };

    // Where the connection came in; fixed for its life.
    struct Endpoint
    {
        std::string localAddress; // dotted IPv4
        std::uint16_t localPort = 0;
        std::string peerAddress; // dotted IPv4
        std::uint16_t peerPort = 0;
        bool preEstablished = false; // the Local client's control connection
        bool tls = false;
    };

    explicit Session(Endpoint endpoint);

    const Endpoint& endpoint() const { return mEndpoint; }

    Identity identity() const;
    bool loggedIn() const;

    // A login: replaces any earlier identity and drops a raised superuser.
    void setIdentity(Identity identity);

    // "superuser": true and raised when the identity allows it.
    bool raise();

private:
    const Endpoint mEndpoint;
    mutable std::mutex mMutex;
    Identity mIdentity;
};

} // namespace zv::tavrin::server
