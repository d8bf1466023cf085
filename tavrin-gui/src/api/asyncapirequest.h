#pragma once

#include "api.h"
#include "core/logincredentials.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <cstdint>
#include <string>

// The base of every piece of background API work: one thread with its own
// connection to one server. `run` connects, logs in with the location's login,
// raises the session to superuser when asked, and calls the subclass's body once per
// pass, repeating it at a fixed rate or back to back when the subclass asks for
// repetition. Connection errors lead to a reconnection after a back-off, until ten
// passes in a row have failed. Results leave the thread only through the
// subclasses' signals.
//
// Owners stop a request with shutdownRequestThread and only then delete it.
class AsyncAPIRequest : public QThread
{
public:
    enum Status : int
    {
        Ok = 0,
        AuthorizationFailed = 1,  // a login was refused, or the credentials were missing
        RetriesExhausted = 2,     // ten passes in a row ended in an API error
    };

    static constexpr int kRetries = 10;
    static constexpr int kKeepAliveSeconds = 20;
    static constexpr unsigned int kDefaultIntervalUs = 1000000;

    AsyncAPIRequest(std::string name, std::string host, int port, LoginCredentials credentials);
    ~AsyncAPIRequest() override;

    AsyncAPIRequest(const AsyncAPIRequest&) = delete;
    AsyncAPIRequest& operator=(const AsyncAPIRequest&) = delete;

    // Asks the thread to end. Subclasses that wait on a condition of their own also
    // wake it (and call this one).
    virtual void stop();

    // Never set back to Ok. Meaningful to other threads once the thread has ended.
    Status status() const { return mStatus.load(); }

    // The host alone for the default API port, else "host:port"; for messages.
    std::string hostName() const;

    // The next pass sends "superuser" before the body; callable from any thread. It
    // waits while a superuser request is being answered.
    void requestSuperuser()
    {
        QMutexLocker lock(&mMutex);
        mRefreshSuperuser = true;
    }

    // Read by owners after the thread has finished.
    const std::string mName;
    std::string mTokenSession;

protected:
    void run() override;
    // One pass of the subclass's work on the connected (and logged-in, or refused)
    // connection. May throw zv::tavrin::APIError, nothing else.
    virtual void runRequest(zv::tavrin::API& api) = 0;

    // Sleeps up to `microseconds`; stop() and the owner's stop sequence wake it at once.
    // False when the sleep was cut short.
    bool sleepInterruptibly(std::int64_t microseconds);
    // Asked to stop, or its connection interrupted by the owner.
    bool stopRequested() const;

    const std::string mHost;
    const int mPort;
    const LoginCredentials mCredentials;
    std::atomic<Status> mStatus{Ok};
    bool mRepeat = false;
    bool mFixedRate = true;
    unsigned int mInterval = kDefaultIntervalUs;
    bool mRefreshSuperuser = false;  // guarded by mMutex
    QMutex mMutex;
    zv::tavrin::API mApi;
    bool mAuthorized = false;
    // Why the last login or pass failed: the server's login message, "Cannot authorize:
    // missing credentials.", or the text of the API error that ended a pass.
    std::string mLastError;

private:
    void login();
    void loginWithToken();
    void loginWithPassword();

    // Wakes sleepInterruptibly, which then looks at the stop request.
    void wakeSleep();

    std::atomic<bool> mInterrupted{false};
    QMutex mSleepMutex;
    QWaitCondition mSleepEnd; // with mSleepMutex

    friend void shutdownRequestThread(AsyncAPIRequest* request);
};

// The owner's stop sequence: stop and a 1000 ms wait, then the connection's receive
// side shut down and a 500 ms wait, and only then termination. Returns at once for a
// thread that is not running.
void shutdownRequestThread(AsyncAPIRequest* request);
