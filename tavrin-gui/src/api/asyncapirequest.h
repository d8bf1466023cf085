#pragma once

#include "api.h"
#include "retirablethread.h"
#include "core/logincredentials.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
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
// Owners let go of a request with retireRequestThread, or stop it with
// shutdownRequestThread and only then delete it.
class AsyncAPIRequest : public RetirableThread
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

    // The pause before a reconnection after a failed pass is twice the request's
    // interval. A test that waits for the retries to run out sets a shorter one for
    // every request from their next pause on; zero restores the default.
    static void setRetryPause(std::chrono::microseconds pause);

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
    // The pause before a reconnection: setRetryPause's, else twice mInterval.
    std::int64_t retryPauseUs() const;

    void login();
    void loginWithToken();
    void loginWithPassword();

    // Wakes sleepInterruptibly, which then looks at the stop request.
    void wakeSleep();

    std::atomic<bool> mInterrupted{false};
    QMutex mSleepMutex;
    QWaitCondition mSleepEnd; // with mSleepMutex

    friend void interruptRequestThread(AsyncAPIRequest* request);
};

// Asks the thread to end and interrupts the call it is blocked in (its connection's
// receive side is shut down, a connect or host-name lookup in progress gives up);
// returns at once. Every call a request thread blocks in gives way to this, so the
// thread ends within a few tens of milliseconds.
void interruptRequestThread(AsyncAPIRequest* request);

// For an owner that lets go of a request it made with new: interrupts it, and deletes
// it at once when its thread is not running, else on the GUI thread once the thread
// has ended. Never waits; the request must have no parent.
void retireRequestThread(AsyncAPIRequest* request);

// For an owner that must see the thread ended before it goes on (a request held by
// value, a subclass's destructor): interrupts it and waits for the end, which the
// interrupt makes short. Returns at once for a thread that is not running. No thread
// is ever terminated.
void shutdownRequestThread(AsyncAPIRequest* request);
