/*
 * Holds a connection's identity in two slots, the one in effect and one waiting for its time; no
 * timer runs, so the first locked call after that time moves the waiting one in.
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
    return current();
}

bool Session::loggedIn() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return current().loggedIn();
}

void Session::setIdentity(Identity identity, Clock::time_point from)
{
    identity.raised = false;
    std::lock_guard<std::mutex> lock(mMutex);
    mPending = std::make_unique<Identity>(std::move(identity));
    mPendingFrom = from;
}

bool Session::raise()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Before a pending login's time this raises the identity still in effect, and that login's
    // arrival then discards it.
    Identity& identity = current();
    if (!identity.superuserAllowed)
        return false;
    identity.raised = true;
    return true;
}

Session::Identity& Session::current() const
{
    if (mPending && Clock::now() >= mPendingFrom) {
        mIdentity = std::move(*mPending);
        mPending.reset();
    }
    return mIdentity;
}

} // namespace zv::tavrin::server
