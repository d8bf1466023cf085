/*
 * Deletes the listed tokens in order on the request thread, emitting linkRemoved after each
 * successful deletion, and does nothing without authorization.
 */
#include "deletelinksrequest.h"

DeleteLinksRequest::DeleteLinksRequest(IdType id, std::string host, int port, LoginCredentials credentials)
    : AsyncAPIRequest("delete links", std::move(host), port, std::move(credentials))
    , requestId(id)
{
    mFixedRate = false;
    requestSuperuser();
    connect(this, &QThread::finished, this, [this] { emit finished(requestId); });
}

DeleteLinksRequest::~DeleteLinksRequest()
{
    shutdownRequestThread(this);
}

void DeleteLinksRequest::runRequest(zv::tavrin::API& api)
{
    if (!mAuthorized)
        return;
    for (const std::string& token : tokens) {
        if (api.deleteSharedToken(token))
            emit linkRemoved(requestId, token);
        // A stop request takes effect between two tokens, after a finished deletion has been
        // reported.
        if (stopRequested())
            return;
    }
}
