/*
 * Reports enter through the four relay methods, which tag them with a kind and pass them to
 * `relay`. Until `startDelivery` runs they queue in `mHeld`; afterwards `deliver` turns the kind
 * back into the matching signal. One queue for all kinds keeps their order across levels.
 */
#include "statusrelay.h"

StatusRelay::StatusRelay(QObject* parent)
    : QObject(parent)
{
}

StatusRelay::~StatusRelay() = default;

// A report made by a directly connected receiver during the loop overtakes those still waiting:
// with A and B held, a report C made on receiving A goes out as A, C, B.
void StatusRelay::startDelivery()
{
    if (mDelivering)
        return;
    // Set first: a report a receiver makes while the held ones go out is delivered
    // at once rather than held for ever.
    mDelivering = true;
    std::vector<std::pair<Kind, StatusMessage>> held;
    held.swap(mHeld);
    for (const auto& [kind, msg] : held)
        deliver(kind, msg);
}

void StatusRelay::relayMessage(const StatusMessage& msg)
{
    relay(Kind::Message, msg);
}

void StatusRelay::relayWarning(const StatusMessage& msg)
{
    relay(Kind::Warning, msg);
}

void StatusRelay::relayError(const StatusMessage& msg)
{
    relay(Kind::Error, msg);
}

void StatusRelay::relayNotification(const StatusMessage& msg)
{
    relay(Kind::Notification, msg);
}

void StatusRelay::relay(Kind kind, const StatusMessage& msg)
{
    if (mDelivering)
        deliver(kind, msg);
    else
        mHeld.emplace_back(kind, msg);
}

void StatusRelay::deliver(Kind kind, const StatusMessage& msg)
{
    switch (kind) {
    case Kind::Message: emit statusMessage(msg); break;
    case Kind::Warning: emit statusWarning(msg); break;
    case Kind::Error: emit statusError(msg); break;
    case Kind::Notification: emit statusNotification(msg); break;
    }
}
