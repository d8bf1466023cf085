/*
 * Deletes a single manifest in the background: launch creates and starts the request, runRequest
 * makes the one call, and the thread's finished signal schedules the object's own deletion.
 */
#include "deletemanifestrequest.h"

#include "debug.h"

#include <QCoreApplication>

DeleteManifestRequest::DeleteManifestRequest(std::string host, int port, LoginCredentials credentials,
                                             std::string manifestId)
    : AsyncAPIRequest("Delete Manifest", std::move(host), port, std::move(credentials))
    , mManifestId(std::move(manifestId))
{
    setParent(QCoreApplication::instance());
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

DeleteManifestRequest::~DeleteManifestRequest()
{
    // This runs in the destructor body, while mManifestId still exists, because runRequest reads
    // it on the request thread.
    shutdownRequestThread(this);
}

void DeleteManifestRequest::launch(std::string host, int port, LoginCredentials credentials, std::string manifestId)
{
    auto* request = new DeleteManifestRequest(std::move(host), port, std::move(credentials), std::move(manifestId));
    request->start(QThread::InheritPriority);
}

void DeleteManifestRequest::runRequest(zv::tavrin::API& api)
{
    if (!mAuthorized)
        return;
    // A failure is logged and goes no further.
    if (!api.deleteManifest(mManifestId))
        ZV_LOG_WARNING("Could not delete the unused manifest %s on %s.", mManifestId.c_str(), hostName().c_str());
}
