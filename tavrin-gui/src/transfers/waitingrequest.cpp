/*
 * Ends a worker that may be asleep: the base's stop runs before the wake-up, so the woken loop
 * finds the stop request.
 */
#include "waitingrequest.h"

WaitingRequest::WaitingRequest(std::string name, std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest(std::move(name), std::move(host), port, std::move(credentials))
{
    mRepeat = true;
    mFixedRate = false;
}

WaitingRequest::~WaitingRequest()
{
    shutdownRequestThread(this);
}

void WaitingRequest::stop()
{
    AsyncAPIRequest::stop();
    QMutexLocker lock(&mWorkMutex);
    mWakeUp.wakeAll();
}
