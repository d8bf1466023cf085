#include "apiconnectionthread.h"

#include "core/servertext.h"
#include "debug.h"
#include "jsonnode.h"
#include "platform.h"

#include <QMutexLocker>

namespace {

// What a server's refusal to check a login for now ends with.
constexpr const char* kLoginsHeldBack = "try again later";

} // namespace

ApiConnectionThread::ApiConnectionThread() = default;

ApiConnectionThread::~ApiConnectionThread()
{
    if (!hasEnded()) {
        ZV_LOG_ERROR("ApiConnectionThread (%s): destroyed while running.", mHost.toLocal8Bit().constData());
        interruptConnectionThread(this);
        wait();
    }
}

void ApiConnectionThread::run()
{
    auto api = std::make_shared<zv::tavrin::API>();
    {
        QMutexLocker lock(&mApiMutex);
        mApi = api;
    }
    // A stop that came before the connection existed: its connect gives up at once.
    if (isInterruptionRequested())
        api->interrupt();
    try {
        attempt(*api);
    } catch (const zv::tavrin::APIError& error) {
        emit disconnected(mId, serverText(error.what()));
        return;
    }
    // Let go before handing over: the stop sequence must never reach a connection that
    // belongs to the receiver, which then holds the only reference.
    {
        QMutexLocker lock(&mApiMutex);
        mApi.reset();
    }
    emit connected(mId, std::move(api));
}

void ApiConnectionThread::attempt(zv::tavrin::API& api)
{
    api.connect(mHost.toStdString(), mPort, kKeepAliveSeconds);

    if (mMinApiVersion > 0) {
        ApiResponse info;
        // A server that refuses to describe itself is not checked: the login decides.
        if (api.getServerInfo(&info)) {
            int version = 0;
            if (!info.result.get("apiVersion", version))
                info.result.requiredKeyNotFound("apiVersion", false);
            if (version < mMinApiVersion) {
                throw zv::tavrin::APIError(
                    QStringLiteral("Server does not meet minimum requirements for this client. "
                                   "Expected API v%1; got v%2.")
                        .arg(mMinApiVersion)
                        .arg(version)
                        .toStdString());
            }
        }
    }

    // This thread always logs in with a user name and password, whatever the kind.
    if (!mCredentials.isComplete())
        throw zv::tavrin::APIError("Missing credentials.");

    std::string password = mCredentials.password();
    std::uint64_t requestId = 0;
    ApiResponse response;
    bool accepted = false;
    try {
        accepted = api.authAsync(&mCredentials.mUserName, &password, nullptr, nullptr, &requestId, &response)
                   && api.getRequestResult(requestId, &response);
    } catch (...) {
        zv::secureWipe(password);
        throw;
    }
    zv::secureWipe(password);
    if (!accepted) {
        // A server that holds logins to the account back (many failed logins from
        // elsewhere) has not checked this password: it is no wrong password.
        if (response.message.find(kLoginsHeldBack) != std::string::npos)
            throw zv::tavrin::APIError("Too many failed logins for this user on the server; try again later.");
        throw zv::tavrin::APIError("Please confirm that the login credentials (username, password) are correct.");
    }
}

void interruptConnectionThread(ApiConnectionThread* thread)
{
    thread->requestInterruption();
    SharedApi api;
    {
        QMutexLocker lock(&thread->mApiMutex);
        api = thread->mApi;
    }
    // Not yet made or already handed over: the run has nothing left to interrupt.
    if (api)
        api->interrupt();
}

void retireConnectionThread(ApiConnectionThread* thread)
{
    if (!thread)
        return;
    interruptConnectionThread(thread);
    thread->retire();
}
