#include "monitorconnection.h"

MonitorConnection::MonitorConnection(monitor::MonitorId monitorId, const std::string& host, int port,
                                     const LoginCredentials& credentials, EventLogRequest::TransferLookup lookup)
    : mHost(host)
    , mPort(port)
    , mLogin(credentials)
    , mTransfers(std::make_unique<TransfersRequest>(monitorId, host, port, credentials))
    , mManifestFiles(std::make_unique<ManifestFilesRequest>(host, port, credentials))
    , mEventLog(std::make_unique<EventLogRequest>(host, port, credentials, std::move(lookup)))
    , mCommands(std::make_unique<TransferCommandRequest>(host, port, credentials))
{
}

MonitorConnection::~MonitorConnection()
{
    for (AsyncAPIRequest* request : requests())
        shutdownRequestThread(request);
}

std::array<AsyncAPIRequest*, 4> MonitorConnection::requests() const
{
    return {mTransfers.get(), mManifestFiles.get(), mEventLog.get(), mCommands.get()};
}

void MonitorConnection::start()
{
    for (AsyncAPIRequest* request : requests())
        request->start();
}

void MonitorConnection::requestSuperuser()
{
    mSuperuser = true;
    for (AsyncAPIRequest* request : requests())
        request->requestSuperuser();
}

void MonitorConnection::requestStop()
{
    for (AsyncAPIRequest* request : requests())
        request->stop();
}

AsyncAPIRequest::Status MonitorConnection::errorState() const
{
    for (const AsyncAPIRequest* request : requests()) {
        if (!request->isRunning() && request->status() != AsyncAPIRequest::Ok)
            return request->status();
    }
    return AsyncAPIRequest::Ok;
}
