#pragma once

#include "files/pathconfinement.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zv::tavrin::server {

// Who is talking on one API connection. The identity changes only by a login or
// by "superuser", so it is read as a snapshot. A login's identity may take effect
// later than it was set: until its answer may show, nothing else may show it.
class Session final
{
public:
    using Clock = std::chrono::steady_clock;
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

    // A login: from `from` on, replaces any earlier identity and drops a raised superuser.
    void setIdentity(Identity identity, Clock::time_point from = Clock::time_point::min());

    // "superuser": true and raised when the identity allows it.
    bool raise();

private:
    // The identity in effect now. Called with mMutex held.
    Identity& current() const;

    const Endpoint mEndpoint;
    mutable std::mutex mMutex;
    mutable Identity mIdentity;
    mutable std::unique_ptr<Identity> mPending;
    Clock::time_point mPendingFrom;
};

} // namespace zv::tavrin::server
