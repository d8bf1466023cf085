#pragma once

#include "api/asyncapirequest.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>

#include <string>

// A request thread that sleeps until the GUI thread hands it work: every pass of the
// base first waits on mWakeUp. The work handed over lives under mWorkMutex (not the
// base's mutex, which is held while a superuser request is answered); `stop` wakes
// the wait under the same mutex, so a stop cannot fall between the worker's test and
// its wait.
class WaitingRequest : public AsyncAPIRequest
{
public:
    WaitingRequest(std::string name, std::string host, int port, LoginCredentials credentials);
    // Stops the thread first: it waits on members of this class.
    ~WaitingRequest() override;

    void stop() override;

protected:
    enum class Wait { Taken, TimedOut, Stopped };

    // Changes the handed-over work under the lock, then wakes the worker.
    template <typename Change>
    void handOver(Change&& change)
    {
        QMutexLocker lock(&mWorkMutex);
        change();
        mWakeUp.wakeAll();
    }

    // In the worker: waits until `ready` holds, then runs `take`, both under the lock.
    // Ends early when the thread is asked to stop or the deadline passes.
    template <typename Ready, typename Take>
    Wait takeWork(Ready ready, Take take, QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever))
    {
        QMutexLocker lock(&mWorkMutex);
        while (!ready()) {
            if (stopRequested())
                return Wait::Stopped;
            if (!mWakeUp.wait(&mWorkMutex, deadline))
                return stopRequested() ? Wait::Stopped : Wait::TimedOut;
        }
        take();
        return Wait::Taken;
    }

    QMutex mWorkMutex;
    QWaitCondition mWakeUp;
};
