#pragma once

#include "logincredentials.h"
#include "netaddress.h"
#include "sendrate.h"
#include "singleton.h"

// What the Local location needs from the client's session with the Local server: the
// port and login the server reported, and the place its bandwidth settings go to.
// The session (api/localserver) implements it and is entered here while it exists;
// the location record reaches it through this interface, so that the records below
// the API layer do not depend on it.
class LocalServerSession : public Singleton<LocalServerSession>
{
public:
    virtual zv::NetAddress::port_number apiControlPort() const = 0;
    virtual LoginCredentials loginCredentials() const = 0;

    // Automatic bandwidth turns the server's own limits off. Throws
    // zv::tavrin::APIError when the session is gone.
    virtual void setAutoBandwidth(bool on) = 0;
    // Throws zv::tavrin::APIError when the session is gone.
    virtual void setBandwidthLimits(zv::tavrin::SendRate incoming, zv::tavrin::SendRate outgoing) = 0;

protected:
    LocalServerSession() = default;
    ~LocalServerSession() = default;
};
