#include "asyncapirequest.h"

#include "apidefaults.h"
#include "debug.h"
#include "jsonnode.h"
#include "platform.h"
#include "timer.h"

#include <algorithm>
#include <utility>

namespace {

// The longest a sleep goes without looking at the stop request. A stop through stop()
// or the owner's stop sequence wakes the sleep at once; this bounds the wait only for
// an interruption requested on the thread directly. Idle polling threads sleep most of
// the time, so they wake no more than once per pass: waking them in short slices cost
// an idle client most of its time.
constexpr std::int64_t kSleepSliceUs = 1000000;
constexpr std::int64_t kMicrosecondsPerMillisecond = 1000;
// setRetryPause's pause; zero: the default.
std::atomic<std::int64_t> retryPauseSetUs{0};

} // namespace

AsyncAPIRequest::AsyncAPIRequest(std::string name, std::string host, int port, LoginCredentials credentials)
    : mName(std::move(name))
    , mHost(std::move(host))
    , mPort(port)
    , mCredentials(std::move(credentials))
{
}

AsyncAPIRequest::~AsyncAPIRequest()
{
    if (!hasEnded()) {
        ZV_LOG_ERROR("AsyncAPIRequest: %s destroyed without first calling stop().", mName.c_str());
        shutdownRequestThread(this);
    }
}

void AsyncAPIRequest::setRetryPause(std::chrono::microseconds pause)
{
    retryPauseSetUs.store(pause.count());
}

std::int64_t AsyncAPIRequest::retryPauseUs() const
{
    const std::int64_t set = retryPauseSetUs.load();
    return set > 0 ? set : 2 * static_cast<std::int64_t>(mInterval);
}

void AsyncAPIRequest::stop()
{
    requestInterruption();
    wakeSleep();
}

void AsyncAPIRequest::wakeSleep()
{
    QMutexLocker lock(&mSleepMutex);
    mSleepEnd.wakeAll();
}

std::string AsyncAPIRequest::hostName() const
{
    if (static_cast<std::uint16_t>(mPort) == zv::tavrin::kDefaultApiPort)
        return mHost;
    return mHost + ":" + std::to_string(mPort);
}

bool AsyncAPIRequest::stopRequested() const
{
    return isInterruptionRequested() || mInterrupted.load();
}

bool AsyncAPIRequest::sleepInterruptibly(std::int64_t microseconds)
{
    const double end = zv::nowMicroseconds() + static_cast<double>(microseconds);
    // Held from the stop check to the wait, which releases it: a stop between the two
    // waits for the lock and then wakes the wait.
    QMutexLocker lock(&mSleepMutex);
    for (;;) {
        if (stopRequested())
            return false;
        const double left = end - zv::nowMicroseconds();
        if (left <= 0.0)
            return true;
        const auto slice = static_cast<std::int64_t>(std::min<double>(left, kSleepSliceUs));
        mSleepEnd.wait(
            &mSleepMutex,
            static_cast<unsigned long>((slice + kMicrosecondsPerMillisecond - 1) / kMicrosecondsPerMillisecond));
    }
}

void AsyncAPIRequest::run()
{
    enum class State { NotConnected, Connected, Failed };
    int retries = kRetries;
    State state = State::NotConnected;

    do {
        mAuthorized = false;
        try {
            if (state != State::Connected) {
                if (state == State::Failed && !sleepInterruptibly(retryPauseUs()))
                    return;
                if (stopRequested())
                    return;
                mApi.connect(mHost, static_cast<std::uint16_t>(mPort), kKeepAliveSeconds);
                if (stopRequested())
                    return;
                login();
                retries = kRetries;
                state = State::Connected;
            }

            {
                QMutexLocker lock(&mMutex);
                if (mRefreshSuperuser) {
                    mApi.superuser();
                    mRefreshSuperuser = false;
                }
            }

            const double start = zv::nowMicroseconds();
            runRequest(mApi);
            const auto elapsed = static_cast<std::int64_t>(zv::nowMicroseconds() - start);

            if (mRepeat && mFixedRate && !stopRequested())
                sleepInterruptibly(std::max<std::int64_t>(0, static_cast<std::int64_t>(mInterval) - elapsed));
        } catch (const zv::tavrin::APIError& error) {
            ZV_LOG_ERROR("%s:%d - Tavrin command error: %s. Retries left: %d", mHost.c_str(), mPort, error.what(),
                         retries);
            mLastError = error.what();
            if (--retries == 0)
                mStatus = RetriesExhausted;
            state = State::Failed;
        }
        // A refused login would be refused again on every pass: end, so that the owner
        // sees the status and can report it.
    } while (mRepeat && retries > 0 && !stopRequested() && mStatus != AuthorizationFailed);
}

void AsyncAPIRequest::login()
{
    if (mCredentials.mType == LoginCredentials::Token)
        loginWithToken();
    else
        loginWithPassword();
}

void AsyncAPIRequest::loginWithToken()
{
    mTokenSession = mCredentials.mTokenSession;
    const std::string token = mCredentials.mUserName;
    std::string passphrase = mCredentials.password();
    const zv::WipeOnExit wipe(passphrase);

    std::uint64_t requestId = 0;
    ApiResponse response;
    mAuthorized = mApi.authAsync(nullptr, passphrase.empty() ? nullptr : &passphrase, &token,
                                 mTokenSession.empty() ? nullptr : &mTokenSession, &requestId, &response)
                  && mApi.getRequestResult(requestId, &response);
    if (!mAuthorized) {
        mStatus = AuthorizationFailed;
        mLastError = response.message;
        return;
    }
    if (!mTokenSession.empty())
        return;

    ApiResponse info;
    mApi.getServerInfo(&info);
    const zv::JsonNode* user = info.result.find("user");
    if (!user) {
        ZV_LOG_ERROR("No node at path: %s", "user");
        return;
    }
    if (!user->get("tokenSession", mTokenSession))
        user->requiredKeyNotFound("tokenSession", false);
}

void AsyncAPIRequest::loginWithPassword()
{
    if (!mCredentials.isComplete()) {
        mStatus = AuthorizationFailed;
        mLastError = "Cannot authorize: missing credentials.";
        return;
    }
    std::string password = mCredentials.password();
    const zv::WipeOnExit wipe(password);
    ApiResponse response;
    mAuthorized = mApi.auth(mCredentials.mUserName, password, &response);
    if (!mAuthorized) {
        mStatus = AuthorizationFailed;
        mLastError = response.message;
    }
}

void interruptRequestThread(AsyncAPIRequest* request)
{
    if (!request)
        return;
    if (!request->isInterruptionRequested())
        request->stop();
    request->mInterrupted = true;
    // Also when someone asked for the stop earlier without stop(): its sleep is woken.
    request->wakeSleep();
    request->mApi.interrupt();
}

void retireRequestThread(AsyncAPIRequest* request)
{
    if (!request)
        return;
    interruptRequestThread(request);
    request->retire();
}

void shutdownRequestThread(AsyncAPIRequest* request)
{
    if (!request || !request->isRunning())
        return;
    interruptRequestThread(request);
    request->wait();
}
