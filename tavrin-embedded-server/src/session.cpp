/*
 * Guards one connection's identity with a mutex: readers get a copy, a login replaces it whole,
 * and raising marks whichever identity is held at that moment.
 */
#include "session.h"

#include <utility>

namespace zv::tavrin::server {

Session::Session(Endpoint endpoint)
    : mEndpoint(std::move(endpoint))
{
}

Session::Identity Session::identity() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mIdentity;
}

bool Session::loggedIn() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mIdentity.loggedIn();
}

void Session::setIdentity(Identity identity)
{
    // The parameter is this call's own copy, so it can be changed before locking.
    identity.raised = false;
    std::lock_guard<std::mutex> lock(mMutex);
    mIdentity = std::move(identity);
}

bool Session::raise()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mIdentity.superuserAllowed)
        return false;
    mIdentity.raised = true;
    return true;
}

} // namespace zv::tavrin::server
