#pragma once

#include "api.h"
#include "core/location.h"
#include "core/logincredentials.h"
#include "retirablethread.h"

#include <QMutex>
#include <QString>
#include <QThread>

#include <cstdint>

// One background connection attempt to one location: connect, check the server's API
// version, log in, and hand the result to the owner's thread as exactly one of the
// two signals. It never retries; the registry that owns it does.
//
// The owner fills in the public members before `start` and lets go of the thread with
// retireConnectionThread.
class ApiConnectionThread final : public RetirableThread
{
    Q_OBJECT

public:
    static constexpr int kKeepAliveSeconds = 10;

    ApiConnectionThread();
    ~ApiConnectionThread() override;

    ApiConnectionThread(const ApiConnectionThread&) = delete;
    ApiConnectionThread& operator=(const ApiConnectionThread&) = delete;

    // The lowest "apiVersion" accepted; 0 or less skips the check.
    int mMinApiVersion = 0;
    Location::ID mId;
    QString mHost;
    std::uint16_t mPort = 0;
    LoginCredentials mCredentials;

signals:
    // The connection is up, new enough and logged in; the receiver holds the only
    // reference to it.
    void connected(Location::ID id, SharedApi api);
    // Any step failed; `reason` is the failure's message.
    void disconnected(Location::ID id, QString reason);

protected:
    void run() override;

private:
    void attempt(zv::tavrin::API& api);

    // Guards mApi, which the owner's stop sequence reads from its own thread.
    QMutex mApiMutex;
    SharedApi mApi;

    friend void interruptConnectionThread(ApiConnectionThread* thread);
};

// Asks the attempt to end and interrupts the call it waits in (a lookup, a connect or
// a reply); returns at once.
void interruptConnectionThread(ApiConnectionThread* thread);
// The owner lets go: the attempt is interrupted and the object deleted once its thread
// has ended (see RetirableThread). Never waits.
void retireConnectionThread(ApiConnectionThread* thread);
