/*
 * Runs the request threads of one server as a unit: each operation walks the array that requests()
 * builds, so starting, interrupting and looking for errors share one order. The constructor only
 * makes the threads; nothing is sent before start(). At the end of the process interrupt() comes
 * first and waitForEnd() after it.
 */
#include "monitorconnection.h"

#include "debug.h"

MonitorConnection::MonitorConnection(monitor::MonitorId monitorId, const std::string& host, int port,
                                     const LoginCredentials& credentials, EventLogRequest::TransferLookup lookup)
    : mHost(host)
    , mPort(port)
    , mLogin(credentials)
    , mTransfers(new TransfersRequest(monitorId, host, port, credentials))
    , mManifestFiles(new ManifestFilesRequest(host, port, credentials))
    , mEventLog(new EventLogRequest(host, port, credentials, std::move(lookup)))
    , mCommands(new TransferCommandRequest(host, port, credentials))
{
}

MonitorConnection::~MonitorConnection()
{
    // All four first, so that they end side by side; the members then let go of them.
    interrupt();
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

void MonitorConnection::interrupt()
{
    for (AsyncAPIRequest* request : requests())
        interruptRequestThread(request);
}

void MonitorConnection::disconnectFrom(const QObject* receiver) const
{
    // The null signal and null method match every connection from that request to the receiver,
    // whichever signal it was made for.
    for (const AsyncAPIRequest* request : requests())
        QObject::disconnect(request, nullptr, receiver, nullptr);
}

bool MonitorConnection::waitForEnd(const QDeadlineTimer& deadline) const
{
    bool ended = true;
    for (AsyncAPIRequest* request : requests()) {
        // The four waits share one deadline, so a late thread does not lengthen the total. The
        // loop goes on after a late one, so that each late thread is named.
        if (!request->wait(deadline)) {
            ZV_LOG_ERROR("MonitorConnection: %s for %s did not end in time.", request->mName.c_str(),
                         request->hostName().c_str());
            ended = false;
        }
    }
    return ended;
}

AsyncAPIRequest::Status MonitorConnection::errorState() const
{
    for (const AsyncAPIRequest* request : requests()) {
        // A thread that still runs is passed over whatever its status, since that may yet change.
        if (!request->isRunning() && request->status() != AsyncAPIRequest::Ok)
            return request->status();
    }
    return AsyncAPIRequest::Ok;
}
